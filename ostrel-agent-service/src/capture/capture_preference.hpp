// Which capture back-end the capture worker prefers, from the environment
// variable OSTREL_CAPTURE_BACKEND. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::string_view kCaptureBackendVariable = "OSTREL_CAPTURE_BACKEND";

// Auto: Desktop Duplication, else GDI (with the one-way fallback); the other
// two insist on one back-end.
enum class CaptureBackendPreference : std::uint8_t { kAuto, kGdi, kDxgi };

// The variable's value (nothing: not set, which reads as "auto"), trimmed
// and lower-cased in ASCII: "auto", "gdi" or "dxgi"; anything else fails
// with "unsupported OSTREL_CAPTURE_BACKEND value: " and that text.
[[nodiscard]] Result<CaptureBackendPreference, std::string> parse_capture_backend_preference(
    std::optional<std::string_view> value);

std::string_view capture_backend_preference_name(CaptureBackendPreference preference);

}  // namespace ostrel::service
