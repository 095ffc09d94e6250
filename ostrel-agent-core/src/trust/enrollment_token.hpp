// Shapes of the two tokens the agent holds: the agent token the Control
// Plane issues at enrollment and the one-time enrollment token left by the
// installation. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel::core {

inline constexpr std::size_t kMinBearerTokenBytes = 32;
inline constexpr std::size_t kMinEnrollmentTokenBytes = 10;
inline constexpr std::size_t kMaxTokenBytes = 512;

// 32 to 512 bytes, each an ASCII letter, digit, "-", "." or "_".
bool valid_bearer_token(std::string_view token);

// 10 to 512 bytes, and either printable ASCII without blanks holding a
// lowercase letter, an uppercase letter, a digit and a symbol, or the
// agent-token shape.
bool valid_enrollment_token(std::string_view token);

}  // namespace ostrel::core
