// GDI screen reads: the screen device context (GetDC(NULL), ReleaseDC),
// memory device contexts with compatible bitmaps (CreateCompatibleDC,
// CreateCompatibleBitmap, SelectObject, DeleteObject, DeleteDC), the blits
// that copy the screen into them (BitBlt, PatBlt, SetStretchBltMode,
// StretchBlt), the read-back of a bitmap's pixels (GetDIBits) and the screen
// size (GetDeviceCaps). Handles are values; every call is thread-safe, and a
// DC is used by one thread at a time, as on Windows.
//
// Stand-in: the screen is the X display of the process's session
// (sessions.hpp), read with XGetImage in desktop (root window) coordinates;
// parts of a source outside the screen read as black. Bitmaps are 32-bit
// BGRX memory, the fourth byte 0 as GDI leaves it. StretchBlt samples the
// nearest source pixel (COLORONCOLOR) in every mode. HORZRES and VERTRES are
// the primary monitor's size (monitors.hpp). A test may make any call fail
// once or more (fault_injection.hpp, by the Windows name); an armed
// GetDeviceCaps answers the armed code as its value.
#pragma once

#include <cstdint>

namespace ostrel::platform::gdi {

using Hdc = std::uint64_t;
using HGdiObj = std::uint64_t;
using HBitmap = HGdiObj;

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
// failure.
int get_dib_bits(Hdc dc, HBitmap bitmap, unsigned start, unsigned lines, void* bits, BitmapInfoHeader* info,
                 unsigned usage);
// GetDeviceCaps: HORZRES, VERTRES (0 without monitors) and BITSPIXEL; 0
// for any other index.
int get_device_caps(Hdc dc, int index);

}  // namespace ostrel::platform::gdi
