// The console policy as the Agent policy gives it: revision and the two
// console flags while a policy is active, the closed defaults otherwise.
// Never fails; any thread of any process, at any rate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "ostrel/platform/result.hpp"
#include "remote_agent_policy_runtime.hpp"

namespace ostrel::core::remote_console_policy {

struct RemoteConsolePolicy {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;  // 1 when no Agent policy is in force
  bool allow_login_input = false;
  bool allow_secure_desktop_input = false;
  friend bool operator==(const RemoteConsolePolicy&, const RemoteConsolePolicy&) = default;
};

// From one answer of remote_agent_policy::configured_policy.
RemoteConsolePolicy from_configured(
    const Result<remote_agent_policy::ConfiguredPolicy, std::string>& configured);

RemoteConsolePolicy configured_policy();
RemoteConsolePolicy configured_policy(const WallClock& clock);

// The desktop audit event of one desktop-state report to a viewer: session
// id, operator connection id, stream generation, state text and whether
// input is available. The console policy runtime that would send these
// events is not started anywhere, so nothing is queued and the call has no
// effect; the WebRTC session reports every state through it all the same.
void report_event(std::string_view session_id, std::uint64_t operator_connection_id, std::uint64_t generation,
                  std::string_view state, bool input_available);

}  // namespace ostrel::core::remote_console_policy
