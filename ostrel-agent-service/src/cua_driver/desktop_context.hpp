// The desktop context identifier of a target window: 64 lowercase hex
// digits, the SHA-256 of a compact JSON description of the window, its
// process, the user, the session, the window station and desktops, the
// monitor layout and the control epoch. It changes when any of them changes
// and cannot be computed at all for a window the worker may not act on.
// Only equality matters; nothing parses it.
//
// Reads the live system on every call and keeps nothing; for the worker's
// request thread (no locks). Every handle it opens is closed on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::service::cua_driver {

// Nothing: the target is not, or no longer, a window of this user's
// unelevated process on the interactive desktop of the console session.
std::optional<std::string> desktop_context_id(std::uint32_t pid, std::uint64_t hwnd, std::uint64_t control_epoch);

namespace desktop_context {

// One display monitor, in physical pixels of the virtual screen.
struct Monitor {
  std::string device;  // MONITORINFOEXW's szDevice up to its NUL, as UTF-8
  platform::monitors::Rect rect;
  platform::monitors::Rect work;
  std::uint32_t dpi_x = 0;
  std::uint32_t dpi_y = 0;
  bool primary = false;
};

// A process's open token, its user's SID (GetLengthSid bytes) and whether
// it is elevated.
struct TokenFacts {
  platform::tokens::TokenHandle token;
  std::vector<std::uint8_t> sid;
  bool elevated = false;
};
std::optional<TokenFacts> user_sid(std::uint32_t pid);

// The EnumDisplayMonitors callback: appends the monitor and answers true,
// or answers false without adding it when its information or a non-zero DPI
// cannot be read.
bool collect(const platform::monitors::MonitorHandle& monitor, std::vector<Monitor>& list);

// The bytes the identifier digests, or nothing under the same conditions.
std::optional<std::string> description(std::uint32_t pid, std::uint64_t hwnd, std::uint64_t control_epoch);

}  // namespace desktop_context

}  // namespace ostrel::service::cua_driver
