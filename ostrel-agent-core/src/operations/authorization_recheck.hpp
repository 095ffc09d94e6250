// How often a running operation asks the server again whether it is still
// authorized: the PowerShell runner while its process runs, and the lookups
// that scan for a while; and the error code of an operation whose
// authorization ended. Pure; any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace ostrel::core {

inline constexpr std::chrono::milliseconds kAuthorizationRecheckInterval{250};

// The error of an operation that was no longer authorized, or whose
// authorization expired, while it ran.
inline constexpr std::string_view kAuthorizationLost = "authorization_expired_or_revoked";

// True when at least kAuthorizationRecheckInterval has passed from `last`
// (the previous check, or the start) to `now`.
constexpr bool authorization_recheck_due(std::chrono::steady_clock::time_point last,
                                         std::chrono::steady_clock::time_point now) {
  return now - last >= kAuthorizationRecheckInterval;
}

}  // namespace ostrel::core
