// The console policy cache record on any bytes: the record reader, the
// envelope's verification against a pinned key (refused for anything not
// signed with it) and the policy body reader.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "policy/remote_console_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rcp = ostrel::core::remote_console_policy;
  namespace rap = ostrel::core::remote_agent_policy;
  const auto text = ostrel::fuzz::as_text(data, size);
  if (auto record = rap::parse_record(text)) {
    (void)rcp::verify(*record, "device-1", "admin-signing-1", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
                      record->accepted_at_ms);
  }
  if (auto value = ostrel::core::json::parse(text)) (void)rcp::RemoteConsolePolicy::read(*value);
  return 0;
}
