// Redaction of one event-log line before it leaves the device in a
// diagnostic bundle. Lines keep their 13-digit timestamp; a line that names
// a credential is replaced whole, endpoints and long opaque runs are masked
// token by token, and lines without the log's shape are refused.
//
// What is caught: the listed words and phrases, "://" and TURN/STUN markers,
// runs of 24 or more Base64-like characters and control characters. A bare
// host and port or an IP address passes unchanged.
//
// Pure function, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core::device_diagnostics {

inline constexpr std::string_view kRedactedValue = "[redacted-value]";
inline constexpr std::string_view kRedactedEndpoint = "[redacted-endpoint]";
inline constexpr std::string_view kSensitiveLineSuffix = " [sensitive diagnostic line redacted]";

// `line` is one line without its line feed. No result: the caller omits it.
std::optional<std::string> sanitize_line(std::string_view line);

}  // namespace ostrel::core::device_diagnostics
