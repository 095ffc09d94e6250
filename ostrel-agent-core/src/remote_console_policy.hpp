// The console policy as the Agent policy gives it: revision and the two
// console flags while a policy is active, the closed defaults otherwise.
// Never fails; any thread of any process, at any rate.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace ostrel::core::remote_console_policy
