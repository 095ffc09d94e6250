#include "operations/remote_command/approved_command.hpp"

#include <string>

#include "base/saturating.hpp"

namespace ostrel::core::remote_command {

CommandResult start_failure_result() {
  CommandResult result;
  result.status = "failed";
  result.standard_error = std::string(kStartFailureText);
  return result;
}

CommandGrant approved_grant(std::string_view script, std::uint64_t timeout_seconds, std::uint64_t now_ms) {
  const std::uint64_t expires =
      saturating_add(saturating_add(now_ms, saturating_mul(timeout_seconds, 1000)), kApprovedExpiryAllowanceMs);
  CommandGrant grant;
  grant.id = std::string(kApprovedIdentifier);
  grant.device_id = std::string(kApprovedIdentifier);
  grant.command = std::string(script);
  grant.timeout_seconds = timeout_seconds;
  grant.issued_at_ms = now_ms;
  grant.expires_at_ms = expires;
  grant.poll_request_id = std::string(kApprovedIdentifier);
  return grant;
}

CommandResult execute_approved_command(std::string_view script, std::uint64_t timeout_seconds,
                                       const std::atomic<bool>& stop,
                                       const windows_process::Reauthorize& reauthorize, const WallClock& wall,
                                       const MonotonicClock& clock) {
  const CommandGrant grant = approved_grant(script, timeout_seconds, unix_now_ms(wall));
  auto result = windows_process::execute_authorized_inner(grant, stop, reauthorize, grant.command, clock);
  if (!result) return start_failure_result();
  return std::move(result).value();
}

}  // namespace ostrel::core::remote_command
