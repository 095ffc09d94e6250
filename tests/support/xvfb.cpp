#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/platform/utf16.hpp"
#include "outside_programs.hpp"

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status  // ours, not Xlib's int

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

Display* as_display(void* p) { return static_cast<Display*>(p); }

int quiet_error(Display*, XErrorEvent*) { return 0; }

bool lay_monitors(const std::string& name, const std::vector<XvfbServer::Monitor>& list) {
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return false;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The first monitor takes the screen's output, which hides the output's
    // own monitor; the others have none.
    const bool first = i == 0 && resources != nullptr && resources->noutput > 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(d, first ? 1 : 0);
    const std::string monitor_name = "monitor-" + std::to_string(i);
    m->name = XInternAtom(d, monitor_name.c_str(), False);
    m->x = list[i].x;
    m->y = list[i].y;
    m->width = list[i].width;
    m->height = list[i].height;
    m->mwidth = list[i].width / 4;
    m->mheight = list[i].height / 4;
    m->primary = i == 0 ? True : False;
    if (first) m->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  if (resources != nullptr) XRRFreeScreenResources(resources);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

std::string text_of_keysym(KeySym sym) {
  char32_t cp = 0;
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    cp = static_cast<char32_t>(sym);
  } else if ((sym & 0xFF000000u) == 0x01000000u) {
    cp = static_cast<char32_t>(sym & 0x00FFFFFFu);
  } else {
    return {};
  }
  std::u16string units;
  if (cp < 0x10000) {
    units.push_back(static_cast<char16_t>(cp));
  } else {
    units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  }
  return platform::utf16::to_utf8_lossy(units);
}

}  // namespace

Result<std::unique_ptr<XvfbServer>, std::string> XvfbServer::start(Options options) {
  if (auto missing = missing_program(kXvfbProgram)) return fail(std::move(*missing));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe failed"));
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork failed"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 3);
    ::close_range(4, ~0U, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(kXvfbProgram.path, "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
            "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->pid_ = pid;
  server->width_ = options.width;
  server->height_ = options.height;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') return fail(std::string("Xvfb did not report its display"));
  number.pop_back();
  server->display_ = ":" + number;
  if (!options.monitors.empty() && !server->set_monitors(options.monitors)) {
    return fail(std::string("Xvfb monitors could not be set"));
  }
  return server;
}

bool XvfbServer::set_monitors(const std::vector<Monitor>& monitors) { return lay_monitors(display_, monitors); }

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

Result<std::unique_ptr<XPainter>, std::string> XPainter::open(const std::string& name) {
  XInitThreads();
  XSetErrorHandler(&quiet_error);
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return fail("cannot open display " + name);
  std::unique_ptr<XPainter> painter(new XPainter());
  painter->display_ = d;
  painter->gc_ = reinterpret_cast<unsigned long>(XCreateGC(d, DefaultRootWindow(d), 0, nullptr));
  return painter;
}

XPainter::~XPainter() {
  if (display_ == nullptr) return;
  XFreeGC(as_display(display_), reinterpret_cast<GC>(gc_));
  XCloseDisplay(as_display(display_));
}

void XPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  Display* d = as_display(display_);
  GC gc = reinterpret_cast<GC>(gc_);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
}

void XPainter::quadrants(int x, int y, int width, int height) {
  const int w = width / 2;
  const int h = height / 2;
  fill(x, y, w, h, 0xFF0000);
  fill(x + w, y, width - w, h, 0x00FF00);
  fill(x + w, y + h, width - w, height - h, 0x0000FF);
  fill(x, y + h, w, height - h, 0xFFFFFF);
}

void XPainter::warp_pointer(int x, int y) {
  Display* d = as_display(display_);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

Result<std::unique_ptr<XEventRecorder>, std::string> XEventRecorder::open(const std::string& name, KeyRepeat repeat) {
  XInitThreads();
  XSetErrorHandler(&quiet_error);
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return fail("cannot open display " + name);
  std::unique_ptr<XEventRecorder> r(new XEventRecorder());
  r->display_ = d;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          StructureNotifyMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, screen)),
                                 static_cast<unsigned>(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  r->window_ = w;
  XMapRaised(d, w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  if (repeat == KeyRepeat::kOff) XAutoRepeatOff(d);
  XSync(d, False);
  r->thread_ = std::thread([raw = r.get()] { raw->run(); });
  return r;
}

XEventRecorder::~XEventRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(as_display(display_));
}

void XEventRecorder::run() {
  Display* d = as_display(display_);
  const int fd = ConnectionNumber(d);
  while (!stop_) {
    if (XPending(d) == 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    Event out;
    switch (e.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        continue;
      case KeyPress:
      case KeyRelease: {
        out.kind = e.type == KeyPress ? Event::Kind::kKeyPress : Event::Kind::kKeyRelease;
        out.keycode = e.xkey.keycode;
        char buffer[16];
        KeySym sym = NoSymbol;
        XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
        out.keysym = sym;
        if (e.type == KeyPress) out.text = text_of_keysym(sym);
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        out.kind = e.type == ButtonPress ? Event::Kind::kButtonPress : Event::Kind::kButtonRelease;
        out.button = e.xbutton.button;
        out.x = e.xbutton.x_root;
        out.y = e.xbutton.y_root;
        break;
      case MotionNotify:
        out.kind = Event::Kind::kMotion;
        out.x = e.xmotion.x_root;
        out.y = e.xmotion.y_root;
        break;
      default:
        continue;
    }
    std::lock_guard lock(mu_);
    events_.push_back(out);
  }
}

std::vector<XEventRecorder::Event> XEventRecorder::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string XEventRecorder::typed_text() const {
  std::string text;
  for (const Event& e : events()) text += e.text;
  return text;
}

bool XEventRecorder::wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(events())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done(events());
}

void XEventRecorder::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

namespace {

// One short-lived connection per request, flushed and synced before it closes.
template <typename F>
Status<std::string> with_display(const std::string& name, F&& body) {
  XSetErrorHandler(&quiet_error);
  Display* d = XOpenDisplay(name.c_str());
  if (d == nullptr) return fail("cannot open display " + name);
  const bool ok = body(d);
  XSync(d, False);
  XCloseDisplay(d);
  if (!ok) return fail(std::string("the request was refused"));
  return {};
}

}  // namespace

Status<std::string> xtest_click(const std::string& display, int x, int y) {
  return with_display(display, [&](Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) return false;
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    return true;
  });
}

Status<std::string> xtest_chord(const std::string& display, const std::vector<unsigned long>& keysyms) {
  return with_display(display, [&](Display* d) {
    std::vector<KeyCode> codes;
    for (unsigned long sym : keysyms) {
      const KeyCode code = XKeysymToKeycode(d, sym);
      if (code == 0) return false;
      codes.push_back(code);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    return true;
  });
}

Status<std::string> xtest_type(const std::string& display, std::string_view text) {
  return with_display(display, [&](Display* d) {
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char c : text) {
      // Printable ASCII keysyms are the characters themselves.
      const KeySym sym = static_cast<unsigned char>(c);
      const KeyCode code = XKeysymToKeycode(d, sym);
      if (code == 0) return false;
      const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
      if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    }
    return true;
  });
}

Status<std::string> xtest_button(const std::string& display, int x, int y, unsigned button, bool press) {
  return with_display(display, [&](Display* d) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XTestFakeButtonEvent(d, button, press ? True : False, CurrentTime);
    return true;
  });
}

Status<std::string> xtest_drag(const std::string& display, int x0, int y0, int x1, int y1) {
  return with_display(display, [&](Display* d) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x0, y0, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    constexpr int kSteps = 8;
    for (int i = 1; i <= kSteps; ++i) {
      XTestFakeMotionEvent(d, DefaultScreen(d), x0 + (x1 - x0) * i / kSteps, y0 + (y1 - y0) * i / kSteps, 20);
    }
    XTestFakeButtonEvent(d, 1, False, 20);
    return true;
  });
}

Status<std::string> xtest_key(const std::string& display, unsigned long keysym, bool press) {
  return with_display(display, [&](Display* d) {
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) return false;
    XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
    return true;
  });
}

Status<std::string> send_window_manager_close(const std::string& display, unsigned long window) {
  return with_display(display, [&](Display* d) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    return XSendEvent(d, window, False, NoEventMask, &e) != 0;
  });
}

Status<std::string> set_window_cardinals(const std::string& display, unsigned long window,
                                         const std::string& property, const std::vector<long>& values) {
  return with_display(display, [&](Display* d) {
    const Window target = window == 0 ? DefaultRootWindow(d) : window;
    const Atom name = XInternAtom(d, property.c_str(), False);
    if (values.empty()) {
      XDeleteProperty(d, target, name);
    } else {
      XChangeProperty(d, target, name, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
    }
    return true;
  });
}

Status<std::string> set_root_cardinals(const std::string& display, const std::string& property,
                                       const std::vector<long>& values) {
  return set_window_cardinals(display, 0, property, values);
}

unsigned map_spare_keycode(const std::string& display, unsigned long keysym) {
  unsigned mapped = 0;
  (void)with_display(display, [&](Display* d) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return false;
    for (int k = max; k >= min && mapped == 0; --k) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && syms[(k - min) * per + i] == NoSymbol;
      if (empty) mapped = static_cast<unsigned>(k);
    }
    XFree(syms);
    if (mapped == 0) return false;
    KeySym pair[2] = {keysym, keysym};
    XChangeKeyboardMapping(d, static_cast<int>(mapped), 2, pair, 1);
    XSync(d, False);
    return true;
  });
  return mapped;
}

Status<std::string> set_window_bytes(const std::string& display, unsigned long window, const std::string& property,
                                     std::string_view bytes) {
  return with_display(display, [&](Display* d) {
    const Atom name = XInternAtom(d, property.c_str(), False);
    XChangeProperty(d, window, name, name, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return true;
  });
}

unsigned long top_level_named(const std::string& display, const std::string& name) {
  unsigned long out = 0;
  (void)with_display(display, [&](Display* d) {
    const auto children = [&](Window w) {
      std::vector<Window> list;
      Window root = 0;
      Window parent = 0;
      Window* below = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d, w, &root, &parent, &below, &count) != 0 && below != nullptr) {
        list.assign(below, below + count);
        XFree(below);
      }
      return list;
    };
    for (Window top : children(DefaultRootWindow(d))) {
      std::vector<Window> candidates{top};
      for (Window inner : children(top)) candidates.push_back(inner);
      for (Window w : candidates) {
        char* title = nullptr;
        const bool match = XFetchName(d, w, &title) != 0 && title != nullptr && name == title;
        if (title != nullptr) XFree(title);
        if (match) {
          out = w;
          return true;
        }
      }
    }
    return true;
  });
  return out;
}

unsigned long input_focus(const std::string& display) {
  unsigned long out = 0;
  auto done = with_display(display, [&](Display* d) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    out = focus == PointerRoot ? 0 : focus;
    return true;
  });
  return done.ok() ? out : 0;
}

std::optional<std::pair<int, int>> pointer_position(const std::string& display) {
  std::optional<std::pair<int, int>> out;
  (void)with_display(display, [&](Display* d) {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) return false;
    out.emplace(x, y);
    return true;
  });
  return out;
}

bool key_is_down(const std::string& display, unsigned long keysym) {
  bool down = false;
  (void)with_display(display, [&](Display* d) {
    const KeyCode code = XKeysymToKeycode(d, keysym);
    if (code == 0) return false;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    down = (keys[code / 8] & (1 << (code % 8))) != 0;
    return true;
  });
  return down;
}

std::vector<std::string> window_atom_names(const std::string& display, unsigned long window,
                                           const std::string& property) {
  std::vector<std::string> out;
  (void)with_display(display, [&](Display* d) {
    for (long value : window_longs(display, window, property)) {
      char* name = XGetAtomName(d, static_cast<Atom>(value));
      if (name != nullptr) {
        out.emplace_back(name);
        XFree(name);
      }
    }
    return true;
  });
  return out;
}

std::vector<long> window_longs(const std::string& display, unsigned long window, const std::string& property) {
  std::vector<long> out;
  (void)with_display(display, [&](Display* d) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, XInternAtom(d, property.c_str(), False), 0, 1 << 16, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      out.assign(values, values + count);
    }
    if (data != nullptr) XFree(data);
    return true;
  });
  return out;
}

}  // namespace ostrel::testing
