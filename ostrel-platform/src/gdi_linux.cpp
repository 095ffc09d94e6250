#include "ostrel/platform/gdi.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fault_points.hpp"
#include "ostrel/platform/monitors.hpp"
#include "x11_linux.hpp"

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ostrel::platform::gdi {
namespace {

bool armed(const char* call) { return faults::take(call).has_value(); }

// One read connection per X display, shared by every screen DC of the process.
struct Screen {
  std::mutex mu;
  std::string name;
  x11::DisplayPtr display;

  // The connection, opened or reopened as needed; null when there is none.
  Display* connected() {
    if (display && x11::connection_lost(display.get())) display.reset();
    if (!display) display = x11::open_display(name);
    return display.get();
  }
};

std::mutex& screens_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<Screen> screen_for(const std::string& name) {
  static auto* screens = new std::map<std::string, std::shared_ptr<Screen>>;
  std::lock_guard lock(screens_mutex());
  auto& slot = (*screens)[name];
  if (!slot) {
    slot = std::make_shared<Screen>();
    slot->name = name;
  }
  return slot;
}

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // BGRX, rows top-down
  Hdc selected_into = kNullDc;
  bool stock = false;
};

struct Dc {
  bool screen = false;
  std::shared_ptr<Screen> display;  // screen DCs; empty name: no display
  HGdiObj selected = kNullObject;   // memory DCs
  int stretch_mode = kBlackOnWhite;
};

// The handle table of the process. Handle values never repeat.
struct Table {
  std::mutex mu;
  std::uint64_t next = 0x10000;
  std::unordered_map<Hdc, Dc> dcs;
  std::unordered_map<HGdiObj, Bitmap> bitmaps;
  HGdiObj stock_bitmap = kNullObject;

  std::uint64_t take() { return next += 4; }
};

Table& table() {
  static auto* t = [] {
    auto* created = new Table;
    created->stock_bitmap = created->take();
    Bitmap stock;
    stock.width = 1;
    stock.height = 1;
    stock.pixels.assign(1, 0);
    stock.stock = true;
    created->bitmaps.emplace(created->stock_bitmap, std::move(stock));
    return created;
  }();
  return *t;
}

// A rectangle of `source` as BGRX rows of `width` pixels; black outside the
// screen, nothing when the screen cannot be read at all.
std::optional<std::vector<std::uint32_t>> read_screen(Screen& screen, int x, int y, int width, int height) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  std::lock_guard lock(screen.mu);
  if (screen.name.empty()) return std::nullopt;
  Display* d = screen.connected();
  if (d == nullptr) return std::nullopt;
  const int scr = DefaultScreen(d);
  const int sw = DisplayWidth(d, scr);
  const int sh = DisplayHeight(d, scr);
  const int left = std::max(x, 0);
  const int top = std::max(y, 0);
  const long right = std::min<long>(static_cast<long>(x) + width, sw);
  const long bottom = std::min<long>(static_cast<long>(y) + height, sh);
  if (right <= left || bottom <= top) return out;
  XImage* image = XGetImage(d, DefaultRootWindow(d), left, top, static_cast<unsigned>(right - left),
                            static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  const bool usable = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  if (usable) {
    for (long row = 0; row < bottom - top; ++row) {
      const auto* from = reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
      std::uint32_t* to = out.data() + static_cast<std::size_t>(row + top - y) * width + (left - x);
      for (long col = 0; col < right - left; ++col) to[col] = from[col] & 0x00FFFFFFu;
    }
  }
  XDestroyImage(image);
  if (!usable) return std::nullopt;
  return out;
}

// The pixels of a source rectangle from a screen or memory DC. Called
// without the table lock for a screen.
std::optional<std::vector<std::uint32_t>> read_source(Hdc source, int x, int y, int width, int height) {
  std::shared_ptr<Screen> screen;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto dc = t.dcs.find(source);
    if (dc == t.dcs.end()) return std::nullopt;
    if (!dc->second.screen) {
      auto bm = t.bitmaps.find(dc->second.selected);
      if (bm == t.bitmaps.end()) return std::nullopt;
      const Bitmap& b = bm->second;
      std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
      for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
          const long sx = static_cast<long>(x) + col;
          const long sy = static_cast<long>(y) + row;
          if (sx >= 0 && sy >= 0 && sx < b.width && sy < b.height) {
            out[static_cast<std::size_t>(row) * width + col] = b.pixels[static_cast<std::size_t>(sy) * b.width + sx];
          }
        }
      }
      return out;
    }
    screen = dc->second.display;
  }
  return read_screen(*screen, x, y, width, height);
}

// The bitmap selected into a memory DC, under the table lock.
Bitmap* target_of(Table& t, Hdc dc) {
  auto it = t.dcs.find(dc);
  if (it == t.dcs.end() || it->second.screen) return nullptr;
  auto bm = t.bitmaps.find(it->second.selected);
  return bm == t.bitmaps.end() ? nullptr : &bm->second;
}

bool plain_copy(std::uint32_t rop) { return (rop & ~kCaptureBlt) == kSrcCopy; }

constexpr long kMaxBitmapPixels = 16384L * 16384L;

}  // namespace

Hdc get_dc() {
  if (armed("GetDC")) return kNullDc;
  Table& t = table();
  Dc dc;
  dc.screen = true;
  dc.display = screen_for(x11::process_session_display());
  std::lock_guard lock(t.mu);
  const Hdc h = t.take();
  t.dcs.emplace(h, std::move(dc));
  return h;
}

int release_dc(Hdc dc) {
  if (armed("ReleaseDC")) return 0;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.dcs.find(dc);
  if (it == t.dcs.end() || !it->second.screen) return 0;
  t.dcs.erase(it);
  return 1;
}

Hdc create_compatible_dc(Hdc dc) {
  if (armed("CreateCompatibleDC")) return kNullDc;
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (dc != kNullDc && t.dcs.find(dc) == t.dcs.end()) return kNullDc;
  Dc memory;
  memory.selected = t.stock_bitmap;
  const Hdc h = t.take();
  t.dcs.emplace(h, std::move(memory));
  return h;
}

HBitmap create_compatible_bitmap(Hdc dc, int width, int height) {
  if (armed("CreateCompatibleBitmap")) return kNullObject;
  if (width <= 0 || height <= 0 || static_cast<long>(width) * height > kMaxBitmapPixels) return kNullObject;
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (t.dcs.find(dc) == t.dcs.end()) return kNullObject;
  Bitmap b;
  b.width = width;
  b.height = height;
  b.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  const HGdiObj h = t.take();
  t.bitmaps.emplace(h, std::move(b));
  return h;
}

HGdiObj select_object(Hdc dc, HGdiObj object) {
  if (armed("SelectObject")) return kNullObject;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  auto b = t.bitmaps.find(object);
  if (d == t.dcs.end() || d->second.screen || b == t.bitmaps.end()) return kNullObject;
  if (!b->second.stock && b->second.selected_into != kNullDc && b->second.selected_into != dc) return kHgdiError;
  const HGdiObj previous = d->second.selected;
  if (auto old = t.bitmaps.find(previous); old != t.bitmaps.end() && !old->second.stock) {
    old->second.selected_into = kNullDc;
  }
  d->second.selected = object;
  if (!b->second.stock) b->second.selected_into = dc;
  return previous;
}

bool delete_object(HGdiObj object) {
  if (armed("DeleteObject")) return false;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto b = t.bitmaps.find(object);
  if (b == t.bitmaps.end() || b->second.stock || b->second.selected_into != kNullDc) return false;
  t.bitmaps.erase(b);
  return true;
}

bool delete_dc(Hdc dc) {
  if (armed("DeleteDC")) return false;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end() || d->second.screen) return false;
  if (auto b = t.bitmaps.find(d->second.selected); b != t.bitmaps.end() && !b->second.stock) {
    b->second.selected_into = kNullDc;
  }
  t.dcs.erase(d);
  return true;
}

bool bit_blt(Hdc dest, int x, int y, int width, int height, Hdc source, int source_x, int source_y,
             std::uint32_t rop) {
  if (armed("BitBlt")) return false;
  if (!plain_copy(rop) || width <= 0 || height <= 0 || static_cast<long>(width) * height > kMaxBitmapPixels) {
    return false;
  }
  auto pixels = read_source(source, source_x, source_y, width, height);
  if (!pixels) return false;
  Table& t = table();
  std::lock_guard lock(t.mu);
  Bitmap* b = target_of(t, dest);
  if (b == nullptr || b->stock) return false;
  for (int row = 0; row < height; ++row) {
    const long dy = static_cast<long>(y) + row;
    if (dy < 0 || dy >= b->height) continue;
    for (int col = 0; col < width; ++col) {
      const long dx = static_cast<long>(x) + col;
      if (dx >= 0 && dx < b->width) {
        b->pixels[static_cast<std::size_t>(dy) * b->width + dx] = (*pixels)[static_cast<std::size_t>(row) * width + col];
      }
    }
  }
  return true;
}

bool pat_blt(Hdc dc, int x, int y, int width, int height, std::uint32_t rop) {
  if (armed("PatBlt")) return false;
  if (rop != kBlackness && rop != kWhiteness) return false;
  Table& t = table();
  std::lock_guard lock(t.mu);
  Bitmap* b = target_of(t, dc);
  if (b == nullptr) return false;
  const std::uint32_t value = rop == kBlackness ? 0u : 0x00FFFFFFu;
  const long left = std::max(0L, static_cast<long>(x));
  const long top = std::max(0L, static_cast<long>(y));
  const long right = std::min<long>(static_cast<long>(x) + width, b->width);
  const long bottom = std::min<long>(static_cast<long>(y) + height, b->height);
  for (long row = top; row < bottom; ++row) {
    std::fill_n(b->pixels.begin() + row * b->width + left, std::max(0L, right - left), value);
  }
  return true;
}

int set_stretch_blt_mode(Hdc dc, int mode) {
  if (armed("SetStretchBltMode")) return 0;
  if (mode < kBlackOnWhite || mode > kHalftone) return 0;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end()) return 0;
  const int previous = d->second.stretch_mode;
  d->second.stretch_mode = mode;
  return previous;
}

bool stretch_blt(Hdc dest, int x, int y, int width, int height, Hdc source, int source_x, int source_y,
                 int source_width, int source_height, std::uint32_t rop) {
  if (armed("StretchBlt")) return false;
  if (!plain_copy(rop) || width <= 0 || height <= 0 || source_width <= 0 || source_height <= 0 ||
      static_cast<long>(source_width) * source_height > kMaxBitmapPixels ||
      static_cast<long>(width) * height > kMaxBitmapPixels) {
    return false;
  }
  auto pixels = read_source(source, source_x, source_y, source_width, source_height);
  if (!pixels) return false;
  Table& t = table();
  std::lock_guard lock(t.mu);
  Bitmap* b = target_of(t, dest);
  if (b == nullptr || b->stock) return false;
  std::vector<int> columns(static_cast<std::size_t>(width));
  for (int col = 0; col < width; ++col) {
    columns[static_cast<std::size_t>(col)] =
        static_cast<int>(static_cast<long long>(col) * source_width / width);
  }
  for (int row = 0; row < height; ++row) {
    const long dy = static_cast<long>(y) + row;
    if (dy < 0 || dy >= b->height) continue;
    const auto sy = static_cast<std::size_t>(static_cast<long long>(row) * source_height / height);
    const std::uint32_t* from = pixels->data() + sy * static_cast<std::size_t>(source_width);
    std::uint32_t* to = b->pixels.data() + static_cast<std::size_t>(dy) * b->width;
    for (int col = 0; col < width; ++col) {
      const long dx = static_cast<long>(x) + col;
      if (dx >= 0 && dx < b->width) to[dx] = from[columns[static_cast<std::size_t>(col)]];
    }
  }
  return true;
}

int get_dib_bits(Hdc dc, HBitmap bitmap, unsigned start, unsigned lines, void* bits, BitmapInfoHeader* info,
                 unsigned usage) {
  if (armed("GetDIBits")) return 0;
  if (info == nullptr || bits == nullptr || usage != kDibRgbColors || info->bi_size != 40 || info->bi_planes != 1 ||
      info->bi_bit_count != 32 || info->bi_compression != kBiRgb) {
    return 0;
  }
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (t.dcs.find(dc) == t.dcs.end()) return 0;
  auto it = t.bitmaps.find(bitmap);
  if (it == t.bitmaps.end() || it->second.stock || it->second.selected_into != kNullDc) return 0;
  const Bitmap& b = it->second;
  if (info->bi_width != b.width || info->bi_height == 0 || start >= static_cast<unsigned>(b.height)) return 0;
  const bool top_down = info->bi_height < 0;
  const unsigned dib_rows = static_cast<unsigned>(top_down ? -static_cast<long>(info->bi_height) : info->bi_height);
  const unsigned count = std::min({lines, static_cast<unsigned>(b.height) - start, dib_rows});
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::size_t row_bytes = static_cast<std::size_t>(b.width) * 4;
  for (unsigned i = 0; i < count; ++i) {
    // Scan line `start + i` counted from the bottom of the bitmap.
    const unsigned line = start + i;
    const unsigned source_row = static_cast<unsigned>(b.height) - 1 - line;
    const unsigned dib_row = top_down ? dib_rows - 1 - line : i;
    std::memcpy(out + static_cast<std::size_t>(dib_row) * row_bytes,
                b.pixels.data() + static_cast<std::size_t>(source_row) * b.width, row_bytes);
  }
  return static_cast<int>(count);
}

int get_device_caps(Hdc /*dc*/, int index) {
  if (auto code = faults::take("GetDeviceCaps")) return static_cast<int>(*code);
  if (index == kBitsPixel) return 32;
  if (index == kHorzRes) return monitors::get_system_metrics(monitors::kSmCxScreen);
  if (index == kVertRes) return monitors::get_system_metrics(monitors::kSmCyScreen);
  return 0;
}

}  // namespace ostrel::platform::gdi
