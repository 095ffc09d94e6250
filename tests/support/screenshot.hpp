// Pictures of a test's X screen and their comparison with reference images
// kept in the tree. Comparison works on blocks of pixels so that the small
// shifts of antialiased glyph edges between FreeType builds pass, while a
// missing line of text, a moved button or a wrong colour does not. Test
// thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::testing {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  // 0 (black) to 255 (white).
  int luminance(int x, int y) const;
  // A part of the picture, clipped to it.
  Image crop(int x, int y, int width, int height) const;
};

// XGetImage of the root window: the screen as the user sees it.
Result<Image, std::string> capture_screen(const std::string& display, int x, int y, int width, int height);

// The same once two pictures 100 ms apart are equal (a window done
// drawing), or the last one after 10 s; an empty picture when the screen
// cannot be read.
Image capture_settled_screen(const std::string& display, int x, int y, int width, int height);

Status<std::string> write_png(const Image& image, const std::filesystem::path& path);
Result<Image, std::string> read_png(const std::filesystem::path& path);

struct ImageDifference {
  bool same_size = false;
  double mean = 0;        // mean absolute difference of the channels, 0..255
  double worst_block = 0; // the largest mean difference of one block
};
ImageDifference compare_images(const Image& a, const Image& b, int block = 8);

// A part of a picture that changes from run to run (a time, an id); it is
// painted over in both pictures before they are compared.
struct Mask {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Compares `actual` with the reference image `name` under
// tests/reference-images/. With OSTREL_UPDATE_REFERENCE_IMAGES=1 in the
// environment the reference is written instead (masks painted over). Empty
// when they match.
std::string compare_with_reference(const Image& actual, const std::string& name,
                                   const std::vector<Mask>& masks = {});

// The share (0..1) of the picture's pixels within `tolerance` of the colour
// 0xRRGGBB in every channel: a region's colour, whatever text lies on it.
double share_of(const Image& image, std::uint32_t rgb, int tolerance = 12);

// Rows whose darkest pixel is darker than `threshold`, grouped into runs:
// the lines of text in a picture of one text box.
int count_text_lines(const Image& image, int threshold = 128);

}  // namespace ostrel::testing
