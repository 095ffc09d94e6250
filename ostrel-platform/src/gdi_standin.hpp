// Internal to the Linux stand-ins: what the window facility needs of the GDI
// handle table: DCs that draw into a window's X surface, the colours and
// fonts behind brush and font handles, and icons (user32 objects kept in
// the same table, so that one SelectObject and DeleteObject serve all).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/monitors.hpp"
#include "text_linux.hpp"

typedef struct _cairo_surface cairo_surface_t;

namespace ostrel::platform::gdi::standin {

// A DC over `surface` (taken over: destroyed when the DC is closed) whose
// client coordinates start at `origin` of the surface, clipped to `clip`
// (client coordinates). `owner` is the window it was made for.
Hdc open_surface_dc(cairo_surface_t* surface, int origin_x, int origin_y, const monitors::Rect& clip,
                    std::uintptr_t owner);
// Closes a DC made for `owner`; false for any other DC.
bool close_surface_dc(Hdc dc, std::uintptr_t owner);
// The window a surface DC was made for, or 0.
std::uintptr_t surface_dc_owner(Hdc dc);

// Runs `draw` with a cairo context on the DC's target (a surface DC or the
// bitmap of a memory DC), in client coordinates, clipped; false (and
// nothing runs) for the screen DC or no DC.
bool with_context(Hdc dc, const std::function<void(cairo_t*)>& draw);

// The text state of a DC.
struct TextState {
  text::FontSpec font;
  ColorRef text_colour = 0;
  ColorRef background = 0xFFFFFF;
  int background_mode = kOpaque;
};
std::optional<TextState> text_state(Hdc dc);

// The colour of a brush: a solid brush's, a system colour brush's as it is
// now; nothing for a hollow brush or no brush. Values 1 to 31 are the
// system colour index + 1, as a class background gives them.
std::optional<ColorRef> brush_colour(HBrush brush);
// The font behind a handle; the default font for 0 or an unknown handle.
text::FontSpec font_spec(HFont font);
// GetSysColorBrush: one brush per index, never deleted; it draws the
// system colour as it is at the time.
HBrush system_colour_brush(int index);

// Icons: premultiplied ARGB pixels, rows top-down. An icon built from a
// colour bitmap without alpha has its transparency from the mask only.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  bool alpha_channel = true;
};
HIcon create_icon(IconImage image, bool shared);
std::optional<IconImage> icon_image(HIcon icon);
bool is_icon(HIcon icon);
// DestroyIcon: false for no icon; a shared icon stays.
bool destroy_icon(HIcon icon);

// Bitmaps of icons (GetIconInfo, CreateIconIndirect): BGRA pixels, rows
// top-down; `alpha` keeps the fourth byte as a DIB section does.
struct BitmapPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};
HBitmap create_bitmap(BitmapPixels pixels, bool alpha);
std::optional<BitmapPixels> bitmap_pixels(HBitmap bitmap);

}  // namespace ostrel::platform::gdi::standin
