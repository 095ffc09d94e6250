#include "window_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "console_session.hpp"
#include "eventually.hpp"

namespace ostrel::platform::window::testing {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::vector<Seen>& seen_list() {
  static std::vector<Seen> list;
  return list;
}
std::map<Hwnd, Handler>& handlers() {
  static std::map<Hwnd, Handler> map;
  return map;
}
thread_local Handler t_next_handler;

LResult test_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message != kWmPaint && message != kWmNcPaint && message != kWmMouseMove && message != kWmNcMouseMove) {
    std::lock_guard lock(mu());
    seen_list().push_back({hwnd, message, wparam, lparam});
  }
  if (t_next_handler) {
    // The handler of the window being created sees its first message too.
    std::lock_guard lock(mu());
    handlers().try_emplace(hwnd, t_next_handler);
  }
  Handler handler;
  {
    std::lock_guard lock(mu());
    if (auto it = handlers().find(hwnd); it != handlers().end()) handler = it->second;
  }
  if (handler) {
    if (auto answer = handler(hwnd, message, wparam, lparam)) return *answer;
  }
  if (message == kWmNcDestroy) {
    std::lock_guard lock(mu());
    handlers().erase(hwnd);
  }
  return def_window_proc(hwnd, message, wparam, lparam);
}

// Runs the tasks the test thread posts (WM_APP with a task pointer).
LResult runner_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmApp) {
    auto* task = reinterpret_cast<std::pair<const std::function<void()>*, std::atomic<bool>*>*>(lparam);
    (*task->first)();
    task->second->store(true);
    return 0;
  }
  return def_window_proc(hwnd, message, wparam, lparam);
}

void register_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    WindowClass c;
    c.proc = &test_proc;
    c.instance = get_module_handle(nullptr);
    c.cursor = load_cursor(0, kIdcArrow);
    c.background = kColorWindow + 1;
    c.class_name = kTestClass;
    register_class_ex(c);
    WindowClass r;
    r.proc = &runner_proc;
    r.instance = get_module_handle(nullptr);
    r.class_name = u"OstrelFacilityTestRunner";
    register_class_ex(r);
  });
}

bool is_button(Hwnd w) {
  char16_t name[32];
  const int n = get_class_name(w, name, 32);
  std::u16string lower(name, static_cast<std::size_t>(n));
  for (char16_t& u : lower) {
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
  }
  return lower == u"button";
}

}  // namespace

void set_next_handler(Handler handler) { t_next_handler = std::move(handler); }

std::vector<Seen> seen() {
  std::lock_guard lock(mu());
  return seen_list();
}

void clear_seen() {
  std::lock_guard lock(mu());
  seen_list().clear();
}

namespace {
// A new X server hands out the same window ids again: a test starts
// without the handlers of the windows the last one left behind.
void forget_handlers() {
  std::lock_guard lock(mu());
  handlers().clear();
}
}  // namespace

std::vector<std::pair<int, int>> commands() {
  std::vector<std::pair<int, int>> out;
  for (const Seen& s : seen()) {
    if (s.message == kWmCommand) out.emplace_back(static_cast<int>(s.wparam & 0xFFFF), static_cast<int>(s.wparam >> 16));
  }
  return out;
}

UiThread::UiThread(std::function<void()> build) {
  thread_ = std::thread([this, build = std::move(build)] { loop(build); });
}

UiThread::~UiThread() {
  quit();
  if (thread_.joinable()) thread_.join();
}

bool UiThread::ready() {
  return ostrel::testing::eventually([&] { return built_.load() || failed_.load(); }) && !failed_.load();
}

bool UiThread::run(const std::function<void()>& task) {
  if (!ready()) return false;
  std::atomic<bool> done{false};
  std::pair<const std::function<void()>*, std::atomic<bool>*> message{&task, &done};
  if (!post_message(runner_, kWmApp, 0, reinterpret_cast<LParam>(&message))) return false;
  // A modal task (a dialog the test drives) outlasts several of the test's
  // own waits, whose failures should be seen before this one.
  const bool finished = ostrel::testing::eventually([&] { return done.load(); }, 5 * ostrel::testing::kEventuallyLimit);
  // The task refers to this frame: it must not run after we return.
  if (!finished) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s: a task on the UI thread did not finish; ending the run\n",
                 test != nullptr ? test->name() : "(no test)");
    std::abort();
  }
  return true;
}

void UiThread::quit() {
  if (runner_.load() != kNoWindow) post_message(runner_, kWmClose, 0, 0);
}

void UiThread::loop(const std::function<void()>& build) {
  register_classes();
  const Hwnd runner = create_window_ex(0, u"OstrelFacilityTestRunner", u"", kWsPopup, 0, 0, 1, 1, kNoWindow, 0,
                                       get_module_handle(nullptr), nullptr);
  if (runner == kNoWindow) {
    failed_ = true;
    return;
  }
  runner_ = runner;
  build();
  built_ = true;
  Msg msg;
  while (is_window(runner) && get_message(&msg, kNoWindow, 0, 0) > 0) {
    if (msg.hwnd == runner && msg.message == kWmClose) break;
    // The administration program's loop: Enter on a focused button clicks
    // it once however long it is held; every root window is a dialog.
    const Hwnd root = msg.hwnd != kNoWindow ? get_ancestor(msg.hwnd, kGaRoot) : kNoWindow;
    const bool managed = root != kNoWindow && root != runner;
    const Hwnd focus = get_focus();
    if (msg.message == kWmKeyDown && msg.wparam == kVkReturn && (msg.lparam & kKeyWasDown) != 0) ++repeated_returns_;
    if (managed && focus != kNoWindow && msg.message == kWmKeyDown && msg.wparam == kVkReturn &&
        get_ancestor(focus, kGaRoot) == root && is_child(root, focus) && is_button(focus)) {
      if ((msg.lparam & kKeyWasDown) == 0) send_message(focus, kBmClick, 0, 0);
      continue;
    }
    if (managed && is_dialog_message(root, &msg)) continue;
    translate_message(msg);
    dispatch_message(msg);
  }
  // Windows left behind go with the thread's queue.
  if (is_window(runner)) destroy_window(runner);
}

void WindowTest::SetUp() {
  clear_seen();
  forget_handlers();
  auto started = ostrel::testing::XvfbServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  xvfb_ = std::move(started).value();
  const auto session = ostrel::testing::signed_in_session(1, xvfb_->display());
  ostrel::testing::use_console_session(session);
  ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));
}

void WindowTest::TearDown() { clear_seen(); }

Rect WindowTest::rect_of(Hwnd w) {
  Rect r;
  EXPECT_TRUE(get_window_rect(w, &r));
  return r;
}

void WindowTest::click(Hwnd w) {
  const Rect r = rect_of(w);
  ASSERT_TRUE(ostrel::testing::xtest_click(display(), (r.left + r.right) / 2, (r.top + r.bottom) / 2).ok());
}

void WindowTest::type(std::string_view text) { ASSERT_TRUE(ostrel::testing::xtest_type(display(), text).ok()); }

void WindowTest::chord(const std::vector<unsigned long>& keysyms) {
  ASSERT_TRUE(ostrel::testing::xtest_chord(display(), keysyms).ok());
}

ostrel::testing::Image WindowTest::picture(Hwnd w) {
  // An empty picture when the window cannot be read yet: the callers wait
  // for the picture they expect.
  Rect r;
  if (!get_window_rect(w, &r)) return {};
  auto image = ostrel::testing::capture_screen(display(), r.left, r.top, r.right - r.left, r.bottom - r.top);
  return image.ok() ? *image : ostrel::testing::Image{};
}

bool WindowTest::soon(const std::function<bool()>& done) { return ostrel::testing::eventually(done); }

Hwnd make_window(const char16_t* title, int width, int height, std::uint32_t style, Handler handler) {
  register_classes();
  set_next_handler(std::move(handler));
  const Hwnd w = create_window_ex(0, kTestClass, title, style, 60, 50, width, height, kNoWindow, 0,
                                  get_module_handle(nullptr), nullptr);
  set_next_handler(nullptr);
  return w;
}

Hwnd make_control(Hwnd parent, const char16_t* class_name, const char16_t* text, std::uint32_t style, int x, int y,
                  int width, int height, int id) {
  return create_window_ex(0, class_name, text, kWsChild | kWsVisible | style, x, y, width, height, parent,
                          static_cast<std::uintptr_t>(id), get_module_handle(nullptr), nullptr);
}

}  // namespace ostrel::platform::window::testing
