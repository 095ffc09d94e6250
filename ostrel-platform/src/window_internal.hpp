// Internal to the Linux window stand-in: the model of windows and thread
// queues that the window core (window_linux.cpp), the system controls
// (controls_linux.cpp, edit_linux.cpp), the dialogs (dialogs_linux.cpp,
// file_dialogs_linux.cpp) and the icons (icons_linux.cpp) share.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/window.hpp"
#include "text_linux.hpp"
#include "x11_linux.hpp"

typedef struct _cairo cairo_t;
union _XEvent;

namespace ostrel::platform::window::internal {

using Clock = std::chrono::steady_clock;

enum class Builtin { kNone, kStatic, kButton, kEdit, kDialog };

struct ClassEntry {
  std::u16string name;
  WindowProc proc = nullptr;
  Instance instance = 0;
  Cursor cursor = 0;
  Brush background = 0;
  HIcon icon = 0;
  HIcon small_icon = 0;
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

// A posted message and, for a key message, the key state it brings when the
// thread reads it.
struct QueuedMsg {
  Msg msg;
  int key = -1;
  bool key_down = false;
  unsigned modifiers = 0;  // X modifier state of a key message's event
  // A key message's top-level window. Its target is the focus window as the
  // message is read, not as the event arrived: a click read before it but
  // not yet handled may still move the focus, as on Windows.
  Hwnd keyboard_top = kNoWindow;
};

// Moving or sizing a window by its frame, or dragging a scroll box: what
// the pointer's motion does until the button is released.
struct Tracking {
  enum class Kind { kNone, kMove, kSize, kThumb } kind = Kind::kNone;
  Hwnd hwnd = kNoWindow;
  std::uint16_t hit = 0;
  Point start;  // pointer, screen coordinates
  Rect start_rect;
  int start_pos = 0;
};

// Per-control state of the system classes (edit text layout, icons...).
struct ControlData {
  virtual ~ControlData() = default;
};

struct ThreadQueue;

struct WindowState {
  Hwnd hwnd = kNoWindow;    // the outer X window
  unsigned long client = 0; // the client X window (the outer one for a child)
  std::shared_ptr<const ClassEntry> cls;
  std::shared_ptr<ThreadQueue> owner;
  std::atomic<WindowProc> proc{nullptr};
  std::atomic<std::intptr_t> user_data{0};
  // Changed on the owner thread, read from any.
  std::atomic<std::uint32_t> style{0};
  std::atomic<std::uint32_t> ex_style{0};
  std::atomic<std::uintptr_t> id{0};
  Instance instance = 0;
  Hwnd parent = kNoWindow;  // the parent of a child window, else the owner
  // Any thread reads it (GetWindowTextW); the owner thread changes it under
  // the lock.
  mutable std::mutex text_mu;
  std::u16string text;
  // Position: in the parent's client area for a child, on the screen for a
  // top-level window. Size of the whole window.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // Non-client area: frame and caption of a top-level window, the border
  // and vertical scroll bar of a child.
  int frame = 0;
  int caption = 0;
  int border = 0;
  int scroll_bar = 0;
  // Owner thread only.
  bool visible = false;
  bool needs_paint = false;
  bool needs_ncpaint = false;
  bool needs_erase = false;
  std::optional<Rect> update;  // the invalid part of the client area
  bool destroying = false;
  bool pressed = false;
  bool close_pressed = false;
  HFont font = 0;
  HIcon small_icon = 0;
  HIcon big_icon = 0;
  ScrollInfo scroll;
  std::vector<Hwnd> children;  // z-order, topmost first
  std::unique_ptr<ControlData> control;
  // A top-level window's control tree as last published (owner thread).
  std::optional<std::string> published_tree;

  bool is_child() const { return (style & kWsChild) != 0; }
  // The client area's offset inside the X window that draws it.
  int client_x() const { return is_child() ? border : 0; }
  int client_y() const { return is_child() ? border : 0; }
  int client_width() const {
    return is_child() ? std::max(0, width - 2 * border - scroll_bar) : std::max(0, width - 2 * frame);
  }
  int client_height() const {
    return is_child() ? std::max(0, height - 2 * border) : std::max(0, height - 2 * frame - caption);
  }
  std::u16string text_copy() const {
    std::lock_guard lock(text_mu);
    return text;
  }
  void set_text(std::u16string value) {
    std::lock_guard lock(text_mu);
    text = std::move(value);
  }
};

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
  kAtomNetWmIcon,
  kAtomMotifWmHints,
  kAtomNetActiveWindow,
  kAtomNetSupportingWmCheck,
  kAtomWindowClass,
  kAtomWindowStyle,
  kAtomControlId,
  kAtomThreadId,
  kAtomClientOf,
  kAtomWake,
  kAtomSettingChange,
  kAtomControlTree,
  kAtomNetClientList,
  kAtomCount,
};

// The message queue and desktop connection of one thread.
struct ThreadQueue {
  std::uint32_t thread_id = 0;

  // Shared with posting threads.
  std::mutex mu;
  std::deque<QueuedMsg> posted;
  bool quit = false;
  int quit_code = 0;
  // Another thread posted here; its wake-up may have been read by Xlib on
  // that thread, so waits are kept short from then on.
  std::atomic<bool> posted_across{false};

  // Owner thread only.
  // Keyboard and mouse messages, read after the posted ones (so that the
  // characters TranslateMessage posts come before the next key).
  std::deque<QueuedMsg> input;
  x11::DisplayPtr display;
  std::string display_name;
  unsigned long atoms[kAtomCount] = {};
  unsigned long arrow = 0;
  std::vector<Timer> timers;
  std::vector<Hwnd> windows;  // creation order: parents before children
  unsigned key_state = 0;     // X modifier state of the key message read last
  Hwnd focus = kNoWindow;
  Hwnd active = kNoWindow;
  // Keys down as the X events came (for the repeat bit) and as the thread
  // has read their messages (GetKeyState).
  std::bitset<256> keys_pressed;
  std::bitset<256> keys_read;
  // Focus events of X focus requests older than this are stale.
  unsigned long focus_request_serial = 0;
  struct Click {
    Hwnd hwnd = kNoWindow;
    unsigned button = 0;
    unsigned long time = 0;
    int x = 0;
    int y = 0;
  } last_click;
  Tracking tracking;
};

// ------------------------------------------------------------------ window core

ThreadQueue& this_queue();
std::shared_ptr<WindowState> find_window_state(Hwnd hwnd);
// A window of the calling thread, or null.
std::shared_ptr<WindowState> own_window(Hwnd hwnd);
// A window of this process (any thread), or null.
std::shared_ptr<WindowState> process_window(Hwnd hwnd);
std::shared_ptr<WindowState> top_level_of(std::shared_ptr<WindowState> w);
LResult call_proc(const std::shared_ptr<WindowState>& w, std::uint32_t message, WParam wparam, LParam lparam);
void set_last_error(std::uint32_t error);
unsigned long atom(ThreadQueue& q, AtomIndex index);

// Marks part (nullptr: all) of the client area for painting.
void invalidate(WindowState& w, const Rect* rect, bool erase);
void invalidate_frame(WindowState& w);
// WM_COMMAND with the control's id and `code` to its parent.
void notify_parent(const std::shared_ptr<WindowState>& w, std::uint16_t code);
// The font a control draws with.
text::FontSpec font_of(const WindowState& w);
// Runs `draw` on the whole X window of `w` (non-client painting).
void draw_window_frame(WindowState& w, const std::function<void(cairo_t*)>& draw);
// The window's client DC; released by end_client_dc.
Hdc client_dc(WindowState& w, const Rect& clip);
void end_client_dc(WindowState& w, Hdc dc);
// Asks the parent for a control's colours (WM_CTLCOLOR*): the brush.
Brush control_colours(const std::shared_ptr<WindowState>& w, std::uint32_t message, Hdc dc);
// Shows the window's text changes to other processes (not for edits).
void publish_text(WindowState& w);
bool window_enabled(const WindowState& w);
// A top-level window of this thread and its descendants, parents first.
std::vector<std::shared_ptr<WindowState>> subtree(const std::shared_ptr<WindowState>& w);

// LPARAM of two 16-bit halves, WPARAM likewise.
LParam make_lparam(int low, int high);
WParam make_wparam(std::uint16_t low, std::uint16_t high);
inline int low_word(std::uintptr_t v) { return static_cast<std::int16_t>(v & 0xFFFF); }
inline int high_word(std::uintptr_t v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); }

// The calling thread's connection to its desktop, made when needed; null
// when the process has no desktop.
_XDisplay* thread_display();
// The notification icons' share of the thread's X events (notify_icon_linux.cpp):
// true when the event was theirs.
bool notify_icon_event(ThreadQueue& q, _XEvent& e);

// Makes a top-level window of this thread the active one (and asks for the
// X input focus), as a click on it would.
void activate_top_level(Hwnd window);

// Runs a modal loop on the calling thread until `done` or WM_QUIT (posted
// again, false) or a lost desktop (false); `dialog` gets dialog navigation.
bool run_modal_loop(Hwnd dialog, const std::function<bool()>& done);

// ------------------------------------------------------------------ system classes

LResult static_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);
LResult button_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);
LResult edit_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);
LResult dialog_proc(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam);

// The class name of the system's dialog windows (message boxes, file
// dialogs).
inline constexpr std::u16string_view kDialogClass = u"#32770";

// The scroll bar of a child window: drawing and a click at `point`
// (window coordinates).
void paint_scroll_bar(WindowState& w);
void click_scroll_bar(const std::shared_ptr<WindowState>& w, Point point);
void track_scroll_bar(const std::shared_ptr<WindowState>& w, Point point);

// The system colours as they draw now (high contrast or not), refreshed
// when the process receives WM_SETTINGCHANGE.
void refresh_system_colours();

// Message boxes with a bound, for the consent window of the shell.
inline constexpr int kIdTimeout = 32000;
int message_box_for(Hwnd owner, std::u16string_view text, std::u16string_view caption, std::uint32_t type,
                    std::optional<std::chrono::milliseconds> timeout);

// The system's own dialog windows (class "#32770"): `handler` sees every
// message first and returns true when it handled one (with its result).
// The window is centred on its owner, or on the work area, and not shown.
using DialogHandler = std::function<bool(Hwnd, std::uint32_t, WParam, LParam, LResult&)>;
Hwnd create_dialog(std::u16string_view title, Hwnd owner, int client_width, int client_height,
                   std::uint32_t ex_style, bool close_box, DialogHandler handler);
Hwnd add_control(Hwnd dialog, const char16_t* class_name, std::u16string_view text, std::uint32_t style, int x,
                 int y, int width, int height, int id);
// A modal dialog's owner (or, for a task-modal one, every window of the
// thread) is disabled for the scope's life, and active again after.
class ModalScope {
 public:
  ModalScope(Hwnd owner, bool task_modal);
  ~ModalScope();
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  Hwnd owner_;
  std::vector<Hwnd> disabled_;
};

}  // namespace ostrel::platform::window::internal
