// A remote-command grant from any JSON text: the reader and the grant checks
// never crash; a grant that reads also writes as the result's text of
// itself without failing, and the routing of its command never reaches
// PowerShell or the machine here (both executors are stubs).
#include <atomic>

#include "fuzz_support.hpp"
#include "operations/remote_command/channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  using namespace ostrel::core::remote_command;
  auto grant = parse_command_grant(ostrel::fuzz::as_text(data, size));
  if (!grant) return 0;
  const GrantCheck check = check_grant(*grant, grant->device_id, grant->poll_request_id, grant->issued_at_ms);
  OSTREL_FUZZ_CHECK(!message(check).empty());
  OSTREL_FUZZ_CHECK(check != GrantCheck::kPassed || valid_command_identifier(grant->id));

  Executors stubs;
  stubs.powershell = [](const CommandGrant&, const std::atomic<bool>&) { return std::optional<CommandResult>(); };
  stubs.inspect = [](const inspection::InspectionQuery&) {
    return ostrel::Result<json::Value, std::string>(json::Value(json::Object{}));
  };
  std::atomic<bool> stop{false};
  const CommandResult result = run_command(*grant, stop, stubs);
  OSTREL_FUZZ_CHECK(result.status == "completed" || result.status == "failed");
  return 0;
}
