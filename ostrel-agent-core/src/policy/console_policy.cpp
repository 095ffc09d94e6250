#include "policy/console_policy.hpp"

#include <string>

#include "base/encoding.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "policy/remote_console_policy.hpp"

namespace ostrel::core {

DesktopState classify_desktop_name(std::string_view desktop_name, int session_evidence) {
  if (desktop_name.empty()) return DesktopState::kUnavailable;
  if (encoding::equals_ignoring_ascii_case(desktop_name, "default")) {
    switch (session_evidence) {
      case kEvidenceLocked:
        return DesktopState::kLoginScreen;
      case kEvidenceUnlocked:
        return DesktopState::kUserDesktop;
      default:
        return DesktopState::kUnavailable;
    }
  }
  if (encoding::equals_ignoring_ascii_case(desktop_name, "winlogon")) {
    switch (session_evidence) {
      // The sign-in screen with nobody signed in is a login screen too: it
      // needs the same permission as the lock screen.
      case kEvidenceLocked:
      case kEvidenceSignIn:
        return DesktopState::kLoginScreen;
      case kEvidenceUnlocked:
        return DesktopState::kSecureDesktop;
      default:
        return DesktopState::kUnavailable;
    }
  }
  return DesktopState::kUnavailable;
}

bool secure_desktop_switch_on() {
  auto value = platform::get_env("OSTREL_ALLOW_SECURE_DESKTOP_INPUT");
  return value && *value == "1";
}

ConsolePolicy ConsolePolicy::configured(const WallClock& clock) {
  // One read of the cache serves both the answer and the marker.
  const auto active = remote_agent_policy::configured_policy(clock);
  const remote_console_policy::RemoteConsolePolicy console = remote_console_policy::from_configured(active);
  // Outside an active policy this fails with "lease unavailable" and records
  // nothing; the outcome never changes the answer.
  (void)remote_agent_policy::mark_agent_policy_component_applied(
      active, remote_agent_policy::AgentPolicyComponent::kConsole, console.revision,
      remote_agent_policy::AgentPolicyComponentState::kApplied, std::nullopt);
  ConsolePolicy out;
  out.allow_login_input = console.allow_login_input;
  out.allow_secure_desktop_input = console.allow_secure_desktop_input && secure_desktop_switch_on();
  return out;
}

ConsolePolicy ConsolePolicy::configured() { return configured(*system_clocks().wall); }

bool ConsolePolicy::admits(DesktopState state) const {
  switch (state) {
    case DesktopState::kLoginScreen:
      return allow_login_input;
    case DesktopState::kUserDesktop:
      return true;
    case DesktopState::kSecureDesktop:
      return allow_secure_desktop_input;
    case DesktopState::kNoConsoleSession:
    case DesktopState::kUnavailable:
      return false;
  }
  return false;
}

}  // namespace ostrel::core
