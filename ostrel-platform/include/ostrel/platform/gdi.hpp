// GDI: the screen device context (GetDC(NULL), ReleaseDC), memory device
// contexts with compatible bitmaps (CreateCompatibleDC,
// CreateCompatibleBitmap, SelectObject, DeleteObject, DeleteDC), the blits
// that copy the screen into them (BitBlt, PatBlt, SetStretchBltMode,
// StretchBlt), the read-back of a bitmap's pixels (GetDIBits) and the screen
// size (GetDeviceCaps); and drawing: solid brushes, pens and fonts
// (CreateSolidBrush, CreatePen, CreateFontW, GetStockObject), the text
// state of a DC (SetTextColor, SetBkColor, SetBkMode), shapes (Rectangle,
// RoundRect, Ellipse, Arc, MoveToEx and LineTo) and text extents
// (GetTextExtentPoint32W), into memory DCs and the window DCs of window.hpp.
// Handles are values; every call is thread-safe, and a DC is used by one
// thread at a time, as on Windows.
//
// Stand-in: the screen is the X display of the process's session
// (sessions.hpp), read with XGetImage in desktop (root window) coordinates;
// parts of a source outside the screen read as black. Bitmaps are 32-bit
// BGRX memory, the fourth byte 0 as GDI leaves it. StretchBlt samples the
// nearest source pixel (COLORONCOLOR) in every mode. HORZRES and VERTRES are
// the primary monitor's size (monitors.hpp). A test may make any call fail
// once or more (fault_injection.hpp, by the Windows name); an armed
// GetDeviceCaps answers the armed code as its value.
//
// Drawing is cairo's, without antialiasing for shapes as GDI draws them;
// text is pango's in the bundled DejaVu fonts: "Segoe UI" and every face but
// "Consolas" draw as DejaVu Sans, "Consolas" (and fixed pitch) as DejaVu
// Sans Mono, weights of 600 and more as their bold faces. The screen DC can
// be read but not drawn on (the shapes fail). Pen styles other than solid
// and PS_NULL draw solid. A brush or pen deleted while selected lives on
// until it is deselected.
#pragma once

#include <cstdint>

namespace ostrel::platform::gdi {

using Hdc = std::uint64_t;
using HGdiObj = std::uint64_t;
using HBitmap = HGdiObj;
using HBrush = HGdiObj;
using HPen = HGdiObj;
using HFont = HGdiObj;
using HIcon = HGdiObj;  // user32's, kept in the same handle table here
using ColorRef = std::uint32_t;  // 0x00BBGGRR

constexpr ColorRef rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<ColorRef>(r) | (static_cast<ColorRef>(g) << 8) | (static_cast<ColorRef>(b) << 16);
}
inline constexpr ColorRef kClrInvalid = 0xFFFFFFFF;

inline constexpr Hdc kNullDc = 0;
inline constexpr HGdiObj kNullObject = 0;
inline constexpr HGdiObj kHgdiError = 0xFFFFFFFFu;  // HGDI_ERROR

// Raster operations.
inline constexpr std::uint32_t kSrcCopy = 0x00CC0020;
inline constexpr std::uint32_t kBlackness = 0x00000042;
inline constexpr std::uint32_t kWhiteness = 0x00FF0062;
inline constexpr std::uint32_t kCaptureBlt = 0x40000000;

// Stretch modes.
inline constexpr int kBlackOnWhite = 1;
inline constexpr int kWhiteOnBlack = 2;
inline constexpr int kColorOnColor = 3;
inline constexpr int kHalftone = 4;

// GetDeviceCaps indices.
inline constexpr int kHorzRes = 8;
inline constexpr int kVertRes = 10;
inline constexpr int kBitsPixel = 12;

inline constexpr std::uint32_t kBiRgb = 0;
inline constexpr unsigned kDibRgbColors = 0;

// BITMAPINFOHEADER (40 bytes); a negative height means rows top-down.
struct BitmapInfoHeader {
  std::uint32_t bi_size = 0;
  std::int32_t bi_width = 0;
  std::int32_t bi_height = 0;
  std::uint16_t bi_planes = 0;
  std::uint16_t bi_bit_count = 0;
  std::uint32_t bi_compression = 0;
  std::uint32_t bi_size_image = 0;
  std::int32_t bi_x_pels_per_meter = 0;
  std::int32_t bi_y_pels_per_meter = 0;
  std::uint32_t bi_clr_used = 0;
  std::uint32_t bi_clr_important = 0;
};

// GetDC(NULL): the screen's DC, or kNullDc.
Hdc get_dc();
// ReleaseDC(NULL, dc): 1, or 0 for a DC that is not a screen DC.
int release_dc(Hdc dc);

// CreateCompatibleDC: a memory DC holding a 1 x 1 stock bitmap, or kNullDc.
Hdc create_compatible_dc(Hdc dc);
// CreateCompatibleBitmap: a black 32-bit bitmap, or kNullObject for a size
// that is not positive or too large.
HBitmap create_compatible_bitmap(Hdc dc, int width, int height);
// SelectObject of a bitmap into a memory DC: the object selected before, or
// kNullObject (no such DC or bitmap) or kHgdiError (the bitmap is selected
// into another DC).
HGdiObj select_object(Hdc dc, HGdiObj object);
// DeleteObject: false for a stock object, a bitmap still selected or no object.
bool delete_object(HGdiObj object);

// GetStockObject indices.
inline constexpr int kWhiteBrush = 0;
inline constexpr int kLtGrayBrush = 1;
inline constexpr int kGrayBrush = 2;
inline constexpr int kDkGrayBrush = 3;
inline constexpr int kBlackBrush = 4;
inline constexpr int kNullBrush = 5;
inline constexpr int kWhitePen = 6;
inline constexpr int kBlackPen = 7;
inline constexpr int kNullPen = 8;
inline constexpr int kSystemFont = 13;
inline constexpr int kDefaultGuiFont = 17;
// GetStockObject: kNullObject for another index.
HGdiObj get_stock_object(int index);

// Pen styles.
inline constexpr int kPsSolid = 0;
inline constexpr int kPsDash = 1;
inline constexpr int kPsDot = 2;
inline constexpr int kPsNull = 5;
HBrush create_solid_brush(ColorRef colour);
// CreatePen: width 0 is one pixel.
HPen create_pen(int style, int width, ColorRef colour);

// Font weights, character set, precision, quality and pitch of CreateFontW.
inline constexpr int kFwNormal = 400;
inline constexpr int kFwSemiBold = 600;
inline constexpr int kFwBold = 700;
inline constexpr std::uint32_t kDefaultCharset = 1;
inline constexpr std::uint32_t kOutDefaultPrecis = 0;
inline constexpr std::uint32_t kClipDefaultPrecis = 0;
inline constexpr std::uint32_t kDefaultQuality = 0;
inline constexpr std::uint32_t kClearTypeQuality = 5;
inline constexpr std::uint32_t kDefaultPitch = 0;
inline constexpr std::uint32_t kFixedPitch = 1;
inline constexpr std::uint32_t kVariablePitch = 2;
inline constexpr std::uint32_t kFfDontCare = 0;
// CreateFontW: height below 0 is the character (em) height, above 0 the cell
// height, 0 the default.
HFont create_font(int height, int width, int escapement, int orientation, int weight, std::uint32_t italic,
                  std::uint32_t underline, std::uint32_t strike_out, std::uint32_t charset,
                  std::uint32_t out_precision, std::uint32_t clip_precision, std::uint32_t quality,
                  std::uint32_t pitch_and_family, const char16_t* face_name);

// Background modes.
inline constexpr int kTransparent = 1;
inline constexpr int kOpaque = 2;
// The previous value, or kClrInvalid / 0 for a DC that does not exist.
ColorRef set_text_color(Hdc dc, ColorRef colour);
ColorRef set_bk_color(Hdc dc, ColorRef colour);
int set_bk_mode(Hdc dc, int mode);
ColorRef get_text_color(Hdc dc);
ColorRef get_bk_color(Hdc dc);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Size {
  std::int32_t cx = 0;
  std::int32_t cy = 0;
};

// Shapes in the selected pen and brush over the box (left, top) to (right,
// bottom), right and bottom excluded as GDI draws them.
bool rectangle(Hdc dc, int left, int top, int right, int bottom);
bool round_rect(Hdc dc, int left, int top, int right, int bottom, int ellipse_width, int ellipse_height);
bool ellipse(Hdc dc, int left, int top, int right, int bottom);
// Arc: counterclockwise (as seen) from the radial through the start point
// to the radial through the end point; no fill.
bool arc(Hdc dc, int left, int top, int right, int bottom, int start_x, int start_y, int end_x, int end_y);
bool move_to_ex(Hdc dc, int x, int y, Point* previous);
// LineTo: from the current position to (x, y), the end point excluded.
bool line_to(Hdc dc, int x, int y);
// GetTextExtentPoint32W in the selected font.
bool get_text_extent_point_32(Hdc dc, const char16_t* text, int count, Size* size);
// GdiFlush: the calling thread's drawing has reached the screen.
bool gdi_flush();
// DeleteDC of a memory DC.
bool delete_dc(Hdc dc);

// BitBlt into a memory DC from the screen or a memory DC; SRCCOPY (with or
// without CAPTUREBLT) only.
bool bit_blt(Hdc dest, int x, int y, int width, int height, Hdc source, int source_x, int source_y,
             std::uint32_t rop);
// PatBlt with BLACKNESS or WHITENESS.
bool pat_blt(Hdc dc, int x, int y, int width, int height, std::uint32_t rop);
// SetStretchBltMode: the previous mode, 0 on failure.
int set_stretch_blt_mode(Hdc dc, int mode);
// StretchBlt into a memory DC; SRCCOPY only; sizes must be positive.
bool stretch_blt(Hdc dest, int x, int y, int width, int height, Hdc source, int source_x, int source_y,
                 int source_width, int source_height, std::uint32_t rop);
// GetDIBits into a 32-bit BI_RGB buffer of `info`'s width, from a bitmap
// that is not selected into a DC: the number of scan lines copied, 0 on
// failure. With `bits` null and a bit count of 0 it only fills `info` with
// the bitmap's size (height positive), 32 bits and BI_RGB, and answers
// non-zero.
int get_dib_bits(Hdc dc, HBitmap bitmap, unsigned start, unsigned lines, void* bits, BitmapInfoHeader* info,
                 unsigned usage);
// CreateDIBSection of a 32-bit BI_RGB header with a negative height (rows
// top-down; bottom-up sections are not modelled and fail): the bitmap, and in
// `*bits` its pixel memory, BGRA, valid until DeleteObject. Unlike a
// compatible bitmap it keeps the fourth byte, which GetDIBits gives back.
// `section` must be 0 (no file mapping).
HBitmap create_dib_section(Hdc dc, const BitmapInfoHeader* info, unsigned usage, void** bits, std::uintptr_t section,
                           std::uint32_t offset);
// GetDeviceCaps: HORZRES, VERTRES (0 without monitors) and BITSPIXEL; 0
// for any other index.
int get_device_caps(Hdc dc, int index);

}  // namespace ostrel::platform::gdi
