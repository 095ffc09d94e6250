// Linux stand-in for windows and the message loop: real X11 windows drawn
// with cairo and pango; see window.hpp for the model.

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/window.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gdi_standin.hpp"
#include "name_case.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/utf16.hpp"
#include "text_linux.hpp"
#include "utf16_units.hpp"
#include "window_internal.hpp"
#include "x11_linux.hpp"

// Last: these bring in Xlib, whose macros (Status, Bool) clash with names above.
#include <cairo-xlib.h>
#include <cairo.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

namespace ostrel::platform::window {
namespace internal {
namespace {

// Non-client metrics (the classic values at 96 DPI).
constexpr int kFixedFrame = 3;
constexpr int kSizeFrame = 4;
constexpr int kCaption = 23;
constexpr int kSmallCaption = 19;
constexpr int kCloseBoxWidth = 30;
constexpr int kScrollBarWidth = 17;
constexpr int kIconSize = 32;
constexpr int kSmallIconSize = 16;
// The corner of a sizing frame that sizes both ways.
constexpr int kSizeCorner = 16;
constexpr std::chrono::milliseconds kDoubleClickTime{500};
constexpr int kDoubleClickDistance = 4;

// What GetModuleHandleW(nullptr) answers: the usual image base.
constexpr Instance kExecutableModule = 0x400000;
constexpr Cursor kArrowCursor = kIdcArrow;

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
    "_NET_WM_ICON",
    "_MOTIF_WM_HINTS",
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "_OSTREL_WINDOW_CLASS",
    "_OSTREL_WINDOW_STYLE",
    "_OSTREL_CONTROL_ID",
    "_OSTREL_THREAD_ID",
    "_OSTREL_CLIENT_OF",
    "_OSTREL_WAKE",
    "_OSTREL_SETTING_CHANGE",
    ui_automation::kPublishedTreeProperty,
    "_NET_CLIENT_LIST",
};

// Process-wide: the classes and the windows of every thread.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<const ClassEntry>> classes;
  std::map<Hwnd, std::shared_ptr<WindowState>> windows;
  std::map<::Window, Hwnd> clients;  // client X window -> its window
  std::uint16_t next_atom = 0xC000;
};

// Never destroyed: windows of threads that end during static destruction
// still find it.
Registry& registry() {
  static auto* r = [] {
    auto* reg = new Registry;
    auto add = [&](std::u16string_view name, WindowProc proc, Builtin builtin, std::uint32_t style,
                   Brush background) {
      auto c = std::make_shared<ClassEntry>();
      c->name = std::u16string(name);
      c->proc = proc;
      c->cursor = kArrowCursor;
      c->builtin = builtin;
      c->style = style;
      c->background = background;
      c->atom = reg->next_atom++;
      reg->classes.push_back(std::move(c));
    };
    add(u"STATIC", &static_proc, Builtin::kStatic, 0, 0);
    add(u"BUTTON", &button_proc, Builtin::kButton, kCsDblClks, 0);
    add(u"EDIT", &edit_proc, Builtin::kEdit, kCsDblClks, 0);
    add(kDialogClass, &dialog_proc, Builtin::kDialog, 0, kColorBtnFace + 1);
    return reg;
  }();
  return *r;
}

thread_local std::uint32_t t_last_error = 0;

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

}  // namespace

void set_last_error(std::uint32_t error) { t_last_error = error; }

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

std::shared_ptr<WindowState> process_window(Hwnd hwnd) { return find_window_state(hwnd); }

std::shared_ptr<WindowState> own_window(Hwnd hwnd) {
  auto w = find_window_state(hwnd);
  if (!w || !t_slot.queue || w->owner != t_slot.queue) return nullptr;
  return w;
}

unsigned long atom(ThreadQueue& q, AtomIndex index) { return q.atoms[index]; }

LParam make_lparam(int low, int high) {
  return static_cast<LParam>(static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                                                       (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high))
                                                        << 16)));
}

WParam make_wparam(std::uint16_t low, std::uint16_t high) {
  return static_cast<WParam>(low) | (static_cast<WParam>(high) << 16);
}

namespace {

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
  Atom atoms[kAtomCount];
  XInternAtoms(display.get(), const_cast<char**>(kAtomNames), kAtomCount, False, atoms);
  std::copy(std::begin(atoms), std::end(atoms), q.atoms);
  q.arrow = XCreateFontCursor(display.get(), XC_left_ptr);
  // The notification area announces itself to the root window.
  XSelectInput(display.get(), DefaultRootWindow(display.get()), StructureNotifyMask);
  // A held key repeats as presses alone, so that the repeat bit can be told.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display.get(), True, &supported);
  // A client that uses the keyboard extension hears of changed key symbols
  // only when it asks to, and reads keys with the mapping it loaded at its
  // first key until then: characters typed through a keycode mapped after
  // that (XTest's, see input_linux.cpp) would read as no key at all. Asked
  // for, each change comes as a MappingNotify before the keys that use it.
  XkbSelectEventDetails(display.get(), XkbUseCoreKbd, XkbMapNotify, XkbKeySymsMask, XkbKeySymsMask);
  q.display = std::move(display);
  q.display_name = name;
  return q.display.get();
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

constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return gdi::rgb(r, g, b); }

std::uint32_t high_contrast_flags() {
  auto key = registry::open_key(registry::current_user(), u"Control Panel\\Accessibility\\HighContrast", 0,
                                registry::kKeyQueryValue);
  if (!key) return 126;
  auto value = registry::read_value(*key, u"Flags");
  if (!value || (value->type != registry::kRegSz && value->type != registry::kRegExpandSz)) return 126;
  const std::u16string units = utf16::until_nul(utf16::units_from_le_bytes(value->data));
  std::uint64_t flags = 0;
  if (units.empty() || units.size() > 10) return 126;
  for (char16_t u : units) {
    if (u < u'0' || u > u'9') return 126;
    flags = flags * 10 + static_cast<std::uint64_t>(u - u'0');
  }
  return flags > 0xFFFFFFFFu ? 126 : static_cast<std::uint32_t>(flags);
}

// The high-contrast setting as the system colours follow it, for the host
// root it was read in (a machine of its own).
struct DrawingContrast {
  std::mutex mu;
  std::filesystem::path root;
  std::optional<bool> on;
};
DrawingContrast& drawing_contrast() {
  static auto* state = new DrawingContrast;
  return *state;
}

bool high_contrast_drawing() {
  DrawingContrast& c = drawing_contrast();
  const auto root = host_root();
  {
    std::lock_guard lock(c.mu);
    if (c.on && c.root == root) return *c.on;
  }
  const bool on = (high_contrast_flags() & kHcfHighContrastOn) != 0;
  std::lock_guard lock(c.mu);
  c.root = root;
  c.on = on;
  return on;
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

// Themed push-button and close box colours.
constexpr std::uint32_t kCloseBoxPressed = 0x002311E8;

}  // namespace

void refresh_system_colours() {
  DrawingContrast& c = drawing_contrast();
  const bool on = (high_contrast_flags() & kHcfHighContrastOn) != 0;
  std::lock_guard lock(c.mu);
  c.root = host_root();
  c.on = on;
}

// ------------------------------------------------------------------ X helpers

namespace {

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

// X children bottom first, as XQueryTree lists them.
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

// The display on which `window` is a window of this layer of another thread
// or process; nullptr, with ERROR_INVALID_WINDOW_HANDLE, when it is none.
Display* foreign_display(Hwnd window) {
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, window)) {
    set_last_error(kErrorInvalidWindowHandle);
    return nullptr;
  }
  return d;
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

// Windows of this layer directly below `w` (through its client window), in
// z-order: topmost first.
std::vector<::Window> child_windows(Display* d, ::Window w) {
  std::vector<::Window> out;
  auto below = x_children(d, client_of(d, w));
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (foreign_window(d, *it)) out.push_back(*it);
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
    auto parent = x11::parent_window(d, current);
    if (!parent || *parent == root) return current;
    current = *parent;
  }
  return 0;
}

// The parent window of this layer of a foreign child window, or 0.
::Window foreign_parent(Display* d, ::Window w) {
  auto parent = x11::parent_window(d, w);
  if (!parent || *parent == DefaultRootWindow(d)) return 0;
  if (foreign_window(d, *parent)) return *parent;
  // A client window: its top-level window is its parent.
  auto outer = x11::parent_window(d, *parent);
  return outer && foreign_window(d, *outer) ? *outer : 0;
}

// Every top-level window of this layer on the display (below window
// manager frames too).
std::vector<::Window> top_level_windows(Display* d) {
  std::vector<::Window> out;
  const auto tops = x_children(d, DefaultRootWindow(d));
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    std::vector<::Window> candidates{*it};
    for (::Window c : x_children(d, *it)) candidates.push_back(c);
    for (::Window w : candidates) {
      auto f = foreign_window(d, w);
      if (f && (f->style & kWsChild) == 0) out.push_back(w);
    }
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ relations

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
  if (!w) return 0;
  WindowProc proc = w->proc.load();
  if (proc == nullptr) return 0;
  return proc(w->hwnd, message, wparam, lparam);
}

std::vector<std::shared_ptr<WindowState>> subtree(const std::shared_ptr<WindowState>& w) {
  std::vector<std::shared_ptr<WindowState>> out{w};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (Hwnd c : std::vector<Hwnd>(out[i]->children)) {
      if (auto child = find_window_state(c)) out.push_back(child);
    }
  }
  return out;
}

bool window_enabled(const WindowState& w) { return (w.style & kWsDisabled) == 0; }

namespace {

void post_to(ThreadQueue& q, const QueuedMsg& m) {
  std::lock_guard lock(q.mu);
  q.posted.push_back(m);
}

void post_to(ThreadQueue& q, const Msg& m) { post_to(q, QueuedMsg{m}); }

// Keyboard and mouse input (owner thread only).
void input_to(ThreadQueue& q, const QueuedMsg& m) { q.input.push_back(m); }
void input_to(ThreadQueue& q, const Msg& m) { q.input.push_back(QueuedMsg{m}); }

bool is_descendant(Hwnd window, Hwnd ancestor) {
  auto w = find_window_state(window);
  int guard = 0;
  while (w && w->is_child() && guard++ < 64) {
    if (w->parent == ancestor) return true;
    w = find_window_state(w->parent);
  }
  return false;
}

// Whether `w` and all its ancestors are enabled.
bool usable(const std::shared_ptr<WindowState>& w) {
  auto current = w;
  int guard = 0;
  while (current && guard++ < 64) {
    if (!window_enabled(*current)) return false;
    if (!current->is_child()) return true;
    current = find_window_state(current->parent);
  }
  return false;
}

// The window's X surface (its whole X window).
cairo_surface_t* window_surface(ThreadQueue& q, const WindowState& w, bool client_window) {
  Display* d = q.display.get();
  if (d == nullptr || x11::connection_lost(d)) return nullptr;
  const bool top = !w.is_child();
  const ::Window xw = client_window ? w.client : w.hwnd;
  const int width = top && client_window ? w.client_width() : w.width;
  const int height = top && client_window ? w.client_height() : w.height;
  return cairo_xlib_surface_create(d, xw, DefaultVisual(d, DefaultScreen(d)), std::max(1, width),
                                   std::max(1, height));
}

}  // namespace

// ------------------------------------------------------------------ painting

void invalidate(WindowState& w, const Rect* rect, bool erase) {
  Rect r{0, 0, w.client_width(), w.client_height()};
  if (rect != nullptr) {
    r = {std::max(r.left, rect->left), std::max(r.top, rect->top), std::min(r.right, rect->right),
         std::min(r.bottom, rect->bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return;
  }
  if (w.update) {
    w.update = Rect{std::min(w.update->left, r.left), std::min(w.update->top, r.top),
                    std::max(w.update->right, r.right), std::max(w.update->bottom, r.bottom)};
  } else {
    w.update = r;
  }
  w.needs_paint = true;
  if (erase) w.needs_erase = true;
}

void invalidate_frame(WindowState& w) {
  if (!w.is_child() ? w.frame > 0 : (w.border > 0 || w.scroll_bar > 0)) w.needs_ncpaint = true;
}

Hdc client_dc(WindowState& w, const Rect& clip) {
  ThreadQueue& q = *w.owner;
  cairo_surface_t* surface = window_surface(q, w, true);
  if (surface == nullptr) return 0;
  return gdi::standin::open_surface_dc(surface, w.client_x(), w.client_y(), clip, w.hwnd);
}

void end_client_dc(WindowState& w, Hdc dc) { gdi::standin::close_surface_dc(dc, w.hwnd); }

void draw_window_frame(WindowState& w, const std::function<void(cairo_t*)>& draw) {
  ThreadQueue& q = *w.owner;
  cairo_surface_t* surface = window_surface(q, w, false);
  if (surface == nullptr) return;
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

text::FontSpec font_of(const WindowState& w) { return gdi::standin::font_spec(w.font); }

void notify_parent(const std::shared_ptr<WindowState>& w, std::uint16_t code) {
  if (!w || !w->is_child()) return;
  if (auto parent = own_window(w->parent)) {
    call_proc(parent, kWmCommand, make_wparam(static_cast<std::uint16_t>(w->id), code),
              static_cast<LParam>(w->hwnd));
  }
}

Brush control_colours(const std::shared_ptr<WindowState>& w, std::uint32_t message, Hdc dc) {
  auto parent = w->is_child() ? own_window(w->parent) : nullptr;
  LResult brush = 0;
  if (parent) brush = call_proc(parent, message, static_cast<WParam>(dc), static_cast<LParam>(w->hwnd));
  if (brush == 0) brush = def_window_proc(w->hwnd, message, static_cast<WParam>(dc), static_cast<LParam>(w->hwnd));
  return static_cast<Brush>(brush);
}

void publish_text(WindowState& w) {
  ThreadQueue& q = *w.owner;
  if (!q.display || x11::connection_lost(q.display.get())) return;
  const std::string utf8 =
      w.cls->builtin == Builtin::kEdit ? std::string() : utf16::to_utf8_lossy(w.text_copy());
  put_utf8(q, w.hwnd, atom(q, kAtomNetWmName), utf8);
  if (!w.is_child()) put_utf8(q, w.hwnd, atom(q, kAtomWmName), utf8);
}

namespace {

Rect close_box(const WindowState& w) {
  const int right = w.width - w.frame - 1;
  return {right - kCloseBoxWidth, w.frame, right, w.frame + w.caption};
}

bool inside(const Rect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

HIcon caption_icon(const WindowState& w) {
  if (w.small_icon != 0) return w.small_icon;
  if (w.cls->small_icon != 0) return w.cls->small_icon;
  if (w.big_icon != 0) return w.big_icon;
  return w.cls->icon;
}

void paint_icon(cairo_t* cr, HIcon icon, double x, double y, int width, int height) {
  auto image = gdi::standin::icon_image(icon);
  if (!image || image->width <= 0 || image->height <= 0) return;
  cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image->pixels.data()),
                                                           CAIRO_FORMAT_ARGB32, image->width, image->height,
                                                           image->width * 4);
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, static_cast<double>(width) / image->width, static_cast<double>(height) / image->height);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

void paint_frame(WindowState& w) {
  if (w.frame == 0) return;
  draw_window_frame(w, [&](cairo_t* cr) {
    text::set_source(cr, get_sys_color(kColorActiveCaption));
    cairo_paint(cr);
    text::set_source(cr, get_sys_color(kColorBtnShadow));
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, 0.5, 0.5, w.width - 1.0, w.height - 1.0);
    cairo_stroke(cr);
    if (w.caption == 0) return;
    int text_right = w.width - w.frame;
    if ((w.style & kWsSysMenu) != 0) {
      const Rect box = close_box(w);
      text_right = box.left;
      if (w.close_pressed) {
        text::set_source(cr, kCloseBoxPressed);
        cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
        cairo_fill(cr);
      }
      const double cx = (box.left + box.right) / 2.0;
      const double cy = (box.top + box.bottom) / 2.0;
      text::set_source(cr, get_sys_color(kColorCaptionText));
      cairo_set_line_width(cr, 1.0);
      cairo_move_to(cr, cx - 4.5, cy - 4.5);
      cairo_line_to(cr, cx + 4.5, cy + 4.5);
      cairo_move_to(cr, cx + 4.5, cy - 4.5);
      cairo_line_to(cr, cx - 4.5, cy + 4.5);
      cairo_stroke(cr);
    }
    int left = w.frame + 6;
    if (const HIcon icon = caption_icon(w); icon != 0 && (w.ex_style & kWsExToolWindow) == 0) {
      paint_icon(cr, icon, left, w.frame + (w.caption - kSmallIconSize) / 2, kSmallIconSize, kSmallIconSize);
      left += kSmallIconSize + 5;
    }
    Rect r{left, w.frame, std::max(left, text_right - 4), w.frame + w.caption};
    text::draw_text(cr, text::default_font(), w.text_copy(), r, kDtWordBreak | kDtNoPrefix,
                    get_sys_color(kColorCaptionText), nullptr);
  });
}

// A child's border (WS_BORDER, WS_EX_CLIENTEDGE) and scroll bar.
void paint_child_frame(WindowState& w) {
  if (w.border > 0) {
    draw_window_frame(w, [&](cairo_t* cr) {
      text::set_source(cr, get_sys_color(kColorBtnShadow));
      for (int i = 0; i < w.border; ++i) {
        cairo_rectangle(cr, i + 0.5, i + 0.5, w.width - 2 * i - 1.0, w.height - 2 * i - 1.0);
      }
      cairo_set_line_width(cr, 1.0);
      cairo_stroke(cr);
    });
  }
  if (w.scroll_bar > 0) paint_scroll_bar(w);
}

// _NET_WM_ICON of a top-level window: the small and big icons it has.
void publish_icons(ThreadQueue& q, WindowState& w) {
  if (w.is_child() || !q.display) return;
  std::vector<long> values;
  for (HIcon icon : {w.small_icon != 0 ? w.small_icon : w.cls->small_icon, w.big_icon != 0 ? w.big_icon : w.cls->icon}) {
    auto image = gdi::standin::icon_image(icon);
    if (!image) continue;
    values.push_back(image->width);
    values.push_back(image->height);
    for (std::uint32_t p : image->pixels) {
      // Premultiplied here, straight there.
      const std::uint32_t a = p >> 24;
      auto un = [&](std::uint32_t c) { return a == 0 ? 0u : std::min<std::uint32_t>(255, c * 255 / a); };
      values.push_back(static_cast<long>((a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) |
                                         un(p & 0xFF)));
    }
  }
  if (values.empty()) {
    XDeleteProperty(q.display.get(), w.hwnd, atom(q, kAtomNetWmIcon));
  } else {
    put_cardinals(q, w.hwnd, atom(q, kAtomNetWmIcon), values);
  }
}

// ------------------------------------------------------------------ focus and activation

bool is_foreground(ThreadQueue& q, const WindowState& top) {
  Display* d = q.display.get();
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return false;
  return top_level_x(d, focus) == top.hwnd;
}

// Asks for the X input focus (a window manager, or the server directly).
void request_input_focus(ThreadQueue& q, const WindowState& top) {
  Display* d = q.display.get();
  q.focus_request_serial = NextRequest(d);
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

// Makes `top` the thread's active window: WM_ACTIVATE to the old and the new one.
void activate_in_thread(ThreadQueue& q, const std::shared_ptr<WindowState>& top, std::uint16_t how) {
  if (q.active == top->hwnd) return;
  const Hwnd old = q.active;
  q.active = top->hwnd;
  if (auto previous = own_window(old)) call_proc(previous, kWmActivate, make_wparam(kWaInactive, 0), top->hwnd);
  if (find_window_state(top->hwnd)) call_proc(top, kWmActivate, make_wparam(how, 0), static_cast<LParam>(old));
}

void deactivate_in_thread(ThreadQueue& q) {
  const Hwnd old = q.active;
  if (old == kNoWindow) return;
  q.active = kNoWindow;
  if (auto previous = own_window(old)) call_proc(previous, kWmActivate, make_wparam(kWaInactive, 0), 0);
  if (q.focus != kNoWindow) {
    const Hwnd lost = q.focus;
    q.focus = kNoWindow;
    if (auto w = own_window(lost)) call_proc(w, kWmKillFocus, 0, 0);
  }
}

void activate(ThreadQueue& q, const std::shared_ptr<WindowState>& top, std::uint16_t how) {
  request_input_focus(q, *top);
  activate_in_thread(q, top, how);
}

// The focus leaves `w` and its descendants for `heir` (or nobody).
void move_focus_out_of(ThreadQueue& q, const WindowState& w, Hwnd heir) {
  if (q.focus == kNoWindow || (q.focus != w.hwnd && !is_descendant(q.focus, w.hwnd))) return;
  set_focus(heir);
  if (q.focus == w.hwnd || is_descendant(q.focus, w.hwnd)) {
    const Hwnd lost = q.focus;
    q.focus = kNoWindow;
    if (auto lw = own_window(lost)) call_proc(lw, kWmKillFocus, 0, 0);
  }
}

// ------------------------------------------------------------------ keyboard

std::uint16_t virtual_key(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<std::uint16_t>(0x41 + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<std::uint16_t>(0x41 + (sym - XK_A));
  if (sym >= XK_0 && sym <= XK_9) return static_cast<std::uint16_t>(0x30 + (sym - XK_0));
  if (sym >= XK_F1 && sym <= XK_F24) return static_cast<std::uint16_t>(0x70 + (sym - XK_F1));
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return static_cast<std::uint16_t>(0x60 + (sym - XK_KP_0));
  switch (sym) {
    case XK_BackSpace: return kVkBack;
    case XK_Tab: case XK_ISO_Left_Tab: return kVkTab;
    case XK_Return: case XK_KP_Enter: return kVkReturn;
    case XK_Shift_L: case XK_Shift_R: return kVkShift;
    case XK_Control_L: case XK_Control_R: return kVkControl;
    case XK_Alt_L: case XK_Alt_R: return kVkMenu;
    case XK_Escape: return kVkEscape;
    case XK_space: return kVkSpace;
    case XK_Prior: return kVkPrior;
    case XK_Next: return kVkNext;
    case XK_End: return kVkEnd;
    case XK_Home: return kVkHome;
    case XK_Left: return kVkLeft;
    case XK_Up: return kVkUp;
    case XK_Right: return kVkRight;
    case XK_Down: return kVkDown;
    case XK_Insert: return kVkInsert;
    case XK_Delete: return kVkDelete;
    case XK_semicolon: return 0xBA;
    case XK_equal: return 0xBB;
    case XK_comma: return 0xBC;
    case XK_minus: return 0xBD;
    case XK_period: return 0xBE;
    case XK_slash: return 0xBF;
    case XK_grave: return 0xC0;
    case XK_bracketleft: return 0xDB;
    case XK_backslash: return 0xDC;
    case XK_bracketright: return 0xDD;
    case XK_apostrophe: return 0xDE;
    case XK_KP_Multiply: return 0x6A;
    case XK_KP_Add: return 0x6B;
    case XK_KP_Subtract: return 0x6D;
    case XK_KP_Decimal: return 0x6E;
    case XK_KP_Divide: return 0x6F;
    default: return 0;
  }
}

bool extended_key(std::uint16_t vk) {
  return (vk >= kVkPrior && vk <= kVkDown) || vk == kVkInsert || vk == kVkDelete;
}

// ------------------------------------------------------------------ events

std::shared_ptr<WindowState> window_of_x(::Window xw, bool* client_window) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.windows.find(xw); it != reg.windows.end()) {
    if (client_window != nullptr) *client_window = it->second->is_child();
    return it->second;
  }
  if (auto c = reg.clients.find(xw); c != reg.clients.end()) {
    if (auto owner = reg.windows.find(c->second); owner != reg.windows.end()) {
      if (client_window != nullptr) *client_window = true;
      return owner->second;
    }
  }
  return nullptr;
}

// Non-client hit test of a top-level window at (x, y) of its outer window.
std::uint16_t frame_hit(const WindowState& w, int x, int y) {
  if (x < 0 || y < 0 || x >= w.width || y >= w.height) return 0;
  if ((w.style & kWsThickFrame) != 0) {
    const bool left = x < w.frame;
    const bool right = x >= w.width - w.frame;
    const bool top = y < w.frame;
    const bool bottom = y >= w.height - w.frame;
    if (left || right || top || bottom) {
      const bool near_left = x < kSizeCorner;
      const bool near_right = x >= w.width - kSizeCorner;
      const bool near_top = y < kSizeCorner;
      const bool near_bottom = y >= w.height - kSizeCorner;
      if ((top && near_left) || (left && near_top)) return kHtTopLeft;
      if ((top && near_right) || (right && near_top)) return kHtTopRight;
      if ((bottom && near_left) || (left && near_bottom)) return kHtBottomLeft;
      if ((bottom && near_right) || (right && near_bottom)) return kHtBottomRight;
      if (left) return kHtLeft;
      if (right) return kHtRight;
      if (top) return kHtTop;
      return kHtBottom;
    }
  }
  if ((w.style & kWsSysMenu) != 0 && w.caption > 0 && inside(close_box(w), x, y)) return kHtClose;
  if (y >= w.frame && y < w.frame + w.caption) return kHtCaption;
  return kHtBorder;
}

WParam mouse_keys(unsigned state) {
  WParam keys = 0;
  if ((state & Button1Mask) != 0) keys |= kMkLButton;
  if ((state & Button3Mask) != 0) keys |= kMkRButton;
  if ((state & ShiftMask) != 0) keys |= kMkShift;
  if ((state & ControlMask) != 0) keys |= kMkControl;
  return keys;
}

Rect window_rect_of(const WindowState& w);
void end_tracking(ThreadQueue& q);
void follow_tracking(ThreadQueue& q, int root_x, int root_y);

void on_button(ThreadQueue& q, const XButtonEvent& e, bool press) {
  bool client = true;
  std::shared_ptr<WindowState> w = window_of_x(e.window, &client);
  if (!w || w->owner.get() != &q) return;
  if (!press && e.button == Button1 && q.tracking.kind != Tracking::Kind::kNone) {
    follow_tracking(q, e.x_root, e.y_root);
    end_tracking(q);
    return;
  }
  if (e.button == Button4 || e.button == Button5) {
    if (!press) return;
    Msg m;
    m.hwnd = w->hwnd;
    m.message = kWmMouseWheel;
    const int delta = e.button == Button4 ? kWheelDelta : -kWheelDelta;
    m.wparam = make_wparam(static_cast<std::uint16_t>(mouse_keys(e.state)), static_cast<std::uint16_t>(delta));
    m.lparam = make_lparam(e.x_root, e.y_root);
    m.time = static_cast<std::uint32_t>(e.time);
    m.pt = {e.x_root, e.y_root};
    input_to(q, m);
    return;
  }
  if (e.button != Button1 && e.button != Button3) return;
  if (!window_enabled(*w)) return;
  // Where on the window: the client area, or which part of the frame.
  std::uint16_t hit = kHtClient;
  int cx = e.x;
  int cy = e.y;
  if (!client) {
    hit = frame_hit(*w, e.x, e.y);
  } else if (w->is_child()) {
    cx = e.x - w->client_x();
    cy = e.y - w->client_y();
    if (w->scroll_bar > 0 && e.x >= w->width - w->border - w->scroll_bar && e.x < w->width - w->border) {
      hit = kHtVScroll;
    } else if (cx < 0 || cy < 0 || cx >= w->client_width() || cy >= w->client_height()) {
      hit = kHtBorder;
    }
  }
  if (press) {
    auto top = top_level_of(w);
    if (top && !is_foreground(q, *top)) {
      const LResult r = call_proc(w, kWmMouseActivate, top->hwnd,
                                  make_lparam(hit, e.button == Button1 ? kWmLButtonDown : kWmRButtonDown));
      if ((r == kMaActivate || r == kMaActivateAndEat) && (top->ex_style & kWsExNoActivate) == 0 &&
          find_window_state(top->hwnd)) {
        activate(q, top, kWaClickActive);
      }
      if (r == kMaActivateAndEat || r == kMaNoActivateAndEat) return;
      if (!find_window_state(w->hwnd)) return;
    }
  }
  Msg m;
  m.hwnd = w->hwnd;
  m.time = static_cast<std::uint32_t>(e.time);
  m.pt = {e.x_root, e.y_root};
  const bool left = e.button == Button1;
  if (hit == kHtClient) {
    m.message = left ? (press ? kWmLButtonDown : kWmLButtonUp) : (press ? kWmRButtonDown : kWmRButtonUp);
    WParam keys = mouse_keys(e.state);
    // The state is from before the event.
    if (press) keys |= left ? kMkLButton : kMkRButton;
    else keys &= ~(left ? kMkLButton : kMkRButton);
    m.wparam = keys;
    m.lparam = make_lparam(cx, cy);
    if (press && left && (w->cls->style & kCsDblClks) != 0) {
      const auto& c = q.last_click;
      if (c.hwnd == w->hwnd && c.button == e.button && e.time - c.time <= static_cast<unsigned long>(kDoubleClickTime.count()) &&
          std::abs(c.x - e.x_root) <= kDoubleClickDistance / 2 && std::abs(c.y - e.y_root) <= kDoubleClickDistance / 2) {
        m.message = kWmLButtonDblClk;
        q.last_click = {};
      } else {
        q.last_click = {w->hwnd, e.button, e.time, e.x_root, e.y_root};
      }
    }
  } else if (left) {
    m.message = press ? kWmNcLButtonDown : kWmNcLButtonUp;
    m.wparam = hit;
    m.lparam = make_lparam(e.x_root, e.y_root);
    // Moving, sizing and scrolling follow the pointer from this event on,
    // as the system's loop inside DefWindowProc would.
    if (press && hit == kHtCaption && !w->is_child()) {
      q.tracking = {Tracking::Kind::kMove, w->hwnd, hit, {e.x_root, e.y_root}, window_rect_of(*w), 0};
    } else if (press && hit >= kHtLeft && hit <= kHtBottomRight && !w->is_child()) {
      q.tracking = {Tracking::Kind::kSize, w->hwnd, hit, {e.x_root, e.y_root}, window_rect_of(*w), 0};
    } else if (press && hit == kHtVScroll) {
      input_to(q, m);
      click_scroll_bar(w, {e.x, e.y});
      return;
    }
  } else {
    return;
  }
  input_to(q, m);
}

void on_motion(ThreadQueue& q, const XMotionEvent& e) {
  if (q.tracking.kind != Tracking::Kind::kNone) {
    follow_tracking(q, e.x_root, e.y_root);
    return;
  }
  bool client = true;
  std::shared_ptr<WindowState> w = window_of_x(e.window, &client);
  if (!w || w->owner.get() != &q) return;
  Msg m;
  m.hwnd = w->hwnd;
  m.time = static_cast<std::uint32_t>(e.time);
  m.pt = {e.x_root, e.y_root};
  if (client) {
    m.message = kWmMouseMove;
    m.wparam = mouse_keys(e.state);
    m.lparam = make_lparam(e.x - (w->is_child() ? w->client_x() : 0), e.y - (w->is_child() ? w->client_y() : 0));
  } else {
    m.message = kWmNcMouseMove;
    m.wparam = frame_hit(*w, e.x, e.y);
    m.lparam = make_lparam(e.x_root, e.y_root);
  }
  // Moves are coalesced: only the latest waits.
  if (!q.input.empty() && q.input.back().msg.hwnd == m.hwnd && q.input.back().msg.message == m.message) {
    q.input.back().msg = m;
  } else {
    input_to(q, m);
  }
}

// Keys go to the focus window when it is in `top`, else to `top`.
Hwnd keyboard_target(const ThreadQueue& q, Hwnd top) {
  if (q.focus != kNoWindow && (q.focus == top || is_descendant(q.focus, top))) return q.focus;
  return top;
}

void on_key(ThreadQueue& q, XKeyEvent& e, bool press) {
  auto w = top_level_of(window_of_x(e.window, nullptr));
  if (!w || w->owner.get() != &q) return;
  char buffer[8];
  KeySym typed = NoSymbol;
  const int typed_count = XLookupString(&e, buffer, sizeof buffer, &typed, nullptr);
  std::uint16_t vk = virtual_key(XLookupKeysym(&e, 0));
  if (vk == 0 && typed_count > 0) vk = kVkOem8;
  if (vk == 0) return;
  const bool was_down = q.keys_pressed.test(vk);
  q.keys_pressed.set(vk, press);
  const bool alt = (e.state & Mod1Mask) != 0 || vk == kVkMenu;
  const bool system = alt || vk == 0x79;  // F10 also goes to the system
  const std::uint32_t scan = e.keycode >= 8 ? (e.keycode - 8) & 0xFF : 0;
  std::uint32_t flags = 1 | (scan << 16);
  if (extended_key(vk)) flags |= static_cast<std::uint32_t>(kKeyExtended);
  if (alt) flags |= static_cast<std::uint32_t>(kKeyAltDown);
  if (!press) flags |= (1u << 30) | (1u << 31);
  if (press && was_down) flags |= static_cast<std::uint32_t>(kKeyWasDown);
  QueuedMsg m;
  m.msg.hwnd = keyboard_target(q, w->hwnd);
  m.keyboard_top = w->hwnd;
  m.msg.message = press ? (system ? kWmSysKeyDown : kWmKeyDown) : (system ? kWmSysKeyUp : kWmKeyUp);
  m.msg.wparam = vk;
  m.msg.lparam = static_cast<LParam>(static_cast<std::int32_t>(flags));
  m.msg.time = static_cast<std::uint32_t>(e.time);
  m.msg.pt = {e.x_root, e.y_root};
  m.key = vk;
  m.key_down = press;
  m.modifiers = e.state;
  input_to(q, m);
}

void on_focus(ThreadQueue& q, const XFocusChangeEvent& e, bool in) {
  if (e.mode == NotifyGrab || e.mode == NotifyUngrab) return;
  if (e.detail == NotifyInferior || e.detail == NotifyPointer || e.detail == NotifyVirtual ||
      e.detail == NotifyNonlinearVirtual) {
    return;
  }
  // Stale: the thread asked for the focus since.
  if (static_cast<long>(e.serial - q.focus_request_serial) < 0) return;
  auto w = find_window_state(e.window);
  if (!w || w->owner.get() != &q || w->is_child()) return;
  if (in) {
    if (q.active != w->hwnd) activate_in_thread(q, w, kWaActive);
  } else if (q.active == w->hwnd) {
    deactivate_in_thread(q);
  }
}

void deliver_setting_change(ThreadQueue& q, const XClientMessageEvent& e) {
  auto w = find_window_state(e.window);
  if (!w || w->owner.get() != &q || w->is_child()) return;
  const auto message = static_cast<std::uint32_t>(e.data.l[0]);
  const auto wparam = static_cast<WParam>(static_cast<unsigned long>(e.data.l[1]));
  std::u16string area;
  bool has_area = false;
  if (e.data.l[2] != 0) {
    if (char* name = XGetAtomName(q.display.get(), static_cast<Atom>(e.data.l[2]))) {
      area = utf16::from_utf8_lossy(name);
      has_area = true;
      XFree(name);
    }
  }
  if (message != kWmSettingChange && message != kWmSysColorChange) return;
  refresh_system_colours();
  call_proc(w, message, wparam, has_area ? reinterpret_cast<LParam>(area.c_str()) : 0);
}

void on_event(ThreadQueue& q, XEvent& e) {
  if (notify_icon_event(q, e)) return;
  switch (e.type) {
    case Expose: {
      auto w = window_of_x(e.xexpose.window, nullptr);
      if (!w || w->owner.get() != &q) break;
      if (e.xexpose.window == w->hwnd && (!w->is_child() || w->border > 0 || w->scroll_bar > 0)) {
        if (e.xexpose.count == 0) invalidate_frame(*w);
        if (!w->is_child()) break;
      }
      const int ox = w->is_child() ? w->client_x() : 0;
      const int oy = w->is_child() ? w->client_y() : 0;
      const Rect r{e.xexpose.x - ox, e.xexpose.y - oy, e.xexpose.x - ox + e.xexpose.width,
                   e.xexpose.y - oy + e.xexpose.height};
      invalidate(*w, &r, true);
      break;
    }
    case ButtonPress:
    case ButtonRelease:
      on_button(q, e.xbutton, e.type == ButtonPress);
      break;
    case MotionNotify:
      on_motion(q, e.xmotion);
      break;
    case KeyPress:
    case KeyRelease:
      on_key(q, e.xkey, e.type == KeyPress);
      break;
    case FocusIn:
    case FocusOut:
      on_focus(q, e.xfocus, e.type == FocusIn);
      break;
    case MappingNotify:
      // Typed characters come through keycodes remapped for them: read
      // keys with the mapping as it is now, not as it was first read.
      XRefreshKeyboardMapping(&e.xmapping);
      break;
    case ConfigureNotify: {
      auto w = find_window_state(e.xconfigure.window);
      if (w && w->owner.get() == &q && !w->is_child() && e.xconfigure.send_event) {
        w->x = e.xconfigure.x;
        w->y = e.xconfigure.y;
      }
      break;
    }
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
      } else if (e.xclient.message_type == atom(q, kAtomSettingChange)) {
        deliver_setting_change(q, e.xclient);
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

// ------------------------------------------------------------------ geometry

Rect window_rect_of(const WindowState& w) {
  int x = w.x;
  int y = w.y;
  auto parent = w.is_child() ? find_window_state(w.parent) : nullptr;
  int guard = 0;
  while (parent && guard++ < 64) {
    if (parent->is_child()) {
      x += parent->x + parent->client_x();
      y += parent->y + parent->client_y();
      parent = find_window_state(parent->parent);
    } else {
      x += parent->x + parent->frame;
      y += parent->y + parent->frame + parent->caption;
      break;
    }
  }
  return {x, y, x + w.width, y + w.height};
}

// Publishes each top-level window's controls for UI Automation readers in
// other processes, when they changed since the last time.
void publish_control_trees(ThreadQueue& q) {
  namespace uia = ui_automation;
  Display* d = q.display.get();
  if (d == nullptr || x11::connection_lost(d)) return;
  for (Hwnd h : q.windows) {
    auto top = find_window_state(h);
    if (!top || top->is_child() || top->destroying) continue;
    uia::PublishedTree tree;
    tree.process_id = static_cast<std::uint32_t>(::getpid());
    for (const auto& w : subtree(top)) {
      uia::PublishedControl c;
      c.hwnd = w->hwnd;
      c.parent = w->is_child() ? w->parent : 0;
      c.class_name = w->cls->name.substr(0, uia::kMaxPublishedClassUnits);
      const bool password = w->cls->builtin == Builtin::kEdit && (w->style & kEsPassword) != 0;
      if (!password) {
        c.text = w->text_copy();
        if (c.text.size() > uia::kMaxPublishedTextUnits) {
          c.text.resize(uia::kMaxPublishedTextUnits);
          if (utf16::units::is_high(c.text.back())) c.text.pop_back();
        }
      }
      c.style = w->style;
      c.ex_style = w->ex_style;
      c.id = static_cast<std::uint32_t>(w->id);
      c.rect = window_rect_of(*w);
      c.focused = q.focus == w->hwnd;
      c.visible = w->visible;
      c.enabled = window_enabled(*w);
      tree.controls.push_back(std::move(c));
    }
    std::string bytes = uia::serialise_published_tree(tree);
    // Too large for readers: one that does not read, rather than a part.
    if (bytes.size() > uia::kMaxPublishedTreeBytes) bytes.clear();
    if (bytes == top->published_tree) continue;
    const Atom property = atom(q, kAtomControlTree);
    XChangeProperty(d, top->hwnd, property, property, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    top->published_tree = std::move(bytes);
  }
}

// The screen position of the client area's origin.
Point client_origin(const WindowState& w) {
  const Rect r = window_rect_of(w);
  if (w.is_child()) return {r.left + w.client_x(), r.top + w.client_y()};
  return {r.left + w.frame, r.top + w.frame + w.caption};
}

MinMaxInfo min_max_info(const std::shared_ptr<WindowState>& w) {
  MinMaxInfo info;
  const int sw = get_system_metrics(kSmCxScreen);
  const int sh = get_system_metrics(kSmCyScreen);
  info.max_size = {sw + 2 * w->frame, sh + 2 * w->frame};
  info.max_position = {-w->frame, -w->frame};
  info.min_track_size = {112 + 2 * w->frame, w->caption + 2 * w->frame};
  info.max_track_size = {sw + 2 * w->frame + 12, sh + 2 * w->frame + 12};
  call_proc(w, kWmGetMinMaxInfo, 0, reinterpret_cast<LParam>(&info));
  return info;
}

// Applies a new position and size to the X windows.
void place_x(ThreadQueue& q, WindowState& w) {
  Display* d = q.display.get();
  if (d == nullptr) return;
  if (w.is_child()) {
    auto parent = find_window_state(w.parent);
    const int ox = parent && parent->is_child() ? parent->client_x() : 0;
    const int oy = parent && parent->is_child() ? parent->client_y() : 0;
    XMoveResizeWindow(d, w.hwnd, w.x + ox, w.y + oy, static_cast<unsigned>(std::max(1, w.width)),
                      static_cast<unsigned>(std::max(1, w.height)));
    return;
  }
  XSizeHints size{};
  size.flags = PPosition | PSize | PMinSize | PMaxSize;
  size.x = w.x;
  size.y = w.y;
  size.width = size.min_width = size.max_width = std::max(1, w.width);
  size.height = size.min_height = size.max_height = std::max(1, w.height);
  XSetWMNormalHints(d, w.hwnd, &size);
  XMoveResizeWindow(d, w.hwnd, w.x, w.y, static_cast<unsigned>(std::max(1, w.width)),
                    static_cast<unsigned>(std::max(1, w.height)));
  XMoveResizeWindow(d, w.client, w.frame, w.frame + w.caption, static_cast<unsigned>(std::max(1, w.client_width())),
                    static_cast<unsigned>(std::max(1, w.client_height())));
}

void restack_x(ThreadQueue& q, const WindowState& w) {
  Display* d = q.display.get();
  if (d == nullptr) return;
  auto parent = find_window_state(w.parent);
  if (!w.is_child() || !parent) return;
  const auto& order = parent->children;
  auto it = std::find(order.begin(), order.end(), w.hwnd);
  if (it == order.end()) return;
  if (it == order.begin()) {
    XRaiseWindow(d, w.hwnd);
  } else {
    XWindowChanges changes{};
    changes.sibling = *(it - 1);
    changes.stack_mode = Below;
    XConfigureWindow(d, w.hwnd, CWSibling | CWStackMode, &changes);
  }
}

// ------------------------------------------------------------------ tracking

void end_tracking(ThreadQueue& q) {
  const Tracking t = q.tracking;
  q.tracking = {};
  if (t.kind == Tracking::Kind::kThumb) {
    if (auto w = own_window(t.hwnd)) {
      call_proc(w, kWmVScroll, make_wparam(kSbThumbPosition, static_cast<std::uint16_t>(w->scroll.track_pos)), 0);
      call_proc(w, kWmVScroll, make_wparam(kSbEndScroll, 0), 0);
    }
  }
}

void follow_tracking(ThreadQueue& q, int root_x, int root_y) {
  const Tracking t = q.tracking;
  auto w = own_window(t.hwnd);
  if (!w) {
    q.tracking = {};
    return;
  }
  if (t.kind == Tracking::Kind::kThumb) {
    const Point origin = client_origin(*w);
    track_scroll_bar(w, {root_x - origin.x + w->client_x(), root_y - origin.y + w->client_y()});
    return;
  }
  const int dx = root_x - t.start.x;
  const int dy = root_y - t.start.y;
  Rect r = t.start_rect;
  if (t.kind == Tracking::Kind::kMove) {
    set_window_pos(w->hwnd, kNoWindow, r.left + dx, r.top + dy, 0, 0, kSwpNoSize | kSwpNoZOrder | kSwpNoActivate);
    return;
  }
  const MinMaxInfo info = min_max_info(w);
  const auto clamp_size = [&](int size, int low, int high) { return std::clamp(size, low, std::max(low, high)); };
  const bool left = t.hit == kHtLeft || t.hit == kHtTopLeft || t.hit == kHtBottomLeft;
  const bool right = t.hit == kHtRight || t.hit == kHtTopRight || t.hit == kHtBottomRight;
  const bool top = t.hit == kHtTop || t.hit == kHtTopLeft || t.hit == kHtTopRight;
  const bool bottom = t.hit == kHtBottom || t.hit == kHtBottomLeft || t.hit == kHtBottomRight;
  int width = r.right - r.left;
  int height = r.bottom - r.top;
  if (left) width -= dx;
  if (right) width += dx;
  if (top) height -= dy;
  if (bottom) height += dy;
  width = clamp_size(width, info.min_track_size.x, info.max_track_size.x);
  height = clamp_size(height, info.min_track_size.y, info.max_track_size.y);
  const int x = left ? r.right - width : r.left;
  const int y = top ? r.bottom - height : r.top;
  set_window_pos(w->hwnd, kNoWindow, x, y, width, height, kSwpNoZOrder | kSwpNoActivate);
}

}  // namespace

void activate_top_level(Hwnd window) {
  auto w = top_level_of(own_window(window));
  if (!w || (w->ex_style & kWsExNoActivate) != 0) return;
  activate(*w->owner, w, kWaActive);
}

bool run_modal_loop(Hwnd dialog, const std::function<bool()>& done) {
  Msg msg;
  while (!done()) {
    const int got = get_message(&msg, kNoWindow, 0, 0);
    if (got == 0) {
      post_quit_message(static_cast<int>(msg.wparam));
      return false;
    }
    if (got < 0) return false;
    if (dialog != kNoWindow && is_window(dialog) && is_dialog_message(dialog, &msg)) continue;
    translate_message(msg);
    dispatch_message(msg);
  }
  return true;
}

}  // namespace internal

using namespace internal;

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
    set_last_error(kErrorResourceTypeNotFound);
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
  c->icon = window_class.icon;
  c->small_icon = window_class.small_icon;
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
    parent_state = child ? own_window(parent) : process_window(parent);
    if (!parent_state) {
      set_last_error(kErrorInvalidWindowHandle);
      return kNoWindow;
    }
    // An owner is a top-level window.
    if (!child) parent_state = top_level_of(parent_state);
  }
  Display* d = ensure_display(q);
  if (d == nullptr) {
    set_last_error(kErrorAccessDenied);
    return kNoWindow;
  }
  // The fonts are read before the first window shows, not during its first
  // paint, which would leave it blank meanwhile.
  static std::once_flag fonts_read;
  std::call_once(fonts_read, [] { text::metrics(text::default_font()); });

  auto w = std::make_shared<WindowState>();
  w->cls = cls;
  w->proc = cls->proc;
  w->owner = t_slot.queue;
  w->style = style & ~kWsVisible;
  w->ex_style = ex_style;
  w->id = child ? menu : 0;
  w->instance = instance;
  w->parent = parent_state ? parent_state->hwnd : kNoWindow;
  w->text = std::u16string(view_of(window_name));
  if (!child && (style & kWsThickFrame) != 0) {
    w->frame = kSizeFrame;
  } else if (!child && (style & kWsCaption) == kWsCaption) {
    w->frame = kFixedFrame;
  } else if (!child && (style & kWsBorder) != 0) {
    w->frame = 1;
  }
  if (!child && (style & kWsCaption) == kWsCaption) {
    w->caption = (ex_style & kWsExToolWindow) != 0 ? kSmallCaption : kCaption;
  }
  if (child) {
    w->border = ((style & kWsBorder) != 0 ? 1 : 0) + ((ex_style & kWsExClientEdge) != 0 ? 2 : 0);
    w->scroll_bar = (style & kWsVScroll) != 0 ? kScrollBarWidth : 0;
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
  w->x = x;
  w->y = y;

  const bool owner_drawn = (cls->builtin == Builtin::kButton && (style & kBsTypeMask) == kBsOwnerDraw) ||
                           (cls->builtin == Builtin::kStatic && (style & kSsTypeMask) == kSsOwnerDraw);
  std::uint32_t background = get_sys_color(kColorActiveCaption);
  if (child) {
    switch (cls->builtin) {
      case Builtin::kButton: background = 0x00E1E1E1; break;
      case Builtin::kStatic: background = get_sys_color(kColorBtnFace); break;
      case Builtin::kEdit: background = get_sys_color(kColorWindow); break;
      default: background = gdi::standin::brush_colour(cls->background).value_or(get_sys_color(kColorWindow));
    }
  }
  XSetWindowAttributes a{};
  a.background_pixel = pixel_of(d, background);
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                 (child ? 0 : KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
  a.cursor = cls->cursor == kArrowCursor ? q.arrow : None;
  // Owner-drawn controls paint everything themselves: no flash of a colour first.
  const unsigned long value_mask = (owner_drawn ? CWBackPixmap : CWBackPixel) | CWEventMask | CWCursor;
  a.background_pixmap = None;
  const ::Window x_parent = child ? parent_state->client : DefaultRootWindow(d);
  const int ox = child && parent_state->is_child() ? parent_state->client_x() : 0;
  const int oy = child && parent_state->is_child() ? parent_state->client_y() : 0;
  const ::Window outer =
      XCreateWindow(d, x_parent, x + ox, y + oy, static_cast<unsigned>(std::max(1, w->width)),
                    static_cast<unsigned>(std::max(1, w->height)), 0, CopyFromParent, InputOutput, CopyFromParent,
                    value_mask, &a);
  w->hwnd = outer;
  w->client = outer;
  if (child) {
    // A new child goes below its siblings, as Windows orders them.
    XLowerWindow(d, outer);
  } else {
    XSetWindowAttributes ca{};
    ca.background_pixel = pixel_of(d, gdi::standin::brush_colour(cls->background).value_or(get_sys_color(kColorWindow)));
    ca.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask;
    ca.cursor = a.cursor;
    w->client = XCreateWindow(d, outer, w->frame, w->frame + w->caption,
                              static_cast<unsigned>(std::max(1, w->client_width())),
                              static_cast<unsigned>(std::max(1, w->client_height())), 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel | CWEventMask | CWCursor, &ca);
    put_cardinals(q, w->client, atom(q, kAtomClientOf), {static_cast<long>(outer)});
    XMapWindow(d, w->client);
  }

  const std::string title = cls->builtin == Builtin::kEdit ? std::string() : utf16::to_utf8_lossy(w->text);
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
    // Placed where asked and of a fixed size: the window sizes itself.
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
  if (child) parent_state->children.push_back(outer);
  if (!child) {
    publish_icons(q, *w);
    // No larger than the window may be.
    const MinMaxInfo info = min_max_info(w);
    const int clamped_width = std::min(w->width, std::max(0, info.max_track_size.x));
    const int clamped_height = std::min(w->height, std::max(0, info.max_track_size.y));
    if (!find_window_state(outer)) return kNoWindow;
    if (clamped_width != w->width || clamped_height != w->height) {
      w->width = clamped_width;
      w->height = clamped_height;
      place_x(q, *w);
    }
  }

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
  if (!find_window_state(outer)) return kNoWindow;
  call_proc(w, kWmSize, kSizeRestored, make_lparam(w->client_width(), w->client_height()));
  if (!find_window_state(outer)) return kNoWindow;
  if ((style & kWsVisible) != 0) show_window(outer, kSwShow);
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
  // Owned windows go first.
  if (!w->is_child()) {
    std::vector<Hwnd> owned;
    {
      Registry& reg = registry();
      std::lock_guard lock(reg.mu);
      for (const auto& [h, s] : reg.windows) {
        if (!s->is_child() && s->parent == window && s->owner == w->owner) owned.push_back(h);
      }
    }
    for (Hwnd h : owned) destroy_window(h);
  }
  const auto tree = subtree(w);
  for (const auto& s : tree) s->destroying = true;
  if (q.display && w->visible) XUnmapWindow(q.display.get(), w->hwnd);
  if (w->is_child()) {
    move_focus_out_of(q, *w, w->parent);
  } else {
    if (q.focus == w->hwnd || is_descendant(q.focus, w->hwnd)) q.focus = kNoWindow;
    if (q.active == w->hwnd) q.active = kNoWindow;
  }
  for (const auto& s : tree) call_proc(s, kWmDestroy, 0, 0);
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) call_proc(*it, kWmNcDestroy, 0, 0);
  if (w->is_child()) {
    if (auto parent = find_window_state(w->parent)) std::erase(parent->children, w->hwnd);
  }
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& s : tree) {
      reg.windows.erase(s->hwnd);
      reg.clients.erase(s->client);
    }
  }
  for (const auto& s : tree) {
    std::erase(q.windows, s->hwnd);
    std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == s->hwnd; });
    if (q.tracking.hwnd == s->hwnd) q.tracking = {};
    if (q.focus == s->hwnd) q.focus = kNoWindow;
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
    if (w->is_child()) {
      move_focus_out_of(q, *w, w->parent);
    } else if (q.active == w->hwnd) {
      deactivate_in_thread(q);
    }
  } else {
    w->visible = true;
    w->style |= kWsVisible;
    invalidate(*w, nullptr, true);
    invalidate_frame(*w);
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
    if (activate_it) activate(q, w, kWaActive);
  }
  if (find_window_state(window)) {
    put_cardinals(q, w->hwnd, atom(q, kAtomWindowStyle),
                  {static_cast<long>(w->style), static_cast<long>(w->ex_style)});
  }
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
  if (w->needs_ncpaint) {
    w->needs_ncpaint = false;
    call_proc(w, kWmNcPaint, 1, 0);
  }
  if (w->needs_paint && find_window_state(window)) call_proc(w, kWmPaint, 0, 0);
  if (q.display) XFlush(q.display.get());
  return true;
}

bool set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, std::uint32_t flags) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  ThreadQueue& q = *w->owner;
  WindowPos pos{window, insert_after, x, y, cx, cy, flags};
  if ((flags & kSwpNoMove) != 0) {
    pos.x = w->x;
    pos.y = w->y;
  }
  if ((flags & kSwpNoSize) != 0) {
    pos.cx = w->width;
    pos.cy = w->height;
  }
  call_proc(w, kWmWindowPosChanging, 0, reinterpret_cast<LParam>(&pos));
  if (!find_window_state(window)) return false;
  const bool moved = pos.x != w->x || pos.y != w->y;
  const bool sized = std::max(0, pos.cx) != w->width || std::max(0, pos.cy) != w->height;
  if ((pos.flags & kSwpNoZOrder) == 0 && w->is_child()) {
    if (auto parent = find_window_state(w->parent)) {
      auto& order = parent->children;
      std::erase(order, w->hwnd);
      if (insert_after == kHwndBottom) {
        order.push_back(w->hwnd);
      } else if (insert_after == kHwndTop || insert_after == kHwndTopmost || insert_after == kHwndNoTopmost) {
        order.insert(order.begin(), w->hwnd);
      } else {
        auto it = std::find(order.begin(), order.end(), insert_after);
        order.insert(it == order.end() ? order.begin() : it + 1, w->hwnd);
      }
      restack_x(q, *w);
    }
  } else if ((pos.flags & kSwpNoZOrder) == 0 && q.display) {
    if (insert_after == kHwndBottom) XLowerWindow(q.display.get(), w->hwnd);
    if (insert_after == kHwndTop || insert_after == kHwndTopmost) XRaiseWindow(q.display.get(), w->hwnd);
    if (insert_after == kHwndTopmost || insert_after == kHwndNoTopmost) {
      if (insert_after == kHwndTopmost) w->ex_style |= kWsExTopmost;
      else w->ex_style &= ~kWsExTopmost;
      std::vector<Atom> state;
      if ((w->ex_style & kWsExTopmost) != 0) state.push_back(atom(q, kAtomNetWmStateAbove));
      if ((w->ex_style & kWsExToolWindow) != 0) state.push_back(atom(q, kAtomNetWmStateSkipTaskbar));
      put_atoms(q, w->hwnd, atom(q, kAtomNetWmState), state);
    }
  }
  if (moved || sized) {
    w->x = pos.x;
    w->y = pos.y;
    w->width = std::max(0, pos.cx);
    w->height = std::max(0, pos.cy);
    place_x(q, *w);
    if (sized && (pos.flags & kSwpNoRedraw) == 0) {
      invalidate(*w, nullptr, true);
      invalidate_frame(*w);
    }
  }
  if ((pos.flags & kSwpShowWindow) != 0) show_window(window, (pos.flags & kSwpNoActivate) != 0 ? kSwShowNoActivate : kSwShow);
  if ((pos.flags & kSwpHideWindow) != 0) show_window(window, kSwHide);
  if (!w->is_child() && (pos.flags & kSwpNoActivate) == 0 && w->visible && (w->ex_style & kWsExNoActivate) == 0) {
    activate(q, w, kWaActive);
  }
  if (q.display) XFlush(q.display.get());
  if (moved || sized) {
    pos.flags = flags | (moved ? 0 : kSwpNoMove) | (sized ? 0 : kSwpNoSize);
    call_proc(w, kWmWindowPosChanged, 0, reinterpret_cast<LParam>(&pos));
  }
  return true;
}

bool move_window(Hwnd window, int x, int y, int width, int height, bool repaint) {
  return set_window_pos(window, kNoWindow, x, y, width, height,
                        kSwpNoZOrder | kSwpNoActivate | (repaint ? 0 : kSwpNoRedraw));
}

bool enable_window(Hwnd window, bool enable) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  const bool was_disabled = !window_enabled(*w);
  if (was_disabled == !enable) return was_disabled;
  ThreadQueue& q = *w->owner;
  if (enable) {
    w->style &= ~kWsDisabled;
  } else {
    w->style |= kWsDisabled;
    move_focus_out_of(q, *w, kNoWindow);
  }
  if (q.display) {
    put_cardinals(q, w->hwnd, atom(q, kAtomWindowStyle), {static_cast<long>(w->style), static_cast<long>(w->ex_style)});
  }
  call_proc(w, kWmEnable, enable ? 1 : 0, 0);
  if (find_window_state(window)) invalidate(*w, nullptr, true);
  return was_disabled;
}

bool is_window_enabled(Hwnd window) {
  if (auto w = process_window(window)) return window_enabled(*w);
  return (get_window_long_ptr(window, kGwlStyle) & kWsDisabled) == 0 && is_window(window);
}

bool set_window_text(Hwnd window, const char16_t* value) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(find_window_state(window) ? kErrorAccessDenied : kErrorInvalidWindowHandle);
    return false;
  }
  return call_proc(w, kWmSetText, 0, reinterpret_cast<LParam>(value == nullptr ? u"" : value)) != 0;
}

int get_window_text_length(Hwnd window) {
  if (auto w = own_window(window)) return static_cast<int>(call_proc(w, kWmGetTextLength, 0, 0));
  if (auto w = process_window(window)) return static_cast<int>(w->text_copy().size());
  char16_t buffer[4096];
  return get_window_text(window, buffer, 4096);
}

std::intptr_t set_window_long_ptr(Hwnd window, int index, std::intptr_t value) {
  auto w = process_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  switch (index) {
    case kGwlpWndProc: {
      if (value == 0) {
        set_last_error(kErrorInvalidParameter);
        return 0;
      }
      return reinterpret_cast<std::intptr_t>(w->proc.exchange(reinterpret_cast<WindowProc>(value)));
    }
    case kGwlpUserData:
      return w->user_data.exchange(value);
    case kGwlpId:
      if (!w->is_child()) break;
      return static_cast<std::intptr_t>(w->id.exchange(static_cast<std::uintptr_t>(value)));
    case kGwlStyle:
    case kGwlExStyle: {
      if (w->owner != t_slot.queue) {
        set_last_error(kErrorAccessDenied);
        return 0;
      }
      std::atomic<std::uint32_t>& field = index == kGwlStyle ? w->style : w->ex_style;
      const std::uint32_t previous = field;
      // Visibility and the child bit follow ShowWindow and the creation only.
      const std::uint32_t keep = index == kGwlStyle ? (kWsVisible | kWsChild) : 0;
      field = (static_cast<std::uint32_t>(value) & ~keep) | (previous & keep);
      ThreadQueue& q = *w->owner;
      if (q.display) {
        put_cardinals(q, w->hwnd, atom(q, kAtomWindowStyle),
                      {static_cast<long>(w->style), static_cast<long>(w->ex_style)});
      }
      return previous;
    }
    default:
      break;
  }
  set_last_error(kErrorInvalidIndex);
  return 0;
}

LResult call_window_proc(WindowProc proc, Hwnd window, std::uint32_t message, WParam wparam, LParam lparam) {
  if (proc == nullptr) return 0;
  return proc(window, message, wparam, lparam);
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
      std::unique_lock lock(q.mu);
      for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (matches(it->msg, filter, min, max)) {
          const QueuedMsg m = *it;
          q.posted.erase(it);
          lock.unlock();
          if (m.key >= 0) q.keys_read.set(static_cast<std::size_t>(m.key), m.key_down);
          *msg = m.msg;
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
    for (auto it = q.input.begin(); it != q.input.end(); ++it) {
      if (it->keyboard_top != kNoWindow) it->msg.hwnd = keyboard_target(q, it->keyboard_top);
      if (!matches(it->msg, filter, min, max)) continue;
      const QueuedMsg m = *it;
      q.input.erase(it);
      if (m.key >= 0) {
        // The key state as of this message, for TranslateMessage and GetKeyState.
        q.keys_read.set(static_cast<std::size_t>(m.key), m.key_down);
        q.key_state = m.modifiers;
      }
      *msg = m.msg;
      return 1;
    }
    for (Hwnd h : std::vector<Hwnd>(q.windows)) {
      auto w = find_window_state(h);
      if (!w || !(w->needs_ncpaint || w->needs_paint)) continue;
      Msg m;
      m.hwnd = h;
      m.message = w->needs_ncpaint ? kWmNcPaint : kWmPaint;
      m.wparam = m.message == kWmNcPaint ? 1 : 0;
      if (!matches(m, filter, min, max)) continue;
      if (m.message == kWmNcPaint) w->needs_ncpaint = false;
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
    // Idle: what other processes read of the windows is now up to date.
    publish_control_trees(q);
    // XPending, not XFlush: a flush may take in events waiting on the socket,
    // which would then sit in Xlib's queue while poll sleeps on an empty one.
    if (d != nullptr && XPending(d) > 0) continue;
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
  if (n == 1 && is_ascii_control(buffer[0])) {
    cp = static_cast<unsigned char>(buffer[0]);
  } else if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    cp = static_cast<char32_t>(sym);
  } else if ((sym & 0xFF000000u) == 0x01000000u) {
    cp = static_cast<char32_t>(sym & 0x00FFFFFFu);
  } else if (sym == XK_KP_Enter) {
    cp = U'\r';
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
  Display* d = foreign_display(window);
  if (d == nullptr) return false;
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

LResult send_message_timeout(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam, std::uint32_t /*flags*/,
                             std::uint32_t /*timeout_ms*/, std::uintptr_t* result) {
  if (result != nullptr) *result = 0;
  if (window != kHwndBroadcast) {
    auto w = own_window(window);
    if (!w) {
      set_last_error(find_window_state(window) ? kErrorAccessDenied : kErrorInvalidWindowHandle);
      return 0;
    }
    const LResult r = call_proc(w, message, wparam, lparam);
    if (result != nullptr) *result = static_cast<std::uintptr_t>(r);
    return 1;
  }
  if (message != kWmSettingChange && message != kWmSysColorChange) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  Display* d = query_display();
  if (d == nullptr) {
    set_last_error(kErrorAccessDenied);
    return 0;
  }
  ThreadQueue& q = this_queue();
  Atom area = None;
  if (message == kWmSettingChange && lparam != 0) {
    const std::string name = utf16::to_utf8_lossy(reinterpret_cast<const char16_t*>(lparam));
    area = XInternAtom(d, name.c_str(), False);
  }
  std::vector<std::shared_ptr<WindowState>> own;
  for (::Window top : top_level_windows(d)) {
    if (auto w = own_window(top)) {
      own.push_back(w);
      continue;
    }
    // Every other window hears of it through the server, in its own thread.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = top;
    e.xclient.message_type = atom(q, kAtomSettingChange);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(message);
    e.xclient.data.l[1] = static_cast<long>(wparam);
    e.xclient.data.l[2] = static_cast<long>(area);
    XSendEvent(d, top, False, NoEventMask, &e);
  }
  XFlush(d);
  if (!own.empty()) refresh_system_colours();
  for (const auto& w : own) {
    if (find_window_state(w->hwnd)) call_proc(w, message, wparam, lparam);
  }
  return 1;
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
      if (w->is_child()) paint_child_frame(*w);
      else paint_frame(*w);
      return 0;
    case kWmPaint: {
      PaintStruct ps;
      begin_paint(window, &ps);
      end_paint(window, &ps);
      return 0;
    }
    case kWmEraseBkgnd: {
      const Brush brush = w->cls->background;
      if (brush == 0) return 0;
      const Rect r{0, 0, w->client_width(), w->client_height()};
      fill_rect(static_cast<Hdc>(wparam), &r, brush);
      return 1;
    }
    case kWmCtlColorEdit:
      gdi::set_text_color(static_cast<Hdc>(wparam), get_sys_color(kColorWindowText));
      gdi::set_bk_color(static_cast<Hdc>(wparam), get_sys_color(kColorWindow));
      return static_cast<LResult>(get_sys_color_brush(kColorWindow));
    case kWmCtlColorStatic:
    case kWmCtlColorBtn:
    case kWmCtlColorDlg:
      gdi::set_text_color(static_cast<Hdc>(wparam), get_sys_color(kColorWindowText));
      gdi::set_bk_color(static_cast<Hdc>(wparam), get_sys_color(kColorBtnFace));
      return static_cast<LResult>(get_sys_color_brush(kColorBtnFace));
    case kWmSetText: {
      w->set_text(std::u16string(view_of(reinterpret_cast<const char16_t*>(lparam))));
      publish_text(*w);
      if (!w->is_child()) invalidate_frame(*w);
      else invalidate(*w, nullptr, true);
      return 1;
    }
    case kWmGetText: {
      if (wparam == 0 || lparam == 0) return 0;
      const std::u16string value = w->text_copy();
      auto* buffer = reinterpret_cast<char16_t*>(lparam);
      const std::size_t n = std::min<std::size_t>(value.size(), wparam - 1);
      std::copy_n(value.data(), n, buffer);
      buffer[n] = u'\0';
      return static_cast<LResult>(n);
    }
    case kWmGetTextLength:
      return static_cast<LResult>(w->text_copy().size());
    case kWmSetIcon: {
      HIcon& slot = wparam == kIconBig ? w->big_icon : w->small_icon;
      const HIcon previous = std::exchange(slot, static_cast<HIcon>(lparam));
      publish_icons(q, *w);
      invalidate_frame(*w);
      return static_cast<LResult>(previous);
    }
    case kWmGetIcon:
      return static_cast<LResult>(wparam == kIconBig ? w->big_icon : w->small_icon);
    case kWmClose:
      destroy_window(window);
      return 0;
    case kWmActivate:
      if ((wparam & 0xFFFF) != kWaInactive) set_focus(window);
      return 0;
    case kWmWindowPosChanged: {
      const auto* pos = reinterpret_cast<const WindowPos*>(lparam);
      if (pos != nullptr && (pos->flags & kSwpNoMove) == 0) call_proc(w, kWmMove, 0, make_lparam(w->x, w->y));
      if (pos != nullptr && (pos->flags & kSwpNoSize) == 0 && find_window_state(window)) {
        call_proc(w, kWmSize, kSizeRestored, make_lparam(w->client_width(), w->client_height()));
      }
      return 0;
    }
    case kWmMouseWheel:
      if (w->is_child()) {
        if (auto parent = own_window(w->parent)) return call_proc(parent, message, wparam, lparam);
      }
      return 0;
    case kWmSysCommand:
      if ((wparam & 0xFFF0) == kScClose) send_message(window, kWmClose, 0, 0);
      return 0;
    case kWmNcLButtonDown: {
      if (wparam == kHtClose) {
        w->close_pressed = true;
        w->needs_ncpaint = true;
      }
      return 0;
    }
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

Hwnd set_focus(Hwnd window) {
  ThreadQueue& q = this_queue();
  const Hwnd old = q.focus;
  if (window == kNoWindow) {
    q.focus = kNoWindow;
    if (auto lost = own_window(old)) call_proc(lost, kWmKillFocus, 0, 0);
    return old;
  }
  auto w = own_window(window);
  if (!w) {
    set_last_error(find_window_state(window) ? kErrorAccessDenied : kErrorInvalidWindowHandle);
    return kNoWindow;
  }
  if (!usable(w)) return kNoWindow;
  auto top = top_level_of(w);
  if (top && q.active != top->hwnd) {
    activate_in_thread(q, top, kWaActive);
    if (!find_window_state(window)) return kNoWindow;
  }
  const Hwnd previous = q.focus;
  if (previous == window) return previous;
  q.focus = window;
  if (auto lost = own_window(previous)) call_proc(lost, kWmKillFocus, window, 0);
  if (q.focus == window && find_window_state(window)) call_proc(w, kWmSetFocus, previous, 0);
  return previous;
}

Hwnd get_focus() { return this_queue().focus; }

Hwnd get_active_window() { return this_queue().active; }

std::int16_t get_key_state(int virtual_key) {
  if (virtual_key < 0 || virtual_key > 255) return 0;
  return this_queue().keys_read.test(static_cast<std::size_t>(virtual_key)) ? static_cast<std::int16_t>(0x8000) : 0;
}

Hdc begin_paint(Hwnd window, PaintStruct* paint) {
  auto w = own_window(window);
  if (!w || paint == nullptr) {
    set_last_error(w ? kErrorInvalidParameter : kErrorInvalidWindowHandle);
    return 0;
  }
  const Rect all{0, 0, w->client_width(), w->client_height()};
  const Rect rect = w->update.value_or(all);
  const bool erase = w->needs_erase;
  w->update.reset();
  w->needs_paint = false;
  w->needs_erase = false;
  *paint = PaintStruct{};
  paint->rc_paint = rect;
  const Hdc dc = client_dc(*w, rect);
  paint->hdc = dc;
  if (dc == 0) return 0;
  if (erase) paint->erase = call_proc(w, kWmEraseBkgnd, static_cast<WParam>(dc), 0) == 0 ? 1 : 0;
  return dc;
}

bool end_paint(Hwnd window, const PaintStruct* paint) {
  auto w = own_window(window);
  if (!w || paint == nullptr) return false;
  if (paint->hdc != 0) end_client_dc(*w, paint->hdc);
  return true;
}

Hdc get_dc(Hwnd window) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return 0;
  }
  return client_dc(*w, Rect{0, 0, w->client_width(), w->client_height()});
}

int release_dc(Hwnd window, Hdc dc) {
  auto w = own_window(window);
  if (!w) return 0;
  return gdi::standin::close_surface_dc(dc, w->hwnd) ? 1 : 0;
}

bool invalidate_rect(Hwnd window, const Rect* rect, bool erase) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  invalidate(*w, rect, erase);
  return true;
}

bool validate_rect(Hwnd window, const Rect* rect) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  // Without regions: a part validated leaves the rest as it was.
  if (rect == nullptr || (w->update && rect->left <= w->update->left && rect->top <= w->update->top &&
                          rect->right >= w->update->right && rect->bottom >= w->update->bottom)) {
    w->update.reset();
    w->needs_paint = false;
    w->needs_erase = false;
  }
  return true;
}

bool redraw_window(Hwnd window, const Rect* update, std::uint32_t flags) {
  auto w = own_window(window);
  if (!w) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  // Children draw in X windows of their own: only RDW_ALLCHILDREN takes them in.
  const bool children = (flags & kRdwAllChildren) != 0;
  const auto targets = children ? subtree(w) : std::vector<std::shared_ptr<WindowState>>{w};
  for (const auto& t : targets) {
    const Rect* rect = t == w ? update : nullptr;
    if ((flags & kRdwInvalidate) != 0) invalidate(*t, rect, (flags & kRdwErase) != 0);
    if ((flags & kRdwFrame) != 0) invalidate_frame(*t);
    if ((flags & kRdwInternalPaint) != 0) t->needs_paint = true;
    if ((flags & kRdwNoErase) != 0) t->needs_erase = false;
    if ((flags & kRdwValidate) != 0) {
      t->update.reset();
      t->needs_paint = false;
      t->needs_erase = false;
    }
  }
  if ((flags & (kRdwUpdateNow | kRdwEraseNow)) != 0) {
    for (const auto& t : targets) {
      if (!find_window_state(t->hwnd)) continue;
      if (t->needs_ncpaint) {
        t->needs_ncpaint = false;
        call_proc(t, kWmNcPaint, 1, 0);
      }
      if (t->needs_paint && find_window_state(t->hwnd)) call_proc(t, kWmPaint, 0, 0);
    }
  }
  return true;
}

int fill_rect(Hdc dc, const Rect* rect, Brush brush) {
  if (rect == nullptr) return 0;
  auto colour = gdi::standin::brush_colour(static_cast<gdi::HBrush>(brush));
  if (!colour) return gdi::standin::with_context(dc, [](cairo_t*) {}) ? 1 : 0;
  return gdi::standin::with_context(dc, [&](cairo_t* cr) {
           text::set_source(cr, *colour);
           cairo_rectangle(cr, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
           cairo_fill(cr);
         })
             ? 1
             : 0;
}

int draw_text(Hdc dc, const char16_t* value, int count, Rect* rect, std::uint32_t format) {
  if (rect == nullptr || value == nullptr) return 0;
  auto state = gdi::standin::text_state(dc);
  if (!state) return 0;
  const std::u16string_view units = count < 0 ? std::u16string_view(value)
                                              : std::u16string_view(value, static_cast<std::size_t>(count));
  const std::uint32_t* background = state->background_mode == gdi::kOpaque ? &state->background : nullptr;
  if ((format & kDtCalcRect) != 0) {
    return text::draw_text(nullptr, state->font, units, *rect, format, state->text_colour, nullptr);
  }
  int result = 0;
  if (!gdi::standin::with_context(dc, [&](cairo_t* cr) {
        result = text::draw_text(cr, state->font, units, *rect, format, state->text_colour, background);
      })) {
    return 0;
  }
  return result;
}

bool draw_focus_rect(Hdc dc, const Rect* rect) {
  if (rect == nullptr) return false;
  return gdi::standin::with_context(dc, [&](cairo_t* cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr, CAIRO_OPERATOR_DIFFERENCE);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Every other pixel of the outline.
    for (int x = rect->left; x < rect->right; x += 2) {
      cairo_rectangle(cr, x, rect->top, 1, 1);
      cairo_rectangle(cr, x, rect->bottom - 1, 1, 1);
    }
    for (int y = rect->top + 2; y < rect->bottom - 1; y += 2) {
      cairo_rectangle(cr, rect->left, y, 1, 1);
      cairo_rectangle(cr, rect->right - 1, y, 1, 1);
    }
    cairo_fill(cr);
  });
}

bool draw_icon_ex(Hdc dc, int x, int y, HIcon icon, int width, int height, unsigned /*step*/, Brush /*flicker_free*/,
                  unsigned /*flags*/) {
  auto image = gdi::standin::icon_image(icon);
  if (!image) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  const int cx = width > 0 ? width : image->width;
  const int cy = height > 0 ? height : image->height;
  return gdi::standin::with_context(dc, [&](cairo_t* cr) { paint_icon(cr, icon, x, y, cx, cy); });
}

Brush get_sys_color_brush(int index) { return static_cast<Brush>(gdi::standin::system_colour_brush(index)); }

int set_scroll_info(Hwnd window, int bar, const ScrollInfo* info, bool redraw) {
  auto w = own_window(window);
  if (!w || info == nullptr || bar != kSbVert) {
    set_last_error(w ? kErrorInvalidParameter : kErrorInvalidWindowHandle);
    return 0;
  }
  ScrollInfo& s = w->scroll;
  if ((info->mask & kSifRange) != 0) {
    s.min = info->min;
    s.max = info->max;
  }
  if ((info->mask & kSifPage) != 0) s.page = info->page;
  if ((info->mask & kSifPos) != 0) s.pos = info->pos;
  const int range = s.max - s.min + 1;
  s.page = std::min<std::uint32_t>(s.page, static_cast<std::uint32_t>(std::max(0, range)));
  const int highest = s.max - std::max<int>(static_cast<int>(s.page) - 1, 0);
  s.pos = std::clamp(s.pos, s.min, std::max(s.min, highest));
  if (redraw) invalidate_frame(*w);
  return s.pos;
}

bool get_scroll_info(Hwnd window, int bar, ScrollInfo* info) {
  auto w = process_window(window);
  if (!w || info == nullptr || bar != kSbVert) {
    set_last_error(w ? kErrorInvalidParameter : kErrorInvalidWindowHandle);
    return false;
  }
  const ScrollInfo& s = w->scroll;
  if ((info->mask & kSifRange) != 0) {
    info->min = s.min;
    info->max = s.max;
  }
  if ((info->mask & kSifPage) != 0) info->page = s.page;
  if ((info->mask & kSifPos) != 0) info->pos = s.pos;
  if ((info->mask & kSifTrackPos) != 0) info->track_pos = s.track_pos;
  return true;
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
    case kSmCxSizeFrame:
    case kSmCySizeFrame:
      return kSizeFrame;
    case kSmCxVScroll:
      return kScrollBarWidth;
    case kSmCxIcon:
    case kSmCyIcon:
      return kIconSize;
    case kSmCxSmIcon:
    case kSmCySmIcon:
      return kSmallIconSize;
    case kSmCxDoubleClk:
    case kSmCyDoubleClk:
      return kDoubleClickDistance;
    default:
      return 0;
  }
}

std::uint32_t get_sys_color(int index) {
  if (high_contrast_drawing()) {
    // "High Contrast Black".
    switch (index) {
      case kColorWindow: case kColorBtnFace: case kColorActiveCaption: case kColorScrollBar:
      case kColorHighlightText:
        return rgb(0, 0, 0);
      case kColorHighlight: return rgb(0x1A, 0xEB, 0xFF);
      case kColorGrayText: return rgb(0x3F, 0xF2, 0x3F);
      default: return rgb(255, 255, 255);
    }
  }
  switch (index) {
    case kColorScrollBar: return rgb(200, 200, 200);
    case kColorActiveCaption: return rgb(153, 180, 209);
    case kColorWindow: return rgb(255, 255, 255);
    case kColorWindowFrame: return rgb(100, 100, 100);
    case kColorWindowText: return rgb(0, 0, 0);
    case kColorCaptionText: return rgb(0, 0, 0);
    case kColorActiveBorder: return rgb(180, 180, 180);
    case kColorHighlight: return rgb(0, 120, 215);
    case kColorHighlightText: return rgb(255, 255, 255);
    case kColorBtnFace: return rgb(240, 240, 240);
    case kColorBtnShadow: return rgb(160, 160, 160);
    case kColorGrayText: return rgb(109, 109, 109);
    case kColorBtnText: return rgb(0, 0, 0);
    case kColorBtnHighlight: return rgb(255, 255, 255);
    default: return rgb(0, 0, 0);
  }
}

bool system_parameters_info(unsigned action, unsigned ui_param, void* pv_param, unsigned /*win_ini*/) {
  switch (action) {
    case kSpiGetWorkArea: {
      if (pv_param == nullptr) break;
      std::optional<Rect> work;
      monitors::enum_display_monitors([&](const monitors::MonitorHandle& m) {
        auto info = monitors::get_monitor_info(m);
        if (info && (info->flags & monitors::kMonitorInfoPrimary) != 0) {
          work = info->work;
          return false;
        }
        return true;
      });
      if (!work) {
        set_last_error(kErrorAccessDenied);
        return false;
      }
      *static_cast<Rect*>(pv_param) = *work;
      return true;
    }
    case kSpiGetHighContrast: {
      auto* hc = static_cast<HighContrast*>(pv_param);
      if (hc == nullptr || hc->size != sizeof(HighContrast) || ui_param != sizeof(HighContrast)) break;
      hc->flags = high_contrast_flags();
      // The scheme's name lives in a buffer of the thread, as the system's does.
      thread_local std::u16string scheme;
      scheme.clear();
      if (auto key = registry::open_key(registry::current_user(), u"Control Panel\\Accessibility\\HighContrast", 0,
                                        registry::kKeyQueryValue)) {
        if (auto value = registry::read_value(*key, u"High Contrast Scheme");
            value && value->type == registry::kRegSz) {
          scheme = utf16::until_nul(utf16::units_from_le_bytes(value->data));
        }
      }
      hc->default_scheme = scheme.data();
      return true;
    }
    default:
      set_last_error(kErrorInvalidSpiValue);
      return false;
  }
  set_last_error(kErrorInvalidParameter);
  return false;
}

// ------------------------------------------------------------------ queries

_XDisplay* internal::thread_display() { return ensure_display(this_queue()); }

std::uint32_t register_window_message(const char16_t* name) {
  const std::u16string key = name_case::upper(view_of(name));
  if (key.empty()) {
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  static std::mutex mu;
  static auto* ids = new std::map<std::u16string, std::uint32_t>;
  std::lock_guard lock(mu);
  auto [it, added] = ids->emplace(key, static_cast<std::uint32_t>(0xC000 + ids->size()));
  if (it->second > 0xFFFF) {
    ids->erase(it);
    set_last_error(kErrorInvalidParameter);
    return 0;
  }
  return it->second;
}

bool enum_windows(const std::function<bool(Hwnd)>& callback) {
  Display* d = query_display();
  if (d == nullptr) return true;
  for (::Window w : top_level_windows(d)) {
    if (!callback(w)) break;
  }
  return true;
}

Hwnd find_window(const char16_t* class_name, const char16_t* window_name) {
  Display* d = query_display();
  if (d == nullptr) {
    set_last_error(kErrorAccessDenied);
    return kNoWindow;
  }
  ThreadQueue& q = this_queue();
  // Topmost first, as the z-order is searched.
  for (::Window w : top_level_windows(d)) {
    if (class_name != nullptr) {
      auto f = foreign_window(d, w);
      if (!f || !desktop::names_equal_ignoring_ascii_case(utf16::from_utf8_lossy(f->class_name), class_name)) {
        continue;
      }
    }
    if (window_name != nullptr) {
      auto title = read_bytes(d, w, atom(q, kAtomNetWmName));
      if (!title || utf16::from_utf8_lossy(*title) != std::u16string_view(window_name)) continue;
    }
    return w;
  }
  set_last_error(kErrorInvalidWindowHandle);
  return kNoWindow;
}

bool get_window_rect(Hwnd window, Rect* rect) {
  if (rect == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  if (auto own = own_window(window)) {
    *rect = window_rect_of(*own);
    return true;
  }
  Display* d = foreign_display(window);
  if (d == nullptr) return false;
  auto on_screen = x11::screen_rect(d, window);
  if (!on_screen) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  // A window of this process keeps its own size (X has no empty windows).
  if (auto own = find_window_state(window)) {
    on_screen->right = on_screen->left + own->width;
    on_screen->bottom = on_screen->top + own->height;
  }
  *rect = *on_screen;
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

bool client_to_screen(Hwnd window, Point* point) {
  if (point == nullptr) return false;
  if (auto own = own_window(window)) {
    const Point origin = client_origin(*own);
    point->x += origin.x;
    point->y += origin.y;
    return true;
  }
  Display* d = foreign_display(window);
  if (d == nullptr) return false;
  ::Window child = 0;
  int x = 0;
  int y = 0;
  if (XTranslateCoordinates(d, client_of(d, window), DefaultRootWindow(d), point->x, point->y, &x, &y, &child) == 0) {
    return false;
  }
  *point = {x, y};
  return true;
}

bool screen_to_client(Hwnd window, Point* point) {
  if (point == nullptr) return false;
  Point origin{0, 0};
  if (!client_to_screen(window, &origin)) return false;
  point->x -= origin.x;
  point->y -= origin.y;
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
  if (auto own = own_window(window)) {
    if (buffer == nullptr || max_count <= 0) return 0;
    return static_cast<int>(
        call_proc(own, kWmGetText, static_cast<WParam>(max_count), reinterpret_cast<LParam>(buffer)));
  }
  if (auto other = process_window(window)) return copy_out(other->text_copy(), buffer, max_count);
  Display* d = foreign_display(window);
  if (d == nullptr) return 0;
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
  if (auto own = process_window(window)) {
    switch (index) {
      case kGwlStyle: return own->style;
      case kGwlExStyle: return own->ex_style;
      case kGwlpId: return static_cast<std::intptr_t>(own->id);
      case kGwlpWndProc: return reinterpret_cast<std::intptr_t>(own->proc.load());
      case kGwlpUserData: return own->user_data.load();
      case kGwlpHInstance: return static_cast<std::intptr_t>(own->instance);
      case kGwlpHwndParent: return static_cast<std::intptr_t>(own->parent);
      default: set_last_error(kErrorInvalidIndex); return 0;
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
    default: set_last_error(kErrorInvalidIndex); return 0;
  }
}

int get_dlg_ctrl_id(Hwnd window) {
  if ((get_window_long_ptr(window, kGwlStyle) & kWsChild) == 0) return 0;
  return static_cast<int>(get_window_long_ptr(window, kGwlpId));
}

Hwnd get_dlg_item(Hwnd dialog, int id) {
  if (auto own = own_window(dialog)) {
    for (Hwnd c : own->children) {
      if (auto child = find_window_state(c); child && static_cast<int>(child->id) == id) return c;
    }
    set_last_error(1421);  // ERROR_CONTROL_ID_NOT_FOUND
    return kNoWindow;
  }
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
  Display* d = foreign_display(window);
  if (d == nullptr) return 0;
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
  if (auto own = process_window(window)) {
    // Visible with every ancestor.
    auto current = own;
    for (int guard = 0; current && guard < 64; ++guard) {
      if ((current->style & kWsVisible) == 0) return false;
      if (!current->is_child()) return true;
      current = find_window_state(current->parent);
    }
    return false;
  }
  Display* d = query_display();
  if (d == nullptr || !foreign_window(d, window)) return false;
  XWindowAttributes attributes{};
  return XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

Hwnd get_parent(Hwnd window) {
  if (auto own = process_window(window)) return own->parent;
  Display* d = foreign_display(window);
  if (d == nullptr) return kNoWindow;
  if ((get_window_long_ptr(window, kGwlStyle) & kWsChild) == 0) return kNoWindow;
  return foreign_parent(d, window);
}

Hwnd get_ancestor(Hwnd window, unsigned flags) {
  if (window == kNoWindow) return kNoWindow;
  if (auto own = process_window(window)) {
    switch (flags) {
      case kGaParent: return own->is_child() ? own->parent : kNoWindow;
      case kGaRoot: return top_level_of(own)->hwnd;
      case kGaRootOwner: {
        auto top = top_level_of(own);
        int guard = 0;
        while (top && top->parent != kNoWindow && guard++ < 64) {
          auto owner = find_window_state(top->parent);
          if (!owner) break;
          top = top_level_of(owner);
        }
        return top ? top->hwnd : kNoWindow;
      }
      default: set_last_error(kErrorInvalidParameter); return kNoWindow;
    }
  }
  Display* d = foreign_display(window);
  if (d == nullptr) return kNoWindow;
  if (flags == kGaParent) {
    return (get_window_long_ptr(window, kGwlStyle) & kWsChild) != 0 ? foreign_parent(d, window) : kNoWindow;
  }
  return top_level_x(d, window);
}

Hwnd get_window(Hwnd window, unsigned command) {
  if (auto own = own_window(window)) {
    if (command == kGwChild) return own->children.empty() ? kNoWindow : own->children.front();
    if (command == kGwOwner) return own->is_child() ? kNoWindow : own->parent;
    if (!own->is_child()) return kNoWindow;
    auto parent = find_window_state(own->parent);
    if (!parent) return kNoWindow;
    const auto& order = parent->children;
    auto it = std::find(order.begin(), order.end(), window);
    if (it == order.end()) return kNoWindow;
    switch (command) {
      case kGwHwndFirst: return order.front();
      case kGwHwndLast: return order.back();
      case kGwHwndNext: return it + 1 == order.end() ? kNoWindow : *(it + 1);
      case kGwHwndPrev: return it == order.begin() ? kNoWindow : *(it - 1);
      default: set_last_error(kErrorInvalidParameter); return kNoWindow;
    }
  }
  // Another thread's or process's window: its z-order on the display.
  Display* d = foreign_display(window);
  if (d == nullptr) return kNoWindow;
  if (command == kGwChild) {
    const auto below = child_windows(d, window);
    return below.empty() ? kNoWindow : below.front();
  }
  if (command == kGwOwner) return kNoWindow;
  const ::Window parent = foreign_parent(d, window);
  if (parent == 0) return kNoWindow;
  const auto order = child_windows(d, parent);
  auto it = std::find(order.begin(), order.end(), window);
  if (it == order.end()) return kNoWindow;
  switch (command) {
    case kGwHwndFirst: return order.front();
    case kGwHwndLast: return order.back();
    case kGwHwndNext: return it + 1 == order.end() ? kNoWindow : *(it + 1);
    case kGwHwndPrev: return it == order.begin() ? kNoWindow : *(it - 1);
    default: set_last_error(kErrorInvalidParameter); return kNoWindow;
  }
}

bool is_child(Hwnd parent, Hwnd window) {
  if (parent == kNoWindow || window == kNoWindow || parent == window) return false;
  if (process_window(window)) return is_descendant(window, parent);
  Display* d = query_display();
  if (d == nullptr) return false;
  ::Window current = window;
  for (int depth = 0; depth < 64; ++depth) {
    if ((get_window_long_ptr(current, kGwlStyle) & kWsChild) == 0) return false;
    current = foreign_parent(d, current);
    if (current == 0) return false;
    if (current == parent) return true;
  }
  return false;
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

bool set_foreground_window(Hwnd window) {
  Display* d = query_display();
  if (d == nullptr) {
    set_last_error(kErrorAccessDenied);
    return false;
  }
  ThreadQueue& q = this_queue();
  XWindowAttributes attributes{};
  const ::Window top = x11::parent_window(d, window) ? top_level_x(d, window) : 0;
  if (top == 0 || XGetWindowAttributes(d, top, &attributes) == 0) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  if (window_manager_running(q)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = top;
    e.xclient.message_type = atom(q, kAtomNetActiveWindow);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XRaiseWindow(d, top);
    if (attributes.map_state == IsViewable) XSetInputFocus(d, top, RevertToParent, CurrentTime);
  }
  XSync(d, False);
  return true;
}

Hwnd window_from_point(Point point) {
  Display* d = query_display();
  if (d == nullptr) return kNoWindow;
  ThreadQueue& q = this_queue();
  const ::Window root = DefaultRootWindow(d);
  // Down through the mapped children that hold the point.
  std::vector<::Window> chain;
  ::Window current = root;
  for (int depth = 0; depth < 64; ++depth) {
    ::Window child = 0;
    int x = 0;
    int y = 0;
    if (XTranslateCoordinates(d, root, current, point.x, point.y, &x, &y, &child) == 0 || child == None) break;
    chain.push_back(child);
    current = child;
  }
  // The deepest window of this layer; a client window stands for its owner.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (foreign_window(d, *it)) return *it;
    auto owner = read_cardinals(d, *it, atom(q, kAtomClientOf));
    if (owner && !owner->empty()) return static_cast<Hwnd>((*owner)[0]);
  }
  return chain.empty() ? kNoWindow : chain.front();
}

std::vector<DesktopWindow> desktop_windows() {
  std::vector<DesktopWindow> out;
  Display* d = query_display();
  if (d == nullptr) return out;
  ThreadQueue& q = this_queue();
  const ::Window root = DefaultRootWindow(d);
  std::vector<::Window> listed;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool managed = XGetWindowProperty(d, root, atom(q, kAtomNetClientList), 0, 1 << 16, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data) == Success &&
                       type == XA_WINDOW && format == 32;
  if (managed && data != nullptr) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    listed.assign(ids, ids + count);
  }
  if (data != nullptr) XFree(data);
  if (!managed) {
    const auto tops = x_children(d, root);
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(d, *it, &attributes) != 0 && attributes.map_state != IsUnmapped) listed.push_back(*it);
    }
  }
  for (::Window w : listed) {
    DesktopWindow entry;
    entry.hwnd = w;
    if (auto pid = read_cardinals(d, w, atom(q, kAtomNetWmPid)); pid && !pid->empty() && (*pid)[0] > 0) {
      entry.process_id = static_cast<std::uint32_t>((*pid)[0]);
    }
    entry.title = utf16::from_utf8_lossy(read_bytes(d, w, atom(q, kAtomNetWmName)).value_or(""));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ostrel::platform::window

namespace ostrel::platform::gdi {

bool gdi_flush() {
  auto& q = window::internal::this_queue();
  if (q.display && !x11::connection_lost(q.display.get())) XSync(q.display.get(), False);
  return true;
}

}  // namespace ostrel::platform::gdi
