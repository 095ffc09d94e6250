// Internal to the Linux stand-ins: the one view of the session's displays
// that the display devices, the display configuration and the DXGI outputs
// share, so that their names and rectangles always agree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/monitors.hpp"

namespace ostrel::platform::display_standin {

// The monitors of this process's session whose information can be read, in
// enumeration order; nothing when the enumeration fails.
std::optional<std::vector<monitors::MonitorInfo>> session_monitors();

// "\\.\DISPLAY<index + 1>".
std::u16string device_name(std::size_t index);
// "\\.\DISPLAY<index + 1>\Monitor0".
std::u16string monitor_device_name(std::size_t index);
inline constexpr char16_t kMonitorString[] = u"Generic PnP Monitor";

// The first hardware adapter of the DXGI list: the one that drives the
// displays. Nothing when the list has none.
std::optional<dxgi::AdapterDesc> display_adapter();
// Its LUID and description, or those of the basic display adapter.
dxgi::Luid display_adapter_luid();
std::string display_adapter_description();

}  // namespace ostrel::platform::display_standin
