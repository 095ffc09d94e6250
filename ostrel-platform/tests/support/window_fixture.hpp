// Tests of the window facility: an Xvfb console the test process is placed
// on, a UI thread that runs the administration program's kind of message
// loop (Enter on a focused button clicks it once, dialog navigation for
// every root window), windows of one test class whose messages are recorded
// and answered by handlers, and pictures of windows. Test thread only,
// except where a function says it runs on the UI thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/window.hpp"
#include "screenshot.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::platform::window::testing {

// The class every test window has: its procedure records each message
// and asks the window's handler first.
inline constexpr const char16_t* kTestClass = u"OstrelFacilityTestWindow";
using Handler = std::function<std::optional<LResult>(Hwnd, std::uint32_t, WParam, LParam)>;

struct Seen {
  Hwnd hwnd = kNoWindow;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
};

// UI thread only: the handler of windows of the test class created from now.
void set_next_handler(Handler handler);
// Any thread: what the test windows' procedures saw, and a reset.
std::vector<Seen> seen();
void clear_seen();
// The WM_COMMAND notifications (control id, code) seen so far.
std::vector<std::pair<int, int>> commands();

class UiThread {
 public:
  // Runs `build` on a new thread, then its message loop until quit().
  explicit UiThread(std::function<void()> build);
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool ready();
  // Runs `task` on the UI thread between two messages and waits for it.
  bool run(const std::function<void()>& task);
  template <typename T>
  T get(const std::function<T()>& task) {
    T out{};
    run([&] { out = task(); });
    return out;
  }
  void quit();
  // Enter key presses the loop read with the key-repeat bit set.
  int repeated_returns() const { return repeated_returns_.load(); }

 private:
  void loop(const std::function<void()>& build);

  std::thread thread_;
  std::atomic<Hwnd> runner_{kNoWindow};
  std::atomic<bool> built_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> repeated_returns_{0};
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& display() const { return xvfb_->display(); }
  Rect rect_of(Hwnd w);
  void click(Hwnd w);
  // XTest input on the display.
  void type(std::string_view text);
  void chord(const std::vector<unsigned long>& keysyms);
  // The screen inside a window (its whole rectangle).
  ostrel::testing::Image picture(Hwnd w);
  // Waits until `done` holds.
  static bool soon(const std::function<bool()>& done);

  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
};

// UI thread: a top-level window of the test class and a child control.
Hwnd make_window(const char16_t* title, int width, int height, std::uint32_t style = kWsCaption | kWsSysMenu,
                 Handler handler = nullptr);
Hwnd make_control(Hwnd parent, const char16_t* class_name, const char16_t* text, std::uint32_t style, int x, int y,
                  int width, int height, int id);

// A COLORREF (0x00BBGGRR) as a picture's 0xRRGGBB.
constexpr std::uint32_t rgb_of(std::uint32_t colorref) {
  return ((colorref & 0xFF) << 16) | (colorref & 0xFF00) | ((colorref >> 16) & 0xFF);
}

}  // namespace ostrel::platform::window::testing
