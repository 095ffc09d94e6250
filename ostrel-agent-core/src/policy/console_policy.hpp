// Whether remote input may reach the console session when its input desktop
// is not the signed-in user's own: the lock or sign-in screen and the secure
// desktop. The input broker asks before each injected event, the WebRTC
// session when it tells the browser whether input is available. Stateless:
// every call reads the Agent policy cache and the environment again; any
// thread of any process.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.hpp"

namespace ostrel::core {

// The input desktop as the admission rule sees it; one set of values for
// every consumer.
enum class DesktopState : std::uint8_t {
  kNoConsoleSession,  // no session is attached to the console
  kLoginScreen,       // lock screen of a locked session, or the sign-in screen
  kUserDesktop,       // the signed-in user's own desktop
  kSecureDesktop,     // the secure desktop over an unlocked session
  kUnavailable,       // anything else, or not determinable
};

// Session evidence of the console session (input/input_broker/desktop_state.hpp
// reads it).
inline constexpr int kEvidenceLocked = 0;    // a user is signed in, the session is locked
inline constexpr int kEvidenceSignIn = 1;    // nobody is signed in
inline constexpr int kEvidenceUnlocked = 2;  // a user is signed in, the session is unlocked

// The input desktop's name (ASCII case ignored) and the session evidence;
// any other evidence value counts as undetermined.
DesktopState classify_desktop_name(std::string_view desktop_name, int session_evidence);

struct ConsolePolicy {
  bool allow_login_input = false;
  bool allow_secure_desktop_input = false;

  // The policy in force now; every problem gives the closed answer. Also
  // records the console component as applied for the policy's revision.
  static ConsolePolicy configured();
  static ConsolePolicy configured(const WallClock& clock);

  // Whether remote input is admitted on a desktop in this state.
  bool admits(DesktopState state) const;

  friend bool operator==(const ConsolePolicy&, const ConsolePolicy&) = default;
};

// Only the exact value "1" of OSTREL_ALLOW_SECURE_DESKTOP_INPUT.
bool secure_desktop_switch_on();

}  // namespace ostrel::core
