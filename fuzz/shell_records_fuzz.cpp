// The shell stand-in's files in the host root on any bytes: a launch record
// (what reads writes back to itself) and the consent script.
#include "fuzz_support.hpp"
#include "ostrel/platform/shell.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shell = ostrel::platform::shell;
  const auto text = ostrel::fuzz::as_text(data, size);
  if (auto record = shell::parse_launch_record(text)) {
    auto reread = shell::parse_launch_record(shell::serialise_launch_record(*record));
    OSTREL_FUZZ_CHECK(reread && *reread == *record);
  }
  if (auto answer = shell::parse_consent_script(text)) {
    OSTREL_FUZZ_CHECK(*answer == shell::ScriptedAnswer::kYes || *answer == shell::ScriptedAnswer::kNo);
  }
  return 0;
}
