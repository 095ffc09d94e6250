// GDI capture in the capture worker: the fallback back-end and the only one
// for display views. It captures the primary display at its size (at most
// 1920 x 1080), one source rectangle scaled into an output size, or a
// composite of one to four display tiles drawn into one output on black.
// Every capture is a fresh copy from the screen through a memory DC and
// bitmap created and released within the call; scaling is GDI's own
// (StretchBlt, COLORONCOLOR). All GDI work runs in physical-pixel
// coordinates (PhysicalDpiContext).
//
// A GdiCapture holds no GDI object between calls, only its parameters; it
// is used by the capture loop's thread. Failures are DesktopCaptureError
// kFailed messages (or kOutputTooLarge, kInvalidFrame); nothing is logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/desktop_duplication.hpp"
#include "capture/display_view.hpp"
#include "capture/frame.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::int64_t kMaxGdiSourceSide = 15'360;
inline constexpr std::int64_t kMaxGdiSourcePixels = 32'000'000;
inline constexpr std::size_t kMaxCompositeTiles = 4;

// Where a tile lands in the output: [x0, x1) x [y0, y1), from the tile's
// place in the view scaled by output / view in double precision, the left
// and top edges rounded down and the right and bottom up, each saturated to
// 32 bits (not-a-number as 0).
struct TileDestination {
  std::int32_t x0 = 0;
  std::int32_t y0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  friend bool operator==(const TileDestination&, const TileDestination&) = default;
};
TileDestination tile_destination(const DisplayBounds& tile, const DisplayBounds& view, std::uint32_t width,
                                 std::uint32_t height);

class GdiCapture {
 public:
  // The primary display at HORZRES x VERTRES.
  static Result<GdiCapture, DesktopCaptureError> open();
  // `source` scaled into `width` x `height`.
  static Result<GdiCapture, DesktopCaptureError> open_view(const DisplayBounds& source, std::uint32_t width,
                                                           std::uint32_t height);
  // `tiles` (1 to 4, each inside `union_bounds`) mapped onto the output as
  // `union_bounds` is.
  static Result<GdiCapture, DesktopCaptureError> open_composite_view(const DisplayBounds& union_bounds,
                                                                     std::uint32_t width, std::uint32_t height,
                                                                     std::span<const DisplayBounds> tiles);

  // One frame (never nothing), numbered by next_sequence.
  Result<RawBgraFrame, DesktopCaptureError> capture_next_raw() const;

  const std::vector<DisplayBounds>& tiles() const { return tiles_; }
  const std::optional<DisplayBounds>& view() const { return view_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const DisplayBounds& source_bounds() const { return source_bounds_; }

 private:
  GdiCapture() = default;
  Result<PixelBuffer, DesktopCaptureError> capture_pixels() const;

  std::vector<DisplayBounds> tiles_;
  std::optional<DisplayBounds> view_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  DisplayBounds source_bounds_;
};

}  // namespace ostrel::service
