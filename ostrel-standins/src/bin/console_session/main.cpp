// ostrel-console-session: the machine's console as a person at it would
// change it, for scripts/run and tests: who is signed in on which X
// display, which desktop receives input, and a desktop picture.
//
//   ostrel-console-session [--host-root DIR] sign-in SESSION DISPLAY [USER]
//   ostrel-console-session [--host-root DIR] input-desktop SESSION NAME
//   ostrel-console-session [--host-root DIR] start SESSION PROGRAM [ARGS...]
//   ostrel-console-session [--host-root DIR] setting-change SESSION [ACTION [AREA]]
//   ostrel-console-session paint DISPLAY
//
// `sign-in` makes SESSION the console session with USER ("alice" by
// default) signed in on the X display DISPLAY (":N"), its input on
// "Default". `input-desktop` switches the desktop that receives input (for
// example "Winlogon", as the secure attention sequence does). `start` starts
// PROGRAM (an absolute path) as the session's signed-in user would from the
// desktop: under the user's unelevated token, on "WinSta0\Default" of the
// session, with the user's environment block; it prints the program's
// process id and leaves it running. `setting-change` announces a changed
// setting to every window on the session's desktop, as the Control Panel
// does after writing it: WM_SETTINGCHANGE with ACTION (a decimal SPI_
// value, 0 by default) and the text AREA (none by default). `paint` gives
// the root window of DISPLAY a picture that stays after the program ends:
// four coloured quadrants and a grey band across the middle. Exit status 0
// on success, 1 on a usage error or failure (with a line on standard error).
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"

// Last: Xlib defines names (Status) that the host layer's headers use.
#include <X11/Xlib.h>

namespace platform = ostrel::platform;
namespace sessions = ostrel::platform::sessions;
namespace tokens = ostrel::platform::tokens;
namespace win = ostrel::platform::window;

namespace {

constexpr const char* kUsage =
    "usage: ostrel-console-session [--host-root DIR] sign-in SESSION DISPLAY [USER]\n"
    "       ostrel-console-session [--host-root DIR] input-desktop SESSION NAME\n"
    "       ostrel-console-session [--host-root DIR] start SESSION PROGRAM [ARGS...]\n"
    "       ostrel-console-session [--host-root DIR] setting-change SESSION [ACTION [AREA]]\n"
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

// The signed-in user of a session as a program of the desktop runs: the
// unelevated half of the user's token, on the session's "WinSta0\Default".
std::optional<tokens::ProcessIdentity> desktop_user(std::uint32_t id) {
  const sessions::SessionTable table = sessions::read_session_table();
  const sessions::Session* s = table.find(id);
  if (s == nullptr || s->user_sid.empty()) {
    std::cerr << "ostrel-console-session: nobody is signed in to session " << id << "\n";
    return std::nullopt;
  }
  tokens::Token token = sessions::signed_in_user_token(*s);
  if (token.elevated) {
    auto limited = tokens::query_linked_token(tokens::TokenHandle(token));
    if (!limited) {
      std::cerr << "ostrel-console-session: the user's unelevated token is not available\n";
      return std::nullopt;
    }
    token = limited->token();
  }
  tokens::ProcessIdentity identity;
  identity.token = token;
  identity.window_station = u"WinSta0";
  identity.desktop = u"Default";
  return identity;
}

int start(std::uint32_t id, const std::string& program, const std::vector<std::string>& arguments) {
  auto identity = desktop_user(id);
  if (!identity) return 1;
  auto environment = platform::create_environment_block(tokens::TokenHandle(identity->token));
  if (!environment) {
    std::cerr << "ostrel-console-session: no environment for the user (error " << environment.error() << ")\n";
    return 1;
  }
  platform::ProcessOptions options;
  options.executable = program;
  options.arguments = arguments;
  options.environment = std::move(environment).value();
  options.identity = *identity;
  auto started = platform::start_process(options);
  if (!started) {
    std::cerr << "ostrel-console-session: " << program << " cannot be started: " << started.error().text() << "\n";
    return 1;
  }
  std::cout << started->process.id() << "\n";
  return 0;
}

int setting_change(std::uint32_t id, std::uint32_t action, const std::optional<std::string>& area) {
  auto identity = desktop_user(id);
  if (!identity) return 1;
  // This program speaks as a program of the user's desktop.
  if (auto placed = tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), *identity); !placed) {
    std::cerr << "ostrel-console-session: " << placed.error().text() << "\n";
    return 1;
  }
  const std::u16string text = area ? platform::utf16::from_utf8_lossy(*area) : std::u16string();
  std::uintptr_t result = 0;
  if (win::send_message_timeout(win::kHwndBroadcast, win::kWmSettingChange, action,
                                area ? reinterpret_cast<win::LParam>(text.c_str()) : 0, win::kSmtoAbortIfHung, 5000,
                                &result) == 0) {
    std::cerr << "ostrel-console-session: no desktop to announce the change on (error " << win::get_last_error()
              << ")\n";
    return 1;
  }
  return 0;
}

bool parse_number(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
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
  if (args.size() >= 3 && args[0] == "start" && parse_session(args[1], session) && args[2].starts_with('/')) {
    return start(session, args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  std::uint32_t action = 0;
  if (args.size() >= 2 && args.size() <= 4 && args[0] == "setting-change" && parse_session(args[1], session) &&
      (args.size() < 3 || parse_number(args[2], action))) {
    return setting_change(session, action, args.size() == 4 ? std::optional<std::string>(args[3]) : std::nullopt);
  }
  if (args.size() == 2 && args[0] == "paint") return paint(args[1]);
  std::cerr << kUsage;
  return 1;
}
