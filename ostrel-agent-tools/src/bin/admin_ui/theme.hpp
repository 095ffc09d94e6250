// The administration window's own flat design: the appearance (System,
// Light, Dark, or the system colours in high contrast), the two palettes,
// the brushes and fonts made once per process, the answers to the
// control-colour messages, the background and the owner drawing of buttons,
// edit frames, cards and the connection banner. Window thread only; high
// contrast is asked of the system at every use, never cached.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

namespace design {

using platform::gdi::ColorRef;

struct Palette {
  ColorRef background;
  ColorRef sidebar;
  ColorRef sidebar_selection;
  ColorRef accent;
  ColorRef success_surface;
  ColorRef surface;
  ColorRef subtle_surface;
  ColorRef border;
  ColorRef warning_surface;
  ColorRef disabled_fill;
  ColorRef primary_text;
  ColorRef muted_text;
  ColorRef disabled_text;
  ColorRef sidebar_text;
  ColorRef sidebar_muted_text;
  ColorRef success_text;
  ColorRef warning_text;
  ColorRef pressed_tint;
  ColorRef on_accent_text;
};

const Palette& light();
const Palette& dark();

}  // namespace design

// The brushes by their place in the palette (the first ten roles).
enum BrushIndex : std::size_t {
  kBrushBackground = 0,
  kBrushSidebar = 1,
  kBrushSidebarSelection = 2,
  kBrushAccent = 3,
  kBrushSuccessSurface = 4,
  kBrushSurface = 5,
  kBrushSubtleSurface = 6,
  kBrushBorder = 7,
  kBrushWarningSurface = 8,
  kBrushDisabledFill = 9,
};
using Brushes = std::array<platform::gdi::HBrush, 10>;

// HKCU ...\Themes\Personalize AppsUseLightTheme: a 4-byte REG_DWORD of 0.
bool system_prefers_dark();
// SPI_GETHIGHCONTRAST as the system reports it now; high_contrast() is the
// window's copy, taken at first use and on every settings change.
bool system_high_contrast();
bool high_contrast();
// The effective theme is dark.
bool dark_theme();
const design::Palette& palette();
const Brushes& ui_brushes();

platform::gdi::HFont metric_font();
platform::gdi::HFont caption_font();
platform::gdi::HFont heading_font();
platform::gdi::HFont ui_font();
platform::gdi::HFont mono_font();

// Reads the system preference and high contrast again, names the mode on
// button 130 and redraws the window.
void refresh_appearance(platform::window::Hwnd window);

void paint_background(platform::window::Hwnd window, platform::window::Hdc dc, bool with_sidebar);
// `framed`: the control is a read-only edit drawn on its frame surface.
platform::window::LResult color_static(platform::window::Hdc dc, platform::window::Hwnd control,
                                       platform::window::Hwnd parent, bool framed);
platform::window::LResult color_edit(platform::window::Hdc dc, platform::window::Hwnd control);
platform::window::LResult color_button(platform::window::Hdc dc);
// 1 when it drew.
platform::window::LResult draw_item(const platform::window::DrawItemStruct* item);
void draw_text(platform::window::Hdc dc, std::u16string_view text, platform::window::Rect rect,
               platform::gdi::HFont font, platform::gdi::ColorRef colour, std::uint32_t format);

// Where a button's text goes, in the ui font on one line: past the page
// buttons' icons, inside the rounded outline.
platform::window::Rect button_text_box(const platform::window::Rect& button, int id);

// Holds an ASCII letter and equals its own upper case (trailing NULs
// dropped): "LOCAL SERVICE", not "Checking…".
bool text_is_caption(std::string_view text);
// The banner's text says it is connected.
bool banner_is_good(std::string_view text);

// A button's colours without high contrast, by precedence: disabled,
// primary, page button, appearance button, any other.
struct ButtonLook {
  platform::gdi::ColorRef fill;
  platform::gdi::ColorRef outline;
  platform::gdi::ColorRef text;
};
ButtonLook button_look(const design::Palette& palette, int id, bool disabled, bool selected, bool current_page);

}  // namespace ostrel::admin_ui
