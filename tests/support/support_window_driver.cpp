#include "support_window_driver.hpp"

#include "xvfb.hpp"

namespace ostrel::testing {

namespace win = platform::window;

win::Hwnd wait_for_support_window(const char16_t* title, std::chrono::milliseconds limit) {
  win::Hwnd found = win::kNoWindow;
  eventually(
      [&] {
        found = win::find_window(kSupportWindowClassName, title);
        return found != win::kNoWindow && win::is_window_visible(found);
      },
      limit);
  return found != win::kNoWindow && win::is_window_visible(found) ? found : win::kNoWindow;
}

Status<std::string> click_control(const std::string& display, win::Hwnd window, int control_id) {
  const win::Hwnd control = win::get_dlg_item(window, control_id);
  win::Rect r;
  if (control == win::kNoWindow || !win::get_window_rect(control, &r)) {
    return fail("no control " + std::to_string(control_id) + " in the window");
  }
  return xtest_click(display, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

bool wait_until_closed(win::Hwnd window, std::chrono::milliseconds limit) {
  return eventually([&] { return !win::is_window(window); }, limit);
}

}  // namespace ostrel::testing
