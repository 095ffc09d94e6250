// Icons for the Linux window stand-in: the program's icon resources
// (resources.hpp, PNG images), the system's own icons (IDI_*, drawn here),
// LoadImageW, LoadIconW and DestroyIcon (window.hpp).

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "gdi_standin.hpp"
#include "ostrel/platform/resources.hpp"
#include "ostrel/platform/window.hpp"
#include "window_internal.hpp"

#include <cairo.h>

namespace ostrel::platform {
namespace resources {
namespace {

std::mutex& resources_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::uint16_t, std::vector<std::span<const std::uint8_t>>>& icon_table() {
  static auto* table = new std::map<std::uint16_t, std::vector<std::span<const std::uint8_t>>>;
  return *table;
}

}  // namespace

void register_icon_image(std::uint16_t id, std::span<const std::uint8_t> png) {
  std::lock_guard lock(resources_mutex());
  icon_table()[id].push_back(png);
}

std::vector<std::span<const std::uint8_t>> icon_images(std::uint16_t id) {
  std::lock_guard lock(resources_mutex());
  auto it = icon_table().find(id);
  return it == icon_table().end() ? std::vector<std::span<const std::uint8_t>>() : it->second;
}

}  // namespace resources

namespace window {
namespace {

using gdi::standin::IconImage;

IconImage from_surface(cairo_surface_t* surface) {
  IconImage image;
  cairo_surface_flush(surface);
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
  for (int row = 0; row < image.height && data != nullptr; ++row) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(row) * image.width, data + row * stride,
                static_cast<std::size_t>(image.width) * 4);
  }
  return image;
}

struct PngReader {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  if (r->bytes.size() - r->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->bytes.data() + r->offset, length);
  r->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

std::optional<IconImage> decode_png(std::span<const std::uint8_t> png) {
  PngReader reader{png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(&read_png, &reader);
  std::optional<IconImage> out;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
    out = from_surface(surface);
  } else if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    // An opaque PNG: drawn over nothing, as ARGB.
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(surface),
                                                       cairo_image_surface_get_height(surface));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    out = from_surface(argb);
    cairo_surface_destroy(argb);
  }
  cairo_surface_destroy(surface);
  return out;
}

IconImage scaled(const IconImage& image, int width, int height) {
  if (image.width == width && image.height == height) return image;
  IconImage copy = image;
  cairo_surface_t* source = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(copy.pixels.data()), CAIRO_FORMAT_ARGB32, copy.width, copy.height,
      copy.width * 4);
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(target);
  cairo_scale(cr, static_cast<double>(width) / copy.width, static_cast<double>(height) / copy.height);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  IconImage out = from_surface(target);
  cairo_surface_destroy(target);
  cairo_surface_destroy(source);
  return out;
}

// The system's icons, drawn at the size asked for.
std::optional<IconImage> system_icon(std::uintptr_t id, int size) {
  if (id != kIdiApplication && id != kIdiError && id != kIdiQuestion && id != kIdiWarning && id != kIdiInformation &&
      id != kIdiShield) {
    return std::nullopt;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, size / 32.0, size / 32.0);
  const auto rgb = [&](double r, double g, double b) { cairo_set_source_rgb(cr, r / 255, g / 255, b / 255); };
  // The marks are drawn, not typed: no font of the machine's.
  const auto mark = [&](bool question) {
    if (question) {
      cairo_set_line_width(cr, 3);
      cairo_arc(cr, 16, 11.5, 4.5, M_PI, 2.3 * M_PI);
      cairo_line_to(cr, 16, 19);
      cairo_stroke(cr);
      cairo_arc(cr, 16, 24, 2, 0, 2 * M_PI);
    } else {
      cairo_arc(cr, 16, 9, 2.2, 0, 2 * M_PI);
      cairo_fill(cr);
      cairo_rectangle(cr, 14.5, 13, 3, 12);
    }
    cairo_fill(cr);
  };
  switch (id) {
    case kIdiError:
      rgb(0xC4, 0x2B, 0x1C);
      cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
      cairo_fill(cr);
      rgb(255, 255, 255);
      cairo_set_line_width(cr, 3);
      cairo_move_to(cr, 10, 10);
      cairo_line_to(cr, 22, 22);
      cairo_move_to(cr, 22, 10);
      cairo_line_to(cr, 10, 22);
      cairo_stroke(cr);
      break;
    case kIdiWarning:
      rgb(0xF2, 0xC0, 0x1E);
      cairo_move_to(cr, 16, 2);
      cairo_line_to(cr, 31, 29);
      cairo_line_to(cr, 1, 29);
      cairo_close_path(cr);
      cairo_fill(cr);
      rgb(0, 0, 0);
      cairo_rectangle(cr, 14.5, 10, 3, 11);
      cairo_rectangle(cr, 14.5, 23, 3, 3);
      cairo_fill(cr);
      break;
    case kIdiInformation:
    case kIdiQuestion:
      rgb(0x1F, 0x5F, 0xC8);
      cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
      cairo_fill(cr);
      rgb(255, 255, 255);
      mark(id == kIdiQuestion);
      break;
    case kIdiShield:
      rgb(0x1F, 0x5F, 0xC8);
      cairo_move_to(cr, 16, 2);
      cairo_line_to(cr, 29, 7);
      cairo_curve_to(cr, 29, 20, 22, 27, 16, 30);
      cairo_curve_to(cr, 10, 27, 3, 20, 3, 7);
      cairo_close_path(cr);
      cairo_fill(cr);
      rgb(0xF2, 0xC0, 0x1E);
      cairo_rectangle(cr, 16, 7, 9, 9);
      cairo_rectangle(cr, 7, 16, 9, 9);
      cairo_fill(cr);
      break;
    default:  // the application
      rgb(255, 255, 255);
      cairo_rectangle(cr, 3, 5, 26, 22);
      cairo_fill(cr);
      rgb(0x1F, 0x5F, 0xC8);
      cairo_rectangle(cr, 3, 5, 26, 5);
      cairo_fill(cr);
      rgb(0x60, 0x60, 0x60);
      cairo_set_line_width(cr, 1);
      cairo_rectangle(cr, 3.5, 5.5, 25, 21);
      cairo_stroke(cr);
      break;
  }
  cairo_destroy(cr);
  IconImage image = from_surface(surface);
  cairo_surface_destroy(surface);
  return image;
}

std::mutex& shared_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::tuple<Instance, std::uintptr_t, int, int>, HIcon>& shared_icons() {
  static auto* icons = new std::map<std::tuple<Instance, std::uintptr_t, int, int>, HIcon>;
  return *icons;
}

}  // namespace

HIcon load_image(Instance instance, const char16_t* name, unsigned type, int cx, int cy, std::uint32_t flags) {
  const auto id = reinterpret_cast<std::uintptr_t>(name);
  if (type != kImageIcon) {
    internal::set_last_error(kErrorResourceTypeNotFound);
    return 0;
  }
  // Names are ids here (MAKEINTRESOURCEW).
  if (id > 0xFFFF || (instance != 0 && instance != get_module_handle(nullptr))) {
    internal::set_last_error(kErrorResourceNameNotFound);
    return 0;
  }
  if (cx == 0 && (flags & kLrDefaultSize) != 0) cx = get_system_metrics(kSmCxIcon);
  if (cy == 0 && (flags & kLrDefaultSize) != 0) cy = get_system_metrics(kSmCyIcon);
  const bool shared = (flags & kLrShared) != 0;
  if (shared) {
    std::lock_guard lock(shared_mutex());
    if (auto it = shared_icons().find({instance, id, cx, cy}); it != shared_icons().end()) return it->second;
  }
  std::optional<IconImage> image;
  if (instance == 0) {
    image = system_icon(id, cx > 0 ? cx : get_system_metrics(kSmCxIcon));
  } else {
    std::vector<IconImage> images;
    for (auto png : resources::icon_images(static_cast<std::uint16_t>(id))) {
      if (auto decoded = decode_png(png)) images.push_back(std::move(*decoded));
    }
    if (!images.empty()) {
      const int want = cx > 0 ? cx : images.front().width;
      // The image of that size, else the smallest larger one, else the largest.
      const IconImage* best = nullptr;
      for (const auto& candidate : images) {
        if (best == nullptr) {
          best = &candidate;
          continue;
        }
        const bool fits_better = candidate.width >= want && (best->width < want || candidate.width < best->width);
        const bool larger_while_small = best->width < want && candidate.width > best->width;
        if (candidate.width == want || fits_better || larger_while_small) best = &candidate;
        if (best->width == want) break;
      }
      image = *best;
    }
  }
  if (!image) {
    internal::set_last_error(kErrorResourceNameNotFound);
    return 0;
  }
  const int width = cx > 0 ? cx : image->width;
  const int height = cy > 0 ? cy : (cx > 0 ? cx : image->height);
  const HIcon icon = gdi::standin::create_icon(scaled(*image, width, height), shared);
  if (shared) {
    std::lock_guard lock(shared_mutex());
    auto [it, added] = shared_icons().emplace(std::make_tuple(instance, id, cx, cy), icon);
    if (!added) {
      return it->second;
    }
  }
  return icon;
}

HIcon load_icon(Instance instance, const char16_t* name) {
  return load_image(instance, name, kImageIcon, get_system_metrics(kSmCxIcon), get_system_metrics(kSmCyIcon),
                    kLrShared);
}

bool destroy_icon(HIcon icon) {
  if (!gdi::standin::destroy_icon(icon)) {
    internal::set_last_error(kErrorInvalidParameter);
    return false;
  }
  return true;
}

bool get_icon_info(HIcon icon, IconInfo* info) {
  auto image = gdi::standin::icon_image(icon);
  if (info == nullptr || !image) {
    internal::set_last_error(kErrorInvalidParameter);
    return false;
  }
  gdi::standin::BitmapPixels colour{image->width, image->height, {}};
  gdi::standin::BitmapPixels mask{image->width, image->height, {}};
  colour.pixels.reserve(image->pixels.size());
  mask.pixels.reserve(image->pixels.size());
  for (const std::uint32_t p : image->pixels) {
    const std::uint32_t a = p >> 24;
    mask.pixels.push_back(a == 0 ? 0x00FFFFFFu : 0u);
    if (a == 0) {
      colour.pixels.push_back(0);
      continue;
    }
    // Back from premultiplied to straight colour, rounded.
    auto straight = [&](int shift) { return ((((p >> shift) & 0xFF) * 255 + a / 2) / a) & 0xFF; };
    const std::uint32_t bgr = straight(0) | (straight(8) << 8) | (straight(16) << 16);
    colour.pixels.push_back(image->alpha_channel ? (bgr | (a << 24)) : bgr);
  }
  info->icon = true;
  info->x_hotspot = static_cast<std::uint32_t>(image->width / 2);
  info->y_hotspot = static_cast<std::uint32_t>(image->height / 2);
  info->color = gdi::standin::create_bitmap(std::move(colour), true);
  info->mask = gdi::standin::create_bitmap(std::move(mask), false);
  return true;
}

HIcon create_icon_indirect(const IconInfo* info) {
  auto colour = info != nullptr ? gdi::standin::bitmap_pixels(info->color) : std::nullopt;
  auto mask = info != nullptr ? gdi::standin::bitmap_pixels(info->mask) : std::nullopt;
  if (!colour || !mask || colour->width <= 0 || colour->height <= 0 || mask->width != colour->width ||
      mask->height != colour->height) {
    internal::set_last_error(kErrorInvalidParameter);
    return 0;
  }
  IconImage image;
  image.width = colour->width;
  image.height = colour->height;
  image.alpha_channel = false;
  for (const std::uint32_t p : colour->pixels) image.alpha_channel = image.alpha_channel || (p >> 24) != 0;
  image.pixels.reserve(colour->pixels.size());
  for (std::size_t i = 0; i < colour->pixels.size(); ++i) {
    const std::uint32_t p = colour->pixels[i];
    const std::uint32_t a = image.alpha_channel ? p >> 24 : ((mask->pixels[i] & 0x00FFFFFFu) == 0 ? 255u : 0u);
    auto pre = [&](int shift) { return ((((p >> shift) & 0xFF) * a + 127) / 255) & 0xFF; };
    image.pixels.push_back(pre(0) | (pre(8) << 8) | (pre(16) << 16) | (a << 24));
  }
  return gdi::standin::create_icon(std::move(image), false);
}

}  // namespace window
}  // namespace ostrel::platform
