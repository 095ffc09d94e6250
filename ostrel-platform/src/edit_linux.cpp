// The system class "EDIT" for the Linux window stand-in (window.hpp): single
// and multi-line edits with caret, selection, scrolling, read-only and
// password display, typed through TranslateMessage.

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "gdi_standin.hpp"
#include "ostrel/platform/window.hpp"
#include "text_linux.hpp"
#include "utf16_units.hpp"
#include "window_internal.hpp"

#include <cairo.h>

namespace ostrel::platform::window::internal {
namespace {

constexpr int kMargin = 2;
constexpr char16_t kBullet = 0x25CF;
constexpr int kWheelLines = 3;
constexpr std::size_t kMostText = 0x7FFFFFFE;

// One visual line: [start, start + length) of the text, without its line break.
struct Line {
  std::size_t start = 0;
  std::size_t length = 0;
};

struct EditData : ControlData {
  std::size_t anchor = 0;  // the fixed end of the selection
  std::size_t caret = 0;   // the moving end, where the caret is
  int scroll_x = 0;        // single line: pixels scrolled to the left
  int first_line = 0;      // multi-line: the first visible line
  std::size_t limit = kEditDefaultLimit;
  bool modified = false;
  char16_t password = 0;
  bool selecting = false;  // the left button is down on it
  int preferred_x = -1;    // for Up and Down
  std::vector<Line> lines;
  bool lines_valid = false;
  int lines_width = -1;
};

EditData& edit_data(WindowState& w) {
  if (!w.control) w.control = std::make_unique<EditData>();
  return static_cast<EditData&>(*w.control);
}

bool multiline(const WindowState& w) { return (w.style & kEsMultiline) != 0; }
bool read_only(const WindowState& w) { return (w.style & kEsReadOnly) != 0; }
bool wraps(const WindowState& w) { return multiline(w) && (w.style & kEsAutoHScroll) == 0; }
using utf16::units::is_high;
using utf16::units::is_low;
bool is_word(char16_t u) { return u != u' ' && u != u'\t' && u != u'\r' && u != u'\n'; }

int text_width_available(const WindowState& w) { return std::max(1, w.client_width() - 2 * kMargin); }
int line_height(const WindowState& w) { return std::max(1, text::metrics(font_of(w)).height); }
int visible_lines(const WindowState& w) { return std::max(1, w.client_height() / line_height(w)); }

// What a line shows: bullets for a password, no line-break characters.
std::u16string shown(const WindowState& w, const EditData& e, std::size_t start, std::size_t length) {
  std::u16string out = w.text.substr(std::min(start, w.text.size()), length);
  if (e.password != 0 && !multiline(w)) {
    std::fill(out.begin(), out.end(), e.password);
    return out;
  }
  for (char16_t& u : out) {
    if (u == u'\r' || u == u'\n') u = u' ';
  }
  return out;
}

void layout_lines(WindowState& w, EditData& e) {
  const int width = text_width_available(w);
  if (e.lines_valid && (!wraps(w) || e.lines_width == width)) return;
  e.lines.clear();
  e.lines_width = width;
  e.lines_valid = true;
  const std::u16string& t = w.text;
  if (!multiline(w)) {
    e.lines.push_back({0, t.size()});
    return;
  }
  const text::FontSpec font = font_of(w);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = t.find(u"\r\n", start);
    const std::size_t stop = end == std::u16string::npos ? t.size() : end;
    if (wraps(w) && stop > start) {
      text::Layout layout(font, shown(w, e, start, stop - start));
      layout.set_width(width, text::Layout::Wrap::kWordsAndCharacters);
      const auto starts = layout.line_starts();
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t from = start + starts[i];
        const std::size_t to = i + 1 < starts.size() ? start + starts[i + 1] : stop;
        e.lines.push_back({from, to - from});
      }
    } else {
      e.lines.push_back({start, stop - start});
    }
    if (end == std::u16string::npos) break;
    start = end + 2;
  }
}

std::size_t line_of(WindowState& w, EditData& e, std::size_t index) {
  layout_lines(w, e);
  for (std::size_t i = e.lines.size(); i-- > 0;) {
    if (e.lines[i].start <= index) return i;
  }
  return 0;
}

int x_in_line(WindowState& w, EditData& e, std::size_t line, std::size_t index) {
  const Line& l = e.lines[line];
  const std::size_t at = std::clamp(index, l.start, l.start + l.length) - l.start;
  if (at == 0) return 0;
  text::Layout layout(font_of(w), shown(w, e, l.start, l.length));
  return layout.x_of(at);
}

std::size_t index_at_x(WindowState& w, EditData& e, std::size_t line, int x) {
  const Line& l = e.lines[line];
  if (l.length == 0 || x <= 0) return l.start;
  text::Layout layout(font_of(w), shown(w, e, l.start, l.length));
  return l.start + std::min(layout.index_at(x, 0), l.length);
}

// The text position under a client point.
std::size_t hit(WindowState& w, EditData& e, int x, int y) {
  layout_lines(w, e);
  std::size_t line = 0;
  if (multiline(w)) {
    const int row = y < 0 ? -1 : y / line_height(w);
    line = static_cast<std::size_t>(std::clamp(e.first_line + row, 0, static_cast<int>(e.lines.size()) - 1));
  }
  return index_at_x(w, e, line, x - kMargin + (multiline(w) ? 0 : e.scroll_x));
}

void sync_scroll_bar(const std::shared_ptr<WindowState>& w, EditData& e) {
  if (w->scroll_bar == 0) return;
  ScrollInfo info;
  info.mask = kSifRange | kSifPage | kSifPos | kSifDisableNoScroll;
  info.min = 0;
  info.max = std::max(0, static_cast<int>(e.lines.size()) - 1);
  info.page = static_cast<std::uint32_t>(visible_lines(*w));
  info.pos = e.first_line;
  set_scroll_info(w->hwnd, kSbVert, &info, true);
}

void scroll_to_line(const std::shared_ptr<WindowState>& w, EditData& e, int first) {
  layout_lines(*w, e);
  const int highest = std::max(0, static_cast<int>(e.lines.size()) - 1);
  first = std::clamp(first, 0, highest);
  if (first == e.first_line) return;
  e.first_line = first;
  invalidate(*w, nullptr, true);
  sync_scroll_bar(w, e);
  notify_parent(w, kEnVScroll);
}

void show_caret(const std::shared_ptr<WindowState>& w, EditData& e) {
  layout_lines(*w, e);
  const std::size_t line = line_of(*w, e, e.caret);
  if (multiline(*w)) {
    const int visible = visible_lines(*w);
    if (static_cast<int>(line) < e.first_line) {
      scroll_to_line(w, e, static_cast<int>(line));
    } else if (static_cast<int>(line) >= e.first_line + visible) {
      scroll_to_line(w, e, static_cast<int>(line) - visible + 1);
    }
    if (!wraps(*w)) {
      const int x = x_in_line(*w, e, line, e.caret);
      const int available = text_width_available(*w);
      if (x < e.scroll_x || x > e.scroll_x + available) {
        e.scroll_x = std::max(0, x - available * 3 / 4);
        invalidate(*w, nullptr, true);
      }
    }
    return;
  }
  const int x = x_in_line(*w, e, 0, e.caret);
  const int available = text_width_available(*w);
  int scroll = e.scroll_x;
  // Jumps a quarter of the width, as the caret leaves the visible part.
  if (x < scroll) scroll = std::max(0, x - available / 4);
  if (x > scroll + available - 1) scroll = x - available + available / 4;
  if (scroll != e.scroll_x) {
    e.scroll_x = scroll;
    invalidate(*w, nullptr, true);
  }
}

void changed(const std::shared_ptr<WindowState>& w, EditData& e) {
  e.lines_valid = false;
  layout_lines(*w, e);
  invalidate(*w, nullptr, true);
  sync_scroll_bar(w, e);
  notify_parent(w, kEnUpdate);
  if (find_window_state(w->hwnd)) notify_parent(w, kEnChange);
}

void set_text(WindowState& w, std::u16string value) { w.set_text(std::move(value)); }

// Whether the text fits where the edit cannot scroll to it.
bool fits(const std::shared_ptr<WindowState>& w, EditData& e, const std::u16string& candidate) {
  if (!multiline(*w)) {
    if ((w->style & kEsAutoHScroll) != 0) return true;
    text::Layout layout(font_of(*w), e.password != 0 ? std::u16string(candidate.size(), e.password) : candidate);
    return layout.width() <= text_width_available(*w);
  }
  if ((w->style & kEsAutoVScroll) != 0) return true;
  // Other threads read the text meanwhile: they wait for the measurement.
  std::lock_guard lock(w->text_mu);
  std::u16string saved = std::exchange(w->text, candidate);
  e.lines_valid = false;
  layout_lines(*w, e);
  const bool ok = static_cast<int>(e.lines.size()) <= visible_lines(*w);
  w->text = std::move(saved);
  e.lines_valid = false;
  return ok;
}

std::size_t selection_start(const EditData& e) { return std::min(e.anchor, e.caret); }
std::size_t selection_end(const EditData& e) { return std::max(e.anchor, e.caret); }

// Replaces the selection with `insert`, as typing or EM_REPLACESEL does.
bool replace_selection(const std::shared_ptr<WindowState>& w, EditData& e, std::u16string insert, bool typed) {
  if (!multiline(*w)) {
    const std::size_t cut = insert.find_first_of(u"\r\n");
    if (cut != std::u16string::npos) insert.resize(cut);
  }
  const std::size_t start = selection_start(e);
  const std::size_t end = selection_end(e);
  const std::size_t remaining = w->text.size() - (end - start);
  if (remaining + insert.size() > e.limit) {
    insert.resize(e.limit > remaining ? e.limit - remaining : 0);
    if (insert.size() > 0 && is_high(insert.back())) insert.pop_back();
    notify_parent(w, kEnMaxText);
    if (insert.empty() && end == start) return false;
  }
  std::u16string candidate = w->text.substr(0, start) + insert + w->text.substr(end);
  if (typed && !fits(w, e, candidate)) {
    notify_parent(w, kEnMaxText);
    return false;
  }
  set_text(*w, std::move(candidate));
  e.anchor = e.caret = start + insert.size();
  e.modified = true;
  e.preferred_x = -1;
  changed(w, e);
  if (find_window_state(w->hwnd)) show_caret(w, e);
  return true;
}

// The unit boundary before or after `index`, over surrogate pairs and CR LF.
std::size_t step_back(const std::u16string& t, std::size_t index) {
  if (index == 0) return 0;
  if (index >= 2 && t[index - 2] == u'\r' && t[index - 1] == u'\n') return index - 2;
  if (index >= 2 && is_low(t[index - 1]) && is_high(t[index - 2])) return index - 2;
  return index - 1;
}

std::size_t step_forward(const std::u16string& t, std::size_t index) {
  if (index >= t.size()) return t.size();
  if (index + 1 < t.size() && t[index] == u'\r' && t[index + 1] == u'\n') return index + 2;
  if (index + 1 < t.size() && is_high(t[index]) && is_low(t[index + 1])) return index + 2;
  return index + 1;
}

std::size_t word_back(const std::u16string& t, std::size_t index) {
  while (index > 0 && !is_word(t[index - 1])) --index;
  while (index > 0 && is_word(t[index - 1])) --index;
  return index;
}

std::size_t word_forward(const std::u16string& t, std::size_t index) {
  while (index < t.size() && is_word(t[index])) ++index;
  while (index < t.size() && !is_word(t[index])) ++index;
  return index;
}

void move_caret(const std::shared_ptr<WindowState>& w, EditData& e, std::size_t to, bool extend) {
  e.caret = std::min(to, w->text.size());
  if (!extend) e.anchor = e.caret;
  invalidate(*w, nullptr, true);
  show_caret(w, e);
}

bool key_down(int vk) { return get_key_state(vk) < 0; }

void on_key(const std::shared_ptr<WindowState>& w, EditData& e, WParam vk) {
  const bool shift = key_down(kVkShift);
  const bool control = key_down(kVkControl);
  const std::u16string& t = w->text;
  layout_lines(*w, e);
  const std::size_t line = line_of(*w, e, e.caret);
  const Line& l = e.lines[line];
  const auto vertical = [&](int delta) {
    if (!multiline(*w)) return;
    if (e.preferred_x < 0) e.preferred_x = x_in_line(*w, e, line, e.caret);
    const int target = std::clamp(static_cast<int>(line) + delta, 0, static_cast<int>(e.lines.size()) - 1);
    const int keep = e.preferred_x;
    move_caret(w, e, index_at_x(*w, e, static_cast<std::size_t>(target), keep), shift);
    e.preferred_x = keep;
  };
  switch (vk) {
    case kVkLeft:
      e.preferred_x = -1;
      move_caret(w, e, control ? word_back(t, e.caret) : step_back(t, e.caret), shift);
      break;
    case kVkRight:
      e.preferred_x = -1;
      move_caret(w, e, control ? word_forward(t, e.caret) : step_forward(t, e.caret), shift);
      break;
    case kVkHome:
      e.preferred_x = -1;
      move_caret(w, e, control || !multiline(*w) ? 0 : l.start, shift);
      break;
    case kVkEnd:
      e.preferred_x = -1;
      move_caret(w, e, control || !multiline(*w) ? t.size() : l.start + l.length, shift);
      break;
    case kVkUp: vertical(-1); break;
    case kVkDown: vertical(1); break;
    case kVkPrior: vertical(-visible_lines(*w)); break;
    case kVkNext: vertical(visible_lines(*w)); break;
    case kVkDelete: {
      if (read_only(*w)) break;
      if (e.anchor == e.caret) {
        if (e.caret >= t.size()) break;
        e.anchor = step_forward(t, e.caret);
      }
      replace_selection(w, e, u"", false);
      break;
    }
    default:
      break;
  }
}

void on_char(const std::shared_ptr<WindowState>& w, EditData& e, char16_t c) {
  switch (c) {
    case 0x01:  // Ctrl+A
      e.anchor = 0;
      e.caret = w->text.size();
      invalidate(*w, nullptr, true);
      show_caret(w, e);
      return;
    case 0x08: {  // Backspace
      if (read_only(*w)) return;
      if (e.anchor == e.caret) {
        if (e.caret == 0) return;
        e.anchor = step_back(w->text, e.caret);
      }
      replace_selection(w, e, u"", false);
      return;
    }
    case u'\r':
      if (multiline(*w) && !read_only(*w)) replace_selection(w, e, u"\r\n", true);
      return;
    case u'\t':
      if (multiline(*w) && !read_only(*w)) replace_selection(w, e, u"\t", true);
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F || read_only(*w)) return;
  replace_selection(w, e, std::u16string(1, c), true);
}

void paint(const std::shared_ptr<WindowState>& w, EditData& e) {
  PaintStruct ps;
  const Hdc dc = begin_paint(w->hwnd, &ps);
  if (dc == 0) return;
  const bool enabled = window_enabled(*w);
  const Brush brush = control_colours(w, read_only(*w) || !enabled ? kWmCtlColorStatic : kWmCtlColorEdit, dc);
  const Rect client{0, 0, w->client_width(), w->client_height()};
  fill_rect(dc, &client, brush);
  auto state = gdi::standin::text_state(dc);
  layout_lines(*w, e);
  if (state) {
    const std::uint32_t colour = enabled ? state->text_colour : get_sys_color(kColorGrayText);
    const bool focused = get_focus() == w->hwnd;
    const bool show_selection = focused || (w->style & kEsNoHideSel) != 0;
    const std::size_t sel_start = selection_start(e);
    const std::size_t sel_end = selection_end(e);
    const int lh = line_height(*w);
    const text::FontSpec font = font_of(*w);
    gdi::standin::with_context(dc, [&](cairo_t* cr) {
      const int first = multiline(*w) ? e.first_line : 0;
      const int last = multiline(*w) ? std::min<int>(static_cast<int>(e.lines.size()), first + visible_lines(*w) + 1)
                                     : 1;
      for (int i = first; i < last; ++i) {
        const Line& l = e.lines[static_cast<std::size_t>(i)];
        const double y = multiline(*w) ? (i - first) * lh : 0;
        const double x = kMargin - e.scroll_x;
        text::Layout layout(font, shown(*w, e, l.start, l.length));
        layout.fit_to(cr);
        if (state->background_mode == gdi::kOpaque) {
          text::set_source(cr, state->background);
          cairo_rectangle(cr, x, y, layout.width(), lh);
          cairo_fill(cr);
        }
        layout.show(cr, x, y, colour);
        // The selected part of the line, in the highlight colours.
        const std::size_t from = std::max(sel_start, l.start);
        const std::size_t to = std::min(sel_end, l.start + l.length);
        const bool through_break = sel_end > l.start + l.length && sel_start <= l.start + l.length &&
                                   static_cast<std::size_t>(i) + 1 < e.lines.size();
        if (show_selection && sel_start != sel_end && (from < to || through_break)) {
          const int x0 = from < to ? layout.x_of(from - l.start) : layout.x_of(l.length);
          const int x1 = layout.x_of(to - l.start) + (through_break ? text::metrics(font).average_width / 2 : 0);
          cairo_save(cr);
          cairo_rectangle(cr, x + x0, y, std::max(1, x1 - x0), lh);
          cairo_clip(cr);
          text::set_source(cr, get_sys_color(kColorHighlight));
          cairo_paint(cr);
          layout.show(cr, x, y, get_sys_color(kColorHighlightText));
          cairo_restore(cr);
        }
        if (focused && e.caret >= l.start && e.caret <= l.start + l.length &&
            (line_of(*w, e, e.caret) == static_cast<std::size_t>(i))) {
          const int cx = static_cast<int>(x) + layout.x_of(e.caret - l.start);
          text::set_source(cr, colour);
          cairo_rectangle(cr, cx, y, 1, lh);
          cairo_fill(cr);
        }
      }
    });
  }
  end_paint(w->hwnd, &ps);
}

void on_vscroll(const std::shared_ptr<WindowState>& w, EditData& e, std::uint16_t code, int pos) {
  if (!multiline(*w)) return;
  layout_lines(*w, e);
  const int visible = visible_lines(*w);
  switch (code) {
    case kSbLineUp: scroll_to_line(w, e, e.first_line - 1); break;
    case kSbLineDown: scroll_to_line(w, e, e.first_line + 1); break;
    case kSbPageUp: scroll_to_line(w, e, e.first_line - visible); break;
    case kSbPageDown: scroll_to_line(w, e, e.first_line + visible); break;
    case kSbTop: scroll_to_line(w, e, 0); break;
    case kSbBottom: scroll_to_line(w, e, static_cast<int>(e.lines.size())); break;
    case kSbThumbTrack:
    case kSbThumbPosition: scroll_to_line(w, e, pos); break;
    default: break;
  }
}

LResult get_sel(EditData& e, WParam wparam, LParam lparam) {
  const std::size_t start = selection_start(e);
  const std::size_t end = selection_end(e);
  if (wparam != 0) *reinterpret_cast<std::uint32_t*>(wparam) = static_cast<std::uint32_t>(start);
  if (lparam != 0) *reinterpret_cast<std::uint32_t*>(lparam) = static_cast<std::uint32_t>(end);
  if (start > 0xFFFF || end > 0xFFFF) return -1;
  return static_cast<LResult>(start | (end << 16));
}

}  // namespace

LResult edit_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(hwnd);
  if (!w) return 0;
  EditData& e = edit_data(*w);
  switch (message) {
    case kWmCreate:
      if ((w->style & kEsPassword) != 0 && !multiline(*w)) e.password = kBullet;
      e.anchor = e.caret = 0;
      return 0;
    case kWmPaint:
      paint(w, e);
      return 0;
    case kWmSize:
      e.lines_valid = false;
      layout_lines(*w, e);
      scroll_to_line(w, e, e.first_line);
      sync_scroll_bar(w, e);
      return 0;
    case kWmSetFont:
      w->font = static_cast<HFont>(wparam);
      e.lines_valid = false;
      layout_lines(*w, e);
      sync_scroll_bar(w, e);
      if (lparam != 0) invalidate(*w, nullptr, true);
      return 0;
    case kWmGetFont:
      return static_cast<LResult>(w->font);
    case kWmSetText: {
      set_text(*w, std::u16string(lparam == 0 ? u"" : reinterpret_cast<const char16_t*>(lparam)));
      e.anchor = e.caret = 0;
      e.scroll_x = 0;
      e.first_line = 0;
      e.modified = false;
      e.preferred_x = -1;
      changed(w, e);
      return 1;
    }
    case kWmSetFocus:
      invalidate(*w, nullptr, true);
      notify_parent(w, kEnSetFocus);
      return 0;
    case kWmKillFocus:
      e.selecting = false;
      invalidate(*w, nullptr, true);
      notify_parent(w, kEnKillFocus);
      return 0;
    case kWmGetDlgCode: {
      LResult code = kDlgcWantChars | kDlgcHasSetSel | kDlgcWantArrows;
      if (!multiline(*w)) return code;
      const auto* msg = reinterpret_cast<const Msg*>(lparam);
      if (msg != nullptr && msg->message == kWmKeyDown) {
        // Tab and Escape leave a multi-line edit; Enter too, unless it wants it.
        if (msg->wparam == kVkTab || msg->wparam == kVkEscape) return code;
        if (msg->wparam == kVkReturn && (w->style & kEsWantReturn) == 0) return code;
      }
      return code | kDlgcWantAllKeys;
    }
    case kWmKeyDown:
      on_key(w, e, wparam);
      return 0;
    case kWmChar:
      on_char(w, e, static_cast<char16_t>(wparam));
      return 0;
    case kWmLButtonDown:
    case kWmLButtonDblClk: {
      if (get_focus() != hwnd) set_focus(hwnd);
      if (!find_window_state(hwnd)) return 0;
      const std::size_t at = hit(*w, e, low_word(static_cast<std::uintptr_t>(lparam)),
                                 high_word(static_cast<std::uintptr_t>(lparam)));
      e.preferred_x = -1;
      if (message == kWmLButtonDblClk) {
        std::size_t from = at;
        std::size_t to = at;
        while (from > 0 && is_word(w->text[from - 1])) --from;
        while (to < w->text.size() && is_word(w->text[to])) ++to;
        e.anchor = from;
        move_caret(w, e, to, true);
        return 0;
      }
      e.selecting = true;
      move_caret(w, e, at, (wparam & kMkShift) != 0);
      return 0;
    }
    case kWmMouseMove:
      if (e.selecting && (wparam & kMkLButton) != 0) {
        const std::size_t at = hit(*w, e, low_word(static_cast<std::uintptr_t>(lparam)),
                                   high_word(static_cast<std::uintptr_t>(lparam)));
        if (at != e.caret) move_caret(w, e, at, true);
      }
      return 0;
    case kWmLButtonUp:
      e.selecting = false;
      return 0;
    case kWmMouseWheel:
      if (!multiline(*w)) return def_window_proc(hwnd, message, wparam, lparam);
      scroll_to_line(w, e, e.first_line - high_word(wparam) / kWheelDelta * kWheelLines);
      return 0;
    case kWmVScroll:
      on_vscroll(w, e, static_cast<std::uint16_t>(wparam & 0xFFFF), high_word(wparam) & 0xFFFF);
      return 0;
    case kEmGetSel:
      return get_sel(e, wparam, lparam);
    case kEmSetSel: {
      const auto start = static_cast<std::intptr_t>(wparam);
      const auto end = static_cast<std::intptr_t>(lparam);
      const std::size_t size = w->text.size();
      if (start == -1) {
        e.anchor = e.caret;
      } else {
        const auto clamp = [&](std::intptr_t v) { return v < 0 ? size : std::min(static_cast<std::size_t>(v), size); };
        e.anchor = clamp(start);
        e.caret = clamp(end);
      }
      invalidate(*w, nullptr, true);
      return 0;
    }
    case kEmReplaceSel:
      replace_selection(w, e, std::u16string(lparam == 0 ? u"" : reinterpret_cast<const char16_t*>(lparam)), false);
      return 0;
    case kEmScrollCaret:
      show_caret(w, e);
      return 1;
    case kEmLineScroll:
      if (!multiline(*w)) return 0;
      scroll_to_line(w, e, e.first_line + static_cast<int>(lparam));
      return 1;
    case kEmScroll: {
      if (!multiline(*w)) return 0;
      const int before = e.first_line;
      on_vscroll(w, e, static_cast<std::uint16_t>(wparam), 0);
      return static_cast<LResult>(static_cast<std::uint16_t>(e.first_line - before)) | (1 << 16);
    }
    case kEmGetLineCount:
      layout_lines(*w, e);
      return static_cast<LResult>(e.lines.size());
    case kEmGetFirstVisibleLine:
      if (multiline(*w)) return e.first_line;
      return static_cast<LResult>(e.scroll_x <= 0 ? 0 : index_at_x(*w, e, 0, e.scroll_x));
    case kEmLineIndex: {
      layout_lines(*w, e);
      const auto line = static_cast<std::intptr_t>(wparam);
      const std::size_t index = line < 0 ? line_of(*w, e, e.caret) : static_cast<std::size_t>(line);
      return index < e.lines.size() ? static_cast<LResult>(e.lines[index].start) : -1;
    }
    case kEmLineFromChar: {
      const auto index = static_cast<std::intptr_t>(wparam);
      return static_cast<LResult>(line_of(*w, e, index < 0 ? e.caret : static_cast<std::size_t>(index)));
    }
    case kEmLineLength: {
      const auto index = static_cast<std::intptr_t>(wparam);
      const std::size_t line = line_of(*w, e, index < 0 ? e.caret : static_cast<std::size_t>(index));
      return static_cast<LResult>(e.lines[line].length);
    }
    case kEmGetLine: {
      layout_lines(*w, e);
      if (wparam >= e.lines.size() || lparam == 0) return 0;
      auto* buffer = reinterpret_cast<char16_t*>(lparam);
      std::uint16_t room = 0;
      std::memcpy(&room, buffer, sizeof room);
      const Line& l = e.lines[wparam];
      const std::size_t n = std::min<std::size_t>(room, l.length);
      std::copy_n(w->text.data() + l.start, n, buffer);
      return static_cast<LResult>(n);
    }
    case kEmSetLimitText:
      e.limit = wparam == 0 ? kMostText : static_cast<std::size_t>(wparam);
      return 0;
    case kEmGetLimitText:
      return static_cast<LResult>(e.limit);
    case kEmGetModify:
      return e.modified ? 1 : 0;
    case kEmSetModify:
      e.modified = wparam != 0;
      return 0;
    case kEmSetReadOnly:
      if (wparam != 0) w->style |= kEsReadOnly;
      else w->style &= ~kEsReadOnly;
      invalidate(*w, nullptr, true);
      return 1;
    case kEmSetPasswordChar:
      if (multiline(*w)) return 0;
      e.password = static_cast<char16_t>(wparam);
      if (e.password != 0) w->style |= kEsPassword;
      else w->style &= ~kEsPassword;
      invalidate(*w, nullptr, true);
      return 0;
    case kEmGetPasswordChar:
      return e.password;
    case kEmGetRect:
      if (lparam != 0) {
        *reinterpret_cast<Rect*>(lparam) = {kMargin, 0, std::max(kMargin, w->client_width() - kMargin),
                                            w->client_height()};
      }
      return 0;
    default:
      return def_window_proc(hwnd, message, wparam, lparam);
  }
}

}  // namespace ostrel::platform::window::internal
