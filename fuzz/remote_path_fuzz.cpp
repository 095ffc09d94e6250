// The remote path grammar on any text: a normalized path normalizes to
// itself, its components are valid, and its split parent is a path too.
#include <cstdint>
#include <string>

#include "file_transfer/remote_path.hpp"
#include "fuzz_support.hpp"

namespace ft = ostrel::service::file_transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);
  const auto normalized = ft::normalize_remote_path(text);
  if (!normalized) return 0;
  OSTREL_FUZZ_CHECK(normalized->size() <= text.size() + 1);
  OSTREL_FUZZ_CHECK(ft::normalize_remote_path(*normalized) == normalized);
  OSTREL_FUZZ_CHECK(normalized->find('/') == std::string::npos);
  auto split = ft::split_remote_parent(*normalized);
  if (split) {
    OSTREL_FUZZ_CHECK(ft::validate_path_component(split->second));
    OSTREL_FUZZ_CHECK(split->first + split->second == *normalized);
  } else {
    OSTREL_FUZZ_CHECK(normalized->back() == '\\');  // a root
  }
  return 0;
}
