// The administration program's entry: the mode its command line selects
// (window, tray, the two provisioning modes, the two console commands), the
// elevation test and the relaunch through "runas", the main window's start
// with its bounds, and the one message loop. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kMessageCaption = "Ostrel Agent Administration";
inline constexpr std::string_view kUnsupportedArguments = "unsupported administration command-line arguments";
inline constexpr std::string_view kElevationRefused =
    "Elevation was canceled or could not be started. Ostrel Agent remains installed but unprovisioned, and its "
    "service stays disabled. Run Ostrel Admin later to retry.";
inline constexpr std::string_view kWindowNotCreated = "Could not create the administration window.";
inline constexpr std::string_view kLogWindowNotCreated = "Could not create the local log window.";

enum class Mode {
  kWindow,
  kTray,
  kProvision,
  kProvisionIfNeeded,
  kServiceCommand,
  kLogBundleCommand,
  kUnsupported,
};
// The mode of the arguments after the program name, compared byte for byte.
Mode select_mode(std::span<const std::string> arguments);

// The window's rectangle in a work area: at most 1080 x 780, centred; the
// default position and 1080 x 780 without a work area.
struct WindowBounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};
WindowBounds centered_window_bounds(const std::optional<platform::monitors::Rect>& work_area);

// TokenElevation of this process; any failure counts as not elevated.
bool process_is_elevated();
// A message box without owner, captioned "Ostrel Agent Administration".
int message(std::string_view text, std::uint32_t type);
// "Confirm Admin identity", Yes and No with the warning icon.
int confirm(std::string_view text);
// The text as NUL-terminated UTF-16.
std::u16string wide(std::string_view text);

// The message loop: for the main window and every open log window, Enter
// on a focused button clicks it once and Tab moves between the controls
// (dialog navigation); until WM_QUIT.
void run_message_loop(platform::window::Hwnd main_window);

// The whole program: selects the mode and runs it; the exit code.
int run(std::span<const std::string> arguments);

}  // namespace ostrel::admin_ui
