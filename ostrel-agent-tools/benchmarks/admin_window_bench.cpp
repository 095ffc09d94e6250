// The administration window under Xvfb: a full repaint of each page until
// the X server has drawn it, goal under 16 ms; and the idle window over
// 60 s (its 2 s tray timer running), goal under 0.2 % of a core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "admin_ui/main_controls.hpp"
#include "admin_ui/main_window.hpp"
#include "admin_ui/window_state.hpp"
#include "console_session.hpp"
#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

namespace win = ostrel::platform::window;
namespace ui = ostrel::admin_ui;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One host root, one console screen and one main window for the run.
class AdminWindow {
 public:
  static AdminWindow& get() {
    static AdminWindow instance;
    return instance;
  }
  win::Hwnd window() const { return window_; }

 private:
  AdminWindow() {
    auto started = ostrel::testing::XvfbServer::start();
    check(started.ok(), "Xvfb did not start");
    xvfb_ = std::move(started).value();
    const auto session = ostrel::testing::signed_in_session(1, xvfb_->display());
    ostrel::testing::use_console_session(session);
    ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));
    win::WindowClass c;
    c.proc = ui::window_proc;
    c.instance = win::get_module_handle(nullptr);
    c.cursor = win::load_cursor(0, win::kIdcArrow);
    c.background = static_cast<win::Brush>(win::kColorWindow + 1);
    c.class_name = ui::kMainWindowClass;
    check(win::register_class_ex(c) != 0, "no window class");
    window_ = win::create_window_ex(0, ui::kMainWindowClass, ui::kMainWindowTitle,
                                    win::kWsOverlappedWindow | win::kWsClipChildren | win::kWsVisible, 0, 0, 1080, 780,
                                    win::kNoWindow, 0, c.instance, nullptr);
    check(window_ != win::kNoWindow, "no window");
    ui::UiState state;
    state.origin = "https://control.example";
    state.device_id = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    state.admin_signing_key_id = "ed25519-AAAAAAAAAAAAAAAA";
    state.admin_key_fingerprint = std::string(64, 'A');
    ui::store_ui_state(state);
    ui::create_controls(window_, state);
    win::show_window(window_, win::kSwShow);
    pump_for(1s);
  }

 public:
  // Messages for a while, the window's own timer among them.
  static void pump_for(std::chrono::milliseconds how_long) {
    const auto deadline = std::chrono::steady_clock::now() + how_long;
    const win::Hwnd clock = win::create_window_ex(0, ui::kMainWindowClass, u"", win::kWsPopup, 0, 0, 1, 1,
                                                  win::kNoWindow, 0, win::get_module_handle(nullptr), nullptr);
    win::set_timer(clock, 7, static_cast<std::uint32_t>(how_long.count()));
    win::Msg msg;
    while (std::chrono::steady_clock::now() < deadline && win::get_message(&msg, win::kNoWindow, 0, 0) > 0) {
      if (msg.message == win::kWmTimer && msg.hwnd == clock) break;
      win::translate_message(msg);
      win::dispatch_message(msg);
    }
    win::kill_timer(clock, 7);
  }

 private:
  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  win::Hwnd window_ = win::kNoWindow;
};

void BM_PageRepaint(benchmark::State& state) {
  const win::Hwnd window = AdminWindow::get().window();
  ui::show_page(window, static_cast<std::uint32_t>(state.range(0)));
  AdminWindow::pump_for(200ms);
  for (auto _ : state) {
    win::redraw_window(window, nullptr, win::kRdwInvalidate | win::kRdwErase | win::kRdwAllChildren | win::kRdwUpdateNow);
    ostrel::platform::gdi::gdi_flush();
  }
}
BENCHMARK(BM_PageRepaint)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_IdleWindow60s(benchmark::State& state) {
  AdminWindow::get();
  ui::show_page(AdminWindow::get().window(), 0);
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    AdminWindow::pump_for(60s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["core_percent"] = 100.0 * (process_cpu_seconds() - before) / wall;
  }
}
BENCHMARK(BM_IdleWindow60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
