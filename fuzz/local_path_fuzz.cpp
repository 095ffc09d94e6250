// safe_io::local_path on any path text: never crashes, and an accepted path
// is a fixed-drive path with plain names only.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "reports/device_diagnostics/safe_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  auto path = ostrel::core::device_diagnostics::safe_io::local_path(text);
  if (!path) return 0;
  OSTREL_FUZZ_CHECK(*path == text);
  OSTREL_FUZZ_CHECK(text.size() >= 3 && text[1] == ':' && (text[2] == '\\' || text[2] == '/'));
  // Every name after the root is plain: not empty, ".", or "..".
  std::string_view rest = text.substr(3);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find_first_of("\\/"), rest.size());
    const std::string_view name = rest.substr(0, end);
    OSTREL_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    rest.remove_prefix(end == rest.size() ? end : end + 1);
  }
  OSTREL_FUZZ_CHECK(text.size() == 3 || (text.back() != '\\' && text.back() != '/'));
  OSTREL_FUZZ_CHECK(text.find(':', 2) == std::string_view::npos);
  return 0;
}
