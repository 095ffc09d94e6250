#include "ostrel/platform/gdi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fault_points.hpp"
#include "gdi_standin.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/window.hpp"
#include "text_linux.hpp"
#include "x11_linux.hpp"

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <cairo.h>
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
  bool alpha = false;  // DIB sections and icon bitmaps keep the fourth byte
};

// Brushes, pens, fonts and icons: drawing objects other than bitmaps.
struct Object {
  enum class Kind { kBrush, kPen, kFont, kIcon } kind = Kind::kBrush;
  // Brushes: a colour, a system colour index (>= 0) or hollow.
  ColorRef colour = 0;
  int system_index = -1;
  bool hollow = false;
  // Pens.
  int pen_style = kPsSolid;
  int pen_width = 1;
  // Fonts.
  text::FontSpec font;
  // Icons.
  standin::IconImage icon;
  bool stock = false;        // stock objects and shared icons
  int selections = 0;        // DCs holding it
  bool delete_pending = false;
};

struct Dc {
  enum class Kind { kScreen, kMemory, kSurface } kind = Kind::kMemory;
  std::shared_ptr<Screen> display;  // screen DCs; empty name: no display
  HGdiObj selected = kNullObject;   // memory DCs: the bitmap
  int stretch_mode = kBlackOnWhite;
  // Surface DCs.
  cairo_surface_t* surface = nullptr;
  int origin_x = 0;
  int origin_y = 0;
  monitors::Rect clip;
  std::uintptr_t owner = 0;
  // Drawing state.
  HBrush brush = kNullObject;
  HPen pen = kNullObject;
  HFont font = kNullObject;
  ColorRef text_colour = 0;
  ColorRef background = 0x00FFFFFF;
  int background_mode = kOpaque;
  Point position;

  bool screen() const { return kind == Kind::kScreen; }
};

// The handle table of the process. Handle values never repeat.
struct Table {
  std::mutex mu;
  std::uint64_t next = 0x10000;
  std::unordered_map<Hdc, Dc> dcs;
  std::unordered_map<HGdiObj, Bitmap> bitmaps;
  std::unordered_map<HGdiObj, Object> objects;
  HGdiObj stock_bitmap = kNullObject;
  HGdiObj stock[kDefaultGuiFont + 1] = {};
  std::map<int, HBrush> system_brushes;

  std::uint64_t take() { return next += 4; }

  HGdiObj add(Object o) {
    const HGdiObj h = take();
    objects.emplace(h, std::move(o));
    return h;
  }
  Object* object(HGdiObj h, Object::Kind kind) {
    auto it = objects.find(h);
    return it == objects.end() || it->second.kind != kind ? nullptr : &it->second;
  }
  // A new DC starts with the stock white brush, black pen and system font.
  void initialise(Dc& dc) {
    dc.brush = stock[kWhiteBrush];
    dc.pen = stock[kBlackPen];
    dc.font = stock[kSystemFont];
    for (HGdiObj h : {dc.brush, dc.pen, dc.font}) ++objects[h].selections;
  }
  void deselect(HGdiObj h) {
    auto it = objects.find(h);
    if (it == objects.end()) return;
    if (--it->second.selections <= 0 && it->second.delete_pending) objects.erase(it);
  }
  void release(Dc& dc) {
    deselect(dc.brush);
    deselect(dc.pen);
    deselect(dc.font);
  }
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
    auto brush = [&](int index, ColorRef colour, bool hollow) {
      Object o;
      o.kind = Object::Kind::kBrush;
      o.colour = colour;
      o.hollow = hollow;
      o.stock = true;
      created->stock[index] = created->add(std::move(o));
    };
    brush(kWhiteBrush, 0x00FFFFFF, false);
    brush(kLtGrayBrush, 0x00C0C0C0, false);
    brush(kGrayBrush, 0x00808080, false);
    brush(kDkGrayBrush, 0x00404040, false);
    brush(kBlackBrush, 0, false);
    brush(kNullBrush, 0, true);
    auto pen = [&](int index, ColorRef colour, int style) {
      Object o;
      o.kind = Object::Kind::kPen;
      o.colour = colour;
      o.pen_style = style;
      o.stock = true;
      created->stock[index] = created->add(std::move(o));
    };
    pen(kWhitePen, 0x00FFFFFF, kPsSolid);
    pen(kBlackPen, 0, kPsSolid);
    pen(kNullPen, 0, kPsNull);
    for (int index : {kSystemFont, kDefaultGuiFont}) {
      Object o;
      o.kind = Object::Kind::kFont;
      o.font = text::default_font();
      o.stock = true;
      created->stock[index] = created->add(std::move(o));
    }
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
    if (dc->second.kind == Dc::Kind::kSurface) return std::nullopt;
    if (!dc->second.screen()) {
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
  if (it == t.dcs.end() || it->second.kind != Dc::Kind::kMemory) return nullptr;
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
  dc.kind = Dc::Kind::kScreen;
  dc.display = screen_for(x11::process_session_display());
  std::lock_guard lock(t.mu);
  t.initialise(dc);
  const Hdc h = t.take();
  t.dcs.emplace(h, std::move(dc));
  return h;
}

int release_dc(Hdc dc) {
  if (armed("ReleaseDC")) return 0;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.dcs.find(dc);
  if (it == t.dcs.end() || !it->second.screen()) return 0;
  t.release(it->second);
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
  t.initialise(memory);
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
  if (d == t.dcs.end()) return kNullObject;
  if (auto o = t.objects.find(object); o != t.objects.end()) {
    HGdiObj* slot = o->second.kind == Object::Kind::kBrush  ? &d->second.brush
                    : o->second.kind == Object::Kind::kPen  ? &d->second.pen
                    : o->second.kind == Object::Kind::kFont ? &d->second.font
                                                            : nullptr;
    if (slot == nullptr || o->second.delete_pending) return kNullObject;
    const HGdiObj previous = *slot;
    ++o->second.selections;
    *slot = object;
    t.deselect(previous);
    return previous;
  }
  auto b = t.bitmaps.find(object);
  if (d->second.kind != Dc::Kind::kMemory || b == t.bitmaps.end()) return kNullObject;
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
  if (auto o = t.objects.find(object); o != t.objects.end()) {
    if (o->second.stock || o->second.kind == Object::Kind::kIcon || o->second.delete_pending) return false;
    if (o->second.selections > 0) {
      o->second.delete_pending = true;
    } else {
      t.objects.erase(o);
    }
    return true;
  }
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
  if (d == t.dcs.end() || d->second.kind != Dc::Kind::kMemory) return false;
  if (auto b = t.bitmaps.find(d->second.selected); b != t.bitmaps.end() && !b->second.stock) {
    b->second.selected_into = kNullDc;
  }
  t.release(d->second);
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
  if (standin::surface_dc_owner(dest) != 0) {
    // Into a window: the pixels as an image at (x, y).
    return standin::with_context(dest, [&](cairo_t* cr) {
      cairo_surface_t* image = cairo_image_surface_create_for_data(
          reinterpret_cast<unsigned char*>(pixels->data()), CAIRO_FORMAT_RGB24, width, height, width * 4);
      cairo_set_source_surface(cr, image, x, y);
      cairo_rectangle(cr, x, y, width, height);
      cairo_fill(cr);
      cairo_surface_destroy(image);
    });
  }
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
  if (info != nullptr && bits == nullptr && info->bi_size == 40 && info->bi_bit_count == 0 && usage == kDibRgbColors) {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.bitmaps.find(bitmap);
    if (t.dcs.find(dc) == t.dcs.end() || it == t.bitmaps.end() || it->second.stock) return 0;
    info->bi_width = it->second.width;
    info->bi_height = it->second.height;
    info->bi_planes = 1;
    info->bi_bit_count = 32;
    info->bi_compression = kBiRgb;
    info->bi_size_image = static_cast<std::uint32_t>(it->second.width) * static_cast<std::uint32_t>(it->second.height) * 4;
    return 1;
  }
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
    const std::uint32_t* from = b.pixels.data() + static_cast<std::size_t>(source_row) * b.width;
    auto* to = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(dib_row) * row_bytes);
    // Drawing may have set the unused byte; GDI leaves it 0.
    const std::uint32_t keep = b.alpha ? 0xFFFFFFFFu : 0x00FFFFFFu;
    for (int col = 0; col < b.width; ++col) to[col] = from[col] & keep;
  }
  return static_cast<int>(count);
}

HBitmap create_dib_section(Hdc dc, const BitmapInfoHeader* info, unsigned usage, void** bits, std::uintptr_t section,
                           std::uint32_t offset) {
  if (bits != nullptr) *bits = nullptr;
  if (armed("CreateDIBSection")) return kNullObject;
  if (info == nullptr || usage != kDibRgbColors || info->bi_size != 40 || info->bi_planes != 1 ||
      info->bi_bit_count != 32 || info->bi_compression != kBiRgb || section != 0 || offset != 0) {
    return kNullObject;
  }
  const long width = info->bi_width;
  const long height = -static_cast<long>(info->bi_height);
  if (width <= 0 || height <= 0 || width * height > kMaxBitmapPixels) return kNullObject;
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (dc != kNullDc && t.dcs.find(dc) == t.dcs.end()) return kNullObject;
  Bitmap b;
  b.width = static_cast<int>(width);
  b.height = static_cast<int>(height);
  b.alpha = true;
  b.pixels.assign(static_cast<std::size_t>(width * height), 0);
  const HGdiObj h = t.take();
  // The map's nodes do not move, so the pixel memory stays where it is.
  auto& stored = t.bitmaps.emplace(h, std::move(b)).first->second;
  if (bits != nullptr) *bits = stored.pixels.data();
  return h;
}

int get_device_caps(Hdc /*dc*/, int index) {
  if (auto code = faults::take("GetDeviceCaps")) return static_cast<int>(*code);
  if (index == kBitsPixel) return 32;
  if (index == kHorzRes) return monitors::get_system_metrics(monitors::kSmCxScreen);
  if (index == kVertRes) return monitors::get_system_metrics(monitors::kSmCyScreen);
  return 0;
}

// ------------------------------------------------------------------ drawing objects

HGdiObj get_stock_object(int index) {
  if (index < 0 || index > kDefaultGuiFont) return kNullObject;
  return table().stock[index];
}

HBrush create_solid_brush(ColorRef colour) {
  Object o;
  o.kind = Object::Kind::kBrush;
  o.colour = colour & 0x00FFFFFF;
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.add(std::move(o));
}

HPen create_pen(int style, int width, ColorRef colour) {
  if (style < kPsSolid || style > 6) return kNullObject;
  Object o;
  o.kind = Object::Kind::kPen;
  o.pen_style = style;
  o.pen_width = std::max(1, width);
  o.colour = colour & 0x00FFFFFF;
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.add(std::move(o));
}

HFont create_font(int height, int /*width*/, int /*escapement*/, int /*orientation*/, int weight,
                  std::uint32_t italic, std::uint32_t underline, std::uint32_t strike_out, std::uint32_t /*charset*/,
                  std::uint32_t /*out_precision*/, std::uint32_t /*clip_precision*/, std::uint32_t /*quality*/,
                  std::uint32_t pitch_and_family, const char16_t* face_name) {
  Object o;
  o.kind = Object::Kind::kFont;
  o.font = text::font_for(height, weight, italic != 0, underline != 0, strike_out != 0,
                          face_name == nullptr ? std::u16string_view() : std::u16string_view(face_name),
                          (pitch_and_family & 3) == kFixedPitch);
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.add(std::move(o));
}

namespace {

template <typename Field, typename Value>
Value exchange_state(Hdc dc, Field field, Value value, Value failure) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end()) return failure;
  return std::exchange(d->second.*field, value);
}

template <typename Field, typename Value>
Value read_state(Hdc dc, Field field, Value failure) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  return d == t.dcs.end() ? failure : d->second.*field;
}

// The pen and brush of a DC as they draw now.
struct Paint {
  std::optional<ColorRef> fill;
  std::optional<ColorRef> stroke;
  int width = 1;
  int style = kPsSolid;
};

std::optional<ColorRef> colour_of(const Object* brush) {
  if (brush == nullptr || brush->hollow) return std::nullopt;
  if (brush->system_index >= 0) return window::get_sys_color(brush->system_index);
  return brush->colour;
}

std::optional<Paint> paint_of(Hdc dc) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end() || d->second.screen()) return std::nullopt;
  Paint p;
  p.fill = colour_of(t.object(d->second.brush, Object::Kind::kBrush));
  if (const Object* pen = t.object(d->second.pen, Object::Kind::kPen); pen != nullptr && pen->pen_style != kPsNull) {
    p.stroke = pen->colour;
    p.width = pen->pen_width;
    p.style = pen->pen_style;
  }
  return p;
}

// Fills and outlines the path that `path` makes, GDI's way: no antialiasing,
// the outline centred half a pixel inside the box.
bool shape(Hdc dc, const std::function<void(cairo_t*, double inset)>& path, bool fill = true) {
  auto p = paint_of(dc);
  if (!p) return false;
  return standin::with_context(dc, [&](cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    if (fill && p->fill) {
      path(cr, p->stroke ? 0.5 : 0.0);
      text::set_source(cr, *p->fill);
      cairo_fill(cr);
    }
    if (p->stroke) {
      path(cr, 0.5);
      text::set_source(cr, *p->stroke);
      cairo_set_line_width(cr, p->width);
      if (p->style == kPsDash || p->style == kPsDot) {
        const double dashes[] = {p->style == kPsDash ? 6.0 : 1.0, p->style == kPsDash ? 2.0 : 1.0};
        cairo_set_dash(cr, dashes, 2, 0);
      }
      cairo_stroke(cr);
    }
  });
}

void rounded_box(cairo_t* cr, double left, double top, double right, double bottom, double rx, double ry) {
  rx = std::min(rx, (right - left) / 2);
  ry = std::min(ry, (bottom - top) / 2);
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, left, top, right - left, bottom - top);
    return;
  }
  const auto corner = [&](double cx, double cy, double from, double to) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, to);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(right - rx, top + ry, -M_PI / 2, 0);
  corner(right - rx, bottom - ry, 0, M_PI / 2);
  corner(left + rx, bottom - ry, M_PI / 2, M_PI);
  corner(left + rx, top + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

ColorRef set_text_color(Hdc dc, ColorRef colour) {
  return exchange_state(dc, &Dc::text_colour, colour & 0x00FFFFFF, kClrInvalid);
}
ColorRef set_bk_color(Hdc dc, ColorRef colour) {
  return exchange_state(dc, &Dc::background, colour & 0x00FFFFFF, kClrInvalid);
}
int set_bk_mode(Hdc dc, int mode) {
  if (mode != kTransparent && mode != kOpaque) return 0;
  return exchange_state(dc, &Dc::background_mode, mode, 0);
}
ColorRef get_text_color(Hdc dc) { return read_state(dc, &Dc::text_colour, kClrInvalid); }
ColorRef get_bk_color(Hdc dc) { return read_state(dc, &Dc::background, kClrInvalid); }

bool rectangle(Hdc dc, int left, int top, int right, int bottom) {
  return shape(dc, [&](cairo_t* cr, double inset) {
    cairo_rectangle(cr, left + inset, top + inset, right - left - 2 * inset, bottom - top - 2 * inset);
  });
}

bool round_rect(Hdc dc, int left, int top, int right, int bottom, int ellipse_width, int ellipse_height) {
  return shape(dc, [&](cairo_t* cr, double inset) {
    rounded_box(cr, left + inset, top + inset, right - inset, bottom - inset, ellipse_width / 2.0,
                ellipse_height / 2.0);
  });
}

bool ellipse(Hdc dc, int left, int top, int right, int bottom) {
  return shape(dc, [&](cairo_t* cr, double inset) {
    const double rx = (right - left) / 2.0 - inset;
    const double ry = (bottom - top) / 2.0 - inset;
    if (rx <= 0 || ry <= 0) return;
    cairo_new_sub_path(cr);
    cairo_save(cr);
    cairo_translate(cr, (left + right) / 2.0, (top + bottom) / 2.0);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_close_path(cr);
  });
}

bool arc(Hdc dc, int left, int top, int right, int bottom, int start_x, int start_y, int end_x, int end_y) {
  return shape(
      dc,
      [&](cairo_t* cr, double inset) {
        const double cx = (left + right) / 2.0;
        const double cy = (top + bottom) / 2.0;
        const double rx = (right - left) / 2.0 - inset;
        const double ry = (bottom - top) / 2.0 - inset;
        if (rx <= 0 || ry <= 0) return;
        const double from = std::atan2((start_y - cy) / ry, (start_x - cx) / rx);
        double to = std::atan2((end_y - cy) / ry, (end_x - cx) / rx);
        // Counterclockwise as seen: decreasing angles with y pointing down.
        if (to >= from) to -= 2 * M_PI;
        cairo_new_sub_path(cr);
        cairo_save(cr);
        cairo_translate(cr, cx, cy);
        cairo_scale(cr, rx, ry);
        cairo_arc_negative(cr, 0, 0, 1, from, to);
        cairo_restore(cr);
      },
      false);
}

bool move_to_ex(Hdc dc, int x, int y, Point* previous) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end()) return false;
  if (previous != nullptr) *previous = d->second.position;
  d->second.position = {x, y};
  return true;
}

bool line_to(Hdc dc, int x, int y) {
  Point from;
  if (!move_to_ex(dc, x, y, &from)) return false;
  auto p = paint_of(dc);
  if (!p) return false;
  if (!p->stroke) return true;
  return standin::with_context(dc, [&](cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    text::set_source(cr, *p->stroke);
    const double half = p->width / 2.0;
    if (from.y == y || from.x == x) {
      // Straight lines exactly, without their last pixel.
      const int x0 = std::min(from.x, x) + (x < from.x ? 1 : 0);
      const int x1 = std::max(from.x, x) + (x < from.x ? 1 : 0);
      const int y0 = std::min(from.y, y) + (y < from.y ? 1 : 0);
      const int y1 = std::max(from.y, y) + (y < from.y ? 1 : 0);
      if (from.y == y) {
        cairo_rectangle(cr, x0, y + 0.5 - half, x1 - x0, p->width);
      } else {
        cairo_rectangle(cr, x + 0.5 - half, y0, p->width, y1 - y0);
      }
      cairo_fill(cr);
      return;
    }
    cairo_set_line_width(cr, p->width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, from.x + 0.5, from.y + 0.5);
    cairo_line_to(cr, x + 0.5, y + 0.5);
    cairo_stroke(cr);
  });
}

bool get_text_extent_point_32(Hdc dc, const char16_t* units, int count, Size* size) {
  if (size == nullptr || count < 0 || (units == nullptr && count > 0)) return false;
  auto state = standin::text_state(dc);
  if (!state) return false;
  text::Layout layout(state->font, std::u16string_view(units == nullptr ? u"" : units, static_cast<std::size_t>(count)));
  size->cx = layout.width();
  size->cy = text::metrics(state->font).height;
  return true;
}

// ------------------------------------------------------------------ for the window facility

namespace standin {

Hdc open_surface_dc(cairo_surface_t* surface, int origin_x, int origin_y, const monitors::Rect& clip,
                    std::uintptr_t owner) {
  Dc dc;
  dc.kind = Dc::Kind::kSurface;
  dc.surface = surface;
  dc.origin_x = origin_x;
  dc.origin_y = origin_y;
  dc.clip = clip;
  dc.owner = owner;
  Table& t = table();
  std::lock_guard lock(t.mu);
  t.initialise(dc);
  const Hdc h = t.take();
  t.dcs.emplace(h, std::move(dc));
  return h;
}

bool close_surface_dc(Hdc dc, std::uintptr_t owner) {
  cairo_surface_t* surface = nullptr;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto d = t.dcs.find(dc);
    if (d == t.dcs.end() || d->second.kind != Dc::Kind::kSurface || d->second.owner != owner) return false;
    surface = d->second.surface;
    t.release(d->second);
    t.dcs.erase(d);
  }
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return true;
}

std::uintptr_t surface_dc_owner(Hdc dc) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  return d == t.dcs.end() || d->second.kind != Dc::Kind::kSurface ? 0 : d->second.owner;
}

bool with_context(Hdc dc, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* surface = nullptr;
  bool owned = false;
  int origin_x = 0;
  int origin_y = 0;
  std::optional<monitors::Rect> clip;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto d = t.dcs.find(dc);
    if (d == t.dcs.end() || d->second.screen()) return false;
    if (d->second.kind == Dc::Kind::kSurface) {
      surface = d->second.surface;
      origin_x = d->second.origin_x;
      origin_y = d->second.origin_y;
      clip = d->second.clip;
    } else {
      // The bitmap stays while it is selected, and the DC is this thread's.
      auto b = t.bitmaps.find(d->second.selected);
      if (b == t.bitmaps.end()) return false;
      Bitmap& bitmap = b->second;
      surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bitmap.pixels.data()),
                                                    CAIRO_FORMAT_RGB24, bitmap.width, bitmap.height,
                                                    bitmap.width * 4);
      owned = true;
    }
  }
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, origin_x, origin_y);
  if (clip) {
    cairo_rectangle(cr, clip->left, clip->top, clip->right - clip->left, clip->bottom - clip->top);
    cairo_clip(cr);
  }
  draw(cr);
  cairo_destroy(cr);
  if (owned) {
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }
  return true;
}

std::optional<TextState> text_state(Hdc dc) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto d = t.dcs.find(dc);
  if (d == t.dcs.end()) return std::nullopt;
  TextState out;
  const Object* font = t.object(d->second.font, Object::Kind::kFont);
  out.font = font != nullptr ? font->font : text::default_font();
  out.text_colour = d->second.text_colour;
  out.background = d->second.background;
  out.background_mode = d->second.background_mode;
  return out;
}

std::optional<ColorRef> brush_colour(HBrush brush) {
  if (brush >= 1 && brush <= 31) return window::get_sys_color(static_cast<int>(brush - 1));
  Table& t = table();
  std::lock_guard lock(t.mu);
  return colour_of(t.object(brush, Object::Kind::kBrush));
}

text::FontSpec font_spec(HFont font) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const Object* o = t.object(font, Object::Kind::kFont);
  return o != nullptr ? o->font : text::default_font();
}

HBrush system_colour_brush(int index) {
  if (index < 0 || index > 30) return kNullObject;
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto& slot = t.system_brushes[index];
  if (slot == kNullObject) {
    Object o;
    o.kind = Object::Kind::kBrush;
    o.system_index = index;
    o.stock = true;
    slot = t.add(std::move(o));
  }
  return slot;
}

HIcon create_icon(IconImage image, bool shared) {
  Object o;
  o.kind = Object::Kind::kIcon;
  o.icon = std::move(image);
  o.stock = shared;
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.add(std::move(o));
}

std::optional<IconImage> icon_image(HIcon icon) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  const Object* o = t.object(icon, Object::Kind::kIcon);
  if (o == nullptr) return std::nullopt;
  return o->icon;
}

bool is_icon(HIcon icon) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  return t.object(icon, Object::Kind::kIcon) != nullptr;
}

bool destroy_icon(HIcon icon) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(icon);
  if (it == t.objects.end() || it->second.kind != Object::Kind::kIcon) return false;
  if (!it->second.stock) t.objects.erase(it);
  return true;
}

HBitmap create_bitmap(BitmapPixels pixels, bool alpha) {
  Bitmap b;
  b.width = pixels.width;
  b.height = pixels.height;
  b.pixels = std::move(pixels.pixels);
  b.alpha = alpha;
  Table& t = table();
  std::lock_guard lock(t.mu);
  const HGdiObj h = t.take();
  t.bitmaps.emplace(h, std::move(b));
  return h;
}

std::optional<BitmapPixels> bitmap_pixels(HBitmap bitmap) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.bitmaps.find(bitmap);
  if (it == t.bitmaps.end() || it->second.stock) return std::nullopt;
  const std::uint32_t keep = it->second.alpha ? 0xFFFFFFFFu : 0x00FFFFFFu;
  BitmapPixels out{it->second.width, it->second.height, it->second.pixels};
  for (auto& p : out.pixels) p &= keep;
  return out;
}

}  // namespace standin

}  // namespace ostrel::platform::gdi
