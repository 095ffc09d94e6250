// ostrel-console-session: the machine's console as a person at it would
// change it, for scripts/run and tests: who is signed in on which X
// display, which desktop receives input, and a desktop picture.
//
//   ostrel-console-session [--host-root DIR] sign-in SESSION DISPLAY [USER]
//   ostrel-console-session [--host-root DIR] input-desktop SESSION NAME
//   ostrel-console-session paint DISPLAY
//
// `sign-in` makes SESSION the console session with USER ("alice" by
// default) signed in on the X display DISPLAY (":N"), its input on
// "Default". `input-desktop` switches the desktop that receives input (for
// example "Winlogon", as the secure attention sequence does). `paint` gives
// the root window of DISPLAY a picture that stays after the program ends:
// four coloured quadrants and a grey band across the middle. Exit status 0
// on success, 1 on a usage error or failure (with a line on standard error).
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/unicode.hpp"

// Last: Xlib defines names (Status) that the host layer's headers use.
#include <X11/Xlib.h>

namespace sessions = ostrel::platform::sessions;

namespace {

constexpr const char* kUsage =
    "usage: ostrel-console-session [--host-root DIR] sign-in SESSION DISPLAY [USER]\n"
    "       ostrel-console-session [--host-root DIR] input-desktop SESSION NAME\n"
    "       ostrel-console-session paint DISPLAY\n";

bool parse_session(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0) return false;
  out = v;
  return true;
}

std::u16string utf16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

int sign_in(std::uint32_t id, const std::string& display, const std::string& user) {
  sessions::Session s;
  s.id = id;
  s.state = sessions::ConnectState::kActive;
  s.connect_state = sessions::ConnectState::kActive;
  s.user_name = utf16(user);
  s.domain_name = u"WORKGROUP";
  s.user_sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
  s.logon_id = {0x0004d2a1, 0};
  s.lock_flags = sessions::kSessionStateUnlock;
  s.input_desktop = u"Default";
  s.x_display = display;
  auto done = sessions::update_session_table([&](sessions::SessionTable& t) {
    if (sessions::Session* existing = t.find(id)) {
      *existing = s;
    } else {
      t.sessions.push_back(s);
    }
    t.console = id;
  });
  if (!done) {
    std::cerr << "ostrel-console-session: the session table cannot be written: " << done.error().text() << "\n";
    return 1;
  }
  return 0;
}

int input_desktop(std::uint32_t id, const std::string& name) {
  bool found = false;
  auto done = sessions::update_session_table([&](sessions::SessionTable& t) {
    if (sessions::Session* s = t.find(id)) {
      s->input_desktop = utf16(name);
      found = true;
    }
  });
  if (!done || !found) {
    std::cerr << "ostrel-console-session: no session " << id << " to switch\n";
    return 1;
  }
  return 0;
}

int paint(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) {
    std::cerr << "ostrel-console-session: cannot open display " << name << "\n";
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const Pixmap picture = XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                       static_cast<unsigned>(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, picture, 0, nullptr);
  const struct {
    int x, y;
    unsigned long rgb;
  } quadrants[] = {{0, 0, 0xc03030}, {1, 0, 0x30a040}, {1, 1, 0x3050c0}, {0, 1, 0xe0e0e0}};
  for (const auto& q : quadrants) {
    XSetForeground(display, gc, q.rgb);
    XFillRectangle(display, picture, gc, q.x * (width / 2), q.y * (height / 2), static_cast<unsigned>(width / 2),
                   static_cast<unsigned>(height / 2));
  }
  XSetForeground(display, gc, 0x606060);
  XFillRectangle(display, picture, gc, 0, height / 2 - height / 16, static_cast<unsigned>(width),
                 static_cast<unsigned>(height / 8));
  XSetWindowBackgroundPixmap(display, root, picture);
  XClearWindow(display, root);
  XFreeGC(display, gc);
  // The picture outlives this client, as a desktop's wallpaper does.
  XSetCloseDownMode(display, RetainPermanent);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--host-root") {
    ostrel::platform::set_host_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  std::uint32_t session = 0;
  if ((args.size() == 3 || args.size() == 4) && args[0] == "sign-in" && parse_session(args[1], session)) {
    return sign_in(session, args[2], args.size() == 4 ? args[3] : "alice");
  }
  if (args.size() == 3 && args[0] == "input-desktop" && parse_session(args[1], session)) {
    return input_desktop(session, args[2]);
  }
  if (args.size() == 2 && args[0] == "paint") return paint(args[1]);
  std::cerr << kUsage;
  return 1;
}
