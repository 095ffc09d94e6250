// The tray mode (`--tray`): one hidden window of class
// "OstrelAgentTrayWindow" per user session that shows the agent's state as
// a notification-area icon, read every 2 s from the public tray status the
// service writes. A double-click or a right-click opens the administration
// window elevated. The tray ends with 0 on WM_CLOSE (from the service, or
// from itself once a status it had seen goes stale or unreadable) and when
// the session ends. Single-threaded: everything runs on the thread that runs
// run().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "ostrel/platform/window.hpp"
#include "policy/tray.hpp"

namespace ostrel::admin_ui::tray {

inline constexpr std::u16string_view kWindowClass = u"OstrelAgentTrayWindow";
inline constexpr std::u16string_view kWindowTitle = u"Ostrel Agent Tray";
inline constexpr std::string_view kMutexName = "Local\\OstrelAgentTray";
inline constexpr std::uint32_t kCallbackMessage = platform::window::kWmApp + 41;
inline constexpr std::uint32_t kOpenMessage = platform::window::kWmApp + 42;
inline constexpr std::uintptr_t kTimerId = 1;
inline constexpr std::uint32_t kTimerPeriodMs = 2000;
inline constexpr std::size_t kMaxTooltipUnits = 127;

// Tints as 0xRRGGBB.
inline constexpr std::uint32_t kAmber = 0xD4AF37;
inline constexpr std::uint32_t kGreen = 0x22C55E;

// Start-up failures, for the supervisor's log (a failing HRESULT of the
// ProgramData lookup is the exit code itself).
inline constexpr int kAlreadyRunning = 31;
inline constexpr int kMutexFailed = 32;
inline constexpr int kNoProgramPath = 34;
inline constexpr int kNoModuleHandle = 35;
inline constexpr int kIconNotLoaded = 36;
inline constexpr int kIconNotTinted = 37;
inline constexpr int kClassNotRegistered = 38;
inline constexpr int kMessageNotRegistered = 39;
inline constexpr int kWindowNotCreated = 40;
inline constexpr int kTimerNotStarted = 41;
inline constexpr int kMessageLoopFailed = 42;

enum class TrayState { kRunning, kActiveSession, kUpdating };

// What one status read shows at now_ms.
struct TrayView {
  bool counts = false;  // read without error and fresh
  bool shown = false;   // the policy and preference let the icon show
  TrayState state = TrayState::kRunning;
  friend bool operator==(const TrayView&, const TrayView&) = default;
};
TrayView view_of(const Result<core::tray::TrayPublicStatus, std::string>& status, std::uint64_t now_ms);

// "Ostrel Agent {version} — {state}", at most 127 UTF-16 units.
std::u16string tooltip(TrayState state);

// One pixel of a 32-bit BGRA DIB (0xAARRGGBB as a little-endian word)
// tinted: L = (21 R + 72 G + 7 B) / 100, each channel L * tint / 255; alpha
// as it was, or 255 when `opaque`.
std::uint32_t tint_pixel(std::uint32_t pixel, std::uint32_t tint, bool opaque);

// A tinted copy of `icon` with its mask and hotspot: only pixels with a
// non-zero alpha are tinted, or every pixel (made opaque) when none has
// alpha. The caller destroys the copy.
Result<platform::window::HIcon, std::string> colorize_icon(platform::window::HIcon icon, std::uint32_t tint);

// The `--tray` mode; the process exit code.
int run();

}  // namespace ostrel::admin_ui::tray
