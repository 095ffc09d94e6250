// Internal to the Linux stand-ins: connections to the X displays that stand
// for the interactive window stations, and the RandR monitor layout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/monitors.hpp"

struct _XDisplay;

namespace ostrel::platform::x11 {

struct DisplayCloser {
  void operator()(_XDisplay* display) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayCloser>;

// XOpenDisplay with error handlers that never end the process: a lost
// server or a refused request makes calls fail instead. Null when the display
// cannot be opened.
DisplayPtr open_display(const std::string& name);
// True once the connection is lost, or the server has closed it (which Xlib
// notices only at the next request).
bool connection_lost(_XDisplay* display);

// The parent of an X window (XQueryTree); nothing when the window cannot be
// queried.
std::optional<unsigned long> parent_window(_XDisplay* display, unsigned long window);

// Where an X window is on the screen: its position on the root window and
// its size; nothing when it cannot be queried.
std::optional<monitors::Rect> screen_rect(_XDisplay* display, unsigned long window);

// The X display that stands for the window station of this process's
// session (":N"), empty when the process has no identity or its session no
// display.
std::string process_session_display();

// The monitors of the default screen (RandR 1.5), or the screen when it
// reports none.
std::vector<monitors::MonitorInfo> monitor_layout(_XDisplay* display);

}  // namespace ostrel::platform::x11
