#include "admin_ui/theme.hpp"

#include <optional>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/control_ids.hpp"
#include "admin_ui/window_state.hpp"
#include "admin_ui/window_text.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/registry.hpp"

namespace ostrel::admin_ui {

namespace gdi = platform::gdi;
namespace reg = platform::registry;
namespace win = platform::window;
using gdi::rgb;

namespace design {

const Palette& light() {
  static const Palette p{
      rgb(0xF4, 0xF6, 0xFB), rgb(0x14, 0x21, 0x3A), rgb(0x26, 0x3A, 0x60), rgb(0x33, 0x5F, 0xE8),
      rgb(0xED, 0xF8, 0xF1), rgb(0xFF, 0xFF, 0xFF), rgb(0xF8, 0xFA, 0xFF), rgb(0xE1, 0xE7, 0xF1),
      rgb(0xFF, 0xF5, 0xDE), rgb(0xE9, 0xED, 0xF3), rgb(0x17, 0x23, 0x38), rgb(0x5D, 0x6B, 0x80),
      rgb(0x5D, 0x6B, 0x80), rgb(0xFF, 0xFF, 0xFF), rgb(0xC1, 0xCB, 0xE0), rgb(0x18, 0x73, 0x4D),
      rgb(0x82, 0x55, 0x0E), rgb(0xED, 0xF2, 0xFF), rgb(0xFF, 0xFF, 0xFF)};
  return p;
}

const Palette& dark() {
  static const Palette p{
      rgb(0x11, 0x1A, 0x28), rgb(0x11, 0x1A, 0x28), rgb(0x27, 0x36, 0x52), rgb(0x45, 0x6E, 0xE8),
      rgb(0x1C, 0x36, 0x2C), rgb(0x1D, 0x27, 0x37), rgb(0x24, 0x2F, 0x42), rgb(0x35, 0x41, 0x56),
      rgb(0x3C, 0x32, 0x20), rgb(0x28, 0x33, 0x46), rgb(0xE5, 0xEA, 0xF3), rgb(0xA6, 0xB1, 0xC4),
      rgb(0xA2, 0xAD, 0xC0), rgb(0xE5, 0xEA, 0xF3), rgb(0xA6, 0xB1, 0xC4), rgb(0x9B, 0xE0, 0xBD),
      rgb(0xF1, 0xCD, 0x89), rgb(0x27, 0x36, 0x52), rgb(0xFF, 0xFF, 0xFF)};
  return p;
}

}  // namespace design

namespace {

constexpr int kSidebarWidth = 246;

Brushes make_brushes(const design::Palette& p) {
  const gdi::ColorRef colours[10] = {p.background, p.sidebar, p.sidebar_selection, p.accent, p.success_surface,
                                     p.surface, p.subtle_surface, p.border, p.warning_surface, p.disabled_fill};
  Brushes brushes{};
  for (std::size_t i = 0; i < brushes.size(); ++i) brushes[i] = gdi::create_solid_brush(colours[i]);
  return brushes;
}

gdi::HFont make_font(int height, int weight, const char16_t* face) {
  return gdi::create_font(height, 0, 0, 0, weight, 0, 0, 0, gdi::kDefaultCharset, gdi::kOutDefaultPrecis,
                          gdi::kClipDefaultPrecis, gdi::kClearTypeQuality, gdi::kDefaultPitch | gdi::kFfDontCare,
                          face);
}

win::LResult as_result(win::Brush brush) { return static_cast<win::LResult>(brush); }
win::Brush as_brush(gdi::HBrush brush) { return static_cast<win::Brush>(brush); }
gdi::ColorRef sys(int index) { return win::get_sys_color(index); }

// The selected objects come back when this ends; the made ones are deleted.
class Tools {
 public:
  Tools(win::Hdc dc, gdi::HBrush brush, gdi::HPen pen, bool own_brush)
      : dc_(dc), brush_(brush), pen_(pen), own_brush_(own_brush) {
    old_brush_ = gdi::select_object(dc_, brush_);
    old_pen_ = gdi::select_object(dc_, pen_);
  }
  ~Tools() {
    gdi::select_object(dc_, old_brush_);
    gdi::select_object(dc_, old_pen_);
    gdi::delete_object(pen_);
    if (own_brush_) gdi::delete_object(brush_);
  }
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

 private:
  win::Hdc dc_;
  gdi::HBrush brush_;
  gdi::HPen pen_;
  bool own_brush_;
  gdi::HGdiObj old_brush_ = 0;
  gdi::HGdiObj old_pen_ = 0;
};

void rounded(win::Hdc dc, const win::Rect& r, int ellipse, gdi::ColorRef fill, gdi::ColorRef outline) {
  Tools tools(dc, gdi::create_solid_brush(fill), gdi::create_pen(gdi::kPsSolid, 1, outline), true);
  gdi::round_rect(dc, r.left, r.top, r.right, r.bottom, ellipse, ellipse);
}

void fill_behind(win::Hdc dc, const win::Rect& r, std::size_t brush) {
  win::fill_rect(dc, &r, high_contrast() ? win::get_sys_color_brush(win::kColorBtnFace) : as_brush(ui_brushes()[brush]));
}

// A surface (edit frame or card): the background behind, then a rounded
// rectangle in the surface colour.
void draw_surface(win::Hdc dc, const win::Rect& r, int ellipse, bool focused) {
  fill_behind(dc, r, kBrushBackground);
  const bool hc = high_contrast();
  const design::Palette& p = palette();
  const gdi::ColorRef fill = hc ? sys(win::kColorBtnFace) : p.surface;
  const gdi::ColorRef outline = hc ? sys(focused ? win::kColorHighlight : win::kColorBtnText)
                                   : (focused ? p.accent : p.border);
  rounded(dc, r, ellipse, fill, outline);
}

void draw_banner(const win::DrawItemStruct& item) {
  const win::Rect& r = item.rc_item;
  fill_behind(item.dc, r, kBrushBackground);
  const std::u16string text = window_units(item.item);
  const bool good = banner_is_good(window_text(item.item));
  const design::Palette& p = palette();
  gdi::ColorRef fill = good ? p.success_surface : p.warning_surface;
  gdi::ColorRef ink = good ? p.success_text : p.warning_text;
  if (high_contrast()) {
    fill = sys(win::kColorBtnFace);
    ink = sys(win::kColorBtnText);
  }
  rounded(item.dc, r, 20, fill, fill);
  const std::size_t line_break = text.find(u'\n');
  const std::u16string_view first = std::u16string_view(text).substr(0, line_break);
  const std::u16string_view rest =
      line_break == std::u16string::npos ? std::u16string_view() : std::u16string_view(text).substr(line_break + 1);
  const std::uint32_t format = win::kDtSingleLine | win::kDtEndEllipsis;
  draw_text(item.dc, first, {r.left + 18, r.top + 10, r.right - 18, r.top + 34}, metric_font(), ink, format);
  draw_text(item.dc, rest, {r.left + 18, r.top + 38, r.right - 18, r.top + 62}, caption_font(), ink, format);
}

int page_of_button(int id) {
  return id >= ids::kPageOverview && id <= ids::kPageDiagnostics ? id - ids::kPageOverview : -1;
}

void draw_page_icon(win::Hdc dc, int page, int x0, int y0, gdi::ColorRef ink) {
  Tools tools(dc, gdi::get_stock_object(gdi::kNullBrush), gdi::create_pen(gdi::kPsSolid, 1, ink), false);
  switch (page) {
    case 0:
      for (const auto& [dx, dy] : {std::pair{16, 13}, std::pair{26, 13}, std::pair{16, 23}, std::pair{26, 23}}) {
        gdi::round_rect(dc, x0 + dx, y0 + dy, x0 + dx + 7, y0 + dy + 7, 2, 2);
      }
      break;
    case 1:
      gdi::ellipse(dc, x0 + 16, y0 + 18, x0 + 23, y0 + 25);
      gdi::ellipse(dc, x0 + 27, y0 + 18, x0 + 34, y0 + 25);
      gdi::move_to_ex(dc, x0 + 22, y0 + 21, nullptr);
      gdi::line_to(dc, x0 + 28, y0 + 21);
      break;
    case 2:
      gdi::round_rect(dc, x0 + 18, y0 + 20, x0 + 32, y0 + 31, 3, 3);
      gdi::arc(dc, x0 + 21, y0 + 13, x0 + 29, y0 + 26, x0 + 21, y0 + 20, x0 + 29, y0 + 20);
      break;
    case 3: {
      const gdi::Point pulse[] = {{16, 23}, {20, 23}, {23, 15}, {27, 29}, {30, 21}, {34, 21}};
      gdi::move_to_ex(dc, x0 + pulse[0].x, y0 + pulse[0].y, nullptr);
      for (std::size_t i = 1; i < std::size(pulse); ++i) gdi::line_to(dc, x0 + pulse[i].x, y0 + pulse[i].y);
      break;
    }
    default:
      break;
  }
}

void draw_button(const win::DrawItemStruct& item) {
  const int id = static_cast<int>(item.ctl_id);
  const bool selected = (item.item_state & win::kOdsSelected) != 0;
  const bool disabled = (item.item_state & win::kOdsDisabled) != 0;
  const int page = page_of_button(id);
  const bool current = page >= 0 && static_cast<std::uint32_t>(page) == window_state().current_page;
  const bool sidebar_kind = page >= 0 || id == ids::kAppearance;
  const bool hc = high_contrast();
  ButtonLook look = button_look(palette(), id, disabled, selected, current);
  if (hc) {
    look.fill = sys(current ? win::kColorHighlight : win::kColorBtnFace);
    look.text = sys(disabled ? win::kColorGrayText : current ? win::kColorHighlightText : win::kColorBtnText);
    look.outline = sys(win::kColorBtnText);
  }
  const win::Rect& r = item.rc_item;
  fill_behind(item.dc, r, sidebar_kind ? kBrushSidebar : kBrushBackground);
  rounded(item.dc, r, 16, look.fill, look.outline);
  if (page >= 0) {
    draw_page_icon(item.dc, page, r.left, r.top, look.text);
    if (current && !hc) {
      const win::Rect marker{r.left + 1, r.top + 12, r.left + 4, r.bottom - 12};
      win::fill_rect(item.dc, &marker, as_brush(ui_brushes()[kBrushAccent]));
    }
  }
  draw_text(item.dc, window_units(item.item), button_text_box(r, id), ui_font(), look.text,
            win::kDtSingleLine | win::kDtVCenter | win::kDtEndEllipsis);
  if ((item.item_state & win::kOdsFocus) != 0) {
    const win::Rect focus{r.left + 4, r.top + 4, r.right - 4, r.bottom - 4};
    win::draw_focus_rect(item.dc, &focus);
  }
}

bool inside(const win::Rect& inner, const win::Rect& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

}  // namespace

bool system_prefers_dark() {
  auto key = reg::open_key(reg::current_user(), u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                           0, reg::kKeyQueryValue);
  if (!key) return false;
  std::uint8_t data[4] = {};
  reg::ValueReport report;
  if (!reg::query_value(*key, u"AppsUseLightTheme", std::span<std::uint8_t>(data), &report)) return false;
  return report.type == reg::kRegDword && report.data_size == 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 &&
         data[3] == 0;
}

bool system_high_contrast() {
  win::HighContrast contrast;
  if (!win::system_parameters_info(win::kSpiGetHighContrast, sizeof(contrast), &contrast, 0)) return false;
  return (contrast.flags & win::kHcfHighContrastOn) != 0;
}

bool high_contrast() {
  WindowState& state = window_state();
  if (!state.high_contrast) state.high_contrast = system_high_contrast();
  return *state.high_contrast;
}

bool dark_theme() {
  const WindowState& state = window_state();
  return state.appearance == Appearance::kDark ||
         (state.appearance == Appearance::kSystem && state.system_prefers_dark);
}

const design::Palette& palette() { return dark_theme() ? design::dark() : design::light(); }

const Brushes& ui_brushes() {
  static const Brushes light = make_brushes(design::light());
  static const Brushes dark = make_brushes(design::dark());
  return dark_theme() ? dark : light;
}

gdi::HFont metric_font() {
  static const gdi::HFont font = make_font(-18, gdi::kFwSemiBold, u"Segoe UI");
  return font;
}
gdi::HFont caption_font() {
  static const gdi::HFont font = make_font(-13, gdi::kFwNormal, u"Segoe UI");
  return font;
}
gdi::HFont heading_font() {
  static const gdi::HFont font = make_font(-28, gdi::kFwSemiBold, u"Segoe UI");
  return font;
}
gdi::HFont ui_font() {
  static const gdi::HFont font = make_font(-15, gdi::kFwNormal, u"Segoe UI");
  return font;
}
gdi::HFont mono_font() {
  static const gdi::HFont font = make_font(-13, gdi::kFwNormal, u"Consolas");
  return font;
}

void refresh_appearance(win::Hwnd window) {
  WindowState& state = window_state();
  state.system_prefers_dark = system_prefers_dark();
  state.high_contrast = system_high_contrast();
  if (win::get_dlg_item(window, ids::kAppearance) != win::kNoWindow) {
    static constexpr std::string_view kNames[] = {"Appearance: System", "Appearance: Light", "Appearance: Dark"};
    set_control_text(window, ids::kAppearance, kNames[static_cast<std::uint32_t>(state.appearance) % 3]);
  }
  win::redraw_window(window, nullptr, win::kRdwAllChildren | win::kRdwErase | win::kRdwInvalidate);
}

void paint_background(win::Hwnd window, win::Hdc dc, bool with_sidebar) {
  win::Rect client;
  win::get_client_rect(window, &client);
  fill_behind(dc, client, kBrushBackground);
  if (!with_sidebar) return;
  const win::Rect band{0, client.top, std::min(client.right, kSidebarWidth), client.bottom};
  fill_behind(dc, band, kBrushSidebar);
  const gdi::ColorRef line = high_contrast() ? sys(win::kColorBtnText) : palette().sidebar_selection;
  Tools tools(dc, gdi::get_stock_object(gdi::kNullBrush), gdi::create_pen(gdi::kPsSolid, 1, line), false);
  for (int y : {104, 348}) {
    gdi::move_to_ex(dc, 24, y, nullptr);
    gdi::line_to(dc, 222, y);
  }
}

win::LResult color_static(win::Hdc dc, win::Hwnd control, win::Hwnd parent, bool framed) {
  if (high_contrast()) {
    gdi::set_bk_mode(dc, gdi::kOpaque);
    gdi::set_bk_color(dc, sys(win::kColorBtnFace));
    gdi::set_text_color(dc, sys(win::kColorBtnText));
    return as_result(win::get_sys_color_brush(win::kColorBtnFace));
  }
  const int id = win::get_dlg_ctrl_id(control);
  const bool in_log_window = win::get_dlg_item(parent, ids::kLogHeader) != win::kNoWindow;
  win::Rect screen;
  win::get_window_rect(control, &screen);
  win::Point corner{screen.left, screen.top};
  win::screen_to_client(parent, &corner);
  bool on_card = false;
  for (int surface = ids::kSurfaceService; surface <= ids::kSurfaceIdentity && !on_card; ++surface) {
    const win::Hwnd card = win::get_dlg_item(parent, surface);
    if (card == win::kNoWindow || card == control || !win::is_window_visible(card)) continue;
    win::Rect card_rect;
    win::get_window_rect(card, &card_rect);
    on_card = inside(screen, card_rect);
  }
  const design::Palette& p = palette();
  const std::string text = window_text(control);
  gdi::ColorRef background = p.background;
  std::size_t brush = kBrushBackground;
  gdi::ColorRef ink = p.primary_text;
  if (on_card && (corner.x > 245 || in_log_window)) {
    background = p.surface;
    brush = kBrushSurface;
  } else if (corner.x < 246 && !in_log_window) {
    background = p.sidebar;
    brush = kBrushSidebar;
  } else if (framed) {
    background = p.surface;
    brush = kBrushSurface;
  }
  if (brush == kBrushSidebar) {
    ink = text == "OSTREL" || corner.y == 390 ? p.sidebar_text : p.sidebar_muted_text;
  } else if (is_healthy_status(id, text)) {
    ink = p.success_text;
  } else if (text_is_caption(text) || corner.y == 62) {
    ink = p.muted_text;
  }
  gdi::set_bk_mode(dc, gdi::kOpaque);
  gdi::set_bk_color(dc, background);
  gdi::set_text_color(dc, ink);
  return as_result(as_brush(ui_brushes()[brush]));
}

win::LResult color_edit(win::Hdc dc, win::Hwnd control) {
  gdi::set_bk_mode(dc, gdi::kOpaque);
  if (high_contrast()) {
    gdi::set_bk_color(dc, sys(win::kColorWindow));
    gdi::set_text_color(dc, sys(win::kColorWindowText));
    return as_result(win::get_sys_color_brush(win::kColorWindow));
  }
  const design::Palette& p = palette();
  gdi::set_bk_color(dc, p.surface);
  gdi::set_text_color(dc, is_healthy_status(win::get_dlg_ctrl_id(control), window_text(control)) ? p.success_text
                                                                                                : p.primary_text);
  return as_result(as_brush(ui_brushes()[kBrushSurface]));
}

win::LResult color_button(win::Hdc dc) {
  if (high_contrast()) return as_result(win::get_sys_color_brush(win::kColorBtnFace));
  gdi::set_bk_mode(dc, gdi::kTransparent);
  gdi::set_text_color(dc, palette().primary_text);
  return as_result(as_brush(ui_brushes()[kBrushSurface]));
}

win::LResult draw_item(const win::DrawItemStruct* item) {
  if (item == nullptr) return 0;
  const int id = static_cast<int>(item->ctl_id);
  if (id >= ids::kFrameOffset) {
    const win::Hwnd edit = win::get_dlg_item(win::get_parent(item->item), id - ids::kFrameOffset);
    draw_surface(item->dc, item->rc_item, 14, edit != win::kNoWindow && win::get_focus() == edit);
  } else if (id >= ids::kSurfaceService && id <= ids::kSurfaceIdentity) {
    draw_surface(item->dc, item->rc_item, 20, false);
  } else if (id == ids::kBanner) {
    draw_banner(*item);
  } else {
    draw_button(*item);
  }
  return 1;
}

void draw_text(win::Hdc dc, std::u16string_view text, win::Rect rect, gdi::HFont font, gdi::ColorRef colour,
               std::uint32_t format) {
  const gdi::HGdiObj previous = gdi::select_object(dc, font);
  gdi::set_bk_mode(dc, gdi::kTransparent);
  gdi::set_text_color(dc, colour);
  const std::u16string units(text);
  win::draw_text(dc, units.c_str(), static_cast<int>(units.size()), &rect, format);
  gdi::select_object(dc, previous);
}

win::Rect button_text_box(const win::Rect& button, int id) {
  return {button.left + (page_of_button(id) >= 0 ? 48 : 14), button.top, button.right - 12, button.bottom};
}

bool text_is_caption(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  bool letter = false;
  for (char c : text) {
    if (platform::is_ascii_letter(c)) letter = true;
  }
  return letter && platform::ascii_uppercase(text) == text;
}

bool banner_is_good(std::string_view text) { return text.size() >= 9 && text.starts_with("Connected"); }

ButtonLook button_look(const design::Palette& p, int id, bool disabled, bool selected, bool current_page) {
  if (disabled) return {p.disabled_fill, p.border, p.disabled_text};
  if (id == ids::kApplyIdentity || id == ids::kReviewIdentity) return {p.accent, p.accent, p.on_accent_text};
  if (page_of_button(id) >= 0) {
    return {current_page || selected ? p.sidebar_selection : p.sidebar, p.sidebar, p.sidebar_text};
  }
  if (id == ids::kAppearance) return {selected ? p.sidebar_selection : p.sidebar, p.sidebar_selection, p.sidebar_text};
  return {selected ? p.pressed_tint : p.surface, p.border, p.primary_text};
}

}  // namespace ostrel::admin_ui
