#include "ostrel/platform/notify_icon.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "gdi_standin.hpp"
#include "ostrel/platform/utf16.hpp"
#include "window_internal.hpp"
#include "x11_linux.hpp"

// Last: Xlib's macros.
#include <cairo-xlib.h>
#include <cairo.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ostrel::platform::notify_icon {
namespace {

namespace win = window;
using win::internal::ThreadQueue;

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXembedMapped = 1;
constexpr unsigned long kDoubleClickMs = 500;
constexpr int kDoubleClickDistance = 4;

struct Icon {
  win::Hwnd owner = win::kNoWindow;
  std::uint32_t id = 0;
  std::uint32_t callback = 0;  // 0: no NIF_MESSAGE
  gdi::standin::IconImage image;
  std::u16string tip;
  ::Window xw = 0;
  Display* display = nullptr;
  unsigned long last_press = 0;
  int last_x = 0;
  int last_y = 0;
  bool last_was_double = false;
};

// The icons of this thread, on its X connection.
thread_local std::vector<Icon> t_icons;

Atom intern(Display* d, const char* name) { return XInternAtom(d, name, False); }

Atom tray_selection(Display* d) {
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d));
  return intern(d, name.c_str());
}

Icon* find_icon(win::Hwnd owner, std::uint32_t id) {
  for (Icon& icon : t_icons) {
    if (icon.owner == owner && icon.id == id) return &icon;
  }
  return nullptr;
}

std::u16string tip_of(const NotifyIconData& data) {
  std::u16string tip;
  for (std::size_t i = 0; i + 1 < std::size(data.tip) && data.tip[i] != 0; ++i) tip.push_back(data.tip[i]);
  return tip;
}

// Tooltip and image change as one: the server is held for the two
// property changes, so no reader (the notification area records both on
// either change) sees the new tooltip with the old image, however the
// requests reach the server.
void publish(Icon& icon) {
  Display* d = icon.display;
  const std::string tip = utf16::to_utf8_lossy(icon.tip);
  // _NET_WM_ICON: straight ARGB, as EWMH has it.
  std::vector<long> pixels;
  pixels.reserve(icon.image.pixels.size() + 2);
  pixels.push_back(icon.image.width);
  pixels.push_back(icon.image.height);
  for (const std::uint32_t p : icon.image.pixels) {
    const std::uint32_t a = p >> 24;
    auto straight = [&](int shift) -> std::uint32_t {
      return a == 0 ? 0 : ((((p >> shift) & 0xFF) * 255 + a / 2) / a) & 0xFF;
    };
    pixels.push_back(static_cast<long>((a << 24) | (straight(16) << 16) | (straight(8) << 8) | straight(0)));
  }
  const Atom name = intern(d, "_NET_WM_NAME");
  const Atom utf8 = intern(d, "UTF8_STRING");
  const Atom image = intern(d, "_NET_WM_ICON");
  XGrabServer(d);
  XChangeProperty(d, icon.xw, name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(tip.data()),
                  static_cast<int>(tip.size()));
  XChangeProperty(d, icon.xw, image, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(pixels.data()), static_cast<int>(pixels.size()));
  XUngrabServer(d);
  XClearArea(d, icon.xw, 0, 0, 0, 0, True);
  XFlush(d);
}

void paint(const Icon& icon) {
  Display* d = icon.display;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(d, icon.xw, &attributes) == 0) return;
  const int width = std::max(1, attributes.width);
  const int height = std::max(1, attributes.height);
  cairo_surface_t* target = cairo_xlib_surface_create(d, icon.xw, attributes.visual, width, height);
  cairo_t* cr = cairo_create(target);
  if (icon.image.width > 0 && icon.image.height > 0) {
    auto* data = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(icon.image.pixels.data()));
    cairo_surface_t* source = cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, icon.image.width,
                                                                  icon.image.height, icon.image.width * 4);
    const double scale = std::min(static_cast<double>(width) / icon.image.width,
                                  static_cast<double>(height) / icon.image.height);
    cairo_translate(cr, (width - icon.image.width * scale) / 2, (height - icon.image.height * scale) / 2);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_surface_destroy(source);
  }
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  XFlush(d);
}

bool set_image(Icon& icon, win::HIcon handle) {
  auto image = gdi::standin::icon_image(handle);
  if (!image) return false;
  icon.image = std::move(*image);
  return true;
}

void notify(const Icon& icon, std::uint32_t mouse_message) {
  if (icon.callback == 0) return;
  win::post_message(icon.owner, icon.callback, icon.id, static_cast<win::LParam>(mouse_message));
}

bool add(const NotifyIconData& data) {
  if (find_icon(data.window, data.id) != nullptr) return false;
  Display* d = win::internal::thread_display();
  if (d == nullptr || x11::connection_lost(d)) return false;
  const ::Window manager = XGetSelectionOwner(d, tray_selection(d));
  if (manager == None) return false;
  Icon icon;
  icon.owner = data.window;
  icon.id = data.id;
  icon.display = d;
  if ((data.flags & kNifMessage) != 0) icon.callback = data.callback_message;
  if ((data.flags & kNifIcon) != 0 && !set_image(icon, data.icon)) return false;
  if ((data.flags & kNifTip) != 0) icon.tip = tip_of(data);
  const int size = win::get_system_metrics(win::kSmCxSmIcon);
  XSetWindowAttributes a{};
  a.background_pixmap = ParentRelative;
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  icon.xw = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &a);
  if (icon.xw == 0) return false;
  const long info[2] = {0, kXembedMapped};
  XChangeProperty(d, icon.xw, intern(d, "_XEMBED_INFO"), intern(d, "_XEMBED_INFO"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d, icon.xw, intern(d, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  publish(icon);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = manager;
  e.xclient.message_type = intern(d, "_NET_SYSTEM_TRAY_OPCODE");
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = kSystemTrayRequestDock;
  e.xclient.data.l[2] = static_cast<long>(icon.xw);
  XSendEvent(d, manager, False, NoEventMask, &e);
  XSync(d, False);
  if (x11::connection_lost(d)) return false;
  t_icons.push_back(std::move(icon));
  return true;
}

bool modify(const NotifyIconData& data) {
  Icon* icon = find_icon(data.window, data.id);
  if (icon == nullptr) return false;
  const auto image_before = icon->image.pixels;
  const std::u16string tip_before = icon->tip;
  if ((data.flags & kNifIcon) != 0 && !set_image(*icon, data.icon)) return false;
  if ((data.flags & kNifMessage) != 0) icon->callback = data.callback_message;
  if ((data.flags & kNifTip) != 0) icon->tip = tip_of(data);
  // The same picture and tooltip again (a tray's every tick): nothing to send.
  if (icon->image.pixels != image_before || icon->tip != tip_before) publish(*icon);
  return !x11::connection_lost(icon->display);
}

bool remove(const NotifyIconData& data) {
  auto it = std::find_if(t_icons.begin(), t_icons.end(),
                         [&](const Icon& icon) { return icon.owner == data.window && icon.id == data.id; });
  if (it == t_icons.end()) return false;
  XDestroyWindow(it->display, it->xw);
  XFlush(it->display);
  t_icons.erase(it);
  return true;
}

Icon* icon_of(::Window xw) {
  for (Icon& icon : t_icons) {
    if (icon.xw == xw) return &icon;
  }
  return nullptr;
}

void on_button(Icon& icon, const XButtonEvent& e, bool press) {
  if (e.button != Button1 && e.button != Button3) return;
  if (e.button == Button3) {
    notify(icon, press ? win::kWmRButtonDown : win::kWmRButtonUp);
    return;
  }
  if (!press) {
    notify(icon, win::kWmLButtonUp);
    return;
  }
  const bool twice = icon.last_press != 0 && !icon.last_was_double && e.time - icon.last_press <= kDoubleClickMs &&
                     std::abs(e.x_root - icon.last_x) <= kDoubleClickDistance / 2 &&
                     std::abs(e.y_root - icon.last_y) <= kDoubleClickDistance / 2;
  icon.last_press = e.time;
  icon.last_x = e.x_root;
  icon.last_y = e.y_root;
  icon.last_was_double = twice;
  notify(icon, twice ? win::kWmLButtonDblClk : win::kWmLButtonDown);
}

}  // namespace

bool shell_notify_icon(std::uint32_t message, const NotifyIconData* data) {
  if (data == nullptr || data->size != kNotifyIconDataSize || !win::internal::own_window(data->window)) return false;
  switch (message) {
    case kNimAdd:
      return add(*data);
    case kNimModify:
      return modify(*data);
    case kNimDelete:
      return remove(*data);
    default:
      return false;
  }
}

}  // namespace ostrel::platform::notify_icon

namespace ostrel::platform::window::internal {

bool notify_icon_event(ThreadQueue& q, XEvent& e) {
  namespace ni = notify_icon;
  Display* d = q.display.get();
  if (d == nullptr) return false;
  if (e.type == ClientMessage && e.xclient.window == DefaultRootWindow(d) &&
      e.xclient.message_type == XInternAtom(d, "MANAGER", False)) {
    if (static_cast<Atom>(e.xclient.data.l[1]) != ni::tray_selection(d)) return true;
    // A new notification area: what Explorer's start announces.
    const std::uint32_t created = register_window_message(u"TaskbarCreated");
    for (const Hwnd hwnd : q.windows) {
      auto w = find_window_state(hwnd);
      if (w && !w->is_child() && !w->destroying) post_message(hwnd, created, 0, 0);
    }
    return true;
  }
  if (e.type == ClientMessage || e.type == KeyPress || e.type == KeyRelease || e.type == MotionNotify ||
      e.type == FocusIn || e.type == FocusOut) {
    return false;
  }
  const ::Window xw = e.xany.window;
  ni::Icon* icon = ni::icon_of(xw);
  if (icon == nullptr) return e.xany.window == DefaultRootWindow(d);
  switch (e.type) {
    case Expose:
      if (e.xexpose.count == 0) ni::paint(*icon);
      break;
    case ButtonPress:
    case ButtonRelease:
      ni::on_button(*icon, e.xbutton, e.type == ButtonPress);
      break;
    case DestroyNotify:
      if (e.xdestroywindow.window == icon->xw) {
        // The notification area went away and took its icons with it.
        std::erase_if(ni::t_icons, [&](const ni::Icon& i) { return i.xw == xw; });
      }
      break;
    default:
      break;
  }
  return true;
}

}  // namespace ostrel::platform::window::internal
