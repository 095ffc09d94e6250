// The standard output of "confirm-reboot" on any bytes: a marker is taken
// only for exactly one marker line, every other output is refused.
#include "fuzz_support.hpp"
#include "update/installer_outcome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  auto answer = ostrel::service::parse_reboot_confirmation(text);
  if (answer) {
    OSTREL_FUZZ_CHECK(text.starts_with("OSTREL_REBOOT_CONFIRM|") && text.ends_with("\n"));
    OSTREL_FUZZ_CHECK(text.size() <= 40);
    OSTREL_FUZZ_CHECK(text.find('\n') == text.size() - 1);
  } else {
    OSTREL_FUZZ_CHECK(answer.error() == "reboot confirmation output was not UTF-8" ||
                      answer.error() == "reboot confirmation output did not match an exact marker");
  }
  return 0;
}
