// The main window's process-wide state: the appearance, the current page
// and the busy flags that keep operations apart. The plain fields belong to
// the window thread; the atomic flags are taken there and cleared by the
// result handlers (or by a worker whose result could not be posted).
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

enum class Appearance : std::uint32_t { kSystem = 0, kLight = 1, kDark = 2 };

struct WindowState {
  Appearance appearance = Appearance::kSystem;
  bool system_prefers_dark = false;
  // Read once and again on WM_SETTINGCHANGE: every control's colours ask.
  std::optional<bool> high_contrast;
  std::uint32_t current_page = 0;
  bool identity_busy = false;
  std::atomic<bool> gateway_busy{false};
  std::atomic<bool> service_busy{false};
  std::atomic<bool> export_busy{false};
  // Read by the export worker before it posts.
  std::atomic<platform::window::Hwnd> export_target{platform::window::kNoWindow};
  platform::window::Hwnd main_window = platform::window::kNoWindow;
};

WindowState& window_state();

// A service action runs until its worker has returned, whether or not its
// result reached the window: the process must not end before that, or a
// restart is cut between its stop and its start.
class ServiceActionGate {
 public:
  void begin();
  void end();
  // Waits until no action runs, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};
ServiceActionGate& service_action_gate();

}  // namespace ostrel::admin_ui
