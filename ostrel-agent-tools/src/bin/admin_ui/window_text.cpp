#include "admin_ui/window_text.hpp"

#include <algorithm>

#include "ostrel/platform/utf16.hpp"

namespace ostrel::admin_ui {

namespace win = platform::window;
namespace utf16 = platform::utf16;

std::u16string window_units(win::Hwnd window) {
  const int length = win::get_window_text_length(window);
  if (length <= 0) return {};
  std::u16string units(static_cast<std::size_t>(length) + 1, u'\0');
  const int copied = win::get_window_text(window, units.data(), length + 1);
  units.resize(static_cast<std::size_t>(std::max(copied, 0)));
  return units;
}

std::string window_text(win::Hwnd window) { return utf16::to_utf8_lossy(window_units(window)); }

std::string control_text(win::Hwnd window, int id) { return window_text(win::get_dlg_item(window, id)); }

void set_control_text(win::Hwnd window, int id, std::string_view text) {
  const win::Hwnd control = win::get_dlg_item(window, id);
  if (control == win::kNoWindow) return;
  const std::u16string units = utf16::from_utf8_lossy(text);
  win::set_window_text(control, units.c_str());
}

void enable_control(win::Hwnd window, int id, bool enable) {
  if (const win::Hwnd control = win::get_dlg_item(window, id); control != win::kNoWindow) {
    win::enable_window(control, enable);
  }
}

}  // namespace ostrel::admin_ui
