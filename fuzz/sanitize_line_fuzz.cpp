// sanitize_line on any line: never crashes; what it returns is valid UTF-8,
// keeps the line's 13-digit timestamp, holds no control character and no
// "://", and is itself a line that sanitizes.
#include <string>

#include "fuzz_support.hpp"
#include "ostrel/platform/unicode.hpp"
#include "reports/device_diagnostics/redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = ostrel::fuzz::as_text(data, size);
  auto clean = ostrel::core::device_diagnostics::sanitize_line(line);
  if (!clean) return 0;
  OSTREL_FUZZ_CHECK(ostrel::platform::is_valid_utf8(*clean));
  OSTREL_FUZZ_CHECK(clean->size() >= 13 && clean->compare(0, 13, line.substr(0, 13)) == 0);
  OSTREL_FUZZ_CHECK(clean->find("://") == std::string::npos);
  for (char c : *clean) OSTREL_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  OSTREL_FUZZ_CHECK(clean->size() == 13 || (*clean)[13] == ' ');
  // Not idempotent in general: white space other than a blank between
  // "private" and "key" becomes a blank, which then reads as the phrase.
  OSTREL_FUZZ_CHECK(clean->size() == 13 || ostrel::core::device_diagnostics::sanitize_line(*clean).has_value());
  return 0;
}
