// Safe local file access of the diagnostic bundle: only plain absolute
// paths on a fixed local drive. The path rules below are checked on the
// Windows path text itself, before anything is opened.
//
// Pure except for the drive-type query; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::core::device_diagnostics::safe_io {

inline constexpr std::size_t kLongestPath = 32000;  // UTF-16 units

struct SafeIoError {
  enum class Kind { kInvalidInput, kNotFound, kSystem };
  Kind kind = Kind::kInvalidInput;
  std::uint32_t code = 0;  // the Win32 error of a system failure
  std::string text;
  const std::string& message() const { return text; }
  static SafeIoError invalid(std::string_view text) { return {Kind::kInvalidInput, 0, std::string(text)}; }
};

// The path unchanged when every rule holds; else an invalid-input error:
// "A normal local drive path is required" (a device, UNC or extended-length
// prefix), "An absolute local drive path is required" (no drive prefix, or
// one without the root separator), "An internal local drive is required"
// (the drive is not of the fixed type), "Path traversal is not allowed"
// ("." or ".."), "Empty path component", "Invalid or ambiguous local path
// component" (a unit below 0x20 or ":", or a name ending with a blank or
// "."), "Local path is too long" (over kLongestPath UTF-16 units).
[[nodiscard]] Result<std::string, SafeIoError> local_path(std::string_view path);

}  // namespace ostrel::core::device_diagnostics::safe_io
