// ostrel-window-sampler: a small program on the host layer's window
// facility, for tests and for a person on scripts/run's console: a name
// edit, a PIN edit, owner-drawn buttons that ask with a message box, pick a
// file in the open and save dialogs and start this program again elevated
// ("runas"), and a read-only log of what happened. Its title says whether
// it runs elevated. Exit code 0 when the window is closed, 1 when it could
// not be shown.
#include <string>

#include "ostrel/platform/common_dialogs.hpp"
#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/shell.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"

namespace {

namespace win = ostrel::platform::window;
namespace gdi = ostrel::platform::gdi;
namespace cd = ostrel::platform::common_dialogs;
namespace shell = ostrel::platform::shell;
namespace utf16 = ostrel::platform::utf16;

constexpr int kName = 101;
constexpr int kPin = 102;
constexpr int kLog = 103;
constexpr int kAsk = 111;
constexpr int kOpen = 112;
constexpr int kSave = 113;
constexpr int kElevate = 114;

win::Hwnd g_log = win::kNoWindow;

void log(std::u16string line) {
  const int length = win::get_window_text_length(g_log);
  win::send_message(g_log, win::kEmSetSel, static_cast<win::WParam>(length), length);
  if (length > 0) line = u"\r\n" + line;
  win::send_message(g_log, win::kEmReplaceSel, 0, reinterpret_cast<win::LParam>(line.c_str()));
  win::send_message(g_log, win::kEmScrollCaret, 0, 0);
}

bool elevated() {
  auto token = ostrel::platform::tokens::open_current_process_token();
  return token && token->token().elevated;
}

void draw_button(const win::DrawItemStruct& item) {
  const bool disabled = (item.item_state & win::kOdsDisabled) != 0;
  const bool pressed = (item.item_state & win::kOdsSelected) != 0;
  const gdi::ColorRef fill = disabled ? gdi::rgb(0xE9, 0xED, 0xF3)
                             : pressed ? gdi::rgb(0x26, 0x3A, 0x60)
                                       : gdi::rgb(0x33, 0x5F, 0xE8);
  const win::Rect& r = item.rc_item;
  win::fill_rect(item.dc, &r, win::kColorWindow + 1);
  const gdi::HBrush brush = gdi::create_solid_brush(fill);
  const gdi::HPen pen = gdi::create_pen(gdi::kPsSolid, 1, fill);
  const gdi::HGdiObj old_brush = gdi::select_object(item.dc, brush);
  const gdi::HGdiObj old_pen = gdi::select_object(item.dc, pen);
  gdi::round_rect(item.dc, r.left, r.top, r.right, r.bottom, 16, 16);
  gdi::select_object(item.dc, old_brush);
  gdi::select_object(item.dc, old_pen);
  gdi::delete_object(brush);
  gdi::delete_object(pen);
  char16_t text[64];
  const int n = win::get_window_text(item.item, text, 64);
  gdi::set_bk_mode(item.dc, gdi::kTransparent);
  gdi::set_text_color(item.dc, disabled ? gdi::rgb(0x5D, 0x6B, 0x80) : gdi::rgb(255, 255, 255));
  win::Rect box = r;
  win::draw_text(item.dc, text, n, &box, win::kDtCenter | win::kDtVCenter | win::kDtSingleLine);
  if ((item.item_state & win::kOdsFocus) != 0) {
    const win::Rect focus{r.left + 4, r.top + 4, r.right - 4, r.bottom - 4};
    win::draw_focus_rect(item.dc, &focus);
  }
}

void pick(win::Hwnd owner, bool save) {
  std::u16string buffer(32768, u'\0');
  const std::u16string initial = save ? u"sampler.txt" : u"";
  std::copy(initial.begin(), initial.end(), buffer.begin());
  cd::OpenFileName ofn;
  ofn.owner = owner;
  ofn.title = save ? u"Save sampler text" : u"Open a file";
  ofn.filter = u"Text files (*.txt)\0*.txt\0All files (*.*)\0*.*\0";
  ofn.filter_index = 1;
  ofn.file = buffer.data();
  ofn.max_file = static_cast<std::uint32_t>(buffer.size());
  ofn.def_ext = u"txt";
  ofn.flags = cd::kOfnNoChangeDir | cd::kOfnPathMustExist | (save ? cd::kOfnOverwritePrompt : cd::kOfnFileMustExist);
  if (save ? cd::get_save_file_name(&ofn) : cd::get_open_file_name(&ofn)) {
    log((save ? u"Save: " : u"Open: ") + std::u16string(buffer.c_str()));
  } else {
    log(u"Dialog closed, error " + utf16::from_utf8_lossy(std::to_string(cd::comm_dlg_extended_error())));
  }
}

void elevate(win::Hwnd owner) {
  auto self = ostrel::platform::current_executable_path();
  if (!self) {
    log(u"The program's path is not known.");
    return;
  }
  const std::u16string file = utf16::from_utf8_lossy(self->string());
  const std::u16string folder = utf16::from_utf8_lossy(self->parent_path().string());
  const std::uintptr_t result = shell::shell_execute(owner, u"runas", file.c_str(), u"", folder.c_str(),
                                                     win::kSwShowNormal);
  log(result > 32 ? u"Started elevated." : u"Elevation was cancelled or could not be started.");
}

win::LResult proc(win::Hwnd hwnd, std::uint32_t message, win::WParam wparam, win::LParam lparam) {
  switch (message) {
    case win::kWmDrawItem:
      draw_button(*reinterpret_cast<const win::DrawItemStruct*>(lparam));
      return 1;
    case win::kWmGetMinMaxInfo:
      reinterpret_cast<win::MinMaxInfo*>(lparam)->min_track_size = {420, 320};
      return 0;
    case win::kWmCommand:
      switch (wparam & 0xFFFF) {
        case kAsk: {
          const int answer = win::message_box(hwnd, u"Do you like this window?", u"Sampler question",
                                              win::kMbYesNoCancel | win::kMbIconQuestion);
          log(answer == win::kIdYes ? u"Answer: Yes" : answer == win::kIdNo ? u"Answer: No" : u"Answer: Cancel");
          return 0;
        }
        case kOpen:
          pick(hwnd, false);
          return 0;
        case kSave:
          pick(hwnd, true);
          return 0;
        case kElevate:
          elevate(hwnd);
          return 0;
        default:
          break;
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

bool is_button(win::Hwnd w) {
  char16_t name[32];
  const int n = win::get_class_name(w, name, 32);
  std::u16string lower(name, static_cast<std::size_t>(n));
  for (char16_t& u : lower) {
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
  }
  return lower == u"button";
}

}  // namespace

int main() {
  const win::Instance module = win::get_module_handle(nullptr);
  win::WindowClass c;
  c.proc = &proc;
  c.instance = module;
  c.icon = win::load_icon(module, win::make_int_resource(1));
  c.small_icon = win::load_image(module, win::make_int_resource(1), win::kImageIcon, 16, 16, win::kLrShared);
  c.cursor = win::load_cursor(0, win::kIdcArrow);
  c.background = win::kColorWindow + 1;
  c.class_name = u"OstrelWindowSampler";
  if (win::register_class_ex(c) == 0) return 1;
  const std::u16string title = elevated() ? u"Ostrel window sampler (elevated)" : u"Ostrel window sampler";
  const win::Hwnd top = win::create_window_ex(0, c.class_name, title.c_str(), win::kWsOverlappedWindow,
                                              win::kCwUseDefault, win::kCwUseDefault, 520, 380, win::kNoWindow, 0,
                                              module, nullptr);
  if (top == win::kNoWindow) return 1;
  const auto control = [&](const char16_t* cls, const char16_t* text, std::uint32_t style, int x, int y, int w, int h,
                           int id) {
    return win::create_window_ex(0, cls, text, win::kWsChild | win::kWsVisible | style, x, y, w, h, top,
                                 static_cast<std::uintptr_t>(id), module, nullptr);
  };
  control(u"STATIC", u"Name:", 0, 16, 20, 60, 20, -1);
  control(u"EDIT", u"", win::kWsBorder | win::kEsAutoHScroll | win::kWsTabStop, 80, 16, 400, 26, kName);
  control(u"STATIC", u"PIN:", 0, 16, 54, 60, 20, -1);
  control(u"EDIT", u"", win::kWsBorder | win::kEsAutoHScroll | win::kEsPassword | win::kWsTabStop, 80, 50, 400, 26,
          kPin);
  control(u"BUTTON", u"Message box", win::kBsOwnerDraw | win::kWsTabStop, 16, 90, 110, 34, kAsk);
  control(u"BUTTON", u"Open...", win::kBsOwnerDraw | win::kWsTabStop, 136, 90, 110, 34, kOpen);
  control(u"BUTTON", u"Save as...", win::kBsOwnerDraw | win::kWsTabStop, 256, 90, 110, 34, kSave);
  control(u"BUTTON", u"Run elevated", win::kBsOwnerDraw | win::kWsTabStop, 376, 90, 110, 34, kElevate);
  g_log = control(u"EDIT", u"", win::kEsMultiline | win::kEsReadOnly | win::kWsVScroll | win::kEsAutoVScroll |
                                    win::kWsBorder | win::kWsTabStop,
                  16, 136, 470, 180, kLog);
  log(elevated() ? u"Running elevated." : u"Running without elevation.");
  win::show_window(top, win::kSwShow);
  win::set_focus(win::get_dlg_item(top, kName));

  // The administration program's loop: Enter on a focused button clicks it
  // once; Tab moves between the controls.
  win::Msg msg;
  int got = 0;
  while ((got = win::get_message(&msg, win::kNoWindow, 0, 0)) > 0) {
    const win::Hwnd root = msg.hwnd != win::kNoWindow ? win::get_ancestor(msg.hwnd, win::kGaRoot) : win::kNoWindow;
    const win::Hwnd focus = win::get_focus();
    if (root == top && focus != win::kNoWindow && msg.message == win::kWmKeyDown && msg.wparam == win::kVkReturn &&
        win::is_child(root, focus) && is_button(focus)) {
      if ((msg.lparam & win::kKeyWasDown) == 0) win::send_message(focus, win::kBmClick, 0, 0);
      continue;
    }
    if (root == top && win::is_dialog_message(top, &msg)) continue;
    win::translate_message(msg);
    win::dispatch_message(msg);
  }
  return got < 0 ? 1 : 0;
}
