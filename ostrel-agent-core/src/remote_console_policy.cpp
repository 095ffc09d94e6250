#include "remote_console_policy.hpp"

namespace ostrel::core::remote_console_policy {

RemoteConsolePolicy from_configured(
    const Result<remote_agent_policy::ConfiguredPolicy, std::string>& configured) {
  RemoteConsolePolicy out;
  if (!configured || configured->state != remote_agent_policy::ConfiguredPolicyState::kActive ||
      !configured->policy) {
    return out;
  }
  out.revision = configured->policy->revision;
  out.allow_login_input = configured->policy->effective.console.allow_login_input;
  out.allow_secure_desktop_input = configured->policy->effective.console.allow_secure_desktop_input;
  return out;
}

RemoteConsolePolicy configured_policy(const WallClock& clock) {
  return from_configured(remote_agent_policy::configured_policy(clock));
}

RemoteConsolePolicy configured_policy() { return configured_policy(*system_clocks().wall); }

void report_event(std::string_view, std::uint64_t, std::uint64_t, std::string_view, bool) {}

}  // namespace ostrel::core::remote_console_policy
