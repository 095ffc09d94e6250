// How a manifest's version stands against the running version: the general
// order of dot-separated numbers, and the order of Windows Installer product
// versions (three fields) for a forced downgrade. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::service {

// The candidate measured against the reference (by default the running version).
enum class VersionOrder : std::uint8_t { kOlder, kEqual, kNewer, kIncomparable };

// Split at every "."; each part an unsigned 64-bit decimal with an optional
// "+" and leading zeros allowed. Nothing when any part fails (an empty part
// included).
std::optional<std::vector<std::uint64_t>> version_order_parts(std::string_view text);

// Part by part; of two lists with an equal prefix the longer is newer. When
// either side does not parse: equal if the texts are the same bytes,
// incomparable otherwise.
VersionOrder version_order(std::string_view candidate);
VersionOrder version_order(std::string_view candidate, std::string_view reference);

struct MsiVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  friend auto operator<=>(const MsiVersion&, const MsiVersion&) = default;
};

// Exactly three parts of ASCII digits (no sign), each at most 65,535.
std::optional<MsiVersion> windows_msi_version_parts(std::string_view text);

// The order of the candidate against the reference when both are Windows
// Installer versions; nothing otherwise.
std::optional<std::strong_ordering> windows_msi_version_order(std::string_view candidate, std::string_view reference);

}  // namespace ostrel::service
