#include "ostrel/platform/window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/sessions.hpp"
#include "screenshot.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

// Last: key symbols for the chords.
#include <X11/keysym.h>

namespace ostrel::platform::window {
namespace {

using ostrel::testing::eventually;
using ostrel::testing::ScopedHostRoot;
using ostrel::testing::XvfbServer;

// What the test window's procedure saw, and how it answers.
std::mutex g_mu;
std::vector<Msg> g_seen;
std::atomic<LResult> g_mouse_activate{0};  // 0: default processing
std::atomic<bool> g_fail_create{false};

std::vector<Msg> seen() {
  std::lock_guard lock(g_mu);
  return g_seen;
}

bool saw(std::uint32_t message) {
  for (const Msg& m : seen()) {
    if (m.message == message) return true;
  }
  return false;
}

LResult test_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message != kWmPaint && message != kWmNcPaint) {
    std::lock_guard lock(g_mu);
    g_seen.push_back({hwnd, message, wparam, lparam, 0, {}});
  }
  switch (message) {
    case kWmCreate:
      return g_fail_create ? -1 : 0;
    case kWmMouseActivate:
      if (g_mouse_activate != 0) return g_mouse_activate;
      break;
    case kWmDestroy:
      post_quit_message(7);
      return 0;
    default:
      break;
  }
  return def_window_proc(hwnd, message, wparam, lparam);
}

constexpr const char16_t* kClass = u"OstrelWindowTestClass";

// A window of the test class with a text and a button, run by its own
// thread's message loop until it is destroyed.
struct WindowSpec {
  std::uint32_t ex_style = 0;
  std::uint32_t style = kWsCaption | kWsSysMenu;
  int x = 100;
  int y = 80;
  int show = kSwShow;
  const char16_t* title = u"Test title \u2014 \u00e9";
  const char16_t* static_text = u"Hello";
  std::uint32_t static_style = 0;
};

class UiThread {
 public:
  explicit UiThread(WindowSpec spec) {
    thread_ = std::thread([this, spec] { run(spec); });
  }
  ~UiThread() {
    if (thread_.joinable()) thread_.join();
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool wait_created() {
    return eventually([&] { return created_.load() != kNoWindow || failed_.load(); });
  }
  Hwnd window() const { return created_; }
  // Waits for the loop to end; its last get_message result and WM_QUIT's code.
  std::pair<int, WParam> join() {
    thread_.join();
    return {last_get_, quit_code_};
  }

 private:
  void run(const WindowSpec& spec) {
    const Hwnd top = create_window_ex(spec.ex_style, kClass, spec.title, spec.style, spec.x, spec.y, 400, 300,
                                      kNoWindow, 0, get_module_handle(nullptr), nullptr);
    if (top == kNoWindow) {
      failed_ = true;
      return;
    }
    create_window_ex(0, u"STATIC", spec.static_text, kWsChild | kWsVisible | spec.static_style, 10, 10, 200, 40,
                     top, 0, get_module_handle(nullptr), nullptr);
    create_window_ex(0, u"BUTTON", u"Press &me", kWsChild | kWsVisible | kWsTabStop, 50, 100, 120, 30, top, 7,
                     get_module_handle(nullptr), nullptr);
    show_window(top, spec.show);
    update_window(top);
    created_ = top;
    Msg msg;
    int r = 0;
    while ((r = get_message(&msg, kNoWindow, 0, 0)) > 0) {
      translate_message(msg);
      dispatch_message(msg);
    }
    last_get_ = r;
    quit_code_ = msg.wparam;
  }

  std::thread thread_;
  std::atomic<Hwnd> created_{kNoWindow};
  std::atomic<bool> failed_{false};
  int last_get_ = 0;
  WParam quit_code_ = 0;
};

class WindowFacility : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WindowClass c;
    c.proc = &test_proc;
    c.instance = get_module_handle(nullptr);
    c.cursor = load_cursor(0, kIdcArrow);
    c.background = kColorWindow + 1;
    c.class_name = kClass;
    ASSERT_NE(register_class_ex(c), 0);
  }

  void SetUp() override {
    {
      std::lock_guard lock(g_mu);
      g_seen.clear();
    }
    g_mouse_activate = 0;
    g_fail_create = false;
    auto started = XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    const auto session = ostrel::testing::signed_in_session(1, xvfb_->display());
    ostrel::testing::use_console_session(session);
    ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));
  }

  Rect rect_of(Hwnd w) {
    Rect r;
    EXPECT_TRUE(get_window_rect(w, &r));
    return r;
  }
  void click_centre(Hwnd w) {
    const Rect r = rect_of(w);
    ASSERT_TRUE(ostrel::testing::xtest_click(xvfb_->display(), (r.left + r.right) / 2, (r.top + r.bottom) / 2).ok());
  }
  static std::u16string text_of(Hwnd w) {
    char16_t buffer[256];
    const int n = get_window_text(w, buffer, 256);
    return std::u16string(buffer, static_cast<std::size_t>(n));
  }
  static std::u16string class_of(Hwnd w) {
    char16_t buffer[256];
    const int n = get_class_name(w, buffer, 256);
    return std::u16string(buffer, static_cast<std::size_t>(n));
  }

  ScopedHostRoot host_;
  std::unique_ptr<XvfbServer> xvfb_;
};

TEST_F(WindowFacility, WindowsAreReadBackByOtherClientsAndAClickBecomesACommand) {
  UiThread ui{WindowSpec{}};
  ASSERT_TRUE(ui.wait_created());
  const Hwnd top = find_window(u"ostrelwindowtestclass", u"Test title \u2014 \u00e9");
  ASSERT_EQ(top, ui.window()) << "found by class without case and by the exact title";
  EXPECT_EQ(find_window(kClass, u"Test title"), kNoWindow);

  EXPECT_EQ(rect_of(top), (Rect{100, 80, 500, 380}));
  Rect client;
  ASSERT_TRUE(get_client_rect(top, &client));
  EXPECT_EQ(client, (Rect{0, 0, 400 - 2 * 3, 300 - 2 * 3 - 23}));
  EXPECT_EQ(class_of(top), kClass);
  EXPECT_EQ(get_window_long_ptr(top, kGwlStyle), kWsCaption | kWsSysMenu | kWsVisible);
  std::uint32_t pid = 0;
  EXPECT_NE(get_window_thread_process_id(top, &pid), 0u);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(eventually([&] { return is_window_visible(top); }));

  std::vector<Hwnd> children;
  ASSERT_TRUE(enum_child_windows(top, [&](Hwnd c) {
    children.push_back(c);
    return true;
  }));
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(class_of(children[0]), u"STATIC");
  EXPECT_EQ(text_of(children[0]), u"Hello");
  const Hwnd button = get_dlg_item(top, 7);
  ASSERT_EQ(button, children[1]);
  EXPECT_EQ(class_of(button), u"BUTTON");
  EXPECT_EQ(text_of(button), u"Press &me");
  EXPECT_EQ(get_dlg_ctrl_id(button), 7);
  EXPECT_EQ(get_window_long_ptr(button, kGwlStyle), kWsChild | kWsVisible | kWsTabStop);
  // Child positions are client coordinates: below the frame and caption.
  EXPECT_EQ(rect_of(button), (Rect{100 + 3 + 50, 80 + 3 + 23 + 100, 100 + 3 + 50 + 120, 80 + 3 + 23 + 130}));

  click_centre(button);
  ASSERT_TRUE(eventually([] { return saw(kWmCommand); }));
  for (const Msg& m : seen()) {
    if (m.message != kWmCommand) continue;
    EXPECT_EQ(m.hwnd, top);
    EXPECT_EQ(m.wparam, (static_cast<WParam>(kBnClicked) << 16) | 7u);
    EXPECT_EQ(static_cast<Hwnd>(m.lparam), button);
  }

  ASSERT_TRUE(ostrel::testing::send_window_manager_close(xvfb_->display(), top).ok());
  const auto [last, code] = ui.join();
  EXPECT_EQ(last, 0);
  EXPECT_EQ(code, 7u);
  std::vector<std::uint32_t> order;
  for (const Msg& m : seen()) {
    if (m.hwnd == top && (m.message == kWmCreate || m.message == kWmSysCommand || m.message == kWmClose ||
                          m.message == kWmDestroy || m.message == kWmNcDestroy)) {
      order.push_back(m.message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kWmCreate, kWmSysCommand, kWmClose, kWmDestroy, kWmNcDestroy}));
  EXPECT_TRUE(eventually([&] { return !is_window(top); }));
  EXPECT_EQ(find_window(kClass, nullptr), kNoWindow);
}

TEST_F(WindowFacility, TheCloseBoxAndAltF4CloseTheWindow) {
  {
    UiThread ui{WindowSpec{}};
    ASSERT_TRUE(ui.wait_created());
    const Rect r = rect_of(ui.window());
    ASSERT_TRUE(ostrel::testing::xtest_click(xvfb_->display(), r.right - 3 - 15, r.top + 3 + 11).ok());
    ui.join();
    EXPECT_TRUE(saw(kWmClose));
  }
  {
    std::lock_guard lock(g_mu);
    g_seen.clear();
  }
  UiThread ui{WindowSpec{}};
  ASSERT_TRUE(ui.wait_created());
  ASSERT_TRUE(eventually([&] { return get_foreground_window() == ui.window(); })) << "SW_SHOW activates";
  ASSERT_TRUE(ostrel::testing::xtest_chord(xvfb_->display(), {XK_Alt_L, XK_F4}).ok());
  ui.join();
  EXPECT_TRUE(saw(kWmSysKeyDown));
  EXPECT_TRUE(saw(kWmClose));
}

TEST_F(WindowFacility, ExtendedStylesBecomeWindowManagerHints) {
  WindowSpec spec;
  spec.ex_style = kWsExNoActivate | kWsExToolWindow | kWsExTopmost;
  spec.show = kSwShowNoActivate;
  UiThread ui{spec};
  ASSERT_TRUE(ui.wait_created());
  const Hwnd top = ui.window();
  const std::string& d = xvfb_->display();
  const auto state = ostrel::testing::window_atom_names(d, top, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_SKIP_TASKBAR"), state.end());
  EXPECT_EQ(ostrel::testing::window_atom_names(d, top, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_UTILITY"});
  const auto hints = ostrel::testing::window_longs(d, top, "WM_HINTS");
  ASSERT_GE(hints.size(), 2u);
  EXPECT_EQ(hints[1], 0) << "takes no input focus";
  EXPECT_EQ(ostrel::testing::window_longs(d, top, "_NET_WM_USER_TIME"), std::vector<long>{0});
  // A tool window has the small caption.
  Rect client;
  ASSERT_TRUE(get_client_rect(top, &client));
  EXPECT_EQ(client.bottom, 300 - 2 * 3 - get_system_metrics(kSmCySmCaption));
  post_message(top, kWmClose, 0, 0);
  ui.join();
}

TEST_F(WindowFacility, MouseActivationDecidesWhetherAClickTakesTheFocus) {
  // Another client holds the focus, as the user's own program would.
  auto recorder = ostrel::testing::XEventRecorder::open(xvfb_->display());
  ASSERT_TRUE(recorder.ok()) << recorder.error();
  const unsigned long theirs = ostrel::testing::input_focus(xvfb_->display());
  ASSERT_NE(theirs, 0u);

  g_mouse_activate = kMaNoActivate;
  WindowSpec spec;
  spec.show = kSwShowNoActivate;
  {
    UiThread ui{spec};
    ASSERT_TRUE(ui.wait_created());
    click_centre(get_dlg_item(ui.window(), 7));
    ASSERT_TRUE(eventually([] { return saw(kWmCommand); })) << "the click still counts";
    EXPECT_TRUE(saw(kWmMouseActivate));
    EXPECT_EQ(ostrel::testing::input_focus(xvfb_->display()), theirs);
    post_message(ui.window(), kWmClose, 0, 0);
    ui.join();
  }
  g_mouse_activate = 0;
  {
    std::lock_guard lock(g_mu);
    g_seen.clear();
  }
  UiThread ui{spec};
  ASSERT_TRUE(ui.wait_created());
  EXPECT_NE(get_foreground_window(), ui.window()) << "shown without activation";
  click_centre(get_dlg_item(ui.window(), 7));
  ASSERT_TRUE(eventually([&] { return get_foreground_window() == ui.window(); }));
  post_message(ui.window(), kWmClose, 0, 0);
  ui.join();
}

TEST_F(WindowFacility, TimersRepeatUntilKilled) {
  std::atomic<int> ticks{0};
  std::thread t([&] {
    const Hwnd w = create_window_ex(0, kClass, u"timer", kWsCaption, 0, 0, 100, 100, kNoWindow, 0,
                                    get_module_handle(nullptr), nullptr);
    ASSERT_NE(w, kNoWindow);
    ASSERT_EQ(set_timer(w, 1, 20), 1u);
    Msg msg;
    while (get_message(&msg, kNoWindow, 0, 0) > 0) {
      if (msg.message == kWmTimer && msg.wparam == 1 && ++ticks == 3) {
        EXPECT_TRUE(kill_timer(w, 1));
        EXPECT_FALSE(kill_timer(w, 1));
        EXPECT_EQ(get_last_error(), kErrorInvalidTimerId);
        set_timer(w, 2, 150);
      } else if (msg.message == kWmTimer && msg.wparam == 2) {
        destroy_window(w);
      }
      dispatch_message(msg);
    }
  });
  t.join();
  EXPECT_EQ(ticks.load(), 3);
}

TEST_F(WindowFacility, ClassesAndParentsAreChecked) {
  WindowClass c;
  c.proc = &test_proc;
  c.class_name = u"OSTRELWINDOWTESTCLASS";
  EXPECT_EQ(register_class_ex(c), 0);
  EXPECT_EQ(get_last_error(), kErrorClassAlreadyExists);
  c.class_name = u"button";
  EXPECT_EQ(register_class_ex(c), 0);
  EXPECT_EQ(get_last_error(), kErrorClassAlreadyExists);
  c.proc = nullptr;
  c.class_name = u"Other";
  EXPECT_EQ(register_class_ex(c), 0);
  EXPECT_EQ(get_last_error(), kErrorInvalidParameter);

  EXPECT_EQ(create_window_ex(0, u"NoSuchClass", u"", 0, 0, 0, 10, 10, kNoWindow, 0, 0, nullptr), kNoWindow);
  EXPECT_EQ(get_last_error(), kErrorCannotFindWindowClass);
  EXPECT_EQ(create_window_ex(0, u"STATIC", u"", kWsChild, 0, 0, 10, 10, kNoWindow, 0, 0, nullptr), kNoWindow);
  EXPECT_EQ(get_last_error(), kErrorTlwWithWschild);
  g_fail_create = true;
  EXPECT_EQ(create_window_ex(0, kClass, u"refused", kWsCaption, 0, 0, 10, 10, kNoWindow, 0, 0, nullptr), kNoWindow);
  EXPECT_EQ(find_window(kClass, u"refused"), kNoWindow) << "a window whose WM_CREATE fails is gone";
}

TEST_F(WindowFacility, WithoutAReachableDisplayNoWindowIsCreated) {
  auto session = ostrel::testing::signed_in_session(1, "");
  ostrel::testing::use_console_session(session);
  EXPECT_EQ(create_window_ex(0, kClass, u"x", kWsCaption, 0, 0, 10, 10, kNoWindow, 0, 0, nullptr), kNoWindow);
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);
  EXPECT_EQ(get_system_metrics(kSmCxScreen), 0);
  session.x_display = ":65000";  // nobody serves it
  ostrel::testing::use_console_session(session);
  EXPECT_EQ(create_window_ex(0, kClass, u"x", kWsCaption, 0, 0, 10, 10, kNoWindow, 0, 0, nullptr), kNoWindow);
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);
}

TEST_F(WindowFacility, ALostConnectionEndsTheMessageLoop) {
  UiThread ui{WindowSpec{}};
  ASSERT_TRUE(ui.wait_created());
  EXPECT_EQ(get_system_metrics(kSmCxScreen), 1280);
  EXPECT_EQ(get_system_metrics(kSmCyScreen), 800);
  xvfb_.reset();
  const auto [last, code] = ui.join();
  EXPECT_EQ(last, -1);
}

TEST_F(WindowFacility, AmpersandsMarkMnemonicsUnlessTheStaticAsksForPlainText) {
  const auto static_picture = [&](const char16_t* text, std::uint32_t style) {
    WindowSpec spec;
    spec.static_text = text;
    spec.static_style = style;
    UiThread ui{spec};
    EXPECT_TRUE(ui.wait_created());
    Rect r{};
    EXPECT_TRUE(eventually([&] {
      auto s = get_dlg_item(ui.window(), 0);
      return s != kNoWindow && get_window_rect(s, &r);
    }));
    // Drawn once the server has exposed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto image = ostrel::testing::capture_screen(xvfb_->display(), r.left, r.top, r.right - r.left, r.bottom - r.top);
    post_message(ui.window(), kWmClose, 0, 0);
    ui.join();
    return image.ok() ? *image : ostrel::testing::Image{};
  };
  const auto escaped = static_picture(u"A&&B", 0);
  const auto plain = static_picture(u"A&B", kSsNoPrefix);
  const auto marked = static_picture(u"A&B", 0);
  ASSERT_FALSE(escaped.pixels.empty());
  EXPECT_EQ(escaped.pixels, plain.pixels) << "\"&&\" shows one ampersand";
  EXPECT_NE(marked.pixels, plain.pixels) << "\"&B\" shows an underlined B";
}

}  // namespace
}  // namespace ostrel::platform::window
