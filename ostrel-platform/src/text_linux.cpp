#include "text_linux.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "ostrel/platform/window.hpp"
#include "utf16_units.hpp"

// Last: these bring in Xlib-free but macro-heavy C headers.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its font sets behind encoded pointers, and cairo its
// per-display state until the display's last reference, so the leak checker
// takes both for leaks at exit. Linked into every program that draws text.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libcairo.so\n";
}
#endif

namespace ostrel::platform::text {
namespace {

using utf16::units::append_utf8;
using utf16::units::is_high;
using utf16::units::is_low;

namespace win = window;

// The bundled fonts, from the fonts-dejavu-core package.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
};

// One font map for the process, kept for its whole life.
PangoFontMap* font_map() {
  static PangoFontMap* map = [] {
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (m == nullptr) m = pango_cairo_font_map_new();
    if (m != nullptr && PANGO_IS_FC_FONT_MAP(m)) {
      // Only the bundled fonts: drawing must not depend on the machine's fonts.
      FcConfig* config = FcConfigCreate();
      if (config != nullptr) {
        bool any = false;
        for (const char* file : kFontFiles) {
          any = FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file)) == FcTrue || any;
        }
        if (any) pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m), config);
        FcConfigDestroy(config);
      }
    }
    if (m != nullptr) pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(m), 96.0);
    return m;
  }();
  return map;
}

PangoFontDescription* describe(const FontSpec& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.mono ? "DejaVu Sans Mono" : "DejaVu Sans");
  pango_font_description_set_absolute_size(d, font.pixel_size * PANGO_SCALE);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(std::clamp(font.weight, 100, 1000)));
  pango_font_description_set_style(d, font.italic ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
  return d;
}

PangoContext* new_context() {
  PangoFontMap* map = font_map();
  if (map == nullptr) return nullptr;
  PangoContext* context = pango_font_map_create_context(map);
  cairo_font_options_t* options = cairo_font_options_create();
  // Outlines without hinting: the same pixels whatever the FreeType build.
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  return context;
}


}  // namespace

std::recursive_mutex& drawing_mutex() {
  static auto* mu = new std::recursive_mutex;
  return *mu;
}

FontSpec default_font() { return FontSpec{}; }

FontSpec font_for(int height, int weight, bool italic, bool underline, bool strike_out, std::u16string_view face,
                  bool fixed_pitch) {
  FontSpec f;
  f.mono = fixed_pitch || face == u"Consolas";
  f.weight = weight <= 0 ? 400 : weight;
  f.italic = italic;
  f.underline = underline;
  f.strike_out = strike_out;
  if (height < 0) {
    f.pixel_size = -static_cast<double>(height);
  } else if (height > 0) {
    // A cell height: the em is the cell less the font's internal leading.
    FontSpec probe = f;
    probe.pixel_size = 100;
    const Metrics m = metrics(probe);
    f.pixel_size = m.height > 0 ? height * 100.0 / m.height : height;
  }
  return f;
}

Metrics metrics(const FontSpec& font) {
  std::lock_guard lock(drawing_mutex());
  static auto* cache = new std::map<std::tuple<bool, double, int, bool>, Metrics>;
  const auto key = std::make_tuple(font.mono, font.pixel_size, font.weight, font.italic);
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  Metrics out;
  // A line as the layouts lay it out, so that a line of DrawTextW and of an
  // edit are the same height.
  Layout line(font, u"Ag");
  if (line.layout_ != nullptr) {
    out.height = line.height();
    out.ascent = PANGO_PIXELS(pango_layout_get_baseline(line.layout_));
    out.descent = out.height - out.ascent;
    PangoFontDescription* d = describe(font);
    if (PangoFontMetrics* m = pango_context_get_metrics(line.context_, d, nullptr)) {
      out.average_width =
          static_cast<int>(std::lround(pango_font_metrics_get_approximate_char_width(m) / double(PANGO_SCALE)));
      pango_font_metrics_unref(m);
    }
    pango_font_description_free(d);
  }
  cache->emplace(key, out);
  return out;
}

void set_source(cairo_t* cr, std::uint32_t colour) {
  cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, ((colour >> 16) & 0xFF) / 255.0);
}

Layout::Layout(const FontSpec& font, std::u16string_view units) : lock_(drawing_mutex()) {
  byte_of_unit_.reserve(units.size() + 1);
  for (std::size_t i = 0; i < units.size(); ++i) {
    byte_of_unit_.push_back(static_cast<int>(utf8_.size()));
    const char16_t u = units[i];
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      append_utf8(utf8_, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      byte_of_unit_.push_back(byte_of_unit_.back());
      ++i;
    } else if (is_high(u) || is_low(u)) {
      append_utf8(utf8_, 0xFFFD);
    } else {
      append_utf8(utf8_, u);
    }
  }
  byte_of_unit_.push_back(static_cast<int>(utf8_.size()));
  context_ = new_context();
  if (context_ == nullptr) return;
  layout_ = pango_layout_new(context_);
  PangoFontDescription* d = describe(font);
  pango_layout_set_font_description(layout_, d);
  pango_font_description_free(d);
  pango_layout_set_text(layout_, utf8_.data(), static_cast<int>(utf8_.size()));
  if (font.underline || font.strike_out) {
    PangoAttrList* attributes = pango_attr_list_new();
    if (font.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.strike_out) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(layout_, attributes);
    pango_attr_list_unref(attributes);
  }
}

Layout::~Layout() {
  if (layout_ != nullptr) g_object_unref(layout_);
  if (context_ != nullptr) g_object_unref(context_);
}

int Layout::byte_of(std::size_t unit) const {
  return byte_of_unit_[std::min(unit, byte_of_unit_.size() - 1)];
}

std::size_t Layout::unit_of(int byte) const {
  auto it = std::lower_bound(byte_of_unit_.begin(), byte_of_unit_.end(), byte);
  return static_cast<std::size_t>(it - byte_of_unit_.begin());
}

void Layout::set_width(int width, Wrap wrap) {
  if (layout_ == nullptr) return;
  if (wrap == Wrap::kNone) {
    pango_layout_set_width(layout_, -1);
    return;
  }
  pango_layout_set_width(layout_, std::max(1, width) * PANGO_SCALE);
  pango_layout_set_wrap(layout_, wrap == Wrap::kWords ? PANGO_WRAP_WORD : PANGO_WRAP_WORD_CHAR);
}

void Layout::set_end_ellipsis(int width) {
  if (layout_ == nullptr) return;
  pango_layout_set_width(layout_, std::max(1, width) * PANGO_SCALE);
  pango_layout_set_ellipsize(layout_, PANGO_ELLIPSIZE_END);
}

void Layout::set_centred(bool centred) {
  if (layout_ != nullptr) pango_layout_set_alignment(layout_, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
}

void Layout::underline(std::size_t start, std::size_t end) {
  if (layout_ == nullptr || start >= end) return;
  PangoAttrList* attributes = pango_layout_get_attributes(layout_);
  attributes = attributes != nullptr ? pango_attr_list_copy(attributes) : pango_attr_list_new();
  PangoAttribute* a = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
  a->start_index = static_cast<guint>(byte_of(start));
  a->end_index = static_cast<guint>(byte_of(end));
  pango_attr_list_insert(attributes, a);
  pango_layout_set_attributes(layout_, attributes);
  pango_attr_list_unref(attributes);
}

int Layout::width() const {
  if (layout_ == nullptr) return 0;
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout_, &w, &h);
  return w;
}

int Layout::height() const {
  if (layout_ == nullptr) return 0;
  int w = 0;
  int h = 0;
  pango_layout_get_pixel_size(layout_, &w, &h);
  return h;
}

int Layout::line_count() const { return layout_ == nullptr ? 1 : pango_layout_get_line_count(layout_); }

std::vector<std::size_t> Layout::line_starts() const {
  std::vector<std::size_t> out;
  if (layout_ == nullptr) return {0};
  const int n = pango_layout_get_line_count(layout_);
  for (int i = 0; i < n; ++i) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout_, i);
    out.push_back(unit_of(line->start_index));
  }
  if (out.empty()) out.push_back(0);
  return out;
}

int Layout::x_of(std::size_t index) const {
  if (layout_ == nullptr) return 0;
  PangoRectangle strong{};
  pango_layout_get_cursor_pos(layout_, byte_of(index), &strong, nullptr);
  return static_cast<int>(std::lround(strong.x / double(PANGO_SCALE)));
}

std::size_t Layout::index_at(int x, int line) const {
  if (layout_ == nullptr) return 0;
  const int n = pango_layout_get_line_count(layout_);
  PangoLayoutLine* l = pango_layout_get_line_readonly(layout_, std::clamp(line, 0, std::max(0, n - 1)));
  if (l == nullptr) return 0;
  int index = 0;
  int trailing = 0;
  pango_layout_line_x_to_index(l, x * PANGO_SCALE, &index, &trailing);
  // Past the end of a wrapped line: before its first unit of the next line.
  const bool past_end = x * PANGO_SCALE > 0 && index >= l->start_index + l->length;
  std::size_t unit = unit_of(index);
  if (!past_end) {
    for (int t = 0; t < trailing; ++t) {
      const char* p = utf8_.data() + byte_of(unit);
      // Not g_utf8_next_char: it reads a table of GLib's, and GLib is delay-loaded.
      const char* next = g_utf8_find_next_char(p, nullptr);
      unit = unit_of(static_cast<int>(next - utf8_.data()));
    }
  }
  return std::min(unit, byte_of_unit_.size() - 1);
}

std::vector<monitors::Rect> Layout::line_rects() const {
  std::vector<monitors::Rect> out;
  if (layout_ == nullptr) return out;
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  do {
    PangoRectangle logical{};
    pango_layout_iter_get_line_extents(it, nullptr, &logical);
    pango_extents_to_pixels(&logical, nullptr);
    out.push_back({logical.x, logical.y, logical.x + logical.width, logical.y + logical.height});
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

void Layout::fit_to(cairo_t* cr) {
  if (layout_ == nullptr || cr == nullptr) return;
  pango_cairo_update_context(cr, context_);
  pango_layout_context_changed(layout_);
  fitted_ = cr;
}

void Layout::show(cairo_t* cr, double x, double y, std::uint32_t colour) const {
  if (layout_ == nullptr || utf8_.empty()) return;
  // Every context update lays the text out again, even an unchanged one.
  if (cr != fitted_) {
    pango_cairo_update_context(cr, context_);
    pango_layout_context_changed(layout_);
  }
  set_source(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout_);
}

Prefixed strip_prefix(std::u16string_view units) {
  Prefixed out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'&' && i + 1 < units.size()) {
      ++i;
      if (units[i] != u'&' && out.marked == std::u16string::npos) out.marked = out.shown.size();
    } else if (units[i] == u'&') {
      continue;
    }
    out.shown.push_back(units[i]);
  }
  return out;
}

int draw_text(cairo_t* cr, const FontSpec& font, std::u16string_view text, monitors::Rect& rect, std::uint32_t format,
              std::uint32_t colour, const std::uint32_t* opaque_background) {
  std::u16string shown;
  std::size_t marked = std::u16string::npos;
  if ((format & win::kDtNoPrefix) != 0) {
    shown = std::u16string(text);
  } else {
    Prefixed p = strip_prefix(text);
    shown = std::move(p.shown);
    if ((format & win::kDtHidePrefix) == 0) marked = p.marked;
  }
  const bool single = (format & win::kDtSingleLine) != 0;
  if (single) std::erase_if(shown, [](char16_t u) { return u == u'\r' || u == u'\n'; });
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const bool centre = (format & win::kDtCenter) != 0;
  const bool right = (format & win::kDtRight) != 0 && !centre;
  const bool ellipsis = (format & (win::kDtEndEllipsis | win::kDtWordEllipsis | win::kDtPathEllipsis)) != 0;
  const bool wrap = (format & win::kDtWordBreak) != 0 && !single;

  std::lock_guard lock(drawing_mutex());
  Layout layout(font, shown);
  layout.fit_to(cr);
  if (marked != std::u16string::npos) {
    layout.underline(marked, marked + (is_high(shown[marked]) && marked + 1 < shown.size() ? 2 : 1));
  }
  if (wrap) {
    layout.set_width(width, Layout::Wrap::kWordsAndCharacters);
    if (centre) layout.set_centred(true);
  } else if (ellipsis && (format & win::kDtCalcRect) == 0) {
    layout.set_end_ellipsis(width);
  }
  const int text_width = layout.width();
  const int text_height = layout.height();
  if ((format & win::kDtCalcRect) != 0) {
    if (!wrap) rect.right = rect.left + text_width;
    rect.bottom = rect.top + text_height;
    return text_height;
  }
  double left = rect.left;
  if (!wrap && centre) left = rect.left + std::floor((width - text_width) / 2.0);
  if (!wrap && right) left = rect.right - text_width;
  double top = rect.top;
  int result = text_height;
  if (single && (format & win::kDtVCenter) != 0) {
    top = rect.top + std::floor((height - text_height) / 2.0);
    result = static_cast<int>(top) - rect.top + text_height;
  } else if (single && (format & win::kDtBottom) != 0) {
    top = rect.bottom - text_height;
    result = height;
  }
  if (cr == nullptr) return result;
  cairo_save(cr);
  if ((format & win::kDtNoClip) == 0) {
    cairo_rectangle(cr, rect.left, rect.top, width, height);
    cairo_clip(cr);
  }
  if (opaque_background != nullptr) {
    set_source(cr, *opaque_background);
    for (const auto& r : layout.line_rects()) {
      cairo_rectangle(cr, left + r.left, top + r.top, r.right - r.left, r.bottom - r.top);
    }
    cairo_fill(cr);
  }
  layout.show(cr, left, top, colour);
  cairo_restore(cr);
  return result;
}

}  // namespace ostrel::platform::text
