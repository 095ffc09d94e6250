// The system classes "STATIC" and "BUTTON" and the scroll bar of child
// windows, for the Linux window stand-in (window.hpp).

#include <algorithm>
#include <cmath>
#include <utility>

#include "gdi_standin.hpp"
#include "ostrel/platform/window.hpp"
#include "text_linux.hpp"
#include "window_internal.hpp"

#include <cairo.h>

namespace ostrel::platform::window::internal {
namespace {

// Themed push-button colours.
constexpr std::uint32_t kButtonFace = 0x00E1E1E1;
constexpr std::uint32_t kButtonBorder = 0x00ADADAD;
constexpr std::uint32_t kButtonPressedFace = 0x00F7E4CC;
constexpr std::uint32_t kButtonPressedBorder = 0x00995400;
constexpr std::uint32_t kButtonDefaultBorder = 0x00D77800;
// Scroll bar colours and sizes.
constexpr std::uint32_t kScrollTrack = 0x00F0F0F0;
constexpr std::uint32_t kScrollThumb = 0x00CDCDCD;
constexpr std::uint32_t kScrollArrow = 0x00606060;
constexpr std::uint32_t kScrollArrowDisabled = 0x00BFBFBF;
constexpr int kMinThumb = 8;

struct StaticData : ControlData {
  HIcon icon = 0;
};

struct ButtonData : ControlData {
  bool capturing = false;  // the left button went down on it
  bool space_down = false;
};

template <typename T>
T& data_of(WindowState& w) {
  if (!w.control) w.control = std::make_unique<T>();
  return static_cast<T&>(*w.control);
}

bool has_focus(const WindowState& w) { return this_queue().focus == w.hwnd; }

DrawItemStruct item_for(const WindowState& w, std::uint32_t type, std::uint32_t state, Hdc dc) {
  DrawItemStruct item;
  item.ctl_type = type;
  item.ctl_id = static_cast<std::uint32_t>(w.id);
  item.item_action = kOdaDrawEntire;
  item.item_state = state;
  item.item = w.hwnd;
  item.dc = dc;
  item.rc_item = {0, 0, w.client_width(), w.client_height()};
  return item;
}

void send_draw_item(const std::shared_ptr<WindowState>& w, DrawItemStruct& item) {
  if (auto parent = own_window(w->parent)) {
    call_proc(parent, kWmDrawItem, static_cast<WParam>(w->id), reinterpret_cast<LParam>(&item));
  }
}

// A mouse message of a static without SS_NOTIFY goes to the window below it.
bool pass_to_parent(const std::shared_ptr<WindowState>& w, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message < kWmMouseMove || message > kWmRButtonUp || (w->style & 0x0100) != 0) return false;
  auto parent = own_window(w->parent);
  if (!parent) return false;
  const int x = low_word(static_cast<std::uintptr_t>(lparam)) + w->x + w->client_x();
  const int y = high_word(static_cast<std::uintptr_t>(lparam)) + w->y + w->client_y();
  call_proc(parent, message, wparam, make_lparam(x, y));
  return true;
}

LResult set_font(WindowState& w, WParam wparam, LParam lparam) {
  w.font = static_cast<HFont>(wparam);
  if (lparam != 0) invalidate(w, nullptr, true);
  return 0;
}

void paint_static(const std::shared_ptr<WindowState>& w) {
  PaintStruct ps;
  const Hdc dc = begin_paint(w->hwnd, &ps);
  if (dc == 0) return;
  const std::uint32_t type = w->style & kSsTypeMask;
  const Rect client{0, 0, w->client_width(), w->client_height()};
  if (type == kSsOwnerDraw) {
    DrawItemStruct item = item_for(*w, kOdtStatic, window_enabled(*w) ? 0 : kOdsDisabled, dc);
    send_draw_item(w, item);
  } else {
    const Brush brush = control_colours(w, kWmCtlColorStatic, dc);
    fill_rect(dc, &client, brush);
    if (type == kSsIcon) {
      const HIcon icon = data_of<StaticData>(*w).icon;
      if (icon != 0) {
        auto image = gdi::standin::icon_image(icon);
        int x = 0;
        int y = 0;
        if (image && (w->style & kSsCenterImage) != 0) {
          x = (client.right - image->width) / 2;
          y = (client.bottom - image->height) / 2;
        }
        draw_icon_ex(dc, x, y, icon, 0, 0, 0, 0, kDiNormal);
      }
    } else {
      std::uint32_t format = kDtWordBreak | kDtExpandTabs;
      if (type == kSsCenter) format |= kDtCenter;
      if (type == kSsRight) format |= kDtRight;
      if ((w->style & kSsNoPrefix) != 0) format |= kDtNoPrefix;
      if (!window_enabled(*w)) gdi::set_text_color(dc, get_sys_color(kColorGrayText));
      gdi::select_object(dc, w->font != 0 ? w->font : gdi::get_stock_object(gdi::kSystemFont));
      Rect r = client;
      const std::u16string value = w->text_copy();
      draw_text(dc, value.c_str(), static_cast<int>(value.size()), &r, format);
    }
  }
  end_paint(w->hwnd, &ps);
}

void paint_button(const std::shared_ptr<WindowState>& w) {
  PaintStruct ps;
  const Hdc dc = begin_paint(w->hwnd, &ps);
  if (dc == 0) return;
  control_colours(w, kWmCtlColorBtn, dc);
  const bool enabled = window_enabled(*w);
  const bool focused = has_focus(*w);
  if ((w->style & kBsTypeMask) == kBsOwnerDraw) {
    std::uint32_t state = 0;
    if (w->pressed) state |= kOdsSelected;
    if (!enabled) state |= kOdsDisabled;
    if (focused) state |= kOdsFocus;
    DrawItemStruct item = item_for(*w, kOdtButton, state, dc);
    send_draw_item(w, item);
  } else {
    const int width = w->client_width();
    const int height = w->client_height();
    const bool is_default = (w->style & kBsTypeMask) == kBsDefPushButton;
    gdi::standin::with_context(dc, [&](cairo_t* cr) {
      text::set_source(cr, w->pressed ? kButtonPressedFace : kButtonFace);
      cairo_paint(cr);
      text::set_source(cr, w->pressed ? kButtonPressedBorder : (is_default || focused) ? kButtonDefaultBorder
                                                                                       : kButtonBorder);
      cairo_set_line_width(cr, 1.0);
      cairo_rectangle(cr, 0.5, 0.5, width - 1.0, height - 1.0);
      cairo_stroke(cr);
      const std::uint32_t colour = enabled ? get_sys_color(kColorBtnText) : get_sys_color(kColorBtnShadow);
      Rect r{0, 0, width, height};
      text::draw_text(cr, font_of(*w), w->text_copy(), r, kDtCenter | kDtVCenter | kDtSingleLine, colour, nullptr);
    });
    if (focused) {
      const Rect inner{3, 3, width - 3, height - 3};
      draw_focus_rect(dc, &inner);
    }
  }
  end_paint(w->hwnd, &ps);
}

void click(const std::shared_ptr<WindowState>& w) { notify_parent(w, kBnClicked); }

bool inside_client(const WindowState& w, LParam lparam) {
  const int x = low_word(static_cast<std::uintptr_t>(lparam));
  const int y = high_word(static_cast<std::uintptr_t>(lparam));
  return x >= 0 && y >= 0 && x < w.client_width() && y < w.client_height();
}

// ------------------------------------------------------------------ scroll bar

struct BarGeometry {
  Rect bar;      // window coordinates
  int track_top = 0;
  int track_bottom = 0;
  int thumb_top = 0;
  int thumb_bottom = 0;
  bool enabled = false;
};

BarGeometry bar_geometry(const WindowState& w) {
  BarGeometry g;
  g.bar = {w.width - w.border - w.scroll_bar, w.border, w.width - w.border, w.height - w.border};
  const int arrow = std::min(w.scroll_bar, (g.bar.bottom - g.bar.top) / 2);
  g.track_top = g.bar.top + arrow;
  g.track_bottom = g.bar.bottom - arrow;
  const ScrollInfo& s = w.scroll;
  const long range = static_cast<long>(s.max) - s.min + 1;
  g.enabled = s.max > s.min && static_cast<long>(s.page) < range;
  const int track = g.track_bottom - g.track_top;
  if (!g.enabled || track <= 0) {
    g.enabled = g.enabled && track > 0;
    g.thumb_top = g.thumb_bottom = g.track_top;
    return g;
  }
  int thumb = s.page == 0 ? kMinThumb : static_cast<int>(track * static_cast<long>(s.page) / range);
  thumb = std::clamp(thumb, std::min(kMinThumb, track), track);
  const long span = range - std::max<long>(s.page, 1);
  const long offset = span <= 0 ? 0 : (static_cast<long>(track - thumb) * (s.pos - s.min)) / span;
  g.thumb_top = g.track_top + static_cast<int>(offset);
  g.thumb_bottom = g.thumb_top + thumb;
  return g;
}

void scroll(const std::shared_ptr<WindowState>& w, std::uint16_t code, int pos = 0) {
  call_proc(w, kWmVScroll, make_wparam(code, static_cast<std::uint16_t>(pos)), 0);
}

}  // namespace

void paint_scroll_bar(WindowState& w) {
  const BarGeometry g = bar_geometry(w);
  draw_window_frame(w, [&](cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    text::set_source(cr, kScrollTrack);
    cairo_rectangle(cr, g.bar.left, g.bar.top, g.bar.right - g.bar.left, g.bar.bottom - g.bar.top);
    cairo_fill(cr);
    if (g.enabled) {
      text::set_source(cr, kScrollThumb);
      cairo_rectangle(cr, g.bar.left + 2, g.thumb_top, g.bar.right - g.bar.left - 4, g.thumb_bottom - g.thumb_top);
      cairo_fill(cr);
    }
    text::set_source(cr, g.enabled ? kScrollArrow : kScrollArrowDisabled);
    const double cx = (g.bar.left + g.bar.right) / 2.0;
    const double up = (g.bar.top + g.track_top) / 2.0;
    const double down = (g.track_bottom + g.bar.bottom) / 2.0;
    cairo_move_to(cr, cx - 4, up + 2);
    cairo_line_to(cr, cx + 4, up + 2);
    cairo_line_to(cr, cx, up - 2);
    cairo_close_path(cr);
    cairo_move_to(cr, cx - 4, down - 2);
    cairo_line_to(cr, cx + 4, down - 2);
    cairo_line_to(cr, cx, down + 2);
    cairo_close_path(cr);
    cairo_fill(cr);
  });
}

void click_scroll_bar(const std::shared_ptr<WindowState>& w, Point point) {
  const BarGeometry g = bar_geometry(*w);
  if (!g.enabled) return;
  std::uint16_t code = kSbLineDown;
  if (point.y < g.track_top) {
    code = kSbLineUp;
  } else if (point.y >= g.track_bottom) {
    code = kSbLineDown;
  } else if (point.y < g.thumb_top) {
    code = kSbPageUp;
  } else if (point.y >= g.thumb_bottom) {
    code = kSbPageDown;
  } else {
    w->scroll.track_pos = w->scroll.pos;
    this_queue().tracking = {Tracking::Kind::kThumb, w->hwnd, kHtVScroll, point, g.bar, w->scroll.pos};
    return;
  }
  scroll(w, code);
  if (find_window_state(w->hwnd)) scroll(w, kSbEndScroll);
}

void track_scroll_bar(const std::shared_ptr<WindowState>& w, Point point) {
  const Tracking& t = this_queue().tracking;
  const BarGeometry g = bar_geometry(*w);
  const ScrollInfo& s = w->scroll;
  const int travel = (g.track_bottom - g.track_top) - (g.thumb_bottom - g.thumb_top);
  const long span = static_cast<long>(s.max) - s.min + 1 - std::max<long>(s.page, 1);
  if (travel <= 0 || span <= 0) return;
  const long moved = static_cast<long>(point.y - t.start.y) * span / travel;
  const int pos = static_cast<int>(std::clamp<long>(t.start_pos + moved, s.min, s.min + span));
  if (pos == w->scroll.track_pos) return;
  w->scroll.track_pos = pos;
  scroll(w, kSbThumbTrack, pos);
}

LResult static_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(hwnd);
  if (!w) return 0;
  if (pass_to_parent(w, message, wparam, lparam)) return 0;
  switch (message) {
    case kWmPaint:
      paint_static(w);
      return 0;
    case kWmSetFont:
      return set_font(*w, wparam, lparam);
    case kWmGetFont:
      return static_cast<LResult>(w->font);
    case kWmGetDlgCode:
      return kDlgcStatic;
    case kStmSetIcon:
    case kStmSetImage: {
      const HIcon icon = static_cast<HIcon>(message == kStmSetIcon ? wparam : static_cast<WParam>(lparam));
      if (message == kStmSetImage && wparam != kImageIcon) return 0;
      if (icon != 0 && !gdi::standin::is_icon(icon)) return 0;
      const HIcon previous = std::exchange(data_of<StaticData>(*w).icon, icon);
      // An icon static takes the icon's size.
      if (auto image = gdi::standin::icon_image(icon); image && (w->style & kSsCenterImage) == 0) {
        set_window_pos(hwnd, kNoWindow, 0, 0, image->width + 2 * w->border, image->height + 2 * w->border,
                       kSwpNoMove | kSwpNoZOrder | kSwpNoActivate);
      }
      invalidate(*w, nullptr, true);
      return static_cast<LResult>(previous);
    }
    case kStmGetIcon:
      return static_cast<LResult>(data_of<StaticData>(*w).icon);
    case kStmGetImage:
      return wparam == kImageIcon ? static_cast<LResult>(data_of<StaticData>(*w).icon) : 0;
    default:
      return def_window_proc(hwnd, message, wparam, lparam);
  }
}

LResult button_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(hwnd);
  if (!w) return 0;
  ButtonData& b = data_of<ButtonData>(*w);
  switch (message) {
    case kWmPaint:
      paint_button(w);
      return 0;
    case kWmLButtonDown:
    case kWmLButtonDblClk: {
      b.capturing = true;
      w->pressed = true;
      invalidate(*w, nullptr, true);
      // The click takes the focus in an active window.
      auto top = top_level_of(w);
      if (top && get_active_window() == top->hwnd && get_focus() != hwnd) set_focus(hwnd);
      return 0;
    }
    case kWmMouseMove:
      if (b.capturing && w->pressed != inside_client(*w, lparam)) {
        w->pressed = !w->pressed;
        invalidate(*w, nullptr, true);
      }
      return 0;
    case kWmLButtonUp: {
      if (!b.capturing) return 0;
      b.capturing = false;
      w->pressed = false;
      invalidate(*w, nullptr, true);
      if (inside_client(*w, lparam)) click(w);
      return 0;
    }
    case kWmKeyDown:
      if (wparam == kVkSpace && (lparam & kKeyWasDown) == 0) {
        b.space_down = true;
        w->pressed = true;
        invalidate(*w, nullptr, true);
      }
      return 0;
    case kWmKeyUp:
      if (wparam == kVkSpace && b.space_down) {
        b.space_down = false;
        w->pressed = false;
        invalidate(*w, nullptr, true);
        click(w);
      }
      return 0;
    case kWmSetFocus:
      invalidate(*w, nullptr, true);
      return 0;
    case kWmKillFocus:
      b.capturing = false;
      b.space_down = false;
      w->pressed = false;
      invalidate(*w, nullptr, true);
      return 0;
    case kBmClick:
      if (!window_enabled(*w)) return 0;
      call_proc(w, kWmLButtonDown, kMkLButton, 0);
      if (find_window_state(hwnd)) call_proc(w, kWmLButtonUp, 0, 0);
      return 0;
    case kBmGetState:
      return (w->pressed ? kBstPushed : 0) | (has_focus(*w) ? kBstFocus : 0);
    case kBmSetState:
      if (w->pressed != (wparam != 0)) {
        w->pressed = wparam != 0;
        invalidate(*w, nullptr, true);
      }
      return 0;
    case kBmSetStyle:
      w->style = (w->style & ~0xFFFFu) | (static_cast<std::uint32_t>(wparam) & 0xFFFFu);
      if (lparam != 0) invalidate(*w, nullptr, true);
      return 0;
    case kWmGetDlgCode: {
      const std::uint32_t type = w->style & kBsTypeMask;
      if (type == kBsDefPushButton) return kDlgcButton | kDlgcDefPushButton;
      if (type == kBsPushButton) return kDlgcButton | kDlgcUndefPushButton;
      return kDlgcButton;
    }
    case kWmSetFont:
      return set_font(*w, wparam, lparam);
    case kWmGetFont:
      return static_cast<LResult>(w->font);
    default:
      return def_window_proc(hwnd, message, wparam, lparam);
  }
}

}  // namespace ostrel::platform::window::internal
