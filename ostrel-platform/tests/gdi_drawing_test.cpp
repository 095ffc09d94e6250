// Drawing into memory DCs: brushes, pens, shapes as GDI places their
// pixels, fonts and DrawTextW's formats, read back with GetDIBits. Text is
// judged by where its ink lies, never by its glyphs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::platform::gdi {
namespace {

namespace win = window;

constexpr ColorRef kWhite = rgb(255, 255, 255);
constexpr ColorRef kRed = rgb(0xE0, 0x10, 0x10);
constexpr ColorRef kGreen = rgb(0x10, 0xC0, 0x30);

// A white 120 x 120 canvas; `draw` paints on it; the pixels as COLORREFs.
class Canvas {
 public:
  static constexpr int kSize = 120;
  Canvas() : dc_(create_compatible_dc(kNullDc)), bitmap_(create_compatible_bitmap(dc_, kSize, kSize)) {
    old_ = select_object(dc_, bitmap_);
    const win::Rect all{0, 0, kSize, kSize};
    const HBrush white = create_solid_brush(kWhite);
    win::fill_rect(dc_, &all, white);
    delete_object(white);
  }
  ~Canvas() {
    delete_dc(dc_);
    delete_object(bitmap_);
  }
  Hdc dc() const { return dc_; }
  // Reads the canvas back (deselecting the bitmap for GetDIBits).
  void read() {
    select_object(dc_, old_);
    BitmapInfoHeader info{40, kSize, -kSize, 1, 32, 0, 0, 0, 0, 0, 0};
    pixels_.assign(kSize * kSize, 0);
    EXPECT_EQ(get_dib_bits(dc_, bitmap_, 0, kSize, pixels_.data(), &info, kDibRgbColors), kSize);
    old_ = select_object(dc_, bitmap_);
  }
  // COLORREF of a pixel (the DIB is BGRX).
  ColorRef at(int x, int y) const {
    const std::uint32_t p = pixels_[static_cast<std::size_t>(y) * kSize + x];
    return rgb(static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p));
  }
  // The box holding every pixel that is not white; empty when there is none.
  win::Rect ink() const {
    win::Rect r{kSize, kSize, -1, -1};
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        if (at(x, y) == kWhite) continue;
        r = {std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1), std::max(r.bottom, y + 1)};
      }
    }
    return r;
  }

 private:
  Hdc dc_;
  HBitmap bitmap_;
  HGdiObj old_ = kNullObject;
  std::vector<std::uint32_t> pixels_;
};

TEST(GdiDrawing, ShapesPutTheirPixelsWhereGdiDoes) {
  struct Probe {
    int x, y;
    ColorRef colour;
  };
  struct Case {
    const char* name;
    std::function<void(Hdc)> draw;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"rectangle: outline inside the box, the brush within",
       [](Hdc dc) { rectangle(dc, 10, 10, 30, 30); },
       {{10, 10, kRed}, {29, 29, kRed}, {30, 30, kWhite}, {20, 20, kGreen}}},
      {"round rectangle: the corners stay",
       [](Hdc dc) { round_rect(dc, 10, 10, 60, 50, 20, 20); },
       {{10, 10, kWhite}, {35, 10, kRed}, {35, 30, kGreen}, {59, 30, kRed}, {60, 30, kWhite}}},
      {"ellipse",
       [](Hdc dc) { ellipse(dc, 10, 10, 60, 60); },
       {{12, 12, kWhite}, {35, 35, kGreen}, {35, 10, kRed}, {10, 35, kRed}}},
      {"arc from the right to the left is the top half",
       [](Hdc dc) { arc(dc, 10, 10, 60, 60, 60, 35, 10, 35); },
       {{35, 10, kRed}, {35, 59, kWhite}, {35, 35, kWhite}}},
      {"arc from the left to the right is the bottom half",
       [](Hdc dc) { arc(dc, 10, 10, 60, 60, 10, 35, 60, 35); },
       {{35, 59, kRed}, {35, 10, kWhite}}},
      {"a line leaves its last pixel",
       [](Hdc dc) {
         move_to_ex(dc, 10, 70, nullptr);
         line_to(dc, 40, 70);
         line_to(dc, 40, 90);
       },
       {{10, 70, kRed}, {39, 70, kRed}, {40, 70, kRed}, {40, 89, kRed}, {40, 90, kWhite}}},
      {"a null pen fills only",
       [](Hdc dc) {
         select_object(dc, get_stock_object(kNullPen));
         rectangle(dc, 10, 10, 30, 30);
       },
       {{10, 10, kGreen}, {20, 20, kGreen}, {31, 31, kWhite}}},
      {"a null brush outlines only",
       [](Hdc dc) {
         select_object(dc, get_stock_object(kNullBrush));
         ellipse(dc, 10, 10, 60, 60);
       },
       {{35, 35, kWhite}, {35, 10, kRed}}},
      {"a system colour brush",
       [](Hdc dc) {
         const win::Rect r{70, 70, 90, 90};
         win::fill_rect(dc, &r, win::kColorHighlight + 1);
       },
       {{80, 80, win::get_sys_color(win::kColorHighlight)}}},
      {"the focus rectangle inverts every other pixel",
       [](Hdc dc) {
         const win::Rect r{70, 10, 90, 30};
         win::draw_focus_rect(dc, &r);
       },
       {{70, 10, rgb(0, 0, 0)}, {71, 10, kWhite}, {80, 20, kWhite}}},
  };
  for (const Case& c : cases) {
    Canvas canvas;
    const HPen pen = create_pen(kPsSolid, 1, kRed);
    const HBrush brush = create_solid_brush(kGreen);
    const HGdiObj old_pen = select_object(canvas.dc(), pen);
    const HGdiObj old_brush = select_object(canvas.dc(), brush);
    c.draw(canvas.dc());
    // Deleted while selected: it lives until deselected.
    EXPECT_TRUE(delete_object(pen));
    select_object(canvas.dc(), old_pen);
    select_object(canvas.dc(), old_brush);
    EXPECT_TRUE(delete_object(brush));
    canvas.read();
    for (const Probe& p : c.probes) {
      EXPECT_EQ(canvas.at(p.x, p.y), p.colour) << c.name << " at " << p.x << "," << p.y;
    }
  }
  EXPECT_FALSE(delete_object(get_stock_object(kBlackPen))) << "stock objects stay";
}

TEST(GdiDrawing, FontsAndDrawTextFormats) {
  Canvas canvas;
  const Hdc dc = canvas.dc();
  const auto extent = [&](HFont font, std::u16string_view text) {
    select_object(dc, font);
    Size size;
    EXPECT_TRUE(get_text_extent_point_32(dc, text.data(), static_cast<int>(text.size()), &size));
    return size;
  };
  const HFont mono = create_font(-13, 0, 0, 0, kFwNormal, 0, 0, 0, kDefaultCharset, kOutDefaultPrecis,
                                 kClipDefaultPrecis, kClearTypeQuality, kDefaultPitch, u"Consolas");
  const HFont ui = create_font(-15, 0, 0, 0, kFwNormal, 0, 0, 0, kDefaultCharset, kOutDefaultPrecis,
                               kClipDefaultPrecis, kClearTypeQuality, kDefaultPitch, u"Segoe UI");
  const HFont semibold = create_font(-15, 0, 0, 0, kFwSemiBold, 0, 0, 0, kDefaultCharset, kOutDefaultPrecis,
                                     kClipDefaultPrecis, kClearTypeQuality, kDefaultPitch, u"Segoe UI");
  const HFont heading = create_font(-28, 0, 0, 0, kFwSemiBold, 0, 0, 0, kDefaultCharset, kOutDefaultPrecis,
                                    kClipDefaultPrecis, kClearTypeQuality, kDefaultPitch, u"Segoe UI");
  EXPECT_EQ(extent(mono, u"iiii").cx, extent(mono, u"WWWW").cx) << "Consolas draws fixed-pitch";
  EXPECT_LT(extent(ui, u"iiii").cx, extent(ui, u"WWWW").cx) << "Segoe UI does not";
  EXPECT_GT(extent(semibold, u"Hello").cx, extent(ui, u"Hello").cx) << "600 draws bold";
  EXPECT_GT(extent(heading, u"Hello").cy, extent(ui, u"Hello").cy);

  select_object(dc, ui);
  set_text_color(dc, rgb(0, 0, 0));
  EXPECT_EQ(set_bk_mode(dc, kTransparent), kOpaque);
  win::Rect calc{0, 0, 200, 0};
  const int height = win::draw_text(dc, u"Hello", -1, &calc, win::kDtCalcRect | win::kDtSingleLine);
  EXPECT_EQ(calc.right, extent(ui, u"Hello").cx);
  EXPECT_EQ(calc.bottom, height);
  win::Rect wrapped{0, 0, 60, 0};
  const int wrapped_height = win::draw_text(dc, u"one two three four", -1, &wrapped, win::kDtCalcRect | win::kDtWordBreak);
  EXPECT_GE(wrapped_height, 2 * height) << "words wrap to the width";
  EXPECT_EQ(wrapped.right, 60);

  // Centred both ways in a box: the ink's middle is the box's.
  win::Rect box{10, 10, 110, 50};
  win::draw_text(dc, u"Ok", -1, &box, win::kDtCenter | win::kDtVCenter | win::kDtSingleLine);
  canvas.read();
  const win::Rect ink = canvas.ink();
  EXPECT_NEAR((ink.left + ink.right) / 2.0, 60, 3);
  EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 30, 4);
}

TEST(GdiDrawing, TextIsClippedOrEllipsedToItsBox) {
  const std::u16string_view line = u"A text much longer than its box";
  struct Case {
    std::uint32_t format;
    bool beyond;  // ink to the right of the box
  };
  for (const Case& c : {Case{win::kDtSingleLine, false}, Case{win::kDtSingleLine | win::kDtEndEllipsis, false},
                        Case{win::kDtSingleLine | win::kDtNoClip, true}}) {
    Canvas canvas;
    win::Rect box{0, 10, 60, 40};
    win::draw_text(canvas.dc(), line.data(), static_cast<int>(line.size()), &box, c.format);
    canvas.read();
    const win::Rect ink = canvas.ink();
    EXPECT_EQ(ink.right > 60, c.beyond) << c.format;
    EXPECT_GT(ink.right, 40) << "the box is filled up to its end";
  }
}

}  // namespace
}  // namespace ostrel::platform::gdi
