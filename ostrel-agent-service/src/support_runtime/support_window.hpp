// The support window itself: one top-level window of the class
// "OstrelSupportStatusWindowV1" that asks the console user a consent
// question (Approve session / Deny) or shows a running session (Stop
// session), created, shown and pumped on the calling thread until it is
// answered, closed or its deadline passes. Its procedure keeps the mode and
// the decision in two process-wide cells, so one window at a time per
// process; the quit message it leaves behind ends the next message loop of
// the same thread, so one window per thread as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/platform/window.hpp"
#include "support_runtime/ui_protocol.hpp"

namespace ostrel::service::support_runtime::windows_ui {

inline constexpr const char16_t* kSupportWindowClass = u"OstrelSupportStatusWindowV1";
inline constexpr std::u16string_view kConsentTitle = u"Ostrel remote support approval";
inline constexpr std::u16string_view kStatusTitle = u"Ostrel remote support session";
inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 340;
// The status window sits this far from the primary screen's right and
// bottom edges.
inline constexpr int kStatusRightOffset = 536;
inline constexpr int kStatusBottomOffset = 404;

inline constexpr int kApproveButtonId = 1001;
inline constexpr int kDenyButtonId = 1002;
inline constexpr int kStopButtonId = 1003;
inline constexpr std::uintptr_t kDeadlineTimerId = 1;

// The decision cell's values, and render_window's outcome.
inline constexpr std::uint32_t kOutcomeNone = 0;
inline constexpr std::uint32_t kOutcomeApprove = 1;
inline constexpr std::uint32_t kOutcomeDeny = 2;
inline constexpr std::uint32_t kOutcomeStop = 3;
inline constexpr std::uint32_t kOutcomeExpired = 0xFFFFFFFF;  // also: could not be shown

// The window's text (UTF-8), lines joined by one line feed: for a
// screenshot one question; for a support session the room, the controller,
// the expiry, one line per participant and the closing sentence of the mode.
std::string window_body(const UiScope& scope, bool status_mode);

// Creates, shows and runs the window; returns the decision cell once the
// window is gone, or kOutcomeExpired when it could not be shown, its
// deadline had passed already, or a status window was asked for a
// screenshot.
std::uint32_t render_window(const UiScope& scope, bool status_mode);

// The window class's procedure.
platform::window::LResult support_window_proc(platform::window::Hwnd window, std::uint32_t message,
                                              platform::window::WParam wparam, platform::window::LParam lparam);

}  // namespace ostrel::service::support_runtime::windows_ui
