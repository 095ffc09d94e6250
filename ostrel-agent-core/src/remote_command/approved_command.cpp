#include "remote_command/approved_command.hpp"

#include <limits>
#include <string>

namespace ostrel::core::remote_command {

CommandResult start_failure_result() {
  CommandResult result;
  result.status = "failed";
  result.standard_error = std::string(kStartFailureText);
  return result;
}

CommandGrant approved_grant(std::string_view script, std::uint64_t timeout_seconds, std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t run_ms = timeout_seconds > kMax / 1000 ? kMax : timeout_seconds * 1000;
  std::uint64_t expires = now_ms > kMax - run_ms ? kMax : now_ms + run_ms;
  expires = expires > kMax - kApprovedExpiryAllowanceMs ? kMax : expires + kApprovedExpiryAllowanceMs;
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
