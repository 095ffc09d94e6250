#include "x11_linux.hpp"

#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace ostrel::platform::x11 {
namespace {

// Never destroyed: connections of process-wide sinks close after static
// destruction has begun, or never.
std::mutex& lost_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<Display*>& lost_displays() {
  static auto* lost = new std::set<Display*>;
  return *lost;
}

int ignore_protocol_error(Display*, XErrorEvent*) { return 0; }
int report_io_error(Display*) { return 0; }
void keep_running(Display* display, void*) {
  std::lock_guard lock(lost_mutex());
  lost_displays().insert(display);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&ignore_protocol_error);
    XSetIOErrorHandler(&report_io_error);
  });
}

}  // namespace

void DisplayCloser::operator()(_XDisplay* display) const {
  if (display == nullptr) return;
  bool lost = false;
  {
    std::lock_guard lock(lost_mutex());
    lost = lost_displays().count(display) > 0;
  }
  // A lost connection is never talked to again: it stays in the lost set
  // (its memory is a few kilobytes per lost server) instead of being closed.
  if (!lost) XCloseDisplay(display);
}

DisplayPtr open_display(const std::string& name) {
  install_handlers();
  if (name.empty()) return nullptr;
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, &keep_running, nullptr);
  return DisplayPtr(display);
}

bool connection_lost(_XDisplay* display) {
  {
    std::lock_guard lock(lost_mutex());
    if (lost_displays().count(display) > 0) return true;
  }
  // A server that is gone hangs up even while events it sent wait unread
  // (a keyboard remap reaches every client), so the hang-up is asked first;
  // a peek then tells a closed stream from pending data.
  pollfd p{ConnectionNumber(display), POLLRDHUP, 0};
  const bool hung_up = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
  char byte = 0;
  const ssize_t n = hung_up ? 0 : ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    std::lock_guard lock(lost_mutex());
    lost_displays().insert(display);
    return true;
  }
  return false;
}

std::optional<unsigned long> parent_window(Display* display, unsigned long window) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* list = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &list, &count) == 0) return std::nullopt;
  if (list != nullptr) XFree(list);
  return parent;
}

std::optional<monitors::Rect> screen_rect(Display* display, unsigned long window) {
  XWindowAttributes attributes{};
  ::Window child = 0;
  int x = 0;
  int y = 0;
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  return monitors::Rect{x, y, x + attributes.width, y + attributes.height};
}

std::string process_session_display() {
  auto identity = tokens::current_process_identity();
  return identity ? sessions::session_x_display(identity->token.session_id) : std::string();
}

namespace {

// The work area a window manager publishes for the current desktop
// (_NET_WORKAREA), or nothing.
std::optional<monitors::Rect> published_work_area(Display* display) {
  const Window root = DefaultRootWindow(display);
  const auto cardinals = [&](const char* name) -> std::vector<long> {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display, root, XInternAtom(display, name, False), 0, 1024, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      out.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  };
  const std::vector<long> areas = cardinals("_NET_WORKAREA");
  const std::vector<long> current = cardinals("_NET_CURRENT_DESKTOP");
  const std::size_t desktop = current.empty() ? 0 : static_cast<std::size_t>(current[0]);
  if (areas.size() < 4 * (desktop + 1) || areas[4 * desktop + 2] <= 0 || areas[4 * desktop + 3] <= 0) {
    return std::nullopt;
  }
  const long* a = areas.data() + 4 * desktop;
  return monitors::Rect{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1]),
                        static_cast<std::int32_t>(a[0] + a[2]), static_cast<std::int32_t>(a[1] + a[3])};
}

}  // namespace

std::vector<monitors::MonitorInfo> monitor_layout(_XDisplay* display) {
  std::vector<monitors::MonitorInfo> out;
  if (display == nullptr || connection_lost(display)) return out;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; list != nullptr && i < count; ++i) {
    monitors::MonitorInfo m;
    m.monitor = {list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
    m.work = m.monitor;
    m.flags = list[i].primary ? monitors::kMonitorInfoPrimary : 0;
    out.push_back(m);
  }
  if (list != nullptr) XRRFreeMonitors(list);
  if (out.empty() && !connection_lost(display)) {
    const int screen = DefaultScreen(display);
    monitors::MonitorInfo m;
    m.monitor = {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
    m.work = m.monitor;
    m.flags = monitors::kMonitorInfoPrimary;
    out.push_back(m);
  }
  // Without a primary among them, the first one is.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const monitors::MonitorInfo& m) {
        return (m.flags & monitors::kMonitorInfoPrimary) != 0;
      })) {
    out.front().flags |= monitors::kMonitorInfoPrimary;
  }
  // Each monitor's work area is its part of the published one.
  if (auto area = published_work_area(display)) {
    for (auto& m : out) {
      const monitors::Rect cut{std::max(m.monitor.left, area->left), std::max(m.monitor.top, area->top),
                               std::min(m.monitor.right, area->right), std::min(m.monitor.bottom, area->bottom)};
      if (cut.right > cut.left && cut.bottom > cut.top) m.work = cut;
    }
  }
  return out;
}

}  // namespace ostrel::platform::x11
