// The offer's upload constraint on any JSON text: read, then validated
// against a fixed grant; an accepted constraint's path is already normalized
// and its failure result is written.
#include <cstdint>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "file_transfer/remote_path.hpp"
#include "file_transfer/upload_constraint.hpp"
#include "fuzz_support.hpp"

namespace ft = ostrel::service::file_transfer;
namespace json = ostrel::core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;  // the signed payload's bound
  auto value = json::parse(ostrel::fuzz::as_text(data, size), {.duplicates = json::DuplicateKeys::kKeepAll});
  if (!value) return 0;
  auto constraint = ft::deserialize_upload_constraint(*value);
  if (!constraint) {
    OSTREL_FUZZ_CHECK(!constraint.error().empty());
    return 0;
  }
  const auto verdict = constraint->validate("0123456789abcdef0123456789abcdef", 1'800'000'000'000, 1'700'000'000'000);
  if (!verdict) {
    OSTREL_FUZZ_CHECK(ft::normalize_remote_path(constraint->path) == constraint->path);
    OSTREL_FUZZ_CHECK(constraint->size <= ft::kMaxConstrainedUploadBytes);
    OSTREL_FUZZ_CHECK(!constraint->overwrite);
  }
  auto result = json::write_canonical(ft::constrained_upload_failure_result(*constraint, verdict.value_or("x")));
  OSTREL_FUZZ_CHECK(result.ok());  // its strings came from JSON text
  return 0;
}
