// Internal to the Linux stand-ins: text drawn with pango on cairo for the
// window facility and GDI, in the bundled DejaVu fonts only, so that the
// pixels do not depend on the machine's fonts. Pango's objects are not
// shared between threads: every use holds the drawing lock (recursive, so a
// caller may nest layouts on one thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/monitors.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;

namespace ostrel::platform::text {

// What a font handle stands for here.
struct FontSpec {
  bool mono = false;       // DejaVu Sans Mono, else DejaVu Sans
  double pixel_size = 12;  // em height in pixels
  int weight = 400;
  bool italic = false;
  bool underline = false;
  bool strike_out = false;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

// The font of a window that was given none: DejaVu Sans at 9 points.
FontSpec default_font();

// LOGFONT's height and face as a font here: "Consolas" (and fixed pitch) is
// DejaVu Sans Mono, every other face DejaVu Sans; a negative height is the
// em height, a positive one the cell height, 0 the default.
FontSpec font_for(int height, int weight, bool italic, bool underline, bool strike_out, std::u16string_view face,
                  bool fixed_pitch);

struct Metrics {
  int ascent = 0;
  int descent = 0;
  int height = 0;  // ascent + descent: one line
  int average_width = 0;
};
Metrics metrics(const FontSpec& font);

std::recursive_mutex& drawing_mutex();

// A text laid out in one font, held under the drawing lock for its life.
// Positions are UTF-16 unit indices of the text it was made from.
class Layout {
 public:
  Layout(const FontSpec& font, std::u16string_view units);
  ~Layout();
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  enum class Wrap { kNone, kWords, kWordsAndCharacters };
  void set_width(int width, Wrap wrap);
  void set_end_ellipsis(int width);
  void set_centred(bool centred);
  // An underline under units [start, end).
  void underline(std::size_t start, std::size_t end);

  int width() const;
  int height() const;
  int line_count() const;
  // The first unit of each visual line, in order (the first is 0).
  std::vector<std::size_t> line_starts() const;
  // The caret's x before unit `index` (0 .. size).
  int x_of(std::size_t index) const;
  // The unit boundary nearest to x on visual line `line`.
  std::size_t index_at(int x, int line) const;
  // The extents of each line, for an opaque background.
  std::vector<monitors::Rect> line_rects() const;

  // Lays the text out for the target it will be shown on. Made before the
  // first measure, a show on the same cairo_t (its matrix unchanged) need
  // not shape the text again.
  void fit_to(cairo_t* cr);
  void show(cairo_t* cr, double x, double y, std::uint32_t colour) const;

 private:
  friend Metrics metrics(const FontSpec& font);
  int byte_of(std::size_t unit) const;
  std::size_t unit_of(int byte) const;

  std::unique_lock<std::recursive_mutex> lock_;
  PangoContext* context_ = nullptr;
  PangoLayout* layout_ = nullptr;
  cairo_t* fitted_ = nullptr;
  std::string utf8_;
  std::vector<int> byte_of_unit_;  // size() + 1 entries
};

// Text with "&" mnemonic marks: what is shown and which unit is underlined
// ("&&" is one "&"; a lone "&" at the end is dropped).
struct Prefixed {
  std::u16string shown;
  std::size_t marked = std::u16string::npos;
};
Prefixed strip_prefix(std::u16string_view units);

// DrawTextW into `cr` (null with DT_CALCRECT only): the text's height, or
// with DT_VCENTER or DT_BOTTOM the offset from the top to its bottom. With
// DT_CALCRECT `rect` becomes the text's rectangle and nothing is drawn.
// `opaque_background`: the background colour to fill behind each line.
int draw_text(cairo_t* cr, const FontSpec& font, std::u16string_view text, monitors::Rect& rect,
              std::uint32_t format, std::uint32_t colour, const std::uint32_t* opaque_background);

// Sets the cairo source to a COLORREF.
void set_source(cairo_t* cr, std::uint32_t colour);

}  // namespace ostrel::platform::text
