// Dialog navigation (IsDialogMessageW, GetNextDlgTabItem), the system's
// dialog class "#32770" and MessageBoxW, for the Linux window stand-in
// (window.hpp).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gdi_standin.hpp"
#include "ostrel/platform/window.hpp"
#include "text_linux.hpp"
#include "window_internal.hpp"

namespace ostrel::platform::window::internal {
namespace {

struct DialogData : ControlData {
  DialogHandler handler;
  Hwnd saved_focus = kNoWindow;
};

DialogData* dialog_data(WindowState& w) {
  if (w.cls->builtin != Builtin::kDialog) return nullptr;
  if (!w.control) w.control = std::make_unique<DialogData>();
  return static_cast<DialogData*>(w.control.get());
}

bool tab_stop(const std::shared_ptr<WindowState>& c) {
  return c && (c->style & kWsTabStop) != 0 && (c->style & kWsVisible) != 0 && window_enabled(*c);
}

LResult dialog_code(Hwnd control, const Msg* msg) {
  auto c = own_window(control);
  if (!c) return 0;
  return call_proc(c, kWmGetDlgCode, msg != nullptr ? msg->wparam : 0, reinterpret_cast<LParam>(msg));
}

// The id of the dialog's default push button, else IDOK.
int default_id(const WindowState& dialog) {
  for (Hwnd h : dialog.children) {
    auto c = find_window_state(h);
    if (c && c->cls->builtin == Builtin::kButton && (c->style & kBsTypeMask) == kBsDefPushButton) {
      return static_cast<int>(c->id);
    }
  }
  return kIdOk;
}

void command(Hwnd dialog, int id) {
  if (auto d = own_window(dialog)) {
    call_proc(d, kWmCommand, make_wparam(static_cast<std::uint16_t>(id), kBnClicked),
              static_cast<LParam>(get_dlg_item(dialog, id)));
  }
}

// Tab's focus: an edit's text comes selected.
void focus_control(Hwnd control) {
  set_focus(control);
  if ((dialog_code(control, nullptr) & kDlgcHasSetSel) != 0) {
    send_message(control, kEmSetSel, 0, static_cast<LParam>(-1));
  }
}

}  // namespace

LResult dialog_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(hwnd);
  if (!w) return 0;
  DialogData* data = dialog_data(*w);
  if (data != nullptr && data->handler) {
    LResult result = 0;
    // The handler may end the dialog: keep it alive for the call.
    DialogHandler handler = data->handler;
    if (handler(hwnd, message, wparam, lparam, result)) return result;
    if (!find_window_state(hwnd)) return result;
    data = dialog_data(*w);
  }
  switch (message) {
    case kWmActivate:
    case kWmSetFocus: {
      if (message == kWmActivate && (wparam & 0xFFFF) == kWaInactive) {
        const Hwnd focus = get_focus();
        if (data != nullptr && is_child(hwnd, focus)) data->saved_focus = focus;
        return 0;
      }
      Hwnd target = data != nullptr ? data->saved_focus : kNoWindow;
      if (target == kNoWindow || !is_child(hwnd, target) || !tab_stop(find_window_state(target))) {
        target = get_next_dlg_tab_item(hwnd, kNoWindow, false);
      }
      if (target != kNoWindow) set_focus(target);
      else if (message == kWmActivate) set_focus(hwnd);
      return 0;
    }
    case kWmClose:
      command(hwnd, kIdCancel);
      return 0;
    default:
      return def_window_proc(hwnd, message, wparam, lparam);
  }
}

Hwnd create_dialog(std::u16string_view title, Hwnd owner, int client_width, int client_height,
                   std::uint32_t ex_style, bool close_box, DialogHandler handler) {
  constexpr int kFrame = 3;
  constexpr int kCaptionHeight = 23;
  const int width = client_width + 2 * kFrame;
  const int height = client_height + 2 * kFrame + kCaptionHeight;
  Rect around{};
  auto owner_state = top_level_of(process_window(owner));
  if (!(owner_state && get_window_rect(owner_state->hwnd, &around)) &&
      !system_parameters_info(kSpiGetWorkArea, 0, &around, 0)) {
    around = {0, 0, get_system_metrics(kSmCxScreen), get_system_metrics(kSmCyScreen)};
  }
  Rect work{};
  if (!system_parameters_info(kSpiGetWorkArea, 0, &work, 0)) work = around;
  int x = around.left + (around.right - around.left - width) / 2;
  int y = around.top + (around.bottom - around.top - height) / 2;
  x = std::max(work.left, std::min(x, work.right - width));
  y = std::max(work.top, std::min(y, work.bottom - height));
  const std::u16string caption(title);
  const Hwnd dialog = create_window_ex(kWsExDlgModalFrame | ex_style, std::u16string(kDialogClass).c_str(),
                                       caption.c_str(), kWsPopup | kWsCaption | (close_box ? kWsSysMenu : 0), x, y,
                                       width, height, owner_state ? owner_state->hwnd : kNoWindow, 0,
                                       get_module_handle(nullptr), nullptr);
  if (dialog == kNoWindow) return kNoWindow;
  if (auto w = own_window(dialog)) dialog_data(*w)->handler = std::move(handler);
  return dialog;
}

Hwnd add_control(Hwnd dialog, const char16_t* class_name, std::u16string_view text, std::uint32_t style, int x,
                 int y, int width, int height, int id) {
  const std::u16string value(text);
  return create_window_ex(0, class_name, value.c_str(), kWsChild | kWsVisible | style, x, y, width, height, dialog,
                          static_cast<std::uintptr_t>(id), get_module_handle(nullptr), nullptr);
}

ModalScope::ModalScope(Hwnd owner, bool task_modal) : owner_(owner) {
  if (owner != kNoWindow) {
    if (is_window_enabled(owner)) {
      enable_window(owner, false);
      disabled_.push_back(owner);
    }
    return;
  }
  if (!task_modal) return;
  for (Hwnd h : std::vector<Hwnd>(this_queue().windows)) {
    auto w = find_window_state(h);
    if (w && !w->is_child() && w->visible && window_enabled(*w)) {
      enable_window(h, false);
      disabled_.push_back(h);
    }
  }
}

ModalScope::~ModalScope() {
  for (Hwnd h : disabled_) {
    if (own_window(h)) enable_window(h, true);
  }
  if (owner_ != kNoWindow && own_window(owner_)) activate_top_level(owner_);
}

// ------------------------------------------------------------------ message boxes

namespace {

struct BoxButton {
  int id;
  const char16_t* text;
};

std::vector<BoxButton> buttons_of(std::uint32_t type) {
  switch (type & 0xF) {
    case kMbOk: return {{kIdOk, u"OK"}};
    case kMbOkCancel: return {{kIdOk, u"OK"}, {kIdCancel, u"Cancel"}};
    case kMbAbortRetryIgnore: return {{kIdAbort, u"&Abort"}, {kIdRetry, u"&Retry"}, {kIdIgnore, u"&Ignore"}};
    case kMbYesNoCancel: return {{kIdYes, u"&Yes"}, {kIdNo, u"&No"}, {kIdCancel, u"Cancel"}};
    case kMbYesNo: return {{kIdYes, u"&Yes"}, {kIdNo, u"&No"}};
    case kMbRetryCancel: return {{kIdRetry, u"&Retry"}, {kIdCancel, u"Cancel"}};
    case kMbCancelTryContinue:
      return {{kIdCancel, u"Cancel"}, {kIdTryAgain, u"&Try Again"}, {kIdContinue, u"&Continue"}};
    default: return {};
  }
}

std::uintptr_t icon_of(std::uint32_t type) {
  switch (type & 0xF0) {
    case kMbIconError: return kIdiError;
    case kMbIconQuestion: return kIdiQuestion;
    case kMbIconWarning: return kIdiWarning;
    case kMbIconInformation: return kIdiInformation;
    default: return 0;
  }
}

constexpr int kBoxMargin = 24;
constexpr int kBoxIcon = 32;
constexpr int kBoxTextWidth = 420;
constexpr int kBoxButtonWidth = 88;
constexpr int kBoxButtonHeight = 26;
constexpr int kBoxButtonGap = 8;
constexpr int kBoxBand = 48;
constexpr std::uintptr_t kTimeoutTimer = 1;

}  // namespace

int message_box_for(Hwnd owner, std::u16string_view body, std::u16string_view caption, std::uint32_t type,
                    std::optional<std::chrono::milliseconds> timeout) {
  const std::vector<BoxButton> buttons = buttons_of(type);
  if (buttons.empty() || (type & 0xF0) > kMbIconInformation) {
    set_last_error(kErrorInvalidMsgboxStyle);
    return 0;
  }
  const bool has_cancel =
      std::any_of(buttons.begin(), buttons.end(), [](const BoxButton& b) { return b.id == kIdCancel; });
  const bool can_close = has_cancel || (type & 0xF) == kMbOk;
  const std::uintptr_t icon_id = icon_of(type);

  Rect text_rect{0, 0, kBoxTextWidth, 0};
  const std::u16string text(body);
  text::draw_text(nullptr, text::default_font(), text, text_rect, kDtCalcRect | kDtWordBreak | kDtNoPrefix | kDtExpandTabs,
                  0, nullptr);
  const int text_width = std::max(1, text_rect.right - text_rect.left);
  const int text_height = std::max(1, text_rect.bottom - text_rect.top);
  const int text_left = kBoxMargin + (icon_id != 0 ? kBoxIcon + 12 : 0);
  const int upper = kBoxMargin * 2 + std::max(icon_id != 0 ? kBoxIcon : 0, text_height);
  const int buttons_width = static_cast<int>(buttons.size()) * (kBoxButtonWidth + kBoxButtonGap) - kBoxButtonGap;
  const int width = std::max({text_left + text_width + kBoxMargin, buttons_width + 2 * 12, 240});
  const int height = upper + kBoxBand;

  int result = 0;
  const std::size_t default_index = std::min<std::size_t>((type >> 8) & 0xF, buttons.size() - 1);
  const auto handler = [&](Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam, LResult& r) -> bool {
    switch (message) {
      case kWmCommand: {
        const int id = static_cast<int>(wparam & 0xFFFF);
        if (std::any_of(buttons.begin(), buttons.end(), [&](const BoxButton& b) { return b.id == id; })) {
          result = id;
        } else if (id == kIdCancel && (type & 0xF) == kMbOk) {
          result = kIdOk;
        }
        r = 0;
        return true;
      }
      case kWmClose:
        if (can_close) result = has_cancel ? kIdCancel : kIdOk;
        r = 0;
        return true;
      case kWmTimer:
        if (wparam == kTimeoutTimer) result = kIdTimeout;
        r = 0;
        return true;
      case kWmEraseBkgnd: {
        const Rect top{0, 0, width, upper};
        const Rect band{0, upper, width, height};
        fill_rect(static_cast<Hdc>(wparam), &top, kColorWindow + 1);
        fill_rect(static_cast<Hdc>(wparam), &band, kColorBtnFace + 1);
        r = 1;
        return true;
      }
      case kWmCtlColorStatic:
        gdi::set_text_color(static_cast<Hdc>(wparam), get_sys_color(kColorWindowText));
        gdi::set_bk_color(static_cast<Hdc>(wparam), get_sys_color(kColorWindow));
        r = static_cast<LResult>(get_sys_color_brush(kColorWindow));
        return true;
      default:
        (void)hwnd;
        (void)lparam;
        return false;
    }
  };
  std::uint32_t ex_style = 0;
  if ((type & (kMbTopmost | kMbSystemModal)) != 0) ex_style |= kWsExTopmost;
  const Hwnd box = create_dialog(caption, owner, width, height, ex_style, can_close, handler);
  if (box == kNoWindow) return 0;
  if (icon_id != 0) {
    const Hwnd icon = add_control(box, u"STATIC", u"", kSsIcon, kBoxMargin, kBoxMargin, kBoxIcon, kBoxIcon,
                                  kMessageBoxIconId);
    send_message(icon, kStmSetIcon, static_cast<WParam>(load_icon(0, make_int_resource(static_cast<std::uint16_t>(icon_id)))),
                 0);
  }
  const int text_top = kBoxMargin + (icon_id != 0 && text_height < kBoxIcon ? (kBoxIcon - text_height) / 2 : 0);
  add_control(box, u"STATIC", text, kSsNoPrefix, text_left, text_top, text_width + 1, text_height, kMessageBoxTextId);
  int x = width - 12 - buttons_width;
  Hwnd default_button = kNoWindow;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const Hwnd b = add_control(box, u"BUTTON", buttons[i].text,
                               kWsTabStop | (i == default_index ? kBsDefPushButton : kBsPushButton), x,
                               upper + (kBoxBand - kBoxButtonHeight) / 2, kBoxButtonWidth, kBoxButtonHeight,
                               buttons[i].id);
    if (i == default_index) default_button = b;
    x += kBoxButtonWidth + kBoxButtonGap;
  }
  if (auto w = own_window(box)) dialog_data(*w)->saved_focus = default_button;
  if (timeout) {
    set_timer(box, kTimeoutTimer, static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout->count(), 10, 0x7FFFFFFF)));
  }
  {
    ModalScope modal(owner, (type & kMbTaskModal) != 0);
    show_window(box, kSwShow);
    run_modal_loop(box, [&] { return result != 0 || !is_window(box); });
    if (is_window(box)) destroy_window(box);
  }
  return result;
}

}  // namespace ostrel::platform::window::internal

namespace ostrel::platform::window {

using namespace internal;

Hwnd get_next_dlg_tab_item(Hwnd dialog, Hwnd control, bool previous) {
  auto d = own_window(dialog);
  if (!d) {
    set_last_error(kErrorInvalidWindowHandle);
    return kNoWindow;
  }
  const std::vector<Hwnd> order = d->children;
  if (order.empty()) return kNoWindow;
  const auto at = std::find(order.begin(), order.end(), control);
  const std::size_t n = order.size();
  std::size_t start = at == order.end() ? (previous ? 0 : n - 1) : static_cast<std::size_t>(at - order.begin());
  for (std::size_t step = 1; step <= n; ++step) {
    const std::size_t i = previous ? (start + n - step) % n : (start + step) % n;
    if (tab_stop(find_window_state(order[i]))) return order[i];
  }
  return kNoWindow;
}

bool is_dialog_message(Hwnd dialog, Msg* msg) {
  auto d = own_window(dialog);
  if (!d || msg == nullptr) return false;
  if (msg->hwnd != dialog && !is_child(dialog, msg->hwnd)) return false;
  if (msg->message == kWmKeyDown &&
      (msg->wparam == kVkTab || msg->wparam == kVkReturn || msg->wparam == kVkEscape)) {
    const LResult code = dialog_code(msg->hwnd, msg);
    const bool wanted = (code & kDlgcWantAllKeys) != 0 || (msg->wparam == kVkTab && (code & kDlgcWantTab) != 0);
    if (!wanted) {
      const Hwnd focus = get_focus();
      switch (msg->wparam) {
        case kVkTab: {
          const bool back = get_key_state(kVkShift) < 0;
          const Hwnd from = focus != kNoWindow && is_child(dialog, focus) ? focus : kNoWindow;
          if (const Hwnd next = get_next_dlg_tab_item(dialog, from, back)) focus_control(next);
          return true;
        }
        case kVkReturn: {
          // The focused push button is the default one.
          auto f = own_window(focus);
          if (f && is_child(dialog, focus) && f->cls->builtin == Builtin::kButton) {
            const std::uint32_t type = f->style & kBsTypeMask;
            if (type == kBsPushButton || type == kBsDefPushButton || type == kBsOwnerDraw) {
              if (window_enabled(*f)) command(dialog, static_cast<int>(f->id));
              return true;
            }
          }
          command(dialog, default_id(*d));
          return true;
        }
        default:
          command(dialog, kIdCancel);
          return true;
      }
    }
  }
  translate_message(*msg);
  dispatch_message(*msg);
  return true;
}

int message_box(Hwnd owner, const char16_t* text, const char16_t* caption, std::uint32_t type) {
  return internal::message_box_for(owner, text == nullptr ? u"" : std::u16string_view(text),
                                   caption == nullptr ? u"Error" : std::u16string_view(caption), type, std::nullopt);
}

}  // namespace ostrel::platform::window
