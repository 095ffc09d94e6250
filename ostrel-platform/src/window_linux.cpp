// Linux stand-in for windows and the message loop: real X11 windows drawn
// with cairo and pango; see window.hpp for the model.

#include "ostrel/platform/window.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "x11_linux.hpp"

// Last: these bring in Xlib, whose macros (Status, Bool) clash with names above.
#include <cairo-xlib.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its font sets behind encoded pointers, and cairo its
// per-display state until the display's last reference, so the leak checker
// takes both for leaks at exit. Linked into every program that has windows.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libcairo.so\n";
}
#endif

namespace ostrel::platform::window {
namespace {

using Clock = std::chrono::steady_clock;

// The one font every window draws with, from the fonts-dejavu-core package.
constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kFontDescription = "DejaVu Sans 9";

// Non-client metrics (the classic values at 96 DPI).
constexpr int kFixedFrame = 3;
constexpr int kCaption = 23;
constexpr int kSmallCaption = 19;
constexpr int kCloseBoxWidth = 30;

// What GetModuleHandleW(nullptr) answers: the usual image base.
constexpr Instance kExecutableModule = 0x400000;
constexpr Cursor kArrowCursor = kIdcArrow;

enum AtomIndex : std::size_t {
  kAtomWmProtocols,
  kAtomWmDeleteWindow,
  kAtomWmName,
  kAtomWmClass,
  kAtomNetWmName,
  kAtomUtf8String,
  kAtomNetWmPid,
  kAtomNetWmState,
  kAtomNetWmStateAbove,
  kAtomNetWmStateSkipTaskbar,
  kAtomNetWmWindowType,
  kAtomNetWmWindowTypeDialog,
  kAtomNetWmWindowTypeUtility,
  kAtomNetWmWindowTypeNormal,
  kAtomNetWmUserTime,
  kAtomMotifWmHints,
  kAtomNetActiveWindow,
  kAtomNetSupportingWmCheck,
  kAtomWindowClass,
  kAtomWindowStyle,
  kAtomControlId,
  kAtomThreadId,
  kAtomClientOf,
  kAtomWake,
  kAtomCount,
};

const char* const kAtomNames[kAtomCount] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "WM_NAME",
    "WM_CLASS",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_USER_TIME",
    "_MOTIF_WM_HINTS",
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "_OSTREL_WINDOW_CLASS",
    "_OSTREL_WINDOW_STYLE",
    "_OSTREL_CONTROL_ID",
    "_OSTREL_THREAD_ID",
    "_OSTREL_CLIENT_OF",
    "_OSTREL_WAKE",
};

enum class Builtin { kNone, kStatic, kButton };

struct ClassEntry {
  std::u16string name;
  WindowProc proc = nullptr;
  Instance instance = 0;
  Cursor cursor = 0;
  Brush background = 0;
  std::uint32_t style = 0;
  std::uint16_t atom = 0;
  Builtin builtin = Builtin::kNone;
};

struct Timer {
  Hwnd hwnd = kNoWindow;
  std::uintptr_t id = 0;
  std::chrono::milliseconds interval{0};
  Clock::time_point due;
};

// The message queue and desktop connection of one thread.
struct ThreadQueue {
  std::uint32_t thread_id = 0;

  // Shared with posting threads.
  std::mutex mu;
  std::deque<Msg> posted;
  bool quit = false;
  int quit_code = 0;
  // Another thread posted here; its wake-up may have been read by Xlib on
  // that thread, so waits are kept short from then on.
  std::atomic<bool> posted_across{false};

  // Owner thread only.
  x11::DisplayPtr display;
  std::string display_name;
  Atom atoms[kAtomCount] = {};
  ::Cursor arrow = 0;
  std::vector<Timer> timers;
  std::vector<Hwnd> windows;  // creation order: parents before children
  unsigned key_state = 0;
};

struct WindowState {
  Hwnd hwnd = kNoWindow;    // the outer X window
  ::Window client = 0;      // the client X window (the outer one for a child)
  std::shared_ptr<const ClassEntry> cls;
  std::shared_ptr<ThreadQueue> owner;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  std::uintptr_t id = 0;
  Hwnd parent = kNoWindow;  // the parent of a child window, else the owner
  std::u16string text;
  int width = 0;
  int height = 0;
  int frame = 0;
  int caption = 0;
  // Owner thread only.
  bool visible = false;
  bool needs_paint = false;
  bool needs_ncpaint = false;
  bool destroying = false;
  bool pressed = false;
  bool close_pressed = false;

  bool is_child() const { return (style & kWsChild) != 0; }
  int client_width() const { return std::max(0, width - 2 * frame); }
  int client_height() const { return std::max(0, height - 2 * frame - caption); }
};

// Process-wide: the classes and the windows of every thread.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<const ClassEntry>> classes;
  std::map<Hwnd, std::shared_ptr<WindowState>> windows;
  std::map<::Window, Hwnd> clients;  // client X window -> its window
  std::uint16_t next_atom = 0xC000;
};

LResult static_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);
LResult button_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);

// Never destroyed: windows of threads that end during static destruction
// still find it.
Registry& registry() {
  static auto* r = [] {
    auto* reg = new Registry;
    auto add = [&](std::u16string name, WindowProc proc, Builtin builtin) {
      auto c = std::make_shared<ClassEntry>();
      c->name = std::move(name);
      c->proc = proc;
      c->cursor = kArrowCursor;
      c->builtin = builtin;
      c->atom = reg->next_atom++;
      reg->classes.push_back(std::move(c));
    };
    add(u"STATIC", &static_proc, Builtin::kStatic);
    add(u"BUTTON", &button_proc, Builtin::kButton);
    return reg;
  }();
  return *r;
}

thread_local std::uint32_t t_last_error = 0;

void set_last_error(std::uint32_t error) { t_last_error = error; }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// The calling thread's queue; its windows are forgotten when the thread ends.
struct ThreadSlot {
  std::shared_ptr<ThreadQueue> queue;
  ~ThreadSlot() {
    if (!queue) return;
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (auto it = reg.windows.begin(); it != reg.windows.end();) {
      if (it->second->owner == queue) {
        reg.clients.erase(it->second->client);
        it = reg.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
};
thread_local ThreadSlot t_slot;

ThreadQueue& this_queue() {
  if (!t_slot.queue) {
    t_slot.queue = std::make_shared<ThreadQueue>();
    t_slot.queue->thread_id = current_thread_id();
  }
  return *t_slot.queue;
}

std::shared_ptr<WindowState> find_window_state(Hwnd hwnd) {
  if (hwnd == kNoWindow) return nullptr;
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.windows.find(hwnd);
  return it == reg.windows.end() ? nullptr : it->second;
}

// A window of the calling thread, or null.
std::shared_ptr<WindowState> own_window(Hwnd hwnd) {
  auto w = find_window_state(hwnd);
  if (!w || !t_slot.queue || w->owner != t_slot.queue) return nullptr;
  return w;
}

// The X display of the calling process's session. A thread keeps its
// connection while it has windows; without windows it follows the session's
// display and connects again after a lost connection.
Display* ensure_display(ThreadQueue& q) {
  if (q.display && !q.windows.empty()) return x11::connection_lost(q.display.get()) ? nullptr : q.display.get();
  auto identity = tokens::current_process_identity();
  const std::string name = identity ? sessions::session_x_display(identity->token.session_id) : std::string();
  if (q.display && name == q.display_name && !x11::connection_lost(q.display.get())) return q.display.get();
  q.display.reset();
  q.display_name.clear();
  if (name.empty()) return nullptr;
  auto display = x11::open_display(name);
  if (!display) return nullptr;
  XInternAtoms(display.get(), const_cast<char**>(kAtomNames), kAtomCount, False, q.atoms);
  q.arrow = XCreateFontCursor(display.get(), XC_left_ptr);
  q.display = std::move(display);
  q.display_name = name;
  return q.display.get();
}

Atom atom(ThreadQueue& q, AtomIndex index) { return q.atoms[index]; }

LParam make_lparam(int low, int high) {
  return static_cast<LParam>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                             (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}

WParam make_wparam(std::uint16_t low, std::uint16_t high) {
  return static_cast<WParam>(low) | (static_cast<WParam>(high) << 16);
}

std::u16string_view view_of(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

std::shared_ptr<const ClassEntry> find_class(std::u16string_view name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (const auto& c : reg.classes) {
    if (desktop::names_equal_ignoring_ascii_case(c->name, name)) return c;
  }
  return nullptr;
}

// ------------------------------------------------------------------ colours

std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) |
         (static_cast<std::uint32_t>(b) << 16);
}

std::uint32_t brush_colour(Brush brush, std::uint32_t fallback) {
  if (brush >= 1 && brush <= 31) return get_sys_color(static_cast<int>(brush - 1));
  return fallback;
}

unsigned long pixel_of(Display* d, std::uint32_t colour) {
  XColor c{};
  c.red = static_cast<unsigned short>((colour & 0xFF) * 257);
  c.green = static_cast<unsigned short>(((colour >> 8) & 0xFF) * 257);
  c.blue = static_cast<unsigned short>(((colour >> 16) & 0xFF) * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c) == 0) return BlackPixel(d, DefaultScreen(d));
  return c.pixel;
}

void set_source(cairo_t* cr, std::uint32_t colour) {
  cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, ((colour >> 16) & 0xFF) / 255.0);
}

// Themed push-button colours.
constexpr std::uint32_t kButtonFace = 0x00E1E1E1;
constexpr std::uint32_t kButtonBorder = 0x00ADADAD;
constexpr std::uint32_t kButtonPressedFace = 0x00F7E4CC;
constexpr std::uint32_t kButtonPressedBorder = 0x00995400;
constexpr std::uint32_t kCloseBoxPressed = 0x002311E8;

// ------------------------------------------------------------------ text

struct DisplayText {
  std::string utf8;
  // The character a "&" prefix marks, as a byte range; start < 0: none.
  int underline_start = -1;
  int underline_end = -1;
};

// Static and button texts mark a mnemonic with "&" ("&&" is one "&") unless
// the control asks for its text as it stands.
DisplayText display_text(std::u16string_view units, bool prefix) {
  DisplayText out;
  if (!prefix) {
    out.utf8 = utf16::to_utf8_lossy(units);
    return out;
  }
  std::u16string shown;
  std::size_t marked = std::u16string::npos;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'&' && i + 1 < units.size()) {
      ++i;
      if (units[i] != u'&' && marked == std::u16string::npos) marked = shown.size();
    } else if (units[i] == u'&') {
      continue;
    }
    shown.push_back(units[i]);
  }
  if (marked == std::u16string::npos) {
    out.utf8 = utf16::to_utf8_lossy(shown);
    return out;
  }
  const std::size_t end = marked + ((shown[marked] >= 0xD800 && shown[marked] <= 0xDBFF) ? 2 : 1);
  const std::string before = utf16::to_utf8_lossy(std::u16string_view(shown).substr(0, marked));
  const std::string mark = utf16::to_utf8_lossy(std::u16string_view(shown).substr(marked, end - marked));
  out.utf8 = before + mark + utf16::to_utf8_lossy(std::u16string_view(shown).substr(end));
  out.underline_start = static_cast<int>(before.size());
  out.underline_end = static_cast<int>(before.size() + mark.size());
  return out;
}

// One font map for the process, kept for its whole life; pango's objects
// are not shared between threads, so every use holds the drawing lock.
std::mutex& drawing_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

PangoFontMap* font_map() {
  static PangoFontMap* map = [] {
    PangoFontMap* m = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (m == nullptr) m = pango_cairo_font_map_new();
    if (m != nullptr && PANGO_IS_FC_FONT_MAP(m)) {
      // Only the bundled font: drawing must not depend on the machine's fonts.
      FcConfig* config = FcConfigCreate();
      if (config != nullptr) {
        if (FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(kFontFile)) == FcTrue) {
          pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(m), config);
        }
        FcConfigDestroy(config);
      }
    }
    if (m != nullptr) pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(m), 96.0);
    return m;
  }();
  return map;
}

enum class Align { kLeft, kCentre };

// Draws `text` inside (x, y, width, height): wrapped at word boundaries for
// kLeft, one centred line for kCentre.
void draw_text(cairo_t* cr, const DisplayText& text, double x, double y, int width, int height, Align align,
               std::uint32_t colour) {
  std::lock_guard lock(drawing_mutex());
  PangoFontMap* map = font_map();
  if (map == nullptr || text.utf8.empty()) return;
  PangoContext* context = pango_font_map_create_context(map);
  cairo_font_options_t* options = cairo_font_options_create();
  // Outlines without hinting: the same pixels whatever the FreeType build.
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_cairo_update_context(cr, context);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string(kFontDescription);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, text.utf8.data(), static_cast<int>(text.utf8.size()));
  if (text.underline_start >= 0) {
    PangoAttrList* attributes = pango_attr_list_new();
    PangoAttribute* underline = pango_attr_underline_new(PANGO_UNDERLINE_SINGLE);
    underline->start_index = static_cast<guint>(text.underline_start);
    underline->end_index = static_cast<guint>(text.underline_end);
    pango_attr_list_insert(attributes, underline);
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  double left = x;
  double top = y;
  if (align == Align::kLeft) {
    pango_layout_set_width(layout, std::max(1, width) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    int w = 0;
    int h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    left = x + std::floor((width - w) / 2.0);
    top = y + std::floor((height - h) / 2.0);
  }
  cairo_save(cr);
  cairo_rectangle(cr, x, y, width, height);
  cairo_clip(cr);
  set_source(cr, colour);
  cairo_move_to(cr, left, top);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
  g_object_unref(context);
}

// ------------------------------------------------------------------ painting

struct Surface {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  Surface(Display* d, ::Window w, int width, int height) {
    surface = cairo_xlib_surface_create(d, w, DefaultVisual(d, DefaultScreen(d)), std::max(1, width),
                                        std::max(1, height));
    cr = cairo_create(surface);
  }
  ~Surface() {
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
};

Rect close_box(const WindowState& w) {
  const int right = w.width - w.frame - 1;
  return {right - kCloseBoxWidth, w.frame, right, w.frame + w.caption};
}

bool inside(const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

void paint_frame(ThreadQueue& q, const WindowState& w) {
  Display* d = q.display.get();
  if (d == nullptr || w.frame == 0) return;
  Surface s(d, w.hwnd, w.width, w.height);
  set_source(s.cr, get_sys_color(kColorActiveCaption));
  cairo_paint(s.cr);
  set_source(s.cr, get_sys_color(kColorBtnShadow));
  cairo_set_line_width(s.cr, 1.0);
  cairo_rectangle(s.cr, 0.5, 0.5, w.width - 1.0, w.height - 1.0);
  cairo_stroke(s.cr);
  if (w.caption == 0) return;
  int text_right = w.width - w.frame;
  if ((w.style & kWsSysMenu) != 0) {
    const Rect box = close_box(w);
    text_right = box.left;
    if (w.close_pressed) {
      set_source(s.cr, kCloseBoxPressed);
      cairo_rectangle(s.cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
      cairo_fill(s.cr);
    }
    const double cx = (box.left + box.right) / 2.0;
    const double cy = (box.top + box.bottom) / 2.0;
    set_source(s.cr, get_sys_color(kColorCaptionText));
    cairo_set_line_width(s.cr, 1.0);
    cairo_move_to(s.cr, cx - 4.5, cy - 4.5);
    cairo_line_to(s.cr, cx + 4.5, cy + 4.5);
    cairo_move_to(s.cr, cx + 4.5, cy - 4.5);
    cairo_line_to(s.cr, cx - 4.5, cy + 4.5);
    cairo_stroke(s.cr);
  }
  const int left = w.frame + 6;
  draw_text(s.cr, display_text(w.text, false), left, w.frame, std::max(0, text_right - left - 4), w.caption,
            Align::kLeft, get_sys_color(kColorCaptionText));
}

void paint_client(ThreadQueue& q, const WindowState& w) {
  Display* d = q.display.get();
  if (d == nullptr) return;
  const int width = w.client_width();
  const int height = w.client_height();
  Surface s(d, w.client, width, height);
  switch (w.cls->builtin) {
    case Builtin::kStatic:
      set_source(s.cr, get_sys_color(kColorBtnFace));
      cairo_paint(s.cr);
      draw_text(s.cr, display_text(w.text, (w.style & kSsNoPrefix) == 0), 0, 0, width, height, Align::kLeft,
                get_sys_color(kColorWindowText));
      break;
    case Builtin::kButton: {
      set_source(s.cr, w.pressed ? kButtonPressedFace : kButtonFace);
      cairo_paint(s.cr);
      set_source(s.cr, w.pressed ? kButtonPressedBorder : kButtonBorder);
      cairo_set_line_width(s.cr, 1.0);
      cairo_rectangle(s.cr, 0.5, 0.5, width - 1.0, height - 1.0);
      cairo_stroke(s.cr);
      const std::uint32_t colour =
          (w.style & kWsDisabled) != 0 ? get_sys_color(kColorBtnShadow) : get_sys_color(kColorBtnText);
      draw_text(s.cr, display_text(w.text, true), 0, 0, width, height, Align::kCentre, colour);
      break;
    }
    case Builtin::kNone:
      set_source(s.cr, brush_colour(w.cls->background, get_sys_color(kColorWindow)));
      cairo_paint(s.cr);
      break;
  }
}

void invalidate(WindowState& w) {
  w.needs_paint = true;
}

// ------------------------------------------------------------------ X helpers

void put_cardinals(ThreadQueue& q, ::Window w, Atom property, const std::vector<long>& values) {
  XChangeProperty(q.display.get(), w, property, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void put_atoms(ThreadQueue& q, ::Window w, Atom property, const std::vector<Atom>& values) {
  std::vector<long> longs(values.begin(), values.end());
  XChangeProperty(q.display.get(), w, property, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(longs.size()));
}

void put_utf8(ThreadQueue& q, ::Window w, Atom property, std::string_view text) {
  XChangeProperty(q.display.get(), w, property, atom(q, kAtomUtf8String), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

std::optional<std::string> read_bytes(Display* d, ::Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data != nullptr && format == 8) out = std::string(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<std::vector<long>> read_cardinals(Display* d, ::Window w, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 64, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<std::vector<long>> out;
  if (data != nullptr && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    out = std::vector<long>(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::vector<::Window> x_children(Display* d, ::Window w) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* list = nullptr;
  unsigned int count = 0;
  std::vector<::Window> out;
  if (XQueryTree(d, w, &root, &parent, &list, &count) == 0) return out;
  if (list != nullptr) {
    out.assign(list, list + count);
    XFree(list);
  }
  return out;
}

std::optional<::Window> x_parent(Display* d, ::Window w) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* list = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root, &parent, &list, &count) == 0) return std::nullopt;
  if (list != nullptr) XFree(list);
  return parent;
}

// The display the calling thread queries with.
Display* query_display() { return ensure_display(this_queue()); }

struct ForeignWindow {
  std::string class_name;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
};

// A window of this layer on the display (of any process), or nothing.
std::optional<ForeignWindow> foreign_window(Display* d, ::Window w) {
  ThreadQueue& q = this_queue();
  auto cls = read_bytes(d, w, atom(q, kAtomWindowClass));
  if (!cls) return std::nullopt;
  ForeignWindow out;
  out.class_name = std::move(*cls);
  if (auto styles = read_cardinals(d, w, atom(q, kAtomWindowStyle)); styles && styles->size() >= 2) {
    out.style = static_cast<std::uint32_t>((*styles)[0]);
    out.ex_style = static_cast<std::uint32_t>((*styles)[1]);
  }
  return out;
}

// The X window that holds a window's children: its client window.
::Window client_of(Display* d, ::Window w) {
  ThreadQueue& q = this_queue();
  for (::Window c : x_children(d, w)) {
    auto owner = read_cardinals(d, c, atom(q, kAtomClientOf));
    if (owner && !owner->empty() && static_cast<::Window>((*owner)[0]) == w) return c;
  }
  return w;
}

// Windows of this layer directly below `w` (through its client window).
std::vector<::Window> child_windows(Display* d, ::Window w) {
  std::vector<::Window> out;
  for (::Window c : x_children(d, client_of(d, w))) {
    if (foreign_window(d, c)) out.push_back(c);
  }
  return out;
}

bool window_manager_running(ThreadQueue& q) {
  Display* d = q.display.get();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), atom(q, kAtomNetSupportingWmCheck), 0, 1, False,
                                        XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                     count > 0;
  if (data != nullptr) XFree(data);
  return found;
}

// The window under the root that holds `w` (its top-level window).
::Window top_level_x(Display* d, ::Window w) {
  const ::Window root = DefaultRootWindow(d);
  ::Window current = w;
  for (int depth = 0; depth < 64 && current != 0 && current != root; ++depth) {
    if (auto f = foreign_window(d, current); f && (f->style & kWsChild) == 0) return current;
    auto parent = x_parent(d, current);
    if (!parent || *parent == root) return current;
    current = *parent;
  }
  return 0;
}

// ------------------------------------------------------------------ windows

std::shared_ptr<WindowState> top_level_of(std::shared_ptr<WindowState> w) {
  int guard = 0;
  while (w && w->is_child() && guard++ < 64) {
    auto parent = find_window_state(w->parent);
    if (!parent) break;
    w = parent;
  }
  return w;
}

LResult call_proc(const std::shared_ptr<WindowState>& w, std::uint32_t message, WParam wparam, LParam lparam) {
  if (!w || !w->cls || w->cls->proc == nullptr) return 0;
  return w->cls->proc(w->hwnd, message, wparam, lparam);
}

void post_to(ThreadQueue& q, const Msg& m) {
  std::lock_guard lock(q.mu);
  q.posted.push_back(m);
}

bool is_foreground(ThreadQueue& q, const WindowState& top) {
  Display* d = q.display.get();
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return false;
  return top_level_x(d, focus) == top.hwnd;
}

void activate(ThreadQueue& q, const WindowState& top) {
  Display* d = q.display.get();
  if (window_manager_running(q)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = top.hwnd;
    e.xclient.message_type = atom(q, kAtomNetActiveWindow);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XRaiseWindow(d, top.hwnd);
    XSetInputFocus(d, top.hwnd, RevertToParent, CurrentTime);
  }
  XFlush(d);
}

std::vector<std::shared_ptr<WindowState>> subtree(const std::shared_ptr<WindowState>& w) {
  std::vector<std::shared_ptr<WindowState>> out{w};
  for (std::size_t i = 0; i < out.size(); ++i) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& [hwnd, state] : reg.windows) {
      if (state->is_child() && state->parent == out[i]->hwnd) out.push_back(state);
    }
  }
  return out;
}

bool is_descendant(Hwnd window, Hwnd ancestor) {
  auto w = find_window_state(window);
  int guard = 0;
  while (w && w->is_child() && guard++ < 64) {
    if (w->parent == ancestor) return true;
    w = find_window_state(w->parent);
  }
  return false;
}

// ------------------------------------------------------------------ keyboard

std::uint16_t virtual_key(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint16_t>(0x41 + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint16_t>(0x41 + (sym - XK_A));
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint16_t>(0x30 + (sym - XK_0));
  if (sym >= XK_F1 && sym <= XK_F24) return static_cast<std::uint16_t>(0x70 + (sym - XK_F1));
  switch (sym) {
    case XK_BackSpace: return 0x08;
    case XK_Tab: return 0x09;
    case XK_Return: return 0x0D;
    case XK_Shift_L: case XK_Shift_R: return 0x10;
    case XK_Control_L: case XK_Control_R: return 0x11;
    case XK_Alt_L: case XK_Alt_R: return 0x12;
    case XK_Escape: return 0x1B;
    case XK_space: return 0x20;
    case XK_Left: return 0x25;
    case XK_Up: return 0x26;
    case XK_Right: return 0x27;
    case XK_Down: return 0x28;
    case XK_Delete: return 0x2E;
    default: return 0;
  }
}

// ------------------------------------------------------------------ events

void on_button(ThreadQueue& q, const XButtonEvent& e, bool press) {
  if (e.button != Button1) return;
  std::shared_ptr<WindowState> w;
  bool client = true;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.windows.find(e.window); it != reg.windows.end()) {
      w = it->second;
      client = w->is_child();
    } else if (auto c = reg.clients.find(e.window); c != reg.clients.end()) {
      if (auto owner = reg.windows.find(c->second); owner != reg.windows.end()) w = owner->second;
    }
  }
  if (!w || w->owner.get() != &q || (w->style & kWsDisabled) != 0) return;
  std::uint16_t hit = kHtClient;
  if (!client) {
    if ((w->style & kWsSysMenu) != 0 && w->caption > 0 && inside(close_box(*w), e.x, e.y)) {
      hit = kHtClose;
    } else if (e.y >= w->frame && e.y < w->frame + w->caption && e.x >= 0 && e.x < w->width) {
      hit = kHtCaption;
    } else if (e.x >= 0 && e.y >= 0 && e.x < w->width && e.y < w->height) {
      hit = kHtBorder;
    } else {
      hit = 0;
    }
  }
  if (press) {
    auto top = top_level_of(w);
    if (top && !is_foreground(q, *top)) {
      const LResult r = call_proc(w, kWmMouseActivate, top->hwnd, make_lparam(hit, kWmLButtonDown));
      if ((r == kMaActivate || r == kMaActivateAndEat) && (top->ex_style & kWsExNoActivate) == 0 &&
          find_window_state(top->hwnd)) {
        activate(q, *top);
      }
      if (r == kMaActivateAndEat || r == kMaNoActivateAndEat) return;
      if (!find_window_state(w->hwnd)) return;
    }
  }
  Msg m;
  m.hwnd = w->hwnd;
  m.time = static_cast<std::uint32_t>(e.time);
  m.pt = {e.x_root, e.y_root};
  if (client) {
    m.message = press ? kWmLButtonDown : kWmLButtonUp;
    m.wparam = press ? kMkLButton : 0;
    m.lparam = make_lparam(e.x, e.y);
  } else {
    m.message = press ? kWmNcLButtonDown : kWmNcLButtonUp;
    m.wparam = hit;
    m.lparam = make_lparam(e.x_root, e.y_root);
  }
  post_to(q, m);
}

void on_key(ThreadQueue& q, XKeyEvent& e, bool press) {
  auto w = find_window_state(e.window);
  if (!w) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (auto c = reg.clients.find(e.window); c != reg.clients.end()) {
      if (auto owner = reg.windows.find(c->second); owner != reg.windows.end()) w = owner->second;
    }
  }
  w = top_level_of(w);
  if (!w || w->owner.get() != &q) return;
  const std::uint16_t vk = virtual_key(XLookupKeysym(&e, 0));
  if (vk == 0) return;
  q.key_state = e.state;
  const bool alt = (e.state & Mod1Mask) != 0 || vk == 0x12;
  const bool system = alt || vk == 0x79;  // F10 also goes to the system
  const std::uint32_t scan = e.keycode >= 8 ? (e.keycode - 8) & 0xFF : 0;
  std::uint32_t flags = 1 | (scan << 16);
  if (alt) flags |= 1u << 29;
  if (!press) flags |= (1u << 30) | (1u << 31);
  Msg m;
  m.hwnd = w->hwnd;
  m.message = press ? (system ? kWmSysKeyDown : kWmKeyDown) : (system ? kWmSysKeyUp : kWmKeyUp);
  m.wparam = vk;
  m.lparam = static_cast<LParam>(static_cast<std::int32_t>(flags));
  m.time = static_cast<std::uint32_t>(e.time);
  m.pt = {e.x_root, e.y_root};
  post_to(q, m);
}

void on_event(ThreadQueue& q, XEvent& e) {
  switch (e.type) {
    case Expose: {
      if (e.xexpose.count != 0) break;
      Registry& reg = registry();
      std::lock_guard lock(reg.mu);
      if (auto it = reg.windows.find(e.xexpose.window); it != reg.windows.end()) {
        if (it->second->is_child()) it->second->needs_paint = true;
        else it->second->needs_ncpaint = true;
      } else if (auto c = reg.clients.find(e.xexpose.window); c != reg.clients.end()) {
        if (auto owner = reg.windows.find(c->second); owner != reg.windows.end()) owner->second->needs_paint = true;
      }
      break;
    }
    case ButtonPress:
    case ButtonRelease:
      on_button(q, e.xbutton, e.type == ButtonPress);
      break;
    case KeyPress:
    case KeyRelease:
      on_key(q, e.xkey, e.type == KeyPress);
      break;
    case ClientMessage:
      if (e.xclient.message_type == atom(q, kAtomWmProtocols) &&
          static_cast<Atom>(e.xclient.data.l[0]) == atom(q, kAtomWmDeleteWindow)) {
        auto w = find_window_state(e.xclient.window);
        if (w && w->owner.get() == &q && !w->is_child()) {
          Msg m;
          m.hwnd = w->hwnd;
          m.message = kWmSysCommand;
          m.wparam = kScClose;
          post_to(q, m);
        }
      }
      break;
    default:
      break;
  }
}

// Every event the connection has, without waiting.
void pump(ThreadQueue& q) {
  Display* d = q.display.get();
  if (d == nullptr) return;
  while (!x11::connection_lost(d) && XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    on_event(q, e);
  }
}

bool matches(const Msg& m, Hwnd filter, std::uint32_t min, std::uint32_t max) {
  if ((min != 0 || max != 0) && (m.message < min || m.message > max)) return false;
  if (filter == kNoWindow) return true;
  return m.hwnd != kNoWindow && (m.hwnd == filter || is_descendant(m.hwnd, filter));
}

}  // namespace

// ================================================================== calls

std::uint32_t get_last_error() { return t_last_error; }

Instance get_module_handle(const char16_t* module_name) {
  if (module_name != nullptr) {
    set_last_error(126);  // ERROR_MOD_NOT_FOUND
    return 0;
  }
  return kExecutableModule;
}

Cursor load_cursor(Instance instance, std::uintptr_t cursor_id) {
  if (instance != 0 || cursor_id != kIdcArrow) {
    set_last_error(1813);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    return 0;
  }
  return kArrowCursor;
}

std::uint16_t register_class_ex(const WindowClass& window_class) {
  if (window_class.proc == nullptr || window_class.class_name == nullptr || *window_class.class_name == u'\0') {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (const auto& c : reg.classes) {
    if (desktop::names_equal_ignoring_ascii_case(c->name, window_class.class_name)) {
      set_last_error(kErrorClassAlreadyExists);
      return 0;
    }
  }
  auto c = std::make_shared<ClassEntry>();
  c->name = window_class.class_name;
  c->proc = window_class.proc;
  c->instance = window_class.instance;
  c->cursor = window_class.cursor;
  c->background = window_class.background;
  c->style = window_class.style;
  c->atom = reg.next_atom++;
  reg.classes.push_back(c);
  return c->atom;
}

bool unregister_class(const char16_t* class_name, Instance instance) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  for (auto it = reg.classes.begin(); it != reg.classes.end(); ++it) {
    const auto& c = *it;
    if (c->builtin != Builtin::kNone || c->instance != instance ||
        !desktop::names_equal_ignoring_ascii_case(c->name, view_of(class_name))) {
      continue;
    }
    for (const auto& [hwnd, w] : reg.windows) {
      if (w->cls == c) {
        set_last_error(1412);  // ERROR_CLASS_HAS_WINDOWS
        return false;
      }
    }
    reg.classes.erase(it);
    return true;
  }
  set_last_error(1411);  // ERROR_CLASS_DOES_NOT_EXIST
  return false;
}

Hwnd create_window_ex(std::uint32_t ex_style, const char16_t* class_name, const char16_t* window_name,
                      std::uint32_t style, int x, int y, int width, int height, Hwnd parent, std::uintptr_t menu,
                      Instance instance, void* param) {
  ThreadQueue& q = this_queue();
  auto cls = find_class(view_of(class_name));
  if (!cls) {
    set_last_error(kErrorCannotFindWindowClass);
    return kNoWindow;
  }
  const bool child = (style & kWsChild) != 0;
  std::shared_ptr<WindowState> parent_state;
  if (child && parent == kNoWindow) {
    set_last_error(kErrorTlwWithWschild);
    return kNoWindow;
  }
  if (parent != kNoWindow) {
    parent_state = own_window(parent);
    if (!parent_state) {
      set_last_error(kErrorInvalidWindowHandle);
      return kNoWindow;
    }
  }
  Display* d = ensure_display(q);
  if (d == nullptr) {
    set_last_error(kErrorAccessDenied);
    return kNoWindow;
  }

  auto w = std::make_shared<WindowState>();
  w->cls = cls;
  w->owner = t_slot.queue;
  w->style = style & ~kWsVisible;
  w->ex_style = ex_style;
  w->id = child ? menu : 0;
  w->parent = parent;
  w->text = std::u16string(view_of(window_name));
  if (!child && (style & kWsCaption) == kWsCaption) {
    w->frame = kFixedFrame;
    w->caption = (ex_style & kWsExToolWindow) != 0 ? kSmallCaption : kCaption;
  } else if (!child && (style & kWsBorder) != 0) {
    w->frame = 1;
  }
  // A top-level window's default size and place: three quarters of the
  // primary screen, centred on it. The default width brings the height.
  if (width == kCwUseDefault) {
    width = child ? 0 : get_system_metrics(kSmCxScreen) * 3 / 4;
    height = child ? 0 : get_system_metrics(kSmCyScreen) * 3 / 4;
  } else if (height == kCwUseDefault) {
    height = 0;
  }
  w->width = std::max(0, width);
  w->height = std::max(0, height);
  if (x == kCwUseDefault) {
    if (child) {
      x = 0;
      y = 0;
    } else {
      x = std::max(0, (get_system_metrics(kSmCxScreen) - w->width) / 2);
      y = std::max(0, (get_system_metrics(kSmCyScreen) - w->height) / 2);
    }
  }

  const std::uint32_t background =
      child ? (cls->builtin == Builtin::kButton ? kButtonFace
                                                : cls->builtin == Builtin::kStatic
                                                      ? get_sys_color(kColorBtnFace)
                                                      : brush_colour(cls->background, get_sys_color(kColorWindow)))
            : get_sys_color(kColorActiveCaption);
  XSetWindowAttributes a{};
  a.background_pixel = pixel_of(d, background);
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | (child ? 0 : KeyPressMask | KeyReleaseMask);
  a.cursor = cls->cursor == kArrowCursor ? q.arrow : None;
  const ::Window x_parent = child ? parent_state->client : DefaultRootWindow(d);
  const ::Window outer =
      XCreateWindow(d, x_parent, x, y, static_cast<unsigned>(std::max(1, w->width)),
                    static_cast<unsigned>(std::max(1, w->height)), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWEventMask | CWCursor, &a);
  w->hwnd = outer;
  w->client = outer;
  if (!child) {
    XSetWindowAttributes ca{};
    ca.background_pixel = pixel_of(d, brush_colour(cls->background, get_sys_color(kColorWindow)));
    ca.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    ca.cursor = a.cursor;
    w->client = XCreateWindow(d, outer, w->frame, w->frame + w->caption,
                              static_cast<unsigned>(std::max(1, w->client_width())),
                              static_cast<unsigned>(std::max(1, w->client_height())), 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWCursor, &ca);
    put_cardinals(q, w->client, atom(q, kAtomClientOf), {static_cast<long>(outer)});
    XMapWindow(d, w->client);
  }

  const std::string title = utf16::to_utf8_lossy(w->text);
  const std::string class_utf8 = utf16::to_utf8_lossy(cls->name);
  put_utf8(q, outer, atom(q, kAtomWindowClass), class_utf8);
  put_utf8(q, outer, atom(q, kAtomNetWmName), title);
  put_cardinals(q, outer, atom(q, kAtomWindowStyle), {static_cast<long>(w->style), static_cast<long>(ex_style)});
  put_cardinals(q, outer, atom(q, kAtomControlId), {static_cast<long>(static_cast<std::uint32_t>(w->id))});
  put_cardinals(q, outer, atom(q, kAtomNetWmPid), {static_cast<long>(::getpid())});
  put_cardinals(q, outer, atom(q, kAtomThreadId), {static_cast<long>(q.thread_id)});
  if (!child) {
    put_utf8(q, outer, atom(q, kAtomWmName), title);
    std::string wm_class = "ostrel";
    wm_class.push_back('\0');
    wm_class += class_utf8;
    wm_class.push_back('\0');
    XChangeProperty(d, outer, atom(q, kAtomWmClass), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(wm_class.data()), static_cast<int>(wm_class.size()));
    Atom protocols[] = {atom(q, kAtomWmDeleteWindow)};
    XSetWMProtocols(d, outer, protocols, 1);
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = (ex_style & kWsExNoActivate) != 0 ? False : True;
    hints.initial_state = NormalState;
    XSetWMHints(d, outer, &hints);
    // Placed where asked and of a fixed size (no sizing frame).
    XSizeHints size{};
    size.flags = PPosition | PSize | PMinSize | PMaxSize;
    size.x = x;
    size.y = y;
    size.width = size.min_width = size.max_width = std::max(1, w->width);
    size.height = size.min_height = size.max_height = std::max(1, w->height);
    XSetWMNormalHints(d, outer, &size);
    // The frame is drawn here; a window manager adds none.
    const long motif[5] = {2, 0, 0, 0, 0};
    XChangeProperty(d, outer, atom(q, kAtomMotifWmHints), atom(q, kAtomMotifWmHints), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    put_atoms(q, outer, atom(q, kAtomNetWmWindowType),
              {(ex_style & kWsExToolWindow) != 0     ? atom(q, kAtomNetWmWindowTypeUtility)
               : (ex_style & kWsExDlgModalFrame) != 0 ? atom(q, kAtomNetWmWindowTypeDialog)
                                                      : atom(q, kAtomNetWmWindowTypeNormal)});
    std::vector<Atom> state;
    if ((ex_style & kWsExTopmost) != 0) state.push_back(atom(q, kAtomNetWmStateAbove));
    if ((ex_style & kWsExToolWindow) != 0) state.push_back(atom(q, kAtomNetWmStateSkipTaskbar));
    if (!state.empty()) put_atoms(q, outer, atom(q, kAtomNetWmState), state);
    if (parent_state) XSetTransientForHint(d, outer, parent_state->hwnd);
  }
  XSync(d, False);
  XWindowAttributes check{};
  if (outer == 0 || x11::connection_lost(d) || XGetWindowAttributes(d, outer, &check) == 0) {
    set_last_error(kErrorAccessDenied);
    return kNoWindow;
  }

  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.windows[outer] = w;
    if (w->client != outer) reg.clients[w->client] = outer;
  }
  q.windows.push_back(outer);

  CreateStruct cs;
  cs.create_params = param;
  cs.instance = instance;
  cs.menu = menu;
  cs.parent = parent;
  cs.cx = w->width;
  cs.cy = w->height;
  cs.x = x;
  cs.y = y;
  cs.style = style;
  cs.name = window_name;
  cs.class_name = class_name;
  cs.ex_style = ex_style;
  if (call_proc(w, kWmCreate, 0, reinterpret_cast<LParam>(&cs)) == -1) {
    destroy_window(outer);
    set_last_error(0);
    return kNoWindow;
  }
  if ((style & kWsVisible) != 0 && find_window_state(outer)) show_window(outer, kSwShow);
  return outer;
}

bool destroy_window(Hwnd window) {
  auto w = find_window_state(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  if (w->owner != t_slot.queue) {
    set_last_error(kErrorAccessDenied);
    return false;
  }
  if (w->destroying) return true;
  ThreadQueue& q = *w->owner;
  const auto tree = subtree(w);
  for (const auto& s : tree) s->destroying = true;
  if (q.display && w->visible) XUnmapWindow(q.display.get(), w->hwnd);
  for (const auto& s : tree) call_proc(s, kWmDestroy, 0, 0);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) call_proc(*it, kWmNcDestroy, 0, 0);
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& s : tree) {
      reg.windows.erase(s->hwnd);
      reg.clients.erase(s->client);
    }
  }
  for (const auto& s : tree) {
    q.windows.erase(std::remove(q.windows.begin(), q.windows.end(), s->hwnd), q.windows.end());
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == s->hwnd; }),
                   q.timers.end());
  }
  if (q.display && !x11::connection_lost(q.display.get())) {
    XDestroyWindow(q.display.get(), w->hwnd);
    XFlush(q.display.get());
  }
  return true;
}

bool show_window(Hwnd window, int command) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  ThreadQueue& q = *w->owner;
  Display* d = q.display.get();
  const bool was_visible = w->visible;
  if (d == nullptr || x11::connection_lost(d)) return was_visible;
  if (command == kSwHide) {
    XUnmapWindow(d, w->hwnd);
    w->visible = false;
    w->style &= ~kWsVisible;
  } else {
    w->visible = true;
    w->style |= kWsVisible;
    w->needs_paint = true;
    w->needs_ncpaint = !w->is_child();
    const bool activate_it = !w->is_child() && command != kSwShowNoActivate && (w->ex_style & kWsExNoActivate) == 0;
    if (!w->is_child() && !activate_it) {
      // Asks a window manager not to give it the focus when it appears.
      put_cardinals(q, w->hwnd, atom(q, kAtomNetWmUserTime), {0});
    }
    if (w->is_child()) {
      XMapWindow(d, w->hwnd);
    } else {
      XMapRaised(d, w->hwnd);
    }
    if (activate_it) activate(q, *w);
  }
  put_cardinals(q, w->hwnd, atom(q, kAtomWindowStyle), {static_cast<long>(w->style), static_cast<long>(w->ex_style)});
  XFlush(d);
  return was_visible;
}

bool update_window(Hwnd window) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  ThreadQueue& q = *w->owner;
  for (const auto& s : subtree(w)) {
    if (!find_window_state(s->hwnd)) continue;
    if (s->needs_ncpaint) {
      s->needs_ncpaint = false;
      call_proc(s, kWmNcPaint, 1, 0);
    }
    if (s->needs_paint) {
      s->needs_paint = false;
      call_proc(s, kWmPaint, 0, 0);
    }
  }
  if (q.display) XFlush(q.display.get());
  return true;
}

std::uintptr_t set_timer(Hwnd window, std::uintptr_t id, std::uint32_t elapse_ms) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  ThreadQueue& q = *w->owner;
  const auto interval = std::chrono::milliseconds(std::clamp<std::uint32_t>(elapse_ms, 10, 0x7FFFFFFF));
  const auto due = Clock::now() + interval;
  for (Timer& t : q.timers) {
    if (t.hwnd == window && t.id == id) {
      t.interval = interval;
      t.due = due;
      return id;
    }
  }
  q.timers.push_back({window, id, interval, due});
  return id;
}

bool kill_timer(Hwnd window, std::uintptr_t id) {
  ThreadQueue& q = this_queue();
  auto it = std::find_if(q.timers.begin(), q.timers.end(),
                         [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  if (it == q.timers.end()) {
    set_last_error(kErrorInvalidTimerId);
    return false;
  }
  q.timers.erase(it);
  return true;
}

int get_message(Msg* msg, Hwnd filter, std::uint32_t min, std::uint32_t max) {
  if (msg == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return -1;
  }
  ThreadQueue& q = this_queue();
  if (filter != kNoWindow && !own_window(filter)) {
    set_last_error(kErrorInvalidWindowHandle);
    return -1;
  }
  for (;;) {
    pump(q);
    {
      std::lock_guard lock(q.mu);
      for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (matches(*it, filter, min, max)) {
          *msg = *it;
          q.posted.erase(it);
          return 1;
        }
      }
      if (q.quit) {
        q.quit = false;
        *msg = Msg{};
        msg->message = kWmQuit;
        msg->wparam = static_cast<WParam>(q.quit_code);
        return 0;
      }
    }
    for (Hwnd h : std::vector<Hwnd>(q.windows)) {
      auto w = find_window_state(h);
      if (!w || !(w->needs_ncpaint || w->needs_paint)) continue;
      Msg m;
      m.hwnd = h;
      m.message = w->needs_ncpaint ? kWmNcPaint : kWmPaint;
      m.wparam = m.message == kWmNcPaint ? 1 : 0;
      if (!matches(m, filter, min, max)) continue;
      (m.message == kWmNcPaint ? w->needs_ncpaint : w->needs_paint) = false;
      *msg = m;
      return 1;
    }
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (Timer& t : q.timers) {
      Msg m;
      m.hwnd = t.hwnd;
      m.message = kWmTimer;
      m.wparam = t.id;
      if (!matches(m, filter, min, max)) continue;
      if (t.due <= now) {
        t.due = now + t.interval;
        *msg = m;
        return 1;
      }
      if (!next || t.due < *next) next = t.due;
    }
    Display* d = q.display.get();
    if (d != nullptr && x11::connection_lost(d)) {
      set_last_error(kErrorInvalidWindowHandle);
      return -1;
    }
    int timeout = -1;
    if (next) {
      timeout = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0x7FFFFFFF));
    }
    if (q.posted_across.load() && (timeout < 0 || timeout > 50)) timeout = 50;
    if (d != nullptr && XQLength(d) > 0) continue;
    pollfd p{d != nullptr ? ConnectionNumber(d) : -1, POLLIN, 0};
    ::poll(&p, 1, timeout);
  }
}

bool translate_message(const Msg& msg) {
  if (msg.message != kWmKeyDown && msg.message != kWmSysKeyDown) return false;
  ThreadQueue& q = this_queue();
  Display* d = q.display.get();
  if (d == nullptr || x11::connection_lost(d)) return false;
  XKeyEvent e{};
  e.type = KeyPress;
  e.display = d;
  e.keycode = static_cast<unsigned>(((static_cast<std::uint32_t>(msg.lparam) >> 16) & 0xFF) + 8);
  e.state = q.key_state;
  char buffer[16];
  KeySym sym = NoSymbol;
  const int n = XLookupString(&e, buffer, sizeof buffer, &sym, nullptr);
  char32_t cp = 0;
  if (n == 1 && (static_cast<unsigned char>(buffer[0]) < 0x20 || buffer[0] == 0x7F)) {
    cp = static_cast<unsigned char>(buffer[0]);
  } else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    cp = static_cast<char32_t>(sym);
  } else if ((sym & 0xFF000000u) == 0x01000000u) {
    cp = static_cast<char32_t>(sym & 0x00FFFFFFu);
  } else {
    return false;
  }
  std::u16string units;
  if (cp < 0x10000) {
    units.push_back(static_cast<char16_t>(cp));
  } else {
    units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  }
  for (char16_t unit : units) {
    Msg m = msg;
    m.message = msg.message == kWmSysKeyDown ? kWmSysChar : kWmChar;
    m.wparam = unit;
    post_to(q, m);
  }
  return true;
}

LResult dispatch_message(const Msg& msg) {
  auto w = own_window(msg.hwnd);
  if (!w) return 0;
  return call_proc(w, msg.message, msg.wparam, msg.lparam);
}

bool post_message(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  if (auto w = find_window_state(window)) {
    Msg m;
    m.hwnd = window;
    m.message = message;
    m.wparam = wparam;
    m.lparam = lparam;
    ThreadQueue& target = *w->owner;
    post_to(target, m);
    if (w->owner != t_slot.queue) {
      target.posted_across = true;
      // Wakes the owner through the server: an event on its connection.
      if (Display* d = query_display()) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w->client;
        e.xclient.message_type = atom(this_queue(), kAtomWake);
        e.xclient.format = 32;
        XSendEvent(d, w->client, False, NoEventMask, &e);
        XFlush(d);
      }
    }
    return true;
  }
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, window)) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  if (message != kWmClose) {
    set_last_error(kErrorAccessDenied);
    return false;
  }
  ThreadQueue& q = this_queue();
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = atom(q, kAtomWmProtocols);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(atom(q, kAtomWmDeleteWindow));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  return true;
}

LResult send_message(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(find_window_state(window) ? kErrorAccessDenied : kErrorInvalidWindowHandle);
    return 0;
  }
  return call_proc(w, message, wparam, lparam);
}

void post_quit_message(int exit_code) {
  ThreadQueue& q = this_queue();
  std::lock_guard lock(q.mu);
  q.quit = true;
  q.quit_code = exit_code;
}

LResult def_window_proc(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(window);
  if (!w) return 0;
  ThreadQueue& q = *w->owner;
  switch (message) {
    case kWmNcPaint:
      paint_frame(q, *w);
      return 0;
    case kWmPaint:
      paint_client(q, *w);
      return 0;
    case kWmClose:
      destroy_window(window);
      return 0;
    case kWmSysCommand:
      if ((wparam & 0xFFF0) == kScClose) send_message(window, kWmClose, 0, 0);
      return 0;
    case kWmNcLButtonDown:
      if (wparam == kHtClose) {
        w->close_pressed = true;
        w->needs_ncpaint = true;
      }
      return 0;
    case kWmNcLButtonUp:
      if (w->close_pressed) {
        w->close_pressed = false;
        w->needs_ncpaint = true;
        if (wparam == kHtClose) send_message(window, kWmSysCommand, kScClose, lparam);
      }
      return 0;
    case kWmMouseActivate:
      if (w->is_child()) {
        if (auto parent = own_window(w->parent)) {
          const LResult r = call_proc(parent, kWmMouseActivate, wparam, lparam);
          if (r != 0) return r;
        }
      }
      return kMaActivate;
    case kWmSysKeyDown:
      if (wparam == kVkF4 && (static_cast<std::uint32_t>(lparam) & (1u << 29)) != 0) {
        if (auto top = top_level_of(w)) send_message(top->hwnd, kWmSysCommand, kScClose, 0);
      }
      return 0;
    default:
      return 0;
  }
}

int get_system_metrics(int index) {
  switch (index) {
    case kSmCxScreen:
    case kSmCyScreen: {
      Display* d = query_display();
      if (d == nullptr) return 0;
      for (const auto& m : x11::monitor_layout(d)) {
        if ((m.flags & monitors::kMonitorInfoPrimary) == 0) continue;
        return index == kSmCxScreen ? m.monitor.right - m.monitor.left : m.monitor.bottom - m.monitor.top;
      }
      return 0;
    }
    case kSmCyCaption:
      return kCaption;
    case kSmCySmCaption:
      return kSmallCaption;
    case kSmCxFixedFrame:
    case kSmCyFixedFrame:
      return kFixedFrame;
    default:
      return 0;
  }
}

std::uint32_t get_sys_color(int index) {
  switch (index) {
    case kColorActiveCaption: return rgb(153, 180, 209);
    case kColorWindow: return rgb(255, 255, 255);
    case kColorWindowText: return rgb(0, 0, 0);
    case kColorCaptionText: return rgb(0, 0, 0);
    case kColorActiveBorder: return rgb(180, 180, 180);
    case kColorHighlight: return rgb(0, 120, 215);
    case kColorBtnFace: return rgb(240, 240, 240);
    case kColorBtnShadow: return rgb(160, 160, 160);
    case kColorBtnText: return rgb(0, 0, 0);
    default: return rgb(0, 0, 0);
  }
}

// ------------------------------------------------------------------ queries

Hwnd find_window(const char16_t* class_name, const char16_t* window_name) {
  Display* d = query_display();
  if (d == nullptr) {
    set_last_error(kErrorAccessDenied);
    return kNoWindow;
  }
  ThreadQueue& q = this_queue();
  const auto tops = x_children(d, DefaultRootWindow(d));
  // Topmost first, as the z-order is searched.
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    std::vector<::Window> candidates{*it};
    // Below a window manager's frame.
    for (::Window c : x_children(d, *it)) candidates.push_back(c);
    for (::Window w : candidates) {
      auto f = foreign_window(d, w);
      if (!f || (f->style & kWsChild) != 0) continue;
      if (class_name != nullptr &&
          !desktop::names_equal_ignoring_ascii_case(utf16::from_utf8_lossy(f->class_name), class_name)) {
        continue;
      }
      if (window_name != nullptr) {
        auto title = read_bytes(d, w, atom(q, kAtomNetWmName));
        if (!title || utf16::from_utf8_lossy(*title) != std::u16string_view(window_name)) continue;
      }
      return w;
    }
  }
  set_last_error(kErrorInvalidWindowHandle);
  return kNoWindow;
}

bool get_window_rect(Hwnd window, Rect* rect) {
  Display* d = query_display();
  if (d == nullptr || rect == nullptr || !foreign_window(d, window)) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  XWindowAttributes attributes{};
  ::Window child = 0;
  int x = 0;
  int y = 0;
  if (XGetWindowAttributes(d, window, &attributes) == 0 ||
      XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) == 0) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  int width = attributes.width;
  int height = attributes.height;
  // A window of this process keeps its own size (X has no empty windows).
  if (auto own = find_window_state(window)) {
    width = own->width;
    height = own->height;
  }
  *rect = {x, y, x + width, y + height};
  return true;
}

bool get_client_rect(Hwnd window, Rect* rect) {
  if (rect == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  if (auto own = find_window_state(window)) {
    *rect = {0, 0, own->client_width(), own->client_height()};
    return true;
  }
  Display* d = query_display();
  XWindowAttributes attributes{};
  if (d == nullptr || !foreign_window(d, window) || XGetWindowAttributes(d, client_of(d, window), &attributes) == 0) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  *rect = {0, 0, attributes.width, attributes.height};
  return true;
}

namespace {

int copy_out(std::u16string_view text, char16_t* buffer, int max_count) {
  if (buffer == nullptr || max_count <= 0) return 0;
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(max_count - 1));
  std::copy_n(text.data(), n, buffer);
  buffer[n] = u'\0';
  return static_cast<int>(n);
}

}  // namespace

int get_window_text(Hwnd window, char16_t* buffer, int max_count) {
  if (auto own = own_window(window)) return copy_out(own->text, buffer, max_count);
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, window)) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  auto title = read_bytes(d, window, atom(this_queue(), kAtomNetWmName));
  return copy_out(utf16::from_utf8_lossy(title.value_or("")), buffer, max_count);
}

int get_class_name(Hwnd window, char16_t* buffer, int max_count) {
  if (auto own = find_window_state(window)) return copy_out(own->cls->name, buffer, max_count);
  Display* d = query_display();
  auto f = d != nullptr ? foreign_window(d, window) : std::nullopt;
  if (!f) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  return copy_out(utf16::from_utf8_lossy(f->class_name), buffer, max_count);
}

std::intptr_t get_window_long_ptr(Hwnd window, int index) {
  if (auto own = own_window(window)) {
    switch (index) {
      case kGwlStyle: return own->style;
      case kGwlExStyle: return own->ex_style;
      case kGwlpId: return static_cast<std::intptr_t>(own->id);
      default: set_last_error(1413); return 0;  // ERROR_INVALID_INDEX
    }
  }
  Display* d = query_display();
  auto f = d != nullptr ? foreign_window(d, window) : std::nullopt;
  if (!f) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  switch (index) {
    case kGwlStyle: return f->style;
    case kGwlExStyle: return f->ex_style;
    case kGwlpId: {
      auto id = read_cardinals(d, window, atom(this_queue(), kAtomControlId));
      return id && !id->empty() ? static_cast<std::intptr_t>(static_cast<std::uint32_t>((*id)[0])) : 0;
    }
    default: set_last_error(1413); return 0;
  }
}

int get_dlg_ctrl_id(Hwnd window) {
  if ((get_window_long_ptr(window, kGwlStyle) & kWsChild) == 0) return 0;
  return static_cast<int>(get_window_long_ptr(window, kGwlpId));
}

Hwnd get_dlg_item(Hwnd dialog, int id) {
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, dialog)) {
    set_last_error(kErrorInvalidWindowHandle);
    return kNoWindow;
  }
  for (::Window c : child_windows(d, dialog)) {
    if (get_dlg_ctrl_id(c) == id) return c;
  }
  set_last_error(1421);  // ERROR_CONTROL_ID_NOT_FOUND
  return kNoWindow;
}

std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id) {
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, window)) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  ThreadQueue& q = this_queue();
  auto pid = read_cardinals(d, window, atom(q, kAtomNetWmPid));
  auto tid = read_cardinals(d, window, atom(q, kAtomThreadId));
  if (process_id != nullptr) *process_id = pid && !pid->empty() ? static_cast<std::uint32_t>((*pid)[0]) : 0;
  return tid && !tid->empty() ? static_cast<std::uint32_t>((*tid)[0]) : 0;
}

bool is_window(Hwnd window) {
  if (find_window_state(window)) return true;
  Display* d = query_display();
  return d != nullptr && foreign_window(d, window).has_value();
}

bool is_window_visible(Hwnd window) {
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, window)) return false;
  XWindowAttributes attributes{};
  return XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool enum_child_windows(Hwnd parent, const std::function<bool(Hwnd)>& callback) {
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, parent)) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  std::vector<::Window> pending = child_windows(d, parent);
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty()) {
    const ::Window w = pending.back();
    pending.pop_back();
    if (!callback(w)) return true;
    auto below = child_windows(d, w);
    pending.insert(pending.end(), below.rbegin(), below.rend());
  }
  return true;
}

Hwnd get_foreground_window() {
  Display* d = query_display();
  if (d == nullptr) return kNoWindow;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return kNoWindow;
  return top_level_x(d, focus);
}

// ------------------------------------------------------------------ system classes

namespace {

LResult static_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  return def_window_proc(hwnd, message, wparam, lparam);
}

LResult button_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  auto w = own_window(hwnd);
  if (!w) return 0;
  switch (message) {
    case kWmLButtonDown:
      w->pressed = true;
      invalidate(*w);
      return 0;
    case kWmLButtonUp: {
      if (!w->pressed) return 0;
      w->pressed = false;
      invalidate(*w);
      const int x = static_cast<std::int16_t>(lparam & 0xFFFF);
      const int y = static_cast<std::int16_t>((lparam >> 16) & 0xFFFF);
      if (x < 0 || y < 0 || x >= w->client_width() || y >= w->client_height()) return 0;
      // The parent may destroy this button while it handles the notification.
      const Hwnd parent = w->parent;
      const WParam command = make_wparam(static_cast<std::uint16_t>(w->id), kBnClicked);
      if (own_window(parent)) send_message(parent, kWmCommand, command, static_cast<LParam>(hwnd));
      return 0;
    }
    default:
      return def_window_proc(hwnd, message, wparam, lparam);
  }
}

}  // namespace

}  // namespace ostrel::platform::window
