// The main administration window: its procedure, the page switching, the
// layout rule on resize, the status refresh, the notification-area
// controls, and the results the worker threads post back (WM_APP+1 to
// WM_APP+5, each with a heap payload the handler owns and frees; a worker
// whose post fails frees it and clears its own busy mark). Window thread
// only, but for the workers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/main_controls.hpp"
#include "policy/tray.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

inline constexpr const char16_t* kMainWindowClass = u"OstrelAgentAdminWindow";
inline constexpr const char16_t* kMainWindowTitle = u"Ostrel Agent — Local Configuration";
inline constexpr std::uintptr_t kTrayTimerId = 2;
inline constexpr std::uint32_t kTrayTimerMs = 2000;
inline constexpr std::uint32_t kWmIdentityResult = win::kWmApp + 1;
inline constexpr std::uint32_t kWmStatusResult = win::kWmApp + 2;
inline constexpr std::uint32_t kWmGatewayResult = win::kWmApp + 3;
inline constexpr std::uint32_t kWmExportResult = win::kWmApp + 4;
inline constexpr std::uint32_t kWmServiceResult = win::kWmApp + 5;
inline constexpr int kMinTrackWidth = 1000;
inline constexpr int kMinTrackHeight = 740;
inline constexpr std::string_view kPleaseWait = "Please wait for the current administration operation to finish.";
inline constexpr std::string_view kWorkerNotStarted = "Could not start a background task for this operation.";

namespace layout {
// A control's place at a client width: the content area (design x above
// 245) is scaled horizontally, the sidebar stays. Computed in 64 bits, so a
// wide window or a control reaching the 32-bit edge does not overflow.
Bounds place(const Bounds& bounds, std::int32_t client_width);
// The y of a control at a client height: the appearance button and the
// version line follow the bottom edge, never above y = 470 and 520.
std::int32_t placed_y(int id, std::int32_t design_y, std::int32_t client_height);
}  // namespace layout

// Starts `work` on a detached thread; false when no thread could be started.
using WorkerLauncher = std::function<bool(std::function<void()> work)>;
// The launcher the window uses (a real thread unless a test replaced it).
void set_worker_launcher(WorkerLauncher launcher);
bool launch_worker(std::function<void()> work);

// Where the window's worker operations come from: the real ones unless a
// test replaced them.
struct WindowOperations {
  std::function<RefreshStatus()> refresh;
  std::function<Result<std::string, std::string>()> toggle_diagnostics;
  std::function<bool()> restart_service;
};
void set_window_operations(WindowOperations operations);

win::LResult window_proc(win::Hwnd window, std::uint32_t message, win::WParam wparam, win::LParam lparam);
void show_page(win::Hwnd window, std::uint32_t page);
void resize_main_controls(win::Hwnd window);
void start_refresh(win::Hwnd window);
void update_tray_controls(win::Hwnd window);
void start_service_action(win::Hwnd window, bool diagnostics);

// Text builders of the result handlers.
std::string banner_text(const RefreshStatus& status);
struct DefenderRows {
  std::string protection;
  std::string tamper;
  std::string exclusions;
};
DefenderRows defender_rows(const core::defender::DefenderStatus& status);
// Text 134 for a public status read at `now_ms` (nothing: unavailable).
std::string tray_status_text(const Result<core::tray::TrayPublicStatus, std::string>& status, std::uint64_t now_ms);
// Edit 125's priority: an optional "+" and 1 or more digits, at most 65535.
std::optional<std::uint16_t> parse_priority(std::string_view text);

}  // namespace ostrel::admin_ui
