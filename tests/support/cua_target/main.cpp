// ostrel-cua-target: the computer-use tests' target program on the host
// layer's window facility. One window "Ostrel greeter" with a name edit
// labelled "Name:", a PIN edit (password) labelled "PIN:", a "Greet" button
// and a result text that shows "Hello, <name>" after a click on "Greet" or
// Enter in the name edit (a subclassed edit).
//
//   ostrel-cua-target [--move-on-greet] [--extra-fields N] [--extra-label TEXT]
//
// --move-on-greet also moves the window 10 pixels right and down at every
// greeting (a window that moves under an automation step); --extra-fields
// adds N more labelled edits below (a large window, 0 to 1000), labelled
// "Field 1:" and on, or all TEXT with --extra-label (edits that share a
// label, "Name:" for one). Exit code 0
// when the window is closed, 1 when it could not be shown, 2 for bad
// arguments.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"

namespace {

namespace win = ostrel::platform::window;
namespace gdi = ostrel::platform::gdi;

constexpr int kNameLabel = 100;
constexpr int kName = 101;
constexpr int kPinLabel = 102;
constexpr int kPin = 103;
constexpr int kGreet = 104;
constexpr int kResult = 105;
constexpr int kFirstExtra = 200;
constexpr int kMostExtraFields = 1000;

constexpr int kClientWidth = 360;
constexpr int kRow = 34;
constexpr int kMoveStep = 10;

bool g_move_on_greet = false;
win::WindowProc g_edit_proc = nullptr;

void greet(win::Hwnd top) {
  char16_t name[256];
  const int n = win::get_window_text(win::get_dlg_item(top, kName), name, 256);
  const std::u16string text = u"Hello, " + std::u16string(name, static_cast<std::size_t>(n));
  win::set_window_text(win::get_dlg_item(top, kResult), text.c_str());
  if (g_move_on_greet) {
    win::Rect r;
    win::get_window_rect(top, &r);
    win::set_window_pos(top, win::kNoWindow, r.left + kMoveStep, r.top + kMoveStep, 0, 0,
                        win::kSwpNoSize | win::kSwpNoZOrder | win::kSwpNoActivate);
  }
}

// The name edit: Enter greets instead of reaching the dialog navigation.
win::LResult name_edit_proc(win::Hwnd hwnd, std::uint32_t message, win::WParam wparam, win::LParam lparam) {
  switch (message) {
    case win::kWmGetDlgCode: {
      const auto* msg = reinterpret_cast<const win::Msg*>(lparam);
      const win::LResult code = win::call_window_proc(g_edit_proc, hwnd, message, wparam, lparam);
      if (msg != nullptr && msg->message == win::kWmKeyDown && msg->wparam == win::kVkReturn) {
        return code | win::kDlgcWantAllKeys;
      }
      return code;
    }
    case win::kWmKeyDown:
      if (wparam == win::kVkReturn) {
        if ((lparam & win::kKeyWasDown) == 0) greet(win::get_parent(hwnd));
        return 0;
      }
      break;
    case win::kWmChar:
      if (wparam == u'\r') return 0;
      break;
    default:
      break;
  }
  return win::call_window_proc(g_edit_proc, hwnd, message, wparam, lparam);
}

win::LResult proc(win::Hwnd hwnd, std::uint32_t message, win::WParam wparam, win::LParam lparam) {
  switch (message) {
    case win::kWmCommand:
      if ((wparam & 0xFFFF) == kGreet && ((wparam >> 16) & 0xFFFF) == win::kBnClicked) {
        greet(hwnd);
        return 0;
      }
      break;
    case win::kWmDestroy:
      win::post_quit_message(0);
      return 0;
    default:
      break;
  }
  return win::def_window_proc(hwnd, message, wparam, lparam);
}

bool parse_count(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && out >= 0 &&
         out <= kMostExtraFields;
}

}  // namespace

int main(int argc, char** argv) {
  int extra = 0;
  std::u16string extra_label;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--move-on-greet") {
      g_move_on_greet = true;
    } else if (arg == "--extra-fields" && i + 1 < argc && parse_count(argv[i + 1], extra)) {
      ++i;
    } else if (arg == "--extra-label" && i + 1 < argc && argv[i + 1][0] != '\0') {
      extra_label = ostrel::platform::utf16::from_utf8_lossy(argv[++i]);
    } else {
      return 2;
    }
  }
  const win::Instance module = win::get_module_handle(nullptr);
  win::WindowClass c;
  c.proc = &proc;
  c.instance = module;
  c.cursor = win::load_cursor(0, win::kIdcArrow);
  c.background = win::kColorBtnFace + 1;
  c.class_name = u"OstrelCuaTarget";
  if (win::register_class_ex(c) == 0) return 1;
  const int client_height = 4 * kRow + 24 + extra * kRow;
  const win::Hwnd top = win::create_window_ex(0, c.class_name, u"Ostrel greeter", win::kWsCaption | win::kWsSysMenu,
                                              40, 40, kClientWidth + 6, client_height + 29, win::kNoWindow, 0,
                                              module, nullptr);
  if (top == win::kNoWindow) return 1;
  const gdi::HFont font = gdi::create_font(-15, 0, 0, 0, gdi::kFwNormal, 0, 0, 0, gdi::kDefaultCharset,
                                           gdi::kOutDefaultPrecis, gdi::kClipDefaultPrecis, gdi::kClearTypeQuality,
                                           gdi::kDefaultPitch, u"Segoe UI");
  const auto control = [&](const char16_t* cls, const char16_t* text, std::uint32_t style, int x, int y, int w, int h,
                           int id) {
    const win::Hwnd made = win::create_window_ex(0, cls, text, win::kWsChild | win::kWsVisible | style, x, y, w, h,
                                                 top, static_cast<std::uintptr_t>(id), module, nullptr);
    win::send_message(made, win::kWmSetFont, static_cast<win::WParam>(font), 0);
    return made;
  };
  const std::uint32_t edit = win::kWsBorder | win::kEsAutoHScroll | win::kWsTabStop;
  control(u"STATIC", u"Name:", 0, 16, 20, 70, 22, kNameLabel);
  const win::Hwnd name = control(u"EDIT", u"", edit, 96, 16, 248, 26, kName);
  control(u"STATIC", u"PIN:", 0, 16, 20 + kRow, 70, 22, kPinLabel);
  control(u"EDIT", u"", edit | win::kEsPassword, 96, 16 + kRow, 248, 26, kPin);
  control(u"BUTTON", u"Greet", win::kBsDefPushButton | win::kWsTabStop, 96, 16 + 2 * kRow, 100, 28, kGreet);
  control(u"STATIC", u"", 0, 16, 24 + 3 * kRow, 328, 22, kResult);
  for (int i = 0; i < extra; ++i) {
    const int y = 16 + (4 + i) * kRow;
    std::u16string numbered = u"Field ";
    for (char ch : std::to_string(i + 1)) numbered.push_back(static_cast<char16_t>(ch));
    numbered += u":";
    if (!extra_label.empty()) numbered = extra_label;
    control(u"STATIC", numbered.c_str(), 0, 16, y + 4, 70, 22, kFirstExtra + 2 * i);
    control(u"EDIT", u"", edit, 96, y, 248, 26, kFirstExtra + 2 * i + 1);
  }
  g_edit_proc = reinterpret_cast<win::WindowProc>(
      win::set_window_long_ptr(name, win::kGwlpWndProc, reinterpret_cast<std::intptr_t>(&name_edit_proc)));
  win::show_window(top, win::kSwShow);
  win::set_focus(name);

  win::Msg msg;
  int got = 0;
  while ((got = win::get_message(&msg, win::kNoWindow, 0, 0)) > 0) {
    if (win::is_dialog_message(top, &msg)) continue;
    win::translate_message(msg);
    win::dispatch_message(msg);
  }
  gdi::delete_object(font);
  return got < 0 ? 1 : 0;
}
