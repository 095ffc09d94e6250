// Which desktop receives input in the active console session, and whether
// the calling thread sits on it; the desktop phase reported to the browser;
// the test a desktop name must pass before input work uses it. Nothing is
// cached: every call reads the live state, so a switch to the lock screen,
// the sign-in screen or a secure desktop counts from the next call. The
// admission rule itself is ConsolePolicy::admits (console_policy.hpp).
//
// Any thread; the answer of live_desktop_state concerns the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/desktop.hpp"
#include "policy/console_policy.hpp"

namespace ostrel::core::input_broker {

// What the console session says about its user.
enum class SessionDesktopEvidence : std::uint8_t {
  kLocked = kEvidenceLocked,      // signed in, active and locked
  kSignIn = kEvidenceSignIn,      // nobody signed in
  kUnlocked = kEvidenceUnlocked,  // signed in, active and unlocked
};

// Nothing when no reliable evidence can be read.
std::optional<SessionDesktopEvidence> query_session_desktop_evidence(std::uint32_t session_id);

inline constexpr std::size_t kMaxUserObjectNameUnits = 1024;

// A window station's or desktop's name in UTF-8: nothing when it cannot be
// read, is longer than `max_units` UTF-16 units or is not well-formed UTF-16.
std::optional<std::string> get_user_object_name(const platform::desktop::UserObject& object,
                                                std::size_t max_units = kMaxUserObjectNameUnits);

DesktopState live_desktop_state();

// "locked", "sign_in", "secure_desktop", "desktop" or "unavailable".
std::string_view live_desktop_phase();

// Not empty, at most 1024 UTF-16 units, not "." or "..", no control
// character, no "\" or "/". Pure.
bool valid_input_desktop_name(std::string_view name);

}  // namespace ostrel::core::input_broker
