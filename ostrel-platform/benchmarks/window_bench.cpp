// The window facility under Xvfb: a full repaint of a 40-control
// owner-drawn window (each button drawn as the administration program draws
// its own: fill, rounded rectangle, line icon, text, focus rectangle),
// until the X server has drawn it, goal under 16 ms; and 1,000 characters
// typed through XTest into an edit, the window thread's own processor time
// a character, goal under 2 ms; and UI Automation reading a 200-control
// window of another process (the computer-use target with 97 more labelled
// edits): ElementFromHandle, FindAll over the subtree, and every element's
// control type, name and an edit's value, goal median under 5 ms (the
// computer-use worker walks the target's subtree before every step).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

namespace win = ostrel::platform::window;
namespace gdi = ostrel::platform::gdi;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One host root and one console screen for the whole run, with this
// process placed on it as the signed-in user.
class Console {
 public:
  static Console& get() {
    static Console instance;
    return instance;
  }
  const std::string& display() const { return xvfb_->display(); }

 private:
  Console() {
    auto started = ostrel::testing::XvfbServer::start();
    check(started.ok(), "Xvfb did not start");
    xvfb_ = std::move(started).value();
    namespace sessions = ostrel::platform::sessions;
    namespace tokens = ostrel::platform::tokens;
    sessions::Session s;
    s.id = 1;
    s.user_name = u"alice";
    s.user_sid = "S-1-5-21-1-2-3-1013";
    s.logon_id = {0x1000, 0};
    s.input_desktop = u"Default";
    s.x_display = xvfb_->display();
    check(sessions::put_session(s).ok(), "no session table");
    tokens::ProcessIdentity identity;
    identity.token.user_sid = s.user_sid;
    identity.token.logon_id = s.logon_id;
    identity.token.session_id = 1;
    identity.token.elevation_type = tokens::ElevationType::kLimited;
    check(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), identity).ok(), "no token");
  }
  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
};

// The fonts, brushes' colours and pen of the drawing, made once.
struct Look {
  gdi::HFont font = gdi::create_font(-15, 0, 0, 0, gdi::kFwNormal, 0, 0, 0, gdi::kDefaultCharset,
                                     gdi::kOutDefaultPrecis, gdi::kClipDefaultPrecis, gdi::kClearTypeQuality,
                                     gdi::kDefaultPitch, u"Segoe UI");
  gdi::HBrush background = gdi::create_solid_brush(gdi::rgb(0xF4, 0xF6, 0xFB));
};
Look& look() {
  static Look l;
  return l;
}

win::LResult owner_proc(win::Hwnd hwnd, std::uint32_t message, win::WParam wparam, win::LParam lparam) {
  if (message == win::kWmDrawItem) {
    const auto* item = reinterpret_cast<const win::DrawItemStruct*>(lparam);
    const win::Rect& r = item->rc_item;
    const gdi::Hdc dc = item->dc;
    win::fill_rect(dc, &r, look().background);
    const bool pressed = (item->item_state & win::kOdsSelected) != 0;
    const gdi::HBrush fill = gdi::create_solid_brush(pressed ? gdi::rgb(0xED, 0xF2, 0xFF) : gdi::rgb(255, 255, 255));
    const gdi::HPen outline = gdi::create_pen(gdi::kPsSolid, 1, gdi::rgb(0xE1, 0xE7, 0xF1));
    const gdi::HGdiObj old_brush = gdi::select_object(dc, fill);
    const gdi::HGdiObj old_pen = gdi::select_object(dc, outline);
    gdi::round_rect(dc, r.left, r.top, r.right, r.bottom, 16, 16);
    gdi::select_object(dc, gdi::get_stock_object(gdi::kNullBrush));
    const int x0 = r.left;
    const int y0 = r.top;
    gdi::move_to_ex(dc, x0 + 16, y0 + 23, nullptr);
    gdi::line_to(dc, x0 + 20, y0 + 23);
    gdi::line_to(dc, x0 + 23, y0 + 15);
    gdi::line_to(dc, x0 + 27, y0 + 29);
    gdi::line_to(dc, x0 + 30, y0 + 21);
    gdi::ellipse(dc, x0 + 16, y0 + 13, x0 + 23, y0 + 20);
    gdi::select_object(dc, old_brush);
    gdi::select_object(dc, old_pen);
    gdi::delete_object(fill);
    gdi::delete_object(outline);
    const gdi::HGdiObj old_font = gdi::select_object(dc, look().font);
    gdi::set_bk_mode(dc, gdi::kTransparent);
    gdi::set_text_color(dc, gdi::rgb(0x17, 0x23, 0x38));
    win::Rect text{r.left + 48, r.top, r.right - 12, r.bottom};
    win::draw_text(dc, u"Restart Agent service", -1, &text, win::kDtSingleLine | win::kDtVCenter | win::kDtEndEllipsis);
    gdi::select_object(dc, old_font);
    if ((item->item_state & win::kOdsFocus) != 0) {
      const win::Rect focus{r.left + 4, r.top + 4, r.right - 4, r.bottom - 4};
      win::draw_focus_rect(dc, &focus);
    }
    return 1;
  }
  if (message == win::kWmEraseBkgnd) {
    win::Rect client;
    win::get_client_rect(hwnd, &client);
    win::fill_rect(static_cast<gdi::Hdc>(wparam), &client, look().background);
    return 1;
  }
  if (message == win::kWmApp) {
    win::set_window_text(static_cast<win::Hwnd>(wparam), u"");
    return 0;
  }
  return win::def_window_proc(hwnd, message, wparam, lparam);
}

void register_class() {
  static bool done = [] {
    win::WindowClass c;
    c.proc = &owner_proc;
    c.instance = win::get_module_handle(nullptr);
    c.class_name = u"OstrelBenchWindow";
    return win::register_class_ex(c) != 0;
  }();
  check(done, "no window class");
}

// Messages for a while: the window shown and exposed.
void pump_for(std::chrono::milliseconds how_long) {
  const win::Hwnd clock = win::create_window_ex(0, u"OstrelBenchWindow", u"", win::kWsPopup, 0, 0, 1, 1,
                                                win::kNoWindow, 0, win::get_module_handle(nullptr), nullptr);
  win::set_timer(clock, 1, static_cast<std::uint32_t>(how_long.count()));
  win::Msg msg;
  while (win::get_message(&msg, win::kNoWindow, 0, 0) > 0) {
    if (msg.message == win::kWmTimer && msg.hwnd == clock) break;
    win::translate_message(msg);
    win::dispatch_message(msg);
  }
  win::destroy_window(clock);
}

void BM_OwnerDrawnWindowRepaint(benchmark::State& state) {
  Console::get();
  register_class();
  const win::Hwnd top =
      win::create_window_ex(0, u"OstrelBenchWindow", u"Forty owner-drawn controls", win::kWsOverlappedWindow, 0, 0,
                            1080, 780, win::kNoWindow, 0, win::get_module_handle(nullptr), nullptr);
  check(top != win::kNoWindow, "no window");
  for (int i = 0; i < 40; ++i) {
    win::create_window_ex(0, u"BUTTON", u"", win::kWsChild | win::kWsVisible | win::kWsTabStop | win::kBsOwnerDraw,
                          16 + (i % 4) * 260, 16 + (i / 4) * 70, 240, 44, top, static_cast<std::uintptr_t>(100 + i),
                          win::get_module_handle(nullptr), nullptr);
  }
  win::show_window(top, win::kSwShow);
  pump_for(500ms);
  for (auto _ : state) {
    win::redraw_window(top, nullptr, win::kRdwInvalidate | win::kRdwErase | win::kRdwAllChildren | win::kRdwUpdateNow);
    gdi::gdi_flush();
  }
  win::destroy_window(top);
}
BENCHMARK(BM_OwnerDrawnWindowRepaint)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double thread_seconds(pthread_t thread) {
  clockid_t clock{};
  check(pthread_getcpuclockid(thread, &clock) == 0, "no thread clock");
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void BM_TypingIntoAnEditThroughXTest(benchmark::State& state) {
  Console& console = Console::get();
  constexpr int kCharacters = 1000;
  std::atomic<win::Hwnd> edit{win::kNoWindow};
  std::atomic<win::Hwnd> top{win::kNoWindow};
  std::atomic<bool> stop{false};
  pthread_t ui_thread{};
  std::thread ui([&] {
    register_class();
    ui_thread = pthread_self();
    const win::Hwnd t = win::create_window_ex(0, u"OstrelBenchWindow", u"Typing", win::kWsCaption | win::kWsSysMenu,
                                              100, 100, 600, 120, win::kNoWindow, 0, win::get_module_handle(nullptr),
                                              nullptr);
    const win::Hwnd e = win::create_window_ex(0, u"EDIT", u"", win::kWsChild | win::kWsVisible | win::kWsBorder |
                                                                   win::kEsAutoHScroll | win::kWsTabStop,
                                              10, 10, 560, 28, t, 1, win::get_module_handle(nullptr), nullptr);
    win::send_message(e, win::kEmSetLimitText, 0, 0);
    win::show_window(t, win::kSwShow);
    win::set_focus(e);
    top = t;
    edit = e;
    win::Msg msg;
    while (!stop.load() && win::get_message(&msg, win::kNoWindow, 0, 0) > 0) {
      win::translate_message(msg);
      win::dispatch_message(msg);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (edit.load() == win::kNoWindow && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  check(edit.load() != win::kNoWindow, "no edit");
  while (win::get_foreground_window() != top.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::string text;
  for (int i = 0; i < kCharacters; ++i) text.push_back(static_cast<char>('a' + i % 26));
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    win::post_message(top, win::kWmApp, edit.load(), 0);
    while (win::get_window_text_length(edit) != 0) std::this_thread::sleep_for(1ms);
    const double cpu_before = thread_seconds(ui_thread);
    const auto started = std::chrono::steady_clock::now();
    check(ostrel::testing::xtest_type(console.display(), text).ok(), "XTest refused the keys");
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (win::get_window_text_length(edit) < kCharacters && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
    check(win::get_window_text_length(edit) == kCharacters, "the characters did not all arrive");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu += thread_seconds(ui_thread) - cpu_before;
  }
  state.counters["ui_cpu_ms_per_char"] = cpu * 1000 / (kCharacters * static_cast<double>(state.iterations()));
  state.counters["wall_ms_per_char"] = wall * 1000 / (kCharacters * static_cast<double>(state.iterations()));
  stop = true;
  win::post_message(top, win::kWmClose, 0, 0);
  ui.join();
}
BENCHMARK(BM_TypingIntoAnEditThroughXTest)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UiAutomationReadsALargeWindowOfAnotherProcess(benchmark::State& state) {
  namespace uia = ostrel::platform::ui_automation;
  Console::get();
  constexpr int kExtraFields = 97;  // 6 controls of its own, 194 more
  // Started as the signed-in user starts a program from the desktop.
  ostrel::platform::ProcessOptions options;
  options.executable = OSTREL_CONSOLE_SESSION;
  options.arguments = {"--host-root", ostrel::platform::host_root().string(), "start", "1", OSTREL_CUA_TARGET,
                       "--extra-fields", std::to_string(kExtraFields)};
  auto started = ostrel::platform::start_process(options);
  check(started.ok() && started->process.wait().code == 0, "the target program did not start");
  check(uia::co_initialize_ex(uia::kCoinitMultithreaded) == 0, "no COM apartment");
  auto automation = uia::Automation::create(uia::kClsctxInprocServer);
  check(automation.ok(), "no automation object");
  const auto condition = automation->create_true_condition().value();
  win::Hwnd window = win::kNoWindow;
  const auto count = [&]() -> std::int32_t {
    auto element = automation->element_from_handle(window);
    if (!element) return 0;
    auto all = element->find_all(uia::kTreeScopeSubtree, condition);
    return all ? all->length().value() : 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    window = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
    if (window != win::kNoWindow && count() == 201) break;
    std::this_thread::sleep_for(20ms);
  }
  check(count() == 201, "the window and its 200 controls were not read");
  std::size_t text_units = 0;
  for (auto _ : state) {
    auto element = automation->element_from_handle(window);
    auto all = element.value().find_all(uia::kTreeScopeSubtree, condition).value();
    for (std::int32_t i = 0; i < all.length().value(); ++i) {
      auto e = all.get_element(i).value();
      text_units += e.current_name().value().size();
      if (e.current_control_type().value() == uia::kEditControlTypeId && !e.current_is_password().value()) {
        if (auto pattern = e.get_current_value_pattern().value()) text_units += pattern->current_value().value().size();
      }
    }
  }
  benchmark::DoNotOptimize(text_units);
  uia::co_uninitialize();
  win::post_message(window, win::kWmClose, 0, 0);
  const auto closing = std::chrono::steady_clock::now() + 20s;
  while (win::is_window(window) && std::chrono::steady_clock::now() < closing) std::this_thread::sleep_for(20ms);
}
BENCHMARK(BM_UiAutomationReadsALargeWindowOfAnotherProcess)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
