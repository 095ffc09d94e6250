// The display topology a capture worker logs once when it starts, before it
// opens a capture source: the number of active display paths, then one line
// per path with its source device, monitor, active flag and source mode.
// For diagnosis only; nothing reads the lines back and nothing fails
// outward (any failure becomes one "unavailable" line). Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::service::display_topology {

inline constexpr std::size_t kMaxPaths = 16;
inline constexpr std::size_t kMaxModes = 64;
inline constexpr std::size_t kMaxSanitizedChars = 64;

// Keeps ASCII letters, digits, space, ".", "_", "(", ")", "-" and "\", in
// order, up to 64 of them; "unknown" when none is left.
std::string sanitize_name(std::string_view text);

// The lines to log, in order.
std::vector<std::string> active_display_topology_lines();

// Writes those lines to the event log, one entry each.
void log_active_display_topology_once();

}  // namespace ostrel::service::display_topology
