// The texts and enabled state of the program's windows and their children,
// by handle or by control id: what the controls, the theme and the window
// procedures share without knowing one another. Window thread only.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

// A window's text as UTF-8 (U+FFFD for what does not decode), and its units.
std::string window_text(platform::window::Hwnd window);
std::u16string window_units(platform::window::Hwnd window);
std::string control_text(platform::window::Hwnd window, int id);
void set_control_text(platform::window::Hwnd window, int id, std::string_view text);
void enable_control(platform::window::Hwnd window, int id, bool enable);

}  // namespace ostrel::admin_ui
