// Windows and their message loop, Win32-shaped: window classes with their
// procedure (RegisterClassExW), top-level and child windows with styles and
// extended styles (CreateWindowExW, DestroyWindow, ShowWindow, UpdateWindow),
// the system classes "STATIC" and "BUTTON", timers (SetTimer, KillTimer), the
// per-thread message queue (GetMessageW, TranslateMessage, DispatchMessageW,
// PostMessageW, SendMessageW, PostQuitMessage, DefWindowProcW), system
// metrics and colours, and the queries other programs make of a window
// (FindWindowW, GetWindowRect, GetClientRect, GetWindowTextW, GetClassNameW,
// GetDlgItem, GetDlgCtrlID, GetWindowLongPtrW, GetWindowThreadProcessId,
// EnumChildWindows, IsWindow, IsWindowVisible, GetForegroundWindow).
//
// Threads: a window belongs to the thread that created it; its messages are
// dispatched on that thread only, from that thread's get_message. Queries and
// post_message work from any thread and, for windows of other processes on
// the same desktop, from any process. Texts are UTF-16 with a terminating NUL.
//
// Stand-in: real X11. Windows live on the X display of the calling process's
// session (sessions.hpp; the session comes from the process's token). Each
// top-level window is an X window of its outer size with a client X window
// inside it; child windows are X windows inside their parent's client window,
// so window ids are X window ids and are seen by every X client of that
// display. The window draws its own caption (title and close box) and frame
// with cairo and pango (one bundled font, DejaVu Sans, so that drawing does
// not depend on the machine's fonts) and asks a window manager not to
// decorate it. A window manager's close (WM_DELETE_WINDOW) and a click on the
// close box both reach the procedure as WM_SYSCOMMAND SC_CLOSE, and from
// def_window_proc as WM_CLOSE. WS_EX_TOPMOST, WS_EX_TOOLWINDOW,
// WS_EX_NOACTIVATE and WS_EX_DLGMODALFRAME become EWMH and ICCCM hints. A
// process whose session has no X display, or whose display cannot be
// reached, cannot create windows (create_window_ex fails with
// kErrorAccessDenied); a connection lost later makes get_message fail.
// Window class, text, id, styles and process id are X properties, so that
// another process can find the window and read them. Not modelled: owner
// drawing, fonts (every window uses the one default font), menus, icons,
// keyboard focus inside a window, dialogs and the notification area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ostrel/platform/monitors.hpp"

namespace ostrel::platform::window {

using Hwnd = std::uintptr_t;  // HWND; an X window id here
inline constexpr Hwnd kNoWindow = 0;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using Instance = std::uintptr_t;  // HINSTANCE / HMODULE
using Cursor = std::uintptr_t;    // HCURSOR
using Brush = std::uintptr_t;     // HBRUSH; here only a system colour index + 1
using WindowProc = LResult (*)(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);
using Rect = monitors::Rect;

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// MSG.
struct Msg {
  Hwnd hwnd = kNoWindow;
  std::uint32_t message = 0;
  WParam wparam = 0;
  LParam lparam = 0;
  std::uint32_t time = 0;
  Point pt;
};

// WNDCLASSEXW (the fields this layer uses).
struct WindowClass {
  std::uint32_t style = 0;
  WindowProc proc = nullptr;
  Instance instance = 0;
  Cursor cursor = 0;
  Brush background = 0;
  const char16_t* menu_name = nullptr;
  const char16_t* class_name = nullptr;
};

// CREATESTRUCTW: WM_CREATE's lparam points at it.
struct CreateStruct {
  void* create_params = nullptr;
  Instance instance = 0;
  std::uintptr_t menu = 0;
  Hwnd parent = kNoWindow;
  int cy = 0;
  int cx = 0;
  int y = 0;
  int x = 0;
  std::uint32_t style = 0;
  const char16_t* name = nullptr;
  const char16_t* class_name = nullptr;
  std::uint32_t ex_style = 0;
};

// Win32 errors (GetLastError after a failed call).
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorCannotFindWindowClass = 1407;
inline constexpr std::uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr std::uint32_t kErrorTlwWithWschild = 1406;
inline constexpr std::uint32_t kErrorInvalidTimerId = 1404;

// Messages.
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmPaint = 0x000F;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmMouseActivate = 0x0021;
inline constexpr std::uint32_t kWmNcDestroy = 0x0082;
inline constexpr std::uint32_t kWmNcPaint = 0x0085;
inline constexpr std::uint32_t kWmNcLButtonDown = 0x00A1;
inline constexpr std::uint32_t kWmNcLButtonUp = 0x00A2;
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmChar = 0x0102;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;
inline constexpr std::uint32_t kWmSysChar = 0x0106;
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr std::uint32_t kWmSysCommand = 0x0112;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmUser = 0x0400;

// WM_SYSCOMMAND.
inline constexpr WParam kScClose = 0xF060;
// WM_MOUSEACTIVATE results.
inline constexpr LResult kMaActivate = 1;
inline constexpr LResult kMaActivateAndEat = 2;
inline constexpr LResult kMaNoActivate = 3;
inline constexpr LResult kMaNoActivateAndEat = 4;
// Hit-test codes (WM_NCLBUTTONDOWN's wparam, WM_MOUSEACTIVATE's lparam).
inline constexpr std::uint16_t kHtClient = 1;
inline constexpr std::uint16_t kHtCaption = 2;
inline constexpr std::uint16_t kHtBorder = 18;
inline constexpr std::uint16_t kHtClose = 20;
// Button notification (high word of WM_COMMAND's wparam).
inline constexpr std::uint16_t kBnClicked = 0;
// Key state in mouse messages.
inline constexpr WParam kMkLButton = 0x0001;
// Virtual keys the key messages report (the rest as their Windows codes
// where the keyboard has them).
inline constexpr std::uint16_t kVkF4 = 0x73;

// Window styles.
inline constexpr std::uint32_t kWsOverlapped = 0x00000000;
inline constexpr std::uint32_t kWsPopup = 0x80000000;
inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsDisabled = 0x08000000;
inline constexpr std::uint32_t kWsCaption = 0x00C00000;
inline constexpr std::uint32_t kWsBorder = 0x00800000;
inline constexpr std::uint32_t kWsSysMenu = 0x00080000;
inline constexpr std::uint32_t kWsTabStop = 0x00010000;
// Extended styles.
inline constexpr std::uint32_t kWsExDlgModalFrame = 0x00000001;
inline constexpr std::uint32_t kWsExTopmost = 0x00000008;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;
// Control styles.
inline constexpr std::uint32_t kSsLeft = 0x00000000;
inline constexpr std::uint32_t kSsNoPrefix = 0x00000080;
inline constexpr std::uint32_t kBsPushButton = 0x00000000;

inline constexpr int kCwUseDefault = static_cast<int>(0x80000000u);

// ShowWindow commands.
inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNoActivate = 4;
inline constexpr int kSwShow = 5;

// GetWindowLongPtrW indices.
inline constexpr int kGwlStyle = -16;
inline constexpr int kGwlExStyle = -20;
inline constexpr int kGwlpId = -12;

// GetSystemMetrics indices.
inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr int kSmCyCaption = 4;
inline constexpr int kSmCxFixedFrame = 7;
inline constexpr int kSmCyFixedFrame = 8;
inline constexpr int kSmCySmCaption = 51;

// System colours (GetSysColor indices; a class brush is the index + 1).
inline constexpr int kColorActiveCaption = 2;
inline constexpr int kColorWindow = 5;
inline constexpr int kColorWindowText = 8;
inline constexpr int kColorCaptionText = 9;
inline constexpr int kColorActiveBorder = 10;
inline constexpr int kColorBtnFace = 15;
inline constexpr int kColorBtnShadow = 16;
inline constexpr int kColorBtnText = 18;
inline constexpr int kColorHighlight = 13;

// IDC_ARROW for load_cursor.
inline constexpr std::uintptr_t kIdcArrow = 32512;

// GetLastError of the calling thread, as the calls below set it.
std::uint32_t get_last_error();

// GetModuleHandleW(nullptr): the executable's own module. Only nullptr is
// answered; a name gives 0.
Instance get_module_handle(const char16_t* module_name);
// LoadCursorW(nullptr, IDC_ARROW): the system arrow; other ids give 0.
Cursor load_cursor(Instance instance, std::uintptr_t cursor_id);

// RegisterClassExW: the class atom, or 0 (kErrorClassAlreadyExists when the
// name, compared without case, is registered for the same module or is a
// system class; kErrorInvalidParameter without a procedure or name).
std::uint16_t register_class_ex(const WindowClass& window_class);
bool unregister_class(const char16_t* class_name, Instance instance);

// CreateWindowExW. `menu` is the control id of a child window. A window
// with kWsChild needs a parent of this thread (kErrorTlwWithWschild without
// one); a top-level window may give CW_USEDEFAULT for its position (centred
// on the primary screen here) and size. Sends WM_CREATE (a result of -1
// fails the creation). 0 on failure.
Hwnd create_window_ex(std::uint32_t ex_style, const char16_t* class_name, const char16_t* window_name,
                      std::uint32_t style, int x, int y, int width, int height, Hwnd parent, std::uintptr_t menu,
                      Instance instance, void* param);
// DestroyWindow: the creating thread only. Hides the window, sends
// WM_DESTROY to it and then to its children, and WM_NCDESTROY, and kills
// its timers.
bool destroy_window(Hwnd window);
// ShowWindow: the previous visibility. SW_SHOW also activates a window
// without WS_EX_NOACTIVATE.
bool show_window(Hwnd window, int command);
// UpdateWindow: paints the window now when it has something to paint.
bool update_window(Hwnd window);

// SetTimer without a callback: WM_TIMER with `id` is posted to the window
// every `elapse_ms` (clamped to 10 .. 0x7FFFFFFF) until kill_timer. Returns
// the id, or 0.
std::uintptr_t set_timer(Hwnd window, std::uintptr_t id, std::uint32_t elapse_ms);
bool kill_timer(Hwnd window, std::uintptr_t id);

// GetMessageW on the calling thread's queue: waits for a message for
// `filter` (kNoWindow: any window of the thread, and thread messages) within
// [min, max] (0, 0: all). 1 with a message, 0 with WM_QUIT, -1 on failure
// (an invalid filter window, a lost connection to the desktop).
int get_message(Msg* msg, Hwnd filter, std::uint32_t min, std::uint32_t max);
// TranslateMessage: posts WM_CHAR / WM_SYSCHAR for a key message that types
// a character; true when it did.
bool translate_message(const Msg& msg);
// DispatchMessageW: calls the window's procedure; 0 for a window that is gone.
LResult dispatch_message(const Msg& msg);
// PostMessageW to a window of any thread; to another process's window only
// WM_CLOSE, which reaches it as a window manager's close does.
bool post_message(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);
// SendMessageW to a window of the calling thread (0 and
// kErrorAccessDenied for another thread's window).
LResult send_message(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);
void post_quit_message(int exit_code);
// DefWindowProcW: painting the background and frame, the close box and
// Alt+F4 (WM_SYSCOMMAND SC_CLOSE sends WM_CLOSE), WM_CLOSE destroys the
// window, WM_MOUSEACTIVATE asks the parent first and then activates.
LResult def_window_proc(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);

// GetSystemMetrics: screen sizes are the primary monitor's (monitors.hpp),
// 0 when there is none.
int get_system_metrics(int index);
// GetSysColor: COLORREF (0x00BBGGRR).
std::uint32_t get_sys_color(int index);

// FindWindowW: a visible or hidden top-level window of the calling
// process's desktop with this class (without case) and title (exactly);
// nullptr for either matches any.
Hwnd find_window(const char16_t* class_name, const char16_t* window_name);
// Screen coordinates of the whole window.
bool get_window_rect(Hwnd window, Rect* rect);
// Client coordinates: (0, 0) to the client area's size.
bool get_client_rect(Hwnd window, Rect* rect);
// GetWindowTextW / GetClassNameW: units copied (at most max_count - 1, then
// a NUL), 0 on failure.
int get_window_text(Hwnd window, char16_t* buffer, int max_count);
int get_class_name(Hwnd window, char16_t* buffer, int max_count);
// The child of `dialog` with this control id, or 0.
Hwnd get_dlg_item(Hwnd dialog, int id);
int get_dlg_ctrl_id(Hwnd window);
// GWL_STYLE, GWL_EXSTYLE and GWLP_ID; 0 on failure.
std::intptr_t get_window_long_ptr(Hwnd window, int index);
// The creating thread's id and, when `process_id` is given, the creating
// process's id; 0 for a window that is gone.
std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id);
bool is_window(Hwnd window);
bool is_window_visible(Hwnd window);
// EnumChildWindows: every descendant window, parents before their children,
// until `callback` returns false.
bool enum_child_windows(Hwnd parent, const std::function<bool(Hwnd)>& callback);
// The top-level window that has the keyboard focus on this desktop, or 0.
Hwnd get_foreground_window();

}  // namespace ostrel::platform::window
