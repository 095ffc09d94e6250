// ostrel-tray-host: the notification area of an X display (what Explorer's
// taskbar is on Windows). It owns the selection "_NET_SYSTEM_TRAY_S<screen>",
// announces itself with the MANAGER message, docks the icons that ask
// (XEMBED) into a strip at the bottom right of the screen, and records each
// icon's owner, place, tooltip and pixels in the host root for tests and
// scripts. The icons are X windows of their programs, so the pointer's
// clicks on them reach those programs directly. Killed and started again,
// it takes the selection back and the programs dock their icons again.
//
//   ostrel-tray-host [--host-root DIR] [--display :N]
//
// Records: <host root>/tray-host/<N>/host ("pid", "display", "panel") once
// the selection is held, and one file "icon-<window>" per docked icon with
// the lines "window", "pid", "rect X Y W H" (screen), "tooltip TEXT" and
// "image W H" followed by W*H ARGB values as eight hex digits each. Ends on
// SIGTERM or SIGINT (removing its records) or when the display goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/host_root.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSlot = 24;
constexpr long kXembedEmbeddedNotify = 0;
constexpr long kSystemTrayRequestDock = 0;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Host {
  Display* d = nullptr;
  Window root = 0;
  Window panel = 0;
  Atom selection = 0;
  Atom opcode = 0;
  Atom xembed = 0;
  Atom net_wm_name = 0;
  Atom net_wm_icon = 0;
  Atom net_wm_pid = 0;
  Atom utf8 = 0;
  fs::path records;
  std::vector<Window> icons;  // left to right
};

std::optional<std::vector<unsigned char>> property(Display* d, Window w, Atom name, Atom* type_out, int* format_out,
                                                   unsigned long* count_out) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
          Success ||
      data == nullptr) {
    return std::nullopt;
  }
  const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
  std::vector<unsigned char> bytes(data, data + count * unit);
  XFree(data);
  *type_out = type;
  *format_out = format;
  *count_out = count;
  return bytes;
}

void write_atomically(const fs::path& target, const std::string& text) {
  const fs::path temporary = target.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) fs::remove(temporary, ec);
}

fs::path icon_record(const Host& h, Window w) { return h.records / ("icon-" + std::to_string(w)); }

void record_icon(const Host& h, Window w) {
  std::string text = "window " + std::to_string(w) + "\n";
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  if (auto pid = property(h.d, w, h.net_wm_pid, &type, &format, &count); pid && format == 32 && count == 1) {
    text += "pid " + std::to_string(*reinterpret_cast<const long*>(pid->data())) + "\n";
  }
  Window child = 0;
  int x = 0;
  int y = 0;
  XWindowAttributes a{};
  if (XGetWindowAttributes(h.d, w, &a) != 0 && XTranslateCoordinates(h.d, w, h.root, 0, 0, &x, &y, &child) != 0) {
    text += "rect " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(a.width) + " " +
            std::to_string(a.height) + "\n";
  }
  std::string tip;
  if (auto name = property(h.d, w, h.net_wm_name, &type, &format, &count); name && format == 8) {
    tip.assign(name->begin(), name->end());
    std::replace(tip.begin(), tip.end(), '\n', ' ');
  }
  text += "tooltip " + tip + "\n";
  if (auto icon = property(h.d, w, h.net_wm_icon, &type, &format, &count); icon && format == 32 && count >= 2) {
    const auto* v = reinterpret_cast<const long*>(icon->data());
    const unsigned long width = static_cast<unsigned long>(v[0]);
    const unsigned long height = static_cast<unsigned long>(v[1]);
    if (width * height == count - 2) {
      text += "image " + std::to_string(width) + " " + std::to_string(height) + " ";
      char hex[9];
      for (unsigned long i = 0; i < width * height; ++i) {
        std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(v[2 + i]) & 0xFFFFFFFFul);
        text += hex;
      }
      text += "\n";
    }
  }
  write_atomically(icon_record(h, w), text);
}

void layout(Host& h) {
  const int screen = DefaultScreen(h.d);
  const int sw = DisplayWidth(h.d, screen);
  const int sh = DisplayHeight(h.d, screen);
  const int count = std::max<int>(1, static_cast<int>(h.icons.size()));
  XMoveResizeWindow(h.d, h.panel, sw - count * kSlot - 4, sh - kSlot - 4, static_cast<unsigned>(count * kSlot),
                    static_cast<unsigned>(kSlot));
  XRaiseWindow(h.d, h.panel);
  for (std::size_t i = 0; i < h.icons.size(); ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(h.d, h.icons[i], &a) == 0) continue;
    const int width = std::min(a.width, kSlot);
    const int height = std::min(a.height, kSlot);
    XMoveResizeWindow(h.d, h.icons[i], static_cast<int>(i) * kSlot + (kSlot - width) / 2, (kSlot - height) / 2,
                      static_cast<unsigned>(width), static_cast<unsigned>(height));
  }
  XSync(h.d, False);
  for (Window w : h.icons) record_icon(h, w);
}

void dock(Host& h, Window w) {
  if (w == 0 || std::find(h.icons.begin(), h.icons.end(), w) != h.icons.end()) return;
  XWindowAttributes a{};
  if (XGetWindowAttributes(h.d, w, &a) == 0) return;
  XSelectInput(h.d, w, StructureNotifyMask | PropertyChangeMask);
  XReparentWindow(h.d, w, h.panel, static_cast<int>(h.icons.size()) * kSlot, 0);
  XMapRaised(h.d, w);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = h.xembed;
  e.xclient.format = 32;
  e.xclient.data.l[0] = CurrentTime;
  e.xclient.data.l[1] = kXembedEmbeddedNotify;
  e.xclient.data.l[3] = static_cast<long>(h.panel);
  XSendEvent(h.d, w, False, NoEventMask, &e);
  h.icons.push_back(w);
  layout(h);
}

void undock(Host& h, Window w) {
  auto it = std::find(h.icons.begin(), h.icons.end(), w);
  if (it == h.icons.end()) return;
  h.icons.erase(it);
  std::error_code ec;
  fs::remove(icon_record(h, w), ec);
  layout(h);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display_name = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--host-root" && i + 1 < argc) {
      ostrel::platform::set_host_root(argv[++i]);
    } else if (arg == "--display" && i + 1 < argc) {
      display_name = argv[++i];
    } else {
      std::cerr << "usage: ostrel-tray-host [--host-root DIR] [--display :N]\n";
      return 2;
    }
  }
  Host h;
  h.d = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (h.d == nullptr) {
    std::cerr << "ostrel-tray-host: cannot open display " << display_name << "\n";
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  const std::string number = [&] {
    std::string name = DisplayString(h.d);
    const auto colon = name.rfind(':');
    std::string n = colon == std::string::npos ? name : name.substr(colon + 1);
    return n.substr(0, n.find('.'));
  }();
  h.records = ostrel::platform::host_root() / "tray-host" / number;
  std::error_code ec;
  fs::create_directories(h.records, ec);
  // Icons recorded by an earlier host are gone with its strip.
  for (const auto& entry : fs::directory_iterator(h.records, ec)) fs::remove(entry.path(), ec);

  const int screen = DefaultScreen(h.d);
  h.root = RootWindow(h.d, screen);
  h.selection = XInternAtom(h.d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  h.opcode = XInternAtom(h.d, "_NET_SYSTEM_TRAY_OPCODE", False);
  h.xembed = XInternAtom(h.d, "_XEMBED", False);
  h.net_wm_name = XInternAtom(h.d, "_NET_WM_NAME", False);
  h.net_wm_icon = XInternAtom(h.d, "_NET_WM_ICON", False);
  h.net_wm_pid = XInternAtom(h.d, "_NET_WM_PID", False);
  h.utf8 = XInternAtom(h.d, "UTF8_STRING", False);

  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x303640;
  a.event_mask = SubstructureNotifyMask | StructureNotifyMask;
  h.panel = XCreateWindow(h.d, h.root, 0, 0, kSlot, kSlot, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(h.d, h.panel, "Ostrel notification area");
  const long orientation = 0;  // horizontal
  XChangeProperty(h.d, h.panel, XInternAtom(h.d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&orientation), 1);
  XMapRaised(h.d, h.panel);
  layout(h);

  XSetSelectionOwner(h.d, h.selection, h.panel, CurrentTime);
  if (XGetSelectionOwner(h.d, h.selection) != h.panel) {
    std::cerr << "ostrel-tray-host: could not take the notification area selection\n";
    return 1;
  }
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = h.root;
  manager.xclient.message_type = XInternAtom(h.d, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(h.selection);
  manager.xclient.data.l[2] = static_cast<long>(h.panel);
  XSendEvent(h.d, h.root, False, StructureNotifyMask, &manager);
  XSync(h.d, False);
  write_atomically(h.records / "host", "pid " + std::to_string(::getpid()) + "\ndisplay " + DisplayString(h.d) +
                                           "\npanel " + std::to_string(h.panel) + "\n");

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const int fd = ConnectionNumber(h.d);
  while (g_stop == 0) {
    while (XPending(h.d) > 0) {
      XEvent e;
      XNextEvent(h.d, &e);
      switch (e.type) {
        case ClientMessage:
          if (e.xclient.message_type == h.opcode && e.xclient.window == h.panel &&
              e.xclient.data.l[1] == kSystemTrayRequestDock) {
            dock(h, static_cast<Window>(e.xclient.data.l[2]));
          }
          break;
        case DestroyNotify:
          undock(h, e.xdestroywindow.window);
          break;
        case ReparentNotify:
          if (e.xreparent.parent != h.panel) undock(h, e.xreparent.window);
          break;
        case PropertyNotify:
          if (std::find(h.icons.begin(), h.icons.end(), e.xproperty.window) != h.icons.end() &&
              (e.xproperty.atom == h.net_wm_name || e.xproperty.atom == h.net_wm_icon)) {
            record_icon(h, e.xproperty.window);
          }
          break;
        case SelectionClear:
          // Another notification area took over.
          g_stop = 1;
          break;
        default:
          break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) break;
  }
  for (const auto& entry : fs::directory_iterator(h.records, ec)) fs::remove(entry.path(), ec);
  XCloseDisplay(h.d);
  return 0;
}
