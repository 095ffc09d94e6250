// An Xvfb server for one test, standing for the console session's desktop,
// and an X client of the test that watches what reaches it. The server picks
// its own display number (-displayfd), so tests running at the same time on
// one machine never collide. Test thread only (the recorder reads events on a
// thread of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <atomic>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::testing {

class XvfbServer {
 public:
  struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  struct Options {
    int width = 1280;
    int height = 800;
    // RandR monitors laid over the screen, the first one primary; empty:
    // the screen is the one monitor.
    std::vector<Monitor> monitors;
  };

  // Starts Xvfb and waits until it takes connections.
  static Result<std::unique_ptr<XvfbServer>, std::string> start(Options options);
  static Result<std::unique_ptr<XvfbServer>, std::string> start() { return start(Options{}); }

  // Stops the server (SIGTERM, then SIGKILL) and waits for it.
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Lays the RandR monitors anew (the first one primary), as when a monitor
  // is plugged in or moved; monitors are named by their position, so a
  // longer list keeps the first ones and adds the rest.
  [[nodiscard]] bool set_monitors(const std::vector<Monitor>& monitors);

  const std::string& display() const { return display_; }  // ":N"
  int pid() const { return pid_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  XvfbServer() = default;
  int pid_ = -1;
  std::string display_;
  int width_ = 0;
  int height_ = 0;
};

// Paints rectangles straight onto the root window of a display, as a
// program on the desktop would, and waits until the server has drawn them.
class XPainter {
 public:
  static Result<std::unique_ptr<XPainter>, std::string> open(const std::string& display);
  ~XPainter();
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  // `rgb` as 0xRRGGBB: in a captured BGRA frame the bytes B, G, R.
  void fill(int x, int y, int width, int height, std::uint32_t rgb);
  // Four quadrants of the rectangle in different colours (red, green, blue,
  // white clockwise from the top left), so that any shift or mirror shows.
  void quadrants(int x, int y, int width, int height);
  // Moves the pointer to a desktop position.
  void warp_pointer(int x, int y);

 private:
  XPainter() = default;
  void* display_ = nullptr;  // Display*
  unsigned long gc_ = 0;     // GC
};

// A window over the whole screen that has the input focus and records the
// keys, buttons and pointer motion it receives, with the text each key press
// types under the keyboard mapping in force when it arrived.
class XEventRecorder {
 public:
  struct Event {
    enum class Kind { kKeyPress, kKeyRelease, kButtonPress, kButtonRelease, kMotion };
    Kind kind = Kind::kMotion;
    unsigned keycode = 0;
    unsigned long keysym = 0;
    std::string text;  // what a key press types (UTF-8)
    unsigned button = 0;
    int x = 0;
    int y = 0;
  };

  // With the key repeat off, the server adds no key events of its own
  // while a key stays down (as it does between two input messages on a
  // loaded machine), so the record is exactly what was injected.
  enum class KeyRepeat { kServerDefault, kOff };
  static Result<std::unique_ptr<XEventRecorder>, std::string> open(const std::string& display,
                                                                   KeyRepeat repeat = KeyRepeat::kServerDefault);
  ~XEventRecorder();
  XEventRecorder(const XEventRecorder&) = delete;
  XEventRecorder& operator=(const XEventRecorder&) = delete;

  std::vector<Event> events() const;
  // The text of all key presses so far.
  std::string typed_text() const;
  // Waits until `done` holds for the events, or the time is up.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void clear();

 private:
  XEventRecorder() = default;
  void run();

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Input and window-manager requests a test makes on a display, as a user at
// the console and a window manager would: through XTest and ICCCM messages.
// Pointer to (x, y) of the screen and one click of button 1.
Status<std::string> xtest_click(const std::string& display, int x, int y);
// Presses the keys in order and releases them in reverse (e.g. Alt_L, F4).
Status<std::string> xtest_chord(const std::string& display, const std::vector<unsigned long>& keysyms);
// Types printable ASCII text (Shift where the character needs it), one key
// press and release a character, through one connection.
Status<std::string> xtest_type(const std::string& display, std::string_view text);
// Pointer to (x, y) and button `button` pressed or released alone (4 and 5
// are the wheel's notches).
Status<std::string> xtest_button(const std::string& display, int x, int y, unsigned button, bool press);
// Presses button 1 at (x0, y0), moves to (x1, y1) in steps and releases it.
Status<std::string> xtest_drag(const std::string& display, int x0, int y0, int x1, int y1);
// Presses or releases one key alone (a key held down, then let go).
Status<std::string> xtest_key(const std::string& display, unsigned long keysym, bool press);
// A window manager's close of a top-level window (WM_DELETE_WINDOW).
Status<std::string> send_window_manager_close(const std::string& display, unsigned long window);
// Sets (or with no values deletes) a 32-bit CARDINAL property of the root
// window, as a window manager publishes _NET_WORKAREA.
Status<std::string> set_root_cardinals(const std::string& display, const std::string& property,
                                       const std::vector<long>& values);
// The same for any window (another program's claim on a window, such as its
// _NET_WM_PID).
Status<std::string> set_window_cardinals(const std::string& display, unsigned long window,
                                         const std::string& property, const std::vector<long>& values);
// Maps the highest keycode without any keysym to `keysym` on both levels,
// as a program that typed that character before left it; the keycode, or 0.
unsigned map_spare_keycode(const std::string& display, unsigned long keysym);
// Writes an 8-bit property of a window (of any client) with its name as its
// type, as another X client might write over one of ours.
Status<std::string> set_window_bytes(const std::string& display, unsigned long window, const std::string& property,
                                     std::string_view bytes);
// The first window directly below the root (or below a window manager's
// frame) whose WM_NAME is `name`, or 0.
unsigned long top_level_named(const std::string& display, const std::string& name);
// The X window that has the input focus (0 for none or PointerRoot).
unsigned long input_focus(const std::string& display);
// Where the pointer is on the screen, whatever window it is over; nullopt
// when the server cannot be asked.
std::optional<std::pair<int, int>> pointer_position(const std::string& display);
// Whether the key that types `keysym` is down now, whichever window has the
// focus.
bool key_is_down(const std::string& display, unsigned long keysym);
// The names of the atoms in a window's ATOM property (empty when it has none).
std::vector<std::string> window_atom_names(const std::string& display, unsigned long window,
                                           const std::string& property);
// The values of a window's 32-bit property of any type, in order.
std::vector<long> window_longs(const std::string& display, unsigned long window, const std::string& property);

}  // namespace ostrel::testing
