#include "screenshot.hpp"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // ours, not Xlib's int

namespace ostrel::testing {
namespace {

int quiet(Display*, XErrorEvent*) { return 0; }

int channel(std::uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

}  // namespace

int Image::luminance(int x, int y) const {
  const std::uint32_t p = at(x, y);
  return (channel(p, 16) * 299 + channel(p, 8) * 587 + channel(p, 0) * 114) / 1000;
}

Image Image::crop(int x, int y, int w, int h) const {
  Image out;
  const int left = std::clamp(x, 0, width);
  const int top = std::clamp(y, 0, height);
  out.width = std::clamp(w, 0, width - left);
  out.height = std::clamp(h, 0, height - top);
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
  for (int row = 0; row < out.height; ++row) {
    for (int col = 0; col < out.width; ++col) out.pixels.push_back(at(left + col, top + row));
  }
  return out;
}

Result<Image, std::string> capture_screen(const std::string& display, int x, int y, int width, int height) {
  XSetErrorHandler(&quiet);
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return fail("cannot open display " + display);
  XSync(d, False);
  XImage* shot = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (shot == nullptr) {
    XCloseDisplay(d);
    return fail(std::string("XGetImage failed"));
  }
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height);
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      out.pixels[static_cast<std::size_t>(row) * width + col] =
          static_cast<std::uint32_t>(XGetPixel(shot, col, row) & 0x00FFFFFF);
    }
  }
  XDestroyImage(shot);
  XCloseDisplay(d);
  return out;
}

Image capture_settled_screen(const std::string& display, int x, int y, int width, int height) {
  Image last;
  for (int i = 0; i < 100; ++i) {
    auto shot = capture_screen(display, x, y, width, height);
    if (!shot) return {};
    if (i > 0 && shot->pixels == last.pixels) return std::move(shot).value();
    last = std::move(shot).value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

Status<std::string> write_png(const Image& image, const std::filesystem::path& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int row = 0; row < image.height; ++row) {
    auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int col = 0; col < image.width; ++col) line[col] = image.at(col, row);
  }
  cairo_surface_mark_dirty(s);
  std::filesystem::create_directories(path.parent_path());
  const cairo_status_t status = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (status != CAIRO_STATUS_SUCCESS) return fail("cannot write " + path.string());
  return {};
}

Result<Image, std::string> read_png(const std::filesystem::path& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return fail("cannot read " + path.string());
  }
  cairo_surface_flush(s);
  Image out;
  out.width = cairo_image_surface_get_width(s);
  out.height = cairo_image_surface_get_height(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
  for (int row = 0; row < out.height; ++row) {
    const auto* line = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
    for (int col = 0; col < out.width; ++col) out.pixels.push_back(line[col] & 0x00FFFFFF);
  }
  cairo_surface_destroy(s);
  return out;
}

ImageDifference compare_images(const Image& a, const Image& b, int block) {
  ImageDifference out;
  out.same_size = a.width == b.width && a.height == b.height;
  if (!out.same_size || a.pixels.empty()) return out;
  double total = 0;
  for (int by = 0; by < a.height; by += block) {
    for (int bx = 0; bx < a.width; bx += block) {
      double block_total = 0;
      int count = 0;
      for (int y = by; y < std::min(by + block, a.height); ++y) {
        for (int x = bx; x < std::min(bx + block, a.width); ++x) {
          for (int shift : {0, 8, 16}) {
            const int d = std::abs(channel(a.at(x, y), shift) - channel(b.at(x, y), shift));
            block_total += d;
            total += d;
          }
          ++count;
        }
      }
      out.worst_block = std::max(out.worst_block, block_total / (3.0 * count));
    }
  }
  out.mean = total / (3.0 * static_cast<double>(a.pixels.size()));
  return out;
}

namespace {

Image masked(Image image, const std::vector<Mask>& masks) {
  for (const Mask& m : masks) {
    for (int y = std::max(0, m.y); y < std::min(image.height, m.y + m.height); ++y) {
      for (int x = std::max(0, m.x); x < std::min(image.width, m.x + m.width); ++x) {
        image.pixels[static_cast<std::size_t>(y) * image.width + x] = 0x00FF00FF;
      }
    }
  }
  return image;
}

}  // namespace

std::string compare_with_reference(const Image& unmasked, const std::string& name, const std::vector<Mask>& masks) {
  const Image actual = masked(unmasked, masks);
  const std::filesystem::path path = std::filesystem::path(OSTREL_SOURCE_DIR) / "tests" / "reference-images" / name;
  const char* update = std::getenv("OSTREL_UPDATE_REFERENCE_IMAGES");
  if (update != nullptr && std::string(update) == "1") {
    auto written = write_png(actual, path);
    return written.ok() ? std::string() : written.error();
  }
  auto reference = read_png(path);
  if (!reference) return reference.error();
  const ImageDifference diff = compare_images(actual, masked(*reference, masks));
  if (!diff.same_size) {
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + " differs from " +
           std::to_string(reference->width) + "x" + std::to_string(reference->height);
  }
  // Glyph edges may move by a pixel; whole glyphs, lines and boxes may not.
  constexpr double kMeanLimit = 2.0;
  constexpr double kBlockLimit = 40.0;
  if (diff.mean > kMeanLimit || diff.worst_block > kBlockLimit) {
    const auto failed = std::filesystem::temp_directory_path() / ("actual-" + name);
    (void)write_png(actual, failed);
    return "differs from " + path.string() + " (mean " + std::to_string(diff.mean) + ", worst block " +
           std::to_string(diff.worst_block) + "); this run's picture is " + failed.string();
  }
  return {};
}

double share_of(const Image& image, std::uint32_t rgb, int tolerance) {
  if (image.pixels.empty()) return 0;
  std::size_t near = 0;
  for (std::uint32_t p : image.pixels) {
    bool close = true;
    for (int shift : {0, 8, 16}) {
      const int a = static_cast<int>((p >> shift) & 0xFF);
      const int b = static_cast<int>((rgb >> shift) & 0xFF);
      if (std::abs(a - b) > tolerance) close = false;
    }
    if (close) ++near;
  }
  return static_cast<double>(near) / static_cast<double>(image.pixels.size());
}

int count_text_lines(const Image& image, int threshold) {
  int lines = 0;
  bool in_line = false;
  for (int y = 0; y < image.height; ++y) {
    bool dark = false;
    for (int x = 0; x < image.width && !dark; ++x) dark = image.luminance(x, y) < threshold;
    if (dark && !in_line) ++lines;
    in_line = dark;
  }
  return lines;
}

}  // namespace ostrel::testing
