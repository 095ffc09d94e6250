// The support window ("OstrelSupportStatusWindowV1") as the console user
// meets it in an end-to-end test: found on the test's console display
// through the window facility and answered with real clicks (XTest at the
// middle of a button, wherever the facility says the button is). The test
// process must be placed in the console session (console_session.hpp). Test
// thread only.
#pragma once

#include <chrono>
#include <string>

#include "eventually.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::testing {

inline constexpr const char16_t* kSupportWindowClassName = u"OstrelSupportStatusWindowV1";
// Its buttons.
inline constexpr int kApproveSessionButton = 1001;
inline constexpr int kDenyButton = 1002;
inline constexpr int kStopSessionButton = 1003;

// The support window with this title (any title when null), once it is
// shown; 0 when none appears within `limit`.
platform::window::Hwnd wait_for_support_window(const char16_t* title = nullptr,
                                               std::chrono::milliseconds limit = kEventuallyLimit);

// Clicks the middle of the window's control `control_id` on `display`.
Status<std::string> click_control(const std::string& display, platform::window::Hwnd window, int control_id);

// Waits until the window is gone.
bool wait_until_closed(platform::window::Hwnd window, std::chrono::milliseconds limit = kEventuallyLimit);

}  // namespace ostrel::testing
