// Windows and their message loop, Win32-shaped: window classes with their
// procedure (RegisterClassExW), top-level and child windows with styles and
// extended styles (CreateWindowExW, DestroyWindow, ShowWindow, UpdateWindow,
// SetWindowPos, MoveWindow, EnableWindow, SetWindowTextW), the system
// classes "STATIC", "BUTTON" and "EDIT", timers (SetTimer, KillTimer), the
// per-thread message queue (GetMessageW, TranslateMessage, DispatchMessageW,
// PostMessageW, SendMessageW, SendMessageTimeoutW to HWND_BROADCAST,
// PostQuitMessage, DefWindowProcW), keyboard focus and activation
// (SetFocus, GetFocus, GetActiveWindow, GetKeyState), dialog navigation
// (IsDialogMessageW, GetNextDlgTabItem), subclassing
// (SetWindowLongPtrW(GWLP_WNDPROC), CallWindowProcW), painting (BeginPaint,
// EndPaint, GetDC, ReleaseDC, InvalidateRect, RedrawWindow, FillRect,
// DrawTextW, DrawFocusRect, DrawIconEx; the DCs are gdi.hpp's), scroll
// bars (SetScrollInfo, GetScrollInfo), icons (LoadImageW, LoadIconW,
// DestroyIcon, WM_SETICON), MessageBoxW, system metrics, colours and
// parameters (SystemParametersInfoW: the work area and high contrast), and
// the queries other programs make of a window (FindWindowW, GetWindowRect,
// GetClientRect, GetWindowTextW, GetClassNameW, GetDlgItem, GetDlgCtrlID,
// GetWindowLongPtrW, GetWindowThreadProcessId, GetAncestor, GetParent,
// GetWindow, IsChild, EnumChildWindows, IsWindow, IsWindowVisible,
// IsWindowEnabled, GetForegroundWindow, ClientToScreen, ScreenToClient).
//
// Threads: a window belongs to the thread that created it; its messages are
// dispatched on that thread only, from that thread's get_message, which
// also delivers the messages other processes send it (WM_SETTINGCHANGE).
// Queries and post_message work from any thread and, for windows of other
// processes on the same desktop, from any process. Texts are UTF-16 with a
// terminating NUL. A window's DC (begin_paint, get_dc) is for its own
// thread.
//
// Stand-in: real X11. Windows live on the X display of the calling process's
// session (sessions.hpp; the session comes from the process's token). Each
// top-level window is an X window of its outer size with a client X window
// inside it; child windows are X windows inside their parent's client window,
// so window ids are X window ids and are seen by every X client of that
// display. Siblings stack as Windows orders them (the first created on top),
// and a window's drawing never covers its children or the siblings above it,
// as with WS_CLIPCHILDREN and WS_CLIPSIBLINGS. The window draws its own
// caption (icon, title and close box) and frame with cairo and pango (the
// bundled DejaVu fonts, so that drawing does not depend on the machine's
// fonts) and asks a window manager not to decorate it; a WS_THICKFRAME
// window is sized by dragging its frame, any captioned window moved by its
// caption. A window manager's close (WM_DELETE_WINDOW) and a click on the
// close box both reach the procedure as WM_SYSCOMMAND SC_CLOSE, and from
// def_window_proc as WM_CLOSE. WS_EX_TOPMOST, WS_EX_TOOLWINDOW,
// WS_EX_NOACTIVATE and WS_EX_DLGMODALFRAME become EWMH and ICCCM hints, a
// top-level window's icon _NET_WM_ICON. A process whose session has no X
// display, or whose display cannot be reached, cannot create windows
// (create_window_ex fails with kErrorAccessDenied); a connection lost later
// makes get_message fail. Window class, text, id, styles and process id are
// X properties, so that another process can find the window and read them;
// an edit's text is not published there (another process reads it as
// empty, as it reads a control's text without a caption). Each top-level
// window also publishes its whole control tree for UI Automation
// (ui_automation.hpp) when its thread is idle and something changed. The
// keyboard goes to the
// focus window of the thread whose top-level window has the X input focus;
// the key-repeat bit follows the keys' state as the thread reads its
// messages. Carets do not blink. Not modelled: menus, cursors other than
// the arrow, minimising and maximising, mnemonics (Alt+letter), arrow-key
// navigation between a dialog's controls, horizontal scroll bars, the
// clipboard keys of edits, combo boxes, list boxes and the notification
// area.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/monitors.hpp"

namespace ostrel::platform::window {

using Hwnd = std::uintptr_t;  // HWND; an X window id here
inline constexpr Hwnd kNoWindow = 0;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using Instance = std::uintptr_t;  // HINSTANCE / HMODULE
using Cursor = std::uintptr_t;    // HCURSOR
// HBRUSH: a gdi.hpp brush, or a system colour index + 1 as class
// backgrounds and FillRect take them.
using Brush = std::uintptr_t;
using Hdc = gdi::Hdc;
using HIcon = gdi::HIcon;
using HFont = gdi::HFont;
using WindowProc = LResult (*)(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);
using Rect = monitors::Rect;
using Point = gdi::Point;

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
  HIcon icon = 0;
  Cursor cursor = 0;
  Brush background = 0;
  const char16_t* menu_name = nullptr;
  const char16_t* class_name = nullptr;
  HIcon small_icon = 0;
};
// Class styles.
inline constexpr std::uint32_t kCsDblClks = 0x0008;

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
inline constexpr std::uint32_t kErrorInvalidIndex = 1413;
inline constexpr std::uint32_t kErrorResourceTypeNotFound = 1813;
inline constexpr std::uint32_t kErrorResourceNameNotFound = 1814;
inline constexpr std::uint32_t kErrorInvalidMsgboxStyle = 1438;
inline constexpr std::uint32_t kErrorInvalidSpiValue = 1439;

// Messages.
inline constexpr std::uint32_t kWmCreate = 0x0001;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmMove = 0x0003;
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmActivate = 0x0006;
inline constexpr std::uint32_t kWmSetFocus = 0x0007;
inline constexpr std::uint32_t kWmKillFocus = 0x0008;
inline constexpr std::uint32_t kWmEnable = 0x000A;
inline constexpr std::uint32_t kWmSetText = 0x000C;
inline constexpr std::uint32_t kWmGetText = 0x000D;
inline constexpr std::uint32_t kWmGetTextLength = 0x000E;
inline constexpr std::uint32_t kWmPaint = 0x000F;
inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmQuit = 0x0012;
inline constexpr std::uint32_t kWmEraseBkgnd = 0x0014;
inline constexpr std::uint32_t kWmSysColorChange = 0x0015;
inline constexpr std::uint32_t kWmSettingChange = 0x001A;
inline constexpr std::uint32_t kWmMouseActivate = 0x0021;
inline constexpr std::uint32_t kWmGetMinMaxInfo = 0x0024;
inline constexpr std::uint32_t kWmDrawItem = 0x002B;
inline constexpr std::uint32_t kWmSetFont = 0x0030;
inline constexpr std::uint32_t kWmGetFont = 0x0031;
inline constexpr std::uint32_t kWmWindowPosChanging = 0x0046;
inline constexpr std::uint32_t kWmWindowPosChanged = 0x0047;
inline constexpr std::uint32_t kWmGetIcon = 0x007F;
inline constexpr std::uint32_t kWmSetIcon = 0x0080;
inline constexpr std::uint32_t kWmNcDestroy = 0x0082;
inline constexpr std::uint32_t kWmNcPaint = 0x0085;
inline constexpr std::uint32_t kWmGetDlgCode = 0x0087;
inline constexpr std::uint32_t kWmNcMouseMove = 0x00A0;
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
inline constexpr std::uint32_t kWmVScroll = 0x0115;
inline constexpr std::uint32_t kWmCtlColorEdit = 0x0133;
inline constexpr std::uint32_t kWmCtlColorBtn = 0x0135;
inline constexpr std::uint32_t kWmCtlColorDlg = 0x0136;
inline constexpr std::uint32_t kWmCtlColorStatic = 0x0138;
inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kWmApp = 0x8000;

// WM_SYSCOMMAND.
inline constexpr WParam kScClose = 0xF060;
// WM_ACTIVATE's low word.
inline constexpr std::uint16_t kWaInactive = 0;
inline constexpr std::uint16_t kWaActive = 1;
inline constexpr std::uint16_t kWaClickActive = 2;
// WM_SIZE's wparam.
inline constexpr WParam kSizeRestored = 0;
// WM_MOUSEACTIVATE results.
inline constexpr LResult kMaActivate = 1;
inline constexpr LResult kMaActivateAndEat = 2;
inline constexpr LResult kMaNoActivate = 3;
inline constexpr LResult kMaNoActivateAndEat = 4;
// Hit-test codes (WM_NCLBUTTONDOWN's wparam, WM_MOUSEACTIVATE's lparam).
inline constexpr std::uint16_t kHtClient = 1;
inline constexpr std::uint16_t kHtCaption = 2;
inline constexpr std::uint16_t kHtVScroll = 7;
inline constexpr std::uint16_t kHtLeft = 10;
inline constexpr std::uint16_t kHtRight = 11;
inline constexpr std::uint16_t kHtTop = 12;
inline constexpr std::uint16_t kHtTopLeft = 13;
inline constexpr std::uint16_t kHtTopRight = 14;
inline constexpr std::uint16_t kHtBottom = 15;
inline constexpr std::uint16_t kHtBottomLeft = 16;
inline constexpr std::uint16_t kHtBottomRight = 17;
inline constexpr std::uint16_t kHtBorder = 18;
inline constexpr std::uint16_t kHtClose = 20;
// Key and button state in mouse messages.
inline constexpr WParam kMkLButton = 0x0001;
inline constexpr WParam kMkRButton = 0x0002;
inline constexpr WParam kMkShift = 0x0004;
inline constexpr WParam kMkControl = 0x0008;
// One notch of the mouse wheel (WM_MOUSEWHEEL's high word).
inline constexpr int kWheelDelta = 120;

// Virtual keys the key messages report (the rest as their Windows codes
// where the keyboard has them; VK_OEM_8 for other keys that type a
// character).
inline constexpr std::uint16_t kVkBack = 0x08;
inline constexpr std::uint16_t kVkTab = 0x09;
inline constexpr std::uint16_t kVkReturn = 0x0D;
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkMenu = 0x12;
inline constexpr std::uint16_t kVkEscape = 0x1B;
inline constexpr std::uint16_t kVkSpace = 0x20;
inline constexpr std::uint16_t kVkPrior = 0x21;
inline constexpr std::uint16_t kVkNext = 0x22;
inline constexpr std::uint16_t kVkEnd = 0x23;
inline constexpr std::uint16_t kVkHome = 0x24;
inline constexpr std::uint16_t kVkLeft = 0x25;
inline constexpr std::uint16_t kVkUp = 0x26;
inline constexpr std::uint16_t kVkRight = 0x27;
inline constexpr std::uint16_t kVkDown = 0x28;
inline constexpr std::uint16_t kVkInsert = 0x2D;
inline constexpr std::uint16_t kVkDelete = 0x2E;
inline constexpr std::uint16_t kVkF4 = 0x73;
inline constexpr std::uint16_t kVkOem8 = 0xDF;
// Bits of a key message's lparam.
inline constexpr LParam kKeyExtended = 1 << 24;
inline constexpr LParam kKeyAltDown = 1 << 29;
inline constexpr LParam kKeyWasDown = 1 << 30;  // the key-repeat bit

// Window styles.
inline constexpr std::uint32_t kWsOverlapped = 0x00000000;
inline constexpr std::uint32_t kWsPopup = 0x80000000;
inline constexpr std::uint32_t kWsChild = 0x40000000;
inline constexpr std::uint32_t kWsVisible = 0x10000000;
inline constexpr std::uint32_t kWsDisabled = 0x08000000;
inline constexpr std::uint32_t kWsClipSiblings = 0x04000000;
inline constexpr std::uint32_t kWsClipChildren = 0x02000000;
inline constexpr std::uint32_t kWsCaption = 0x00C00000;
inline constexpr std::uint32_t kWsBorder = 0x00800000;
inline constexpr std::uint32_t kWsVScroll = 0x00200000;
inline constexpr std::uint32_t kWsSysMenu = 0x00080000;
inline constexpr std::uint32_t kWsThickFrame = 0x00040000;
inline constexpr std::uint32_t kWsGroup = 0x00020000;
inline constexpr std::uint32_t kWsMinimizeBox = 0x00020000;
inline constexpr std::uint32_t kWsMaximizeBox = 0x00010000;
inline constexpr std::uint32_t kWsTabStop = 0x00010000;
inline constexpr std::uint32_t kWsOverlappedWindow =
    kWsOverlapped | kWsCaption | kWsSysMenu | kWsThickFrame | kWsMinimizeBox | kWsMaximizeBox;
// Extended styles.
inline constexpr std::uint32_t kWsExDlgModalFrame = 0x00000001;
inline constexpr std::uint32_t kWsExTopmost = 0x00000008;
inline constexpr std::uint32_t kWsExToolWindow = 0x00000080;
inline constexpr std::uint32_t kWsExClientEdge = 0x00000200;
inline constexpr std::uint32_t kWsExNoActivate = 0x08000000;
// Static control styles.
inline constexpr std::uint32_t kSsLeft = 0x00000000;
inline constexpr std::uint32_t kSsCenter = 0x00000001;
inline constexpr std::uint32_t kSsRight = 0x00000002;
inline constexpr std::uint32_t kSsIcon = 0x00000003;
inline constexpr std::uint32_t kSsOwnerDraw = 0x0000000D;
inline constexpr std::uint32_t kSsTypeMask = 0x0000001F;
inline constexpr std::uint32_t kSsNoPrefix = 0x00000080;
inline constexpr std::uint32_t kSsCenterImage = 0x00000200;
// Button styles.
inline constexpr std::uint32_t kBsPushButton = 0x00000000;
inline constexpr std::uint32_t kBsDefPushButton = 0x00000001;
inline constexpr std::uint32_t kBsOwnerDraw = 0x0000000B;
inline constexpr std::uint32_t kBsTypeMask = 0x0000000F;
// Edit styles.
inline constexpr std::uint32_t kEsLeft = 0x0000;
inline constexpr std::uint32_t kEsMultiline = 0x0004;
inline constexpr std::uint32_t kEsPassword = 0x0020;
inline constexpr std::uint32_t kEsAutoVScroll = 0x0040;
inline constexpr std::uint32_t kEsAutoHScroll = 0x0080;
inline constexpr std::uint32_t kEsNoHideSel = 0x0100;
inline constexpr std::uint32_t kEsReadOnly = 0x0800;
inline constexpr std::uint32_t kEsWantReturn = 0x1000;

// Button messages, states and notifications (the high word of WM_COMMAND's
// wparam).
inline constexpr std::uint32_t kBmGetState = 0x00F2;
inline constexpr std::uint32_t kBmSetState = 0x00F3;
inline constexpr std::uint32_t kBmSetStyle = 0x00F4;
inline constexpr std::uint32_t kBmClick = 0x00F5;
inline constexpr LResult kBstPushed = 0x0004;
inline constexpr LResult kBstFocus = 0x0008;
inline constexpr std::uint16_t kBnClicked = 0;
// Static messages.
inline constexpr std::uint32_t kStmSetIcon = 0x0170;
inline constexpr std::uint32_t kStmGetIcon = 0x0171;
inline constexpr std::uint32_t kStmSetImage = 0x0172;
inline constexpr std::uint32_t kStmGetImage = 0x0173;
// Edit messages.
inline constexpr std::uint32_t kEmGetSel = 0x00B0;
inline constexpr std::uint32_t kEmSetSel = 0x00B1;
inline constexpr std::uint32_t kEmGetRect = 0x00B2;
inline constexpr std::uint32_t kEmScroll = 0x00B5;
inline constexpr std::uint32_t kEmLineScroll = 0x00B6;
inline constexpr std::uint32_t kEmScrollCaret = 0x00B7;
inline constexpr std::uint32_t kEmGetModify = 0x00B8;
inline constexpr std::uint32_t kEmSetModify = 0x00B9;
inline constexpr std::uint32_t kEmGetLineCount = 0x00BA;
inline constexpr std::uint32_t kEmLineIndex = 0x00BB;
inline constexpr std::uint32_t kEmLineLength = 0x00C1;
inline constexpr std::uint32_t kEmReplaceSel = 0x00C2;
inline constexpr std::uint32_t kEmGetLine = 0x00C4;
inline constexpr std::uint32_t kEmSetLimitText = 0x00C5;  // EM_LIMITTEXT too
inline constexpr std::uint32_t kEmLineFromChar = 0x00C9;
inline constexpr std::uint32_t kEmSetPasswordChar = 0x00CC;
inline constexpr std::uint32_t kEmGetFirstVisibleLine = 0x00CE;
inline constexpr std::uint32_t kEmSetReadOnly = 0x00CF;
inline constexpr std::uint32_t kEmGetPasswordChar = 0x00D2;
inline constexpr std::uint32_t kEmGetLimitText = 0x00D5;
// Edit notifications.
inline constexpr std::uint16_t kEnSetFocus = 0x0100;
inline constexpr std::uint16_t kEnKillFocus = 0x0200;
inline constexpr std::uint16_t kEnChange = 0x0300;
inline constexpr std::uint16_t kEnUpdate = 0x0400;
inline constexpr std::uint16_t kEnMaxText = 0x0501;
inline constexpr std::uint16_t kEnVScroll = 0x0602;
// A new edit takes this many UTF-16 units (EM_SETLIMITTEXT 0 sets the most).
inline constexpr std::size_t kEditDefaultLimit = 32767;

// Scroll bar codes (WM_VSCROLL's low word, EM_SCROLL's wparam).
inline constexpr std::uint16_t kSbLineUp = 0;
inline constexpr std::uint16_t kSbLineDown = 1;
inline constexpr std::uint16_t kSbPageUp = 2;
inline constexpr std::uint16_t kSbPageDown = 3;
inline constexpr std::uint16_t kSbThumbPosition = 4;
inline constexpr std::uint16_t kSbThumbTrack = 5;
inline constexpr std::uint16_t kSbTop = 6;
inline constexpr std::uint16_t kSbBottom = 7;
inline constexpr std::uint16_t kSbEndScroll = 8;
inline constexpr int kSbVert = 1;
// SCROLLINFO and its mask.
inline constexpr std::uint32_t kSifRange = 0x1;
inline constexpr std::uint32_t kSifPage = 0x2;
inline constexpr std::uint32_t kSifPos = 0x4;
inline constexpr std::uint32_t kSifDisableNoScroll = 0x8;
inline constexpr std::uint32_t kSifTrackPos = 0x10;
inline constexpr std::uint32_t kSifAll = kSifRange | kSifPage | kSifPos | kSifTrackPos;
struct ScrollInfo {
  std::uint32_t size = sizeof(ScrollInfo);
  std::uint32_t mask = 0;
  int min = 0;
  int max = 0;
  std::uint32_t page = 0;
  int pos = 0;
  int track_pos = 0;
};

// Dialog codes (WM_GETDLGCODE's answer).
inline constexpr LResult kDlgcWantArrows = 0x0001;
inline constexpr LResult kDlgcWantTab = 0x0002;
inline constexpr LResult kDlgcWantAllKeys = 0x0004;
inline constexpr LResult kDlgcHasSetSel = 0x0008;
inline constexpr LResult kDlgcDefPushButton = 0x0010;
inline constexpr LResult kDlgcUndefPushButton = 0x0020;
inline constexpr LResult kDlgcWantChars = 0x0080;
inline constexpr LResult kDlgcStatic = 0x0100;
inline constexpr LResult kDlgcButton = 0x2000;
// Dialog box command ids.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr int kIdTryAgain = 10;
inline constexpr int kIdContinue = 11;
// The id of a message box's text (a STATIC) and of its icon.
inline constexpr int kMessageBoxTextId = 0xFFFF;
inline constexpr int kMessageBoxIconId = 0x0014;

// Owner drawing: DRAWITEMSTRUCT (WM_DRAWITEM's lparam points at it).
inline constexpr std::uint32_t kOdtButton = 4;
inline constexpr std::uint32_t kOdtStatic = 5;
inline constexpr std::uint32_t kOdaDrawEntire = 0x0001;
inline constexpr std::uint32_t kOdaSelect = 0x0002;
inline constexpr std::uint32_t kOdaFocus = 0x0004;
inline constexpr std::uint32_t kOdsSelected = 0x0001;
inline constexpr std::uint32_t kOdsGrayed = 0x0002;
inline constexpr std::uint32_t kOdsDisabled = 0x0004;
inline constexpr std::uint32_t kOdsFocus = 0x0010;
inline constexpr std::uint32_t kOdsDefault = 0x0020;
struct DrawItemStruct {
  std::uint32_t ctl_type = 0;
  std::uint32_t ctl_id = 0;
  std::uint32_t item_id = 0;
  std::uint32_t item_action = 0;
  std::uint32_t item_state = 0;
  Hwnd item = kNoWindow;
  Hdc dc = 0;
  Rect rc_item;
  std::uintptr_t item_data = 0;
};

// PAINTSTRUCT.
struct PaintStruct {
  Hdc hdc = 0;
  int erase = 0;  // fErase: the background still needs erasing
  Rect rc_paint;
  int restore = 0;
  int inc_update = 0;
  std::uint8_t reserved[32] = {};
};

// MINMAXINFO (WM_GETMINMAXINFO's lparam points at it).
struct MinMaxInfo {
  Point reserved;
  Point max_size;
  Point max_position;
  Point min_track_size;
  Point max_track_size;
};

// WINDOWPOS (WM_WINDOWPOSCHANGING / WM_WINDOWPOSCHANGED).
struct WindowPos {
  Hwnd hwnd = kNoWindow;
  Hwnd insert_after = kNoWindow;
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
  std::uint32_t flags = 0;
};

inline constexpr int kCwUseDefault = static_cast<int>(0x80000000u);

// ShowWindow commands.
inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;
inline constexpr int kSwShowNoActivate = 4;
inline constexpr int kSwShow = 5;

// SetWindowPos.
inline constexpr Hwnd kHwndTop = 0;
inline constexpr Hwnd kHwndBottom = 1;
inline constexpr Hwnd kHwndTopmost = static_cast<Hwnd>(-1);
inline constexpr Hwnd kHwndNoTopmost = static_cast<Hwnd>(-2);
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoRedraw = 0x0008;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr std::uint32_t kSwpShowWindow = 0x0040;
inline constexpr std::uint32_t kSwpHideWindow = 0x0080;
// SendMessageTimeoutW to every top-level window.
inline constexpr Hwnd kHwndBroadcast = 0xFFFF;
inline constexpr std::uint32_t kSmtoAbortIfHung = 0x0002;

// RedrawWindow flags.
inline constexpr std::uint32_t kRdwInvalidate = 0x0001;
inline constexpr std::uint32_t kRdwInternalPaint = 0x0002;
inline constexpr std::uint32_t kRdwErase = 0x0004;
inline constexpr std::uint32_t kRdwValidate = 0x0008;
inline constexpr std::uint32_t kRdwNoErase = 0x0020;
inline constexpr std::uint32_t kRdwNoChildren = 0x0040;
inline constexpr std::uint32_t kRdwAllChildren = 0x0080;
inline constexpr std::uint32_t kRdwUpdateNow = 0x0100;
inline constexpr std::uint32_t kRdwEraseNow = 0x0200;
inline constexpr std::uint32_t kRdwFrame = 0x0400;

// DrawTextW formats.
inline constexpr std::uint32_t kDtLeft = 0x00000000;
inline constexpr std::uint32_t kDtCenter = 0x00000001;
inline constexpr std::uint32_t kDtRight = 0x00000002;
inline constexpr std::uint32_t kDtVCenter = 0x00000004;
inline constexpr std::uint32_t kDtBottom = 0x00000008;
inline constexpr std::uint32_t kDtWordBreak = 0x00000010;
inline constexpr std::uint32_t kDtSingleLine = 0x00000020;
inline constexpr std::uint32_t kDtExpandTabs = 0x00000040;
inline constexpr std::uint32_t kDtNoClip = 0x00000100;
inline constexpr std::uint32_t kDtCalcRect = 0x00000400;
inline constexpr std::uint32_t kDtNoPrefix = 0x00000800;
inline constexpr std::uint32_t kDtEditControl = 0x00002000;
inline constexpr std::uint32_t kDtPathEllipsis = 0x00004000;
inline constexpr std::uint32_t kDtEndEllipsis = 0x00008000;
inline constexpr std::uint32_t kDtWordEllipsis = 0x00040000;
inline constexpr std::uint32_t kDtHidePrefix = 0x00100000;

// GetWindowLongPtrW / SetWindowLongPtrW indices.
inline constexpr int kGwlpWndProc = -4;
inline constexpr int kGwlpHInstance = -6;
inline constexpr int kGwlpHwndParent = -8;
inline constexpr int kGwlStyle = -16;
inline constexpr int kGwlExStyle = -20;
inline constexpr int kGwlpUserData = -21;
inline constexpr int kGwlpId = -12;

// GetAncestor and GetWindow.
inline constexpr unsigned kGaParent = 1;
inline constexpr unsigned kGaRoot = 2;
inline constexpr unsigned kGaRootOwner = 3;
inline constexpr unsigned kGwHwndFirst = 0;
inline constexpr unsigned kGwHwndLast = 1;
inline constexpr unsigned kGwHwndNext = 2;
inline constexpr unsigned kGwHwndPrev = 3;
inline constexpr unsigned kGwOwner = 4;
inline constexpr unsigned kGwChild = 5;

// GetSystemMetrics indices.
inline constexpr int kSmCxScreen = 0;
inline constexpr int kSmCyScreen = 1;
inline constexpr int kSmCxVScroll = 2;
inline constexpr int kSmCyCaption = 4;
inline constexpr int kSmCxFixedFrame = 7;
inline constexpr int kSmCyFixedFrame = 8;
inline constexpr int kSmCxIcon = 11;
inline constexpr int kSmCyIcon = 12;
inline constexpr int kSmCxSizeFrame = 32;
inline constexpr int kSmCySizeFrame = 33;
inline constexpr int kSmCxDoubleClk = 36;
inline constexpr int kSmCyDoubleClk = 37;
inline constexpr int kSmCxSmIcon = 49;
inline constexpr int kSmCySmIcon = 50;
inline constexpr int kSmCySmCaption = 51;

// System colours (GetSysColor indices; a class brush is the index + 1).
// In high contrast they are those of the "High Contrast Black" scheme.
inline constexpr int kColorScrollBar = 0;
inline constexpr int kColorActiveCaption = 2;
inline constexpr int kColorWindow = 5;
inline constexpr int kColorWindowFrame = 6;
inline constexpr int kColorWindowText = 8;
inline constexpr int kColorCaptionText = 9;
inline constexpr int kColorActiveBorder = 10;
inline constexpr int kColorHighlight = 13;
inline constexpr int kColorHighlightText = 14;
inline constexpr int kColorBtnFace = 15;
inline constexpr int kColorBtnShadow = 16;
inline constexpr int kColorGrayText = 17;
inline constexpr int kColorBtnText = 18;
inline constexpr int kColorBtnHighlight = 20;

// IDC_ARROW for load_cursor.
inline constexpr std::uintptr_t kIdcArrow = 32512;

// Icons: LoadImageW's type and flags, WM_SETICON's wparam, the system's own
// icons (LoadIconW with no instance) and DrawIconEx's flags.
inline constexpr unsigned kImageIcon = 1;
inline constexpr std::uint32_t kLrDefaultSize = 0x00000040;
inline constexpr std::uint32_t kLrShared = 0x00008000;
inline constexpr WParam kIconSmall = 0;
inline constexpr WParam kIconBig = 1;
inline constexpr WParam kIconSmall2 = 2;
inline constexpr std::uintptr_t kIdiApplication = 32512;
inline constexpr std::uintptr_t kIdiError = 32513;
inline constexpr std::uintptr_t kIdiQuestion = 32514;
inline constexpr std::uintptr_t kIdiWarning = 32515;
inline constexpr std::uintptr_t kIdiInformation = 32516;
inline constexpr std::uintptr_t kIdiShield = 32518;
inline constexpr unsigned kDiNormal = 0x0003;
// MAKEINTRESOURCEW: a resource id in place of a name.
inline const char16_t* make_int_resource(std::uint16_t id) {
  return reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(id));
}

// MessageBoxW types.
inline constexpr std::uint32_t kMbOk = 0x00000000;
inline constexpr std::uint32_t kMbOkCancel = 0x00000001;
inline constexpr std::uint32_t kMbAbortRetryIgnore = 0x00000002;
inline constexpr std::uint32_t kMbYesNoCancel = 0x00000003;
inline constexpr std::uint32_t kMbYesNo = 0x00000004;
inline constexpr std::uint32_t kMbRetryCancel = 0x00000005;
inline constexpr std::uint32_t kMbCancelTryContinue = 0x00000006;
inline constexpr std::uint32_t kMbIconError = 0x00000010;
inline constexpr std::uint32_t kMbIconQuestion = 0x00000020;
inline constexpr std::uint32_t kMbIconWarning = 0x00000030;
inline constexpr std::uint32_t kMbIconInformation = 0x00000040;
inline constexpr std::uint32_t kMbDefButton2 = 0x00000100;
inline constexpr std::uint32_t kMbDefButton3 = 0x00000200;
inline constexpr std::uint32_t kMbDefButton4 = 0x00000300;
inline constexpr std::uint32_t kMbSystemModal = 0x00001000;
inline constexpr std::uint32_t kMbTaskModal = 0x00002000;
inline constexpr std::uint32_t kMbSetForeground = 0x00010000;
inline constexpr std::uint32_t kMbTopmost = 0x00040000;

// SystemParametersInfoW.
inline constexpr unsigned kSpiGetWorkArea = 0x0030;
inline constexpr unsigned kSpiGetHighContrast = 0x0042;
inline constexpr unsigned kSpiSetHighContrast = 0x0043;
inline constexpr std::uint32_t kHcfHighContrastOn = 0x00000001;
inline constexpr std::uint32_t kHcfAvailable = 0x00000002;
// HIGHCONTRASTW.
struct HighContrast {
  std::uint32_t size = sizeof(HighContrast);
  std::uint32_t flags = 0;
  char16_t* default_scheme = nullptr;
};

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
// on the primary screen here) and size, and is made no larger than its
// WM_GETMINMAXINFO allows. `parent` of a top-level window is its owner.
// Sends WM_GETMINMAXINFO (top-level windows), WM_CREATE (a result of -1
// fails the creation) and WM_SIZE. A new child goes to the bottom of its
// siblings. 0 on failure.
Hwnd create_window_ex(std::uint32_t ex_style, const char16_t* class_name, const char16_t* window_name,
                      std::uint32_t style, int x, int y, int width, int height, Hwnd parent, std::uintptr_t menu,
                      Instance instance, void* param);
// DestroyWindow: the creating thread only. Hides the window, sends
// WM_DESTROY to it and then to its children, and WM_NCDESTROY, and kills
// its timers. Its owned windows are destroyed first.
bool destroy_window(Hwnd window);
// ShowWindow: the previous visibility. SW_SHOW also activates a window
// without WS_EX_NOACTIVATE. Hiding the focus window gives the focus to its
// parent.
bool show_window(Hwnd window, int command);
// UpdateWindow: paints the window now when it has something to paint.
bool update_window(Hwnd window);
// SetWindowPos: z-order (HWND_TOP, HWND_BOTTOM, HWND_TOPMOST,
// HWND_NOTOPMOST or below a sibling), position and size, shown or hidden;
// sends WM_WINDOWPOSCHANGING and WM_WINDOWPOSCHANGED (whose default
// handling sends WM_MOVE and WM_SIZE). A top-level window is activated
// unless SWP_NOACTIVATE.
bool set_window_pos(Hwnd window, Hwnd insert_after, int x, int y, int cx, int cy, std::uint32_t flags);
bool move_window(Hwnd window, int x, int y, int width, int height, bool repaint);
// EnableWindow: true when the window was disabled before. Sends WM_ENABLE;
// disabling the focus window (or its ancestor) takes the focus away.
bool enable_window(Hwnd window, bool enable);
bool is_window_enabled(Hwnd window);
// SetWindowTextW: WM_SETTEXT to a window of this thread.
bool set_window_text(Hwnd window, const char16_t* text);
// GetWindowTextLengthW.
int get_window_text_length(Hwnd window);

// SetWindowLongPtrW: the previous value, 0 on failure (kErrorInvalidIndex
// for an index it does not know). GWLP_WNDPROC replaces the window's
// procedure (subclassing), for a window of this process.
std::intptr_t set_window_long_ptr(Hwnd window, int index, std::intptr_t value);
// CallWindowProcW: calls `proc` as the window's procedure.
LResult call_window_proc(WindowProc proc, Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);

// SetTimer without a callback: WM_TIMER with `id` is posted to the window
// every `elapse_ms` (clamped to 10 .. 0x7FFFFFFF) until kill_timer. Returns
// the id, or 0.
std::uintptr_t set_timer(Hwnd window, std::uintptr_t id, std::uint32_t elapse_ms);
bool kill_timer(Hwnd window, std::uintptr_t id);

// GetMessageW on the calling thread's queue: waits for a message for
// `filter` (kNoWindow: any window of the thread, and thread messages) within
// [min, max] (0, 0: all). 1 with a message, 0 with WM_QUIT, -1 on failure
// (an invalid filter window, a lost connection to the desktop). Messages
// sent from other processes are handled inside the call.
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
// SendMessageTimeoutW. With HWND_BROADCAST: WM_SETTINGCHANGE (lparam 0 or
// a text) and WM_SYSCOLORCHANGE go to every top-level window of the desktop,
// of any process; the stand-in does not wait for other processes' windows
// to handle them (their result reads 0). Otherwise as send_message.
LResult send_message_timeout(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam, std::uint32_t flags,
                             std::uint32_t timeout_ms, std::uintptr_t* result);
void post_quit_message(int exit_code);
// DefWindowProcW: painting the background (WM_ERASEBKGND with the class
// brush) and frame, the close box and Alt+F4 (WM_SYSCOMMAND SC_CLOSE sends
// WM_CLOSE), WM_CLOSE destroys the window, WM_MOUSEACTIVATE asks the parent
// first and then activates, WM_ACTIVATE gives an activated window the
// focus, the control colours (WM_CTLCOLOR*), WM_SETTEXT / WM_GETTEXT,
// WM_SETICON / WM_GETICON, WM_WINDOWPOSCHANGED, the scroll bar and the
// sizing frame, and WM_MOUSEWHEEL up to the parent.
LResult def_window_proc(Hwnd window, std::uint32_t message, WParam wparam, LParam lparam);

// Keyboard focus of the calling thread. SetFocus: the window that had it;
// WM_KILLFOCUS and WM_SETFOCUS are sent; a window of another thread, a
// hidden or a disabled one is refused (0). A window of a top-level window
// that is not active activates it within the thread.
Hwnd set_focus(Hwnd window);
Hwnd get_focus();
Hwnd get_active_window();
// GetKeyState as of the key message the thread read last: the high bit
// (0x8000 as a negative short) while the key is down.
std::int16_t get_key_state(int virtual_key);

// IsDialogMessageW: when `msg` is for `dialog` or one of its descendants,
// handles it and returns true: Tab and Shift+Tab move the focus over the
// visible, enabled WS_TABSTOP children in z-order (creation order) and
// select an edit's text; Enter clicks the focused push button, else sends
// WM_COMMAND with IDOK (Escape: IDCANCEL) to the dialog; a control that asks
// for a key through WM_GETDLGCODE gets it. Every other message of the dialog
// is translated and dispatched here. False for a message of another window.
bool is_dialog_message(Hwnd dialog, Msg* msg);
// GetNextDlgTabItem.
Hwnd get_next_dlg_tab_item(Hwnd dialog, Hwnd control, bool previous);

// Painting. BeginPaint: the DC of the invalid part of the client area; it
// sends WM_ERASEBKGND first when the background is to be erased. EndPaint
// releases it. GetDC / ReleaseDC: the client area's DC.
Hdc begin_paint(Hwnd window, PaintStruct* paint);
bool end_paint(Hwnd window, const PaintStruct* paint);
Hdc get_dc(Hwnd window);
int release_dc(Hwnd window, Hdc dc);
// InvalidateRect (nullptr: the whole client area) and ValidateRect.
bool invalidate_rect(Hwnd window, const Rect* rect, bool erase);
bool validate_rect(Hwnd window, const Rect* rect);
// RedrawWindow without regions.
bool redraw_window(Hwnd window, const Rect* update, std::uint32_t flags);
// FillRect with a brush or a system colour index + 1.
int fill_rect(Hdc dc, const Rect* rect, Brush brush);
// DrawTextW in the DC's font, text colour and background mode; `count` -1
// for a NUL-terminated text. The text's height (see the formats above).
int draw_text(Hdc dc, const char16_t* text, int count, Rect* rect, std::uint32_t format);
// DrawFocusRect: a dotted rectangle that inverts what is below it.
bool draw_focus_rect(Hdc dc, const Rect* rect);
// DrawIconEx with DI_NORMAL: the icon scaled to (width, height), 0 for its
// own size.
bool draw_icon_ex(Hdc dc, int x, int y, HIcon icon, int width, int height, unsigned step, Brush flicker_free,
                  unsigned flags);
// GetSysColorBrush.
Brush get_sys_color_brush(int index);

// Scroll bars of WS_VSCROLL windows (SB_VERT): SetScrollInfo returns the
// new position.
int set_scroll_info(Hwnd window, int bar, const ScrollInfo* info, bool redraw);
bool get_scroll_info(Hwnd window, int bar, ScrollInfo* info);

// Icons. LoadImageW(IMAGE_ICON) of the program's own icon resources
// (resources.hpp) by id, or of the system's icons (instance 0, IDI_*): the
// image nearest the size asked for (0 with LR_DEFAULTSIZE: SM_CXICON,
// without: the first image's size), scaled when none has that size. With
// LR_SHARED the same handle comes back for the same icon and size, and
// destroy_icon leaves it. LoadIconW: LoadImageW at SM_CXICON, shared.
HIcon load_image(Instance instance, const char16_t* name, unsigned type, int cx, int cy, std::uint32_t flags);
HIcon load_icon(Instance instance, const char16_t* name);
bool destroy_icon(HIcon icon);
// ICONINFO.
struct IconInfo {
  bool icon = true;  // fIcon
  std::uint32_t x_hotspot = 0;
  std::uint32_t y_hotspot = 0;
  gdi::HBitmap mask = 0;
  gdi::HBitmap color = 0;
};
// GetIconInfo: new bitmaps of the icon, which the caller deletes: the colour
// bitmap as 32-bit BGRA (not premultiplied; the fourth byte 0 throughout for
// an icon made without alpha) and the mask at the same size (0x00FFFFFF
// where the icon is transparent, 0 elsewhere; a monochrome bitmap on
// Windows, which reads back the same through GetDIBits). The hotspot is the
// icon's centre.
bool get_icon_info(HIcon icon, IconInfo* info);
// CreateIconIndirect from a 32-bit colour bitmap and a mask of its size
// (monochrome icons without a colour bitmap are not modelled): when any
// pixel of the colour bitmap has a non-zero fourth byte that is its alpha,
// else the mask gives the transparency (opaque where it is 0). The bitmaps
// stay the caller's. 0 on failure (kErrorInvalidParameter).
HIcon create_icon_indirect(const IconInfo* info);

// MessageBoxW: a modal window of its own (class "#32770", the text in a
// STATIC with id kMessageBoxTextId, its buttons with their ids), owned by
// `owner` (disabled meanwhile, 0: none), centred on the owner or the work
// area. Runs its own message loop on the calling thread until a button is
// clicked (Enter: the default button, Escape and the close box: Cancel
// where the box has one, OK for MB_OK) and returns that button's id; 0 on
// failure (kErrorInvalidMsgboxStyle, no desktop). A WM_QUIT that reaches
// its loop ends it (result 0) and is posted again.
int message_box(Hwnd owner, const char16_t* text, const char16_t* caption, std::uint32_t type);

// GetSystemMetrics: screen sizes are the primary monitor's (monitors.hpp),
// 0 when there is none.
int get_system_metrics(int index);
// GetSysColor: COLORREF (0x00BBGGRR).
std::uint32_t get_sys_color(int index);
// SystemParametersInfoW: SPI_GETWORKAREA (pv: Rect; the primary monitor's
// work area: its part of the window manager's _NET_WORKAREA, else the whole
// monitor; fails without a display) and SPI_GETHIGHCONTRAST (pv:
// HighContrast with its size; ui the same size): the flags are
// "HKCU\Control Panel\Accessibility\HighContrast" "Flags" (a decimal
// REG_SZ; 126 when absent), read at every call, and the scheme its "High
// Contrast Scheme". The system colours follow that setting as it was when
// this process last received WM_SETTINGCHANGE (or first drew). Any other
// action fails with kErrorInvalidSpiValue.
bool system_parameters_info(unsigned action, unsigned ui_param, void* pv_param, unsigned win_ini);

// RegisterWindowMessageW: an id from 0xC000 to 0xFFFF, the same for every
// call with a name equal without case. The stand-in keeps the table per
// process (messages that the shell broadcasts, "TaskbarCreated", are made
// in the receiving process here). 0 for an empty name.
std::uint32_t register_window_message(const char16_t* name);
// EnumWindows: every top-level window of the calling process's desktop, of
// any process, topmost first, until `callback` returns false. A process
// without a desktop (session 0 here has no X display, and a service's window
// station never shows the users' windows on Windows either) enumerates
// nothing and succeeds.
bool enum_windows(const std::function<bool(Hwnd)>& callback);
// FindWindowW: a visible or hidden top-level window of the calling
// process's desktop with this class (without case) and title (exactly);
// nullptr for either matches any.
Hwnd find_window(const char16_t* class_name, const char16_t* window_name);
// Screen coordinates of the whole window.
bool get_window_rect(Hwnd window, Rect* rect);
// Client coordinates: (0, 0) to the client area's size.
bool get_client_rect(Hwnd window, Rect* rect);
bool client_to_screen(Hwnd window, Point* point);
bool screen_to_client(Hwnd window, Point* point);
// GetWindowTextW / GetClassNameW: units copied (at most max_count - 1, then
// a NUL), 0 on failure. For a window of the calling thread the text comes
// from WM_GETTEXT.
int get_window_text(Hwnd window, char16_t* buffer, int max_count);
int get_class_name(Hwnd window, char16_t* buffer, int max_count);
// The child of `dialog` with this control id, or 0.
Hwnd get_dlg_item(Hwnd dialog, int id);
int get_dlg_ctrl_id(Hwnd window);
// GWL_STYLE, GWL_EXSTYLE, GWLP_ID, and for a window of this process
// GWLP_WNDPROC, GWLP_USERDATA, GWLP_HINSTANCE and GWLP_HWNDPARENT; 0 on
// failure.
std::intptr_t get_window_long_ptr(Hwnd window, int index);
// The creating thread's id and, when `process_id` is given, the creating
// process's id; 0 for a window that is gone.
std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* process_id);
bool is_window(Hwnd window);
bool is_window_visible(Hwnd window);
// GetAncestor (GA_PARENT, GA_ROOT, GA_ROOTOWNER), GetParent (a child's
// parent, a top-level window's owner) and GetWindow (siblings in z-order,
// the first child, the owner).
Hwnd get_ancestor(Hwnd window, unsigned flags);
Hwnd get_parent(Hwnd window);
Hwnd get_window(Hwnd window, unsigned command);
// IsChild: `window` is a descendant of `parent` through child windows.
bool is_child(Hwnd parent, Hwnd window);
// EnumChildWindows: every descendant window, parents before their children,
// siblings in z-order, until `callback` returns false.
bool enum_child_windows(Hwnd parent, const std::function<bool(Hwnd)>& callback);
// The top-level window that has the keyboard focus on this desktop, or 0.
Hwnd get_foreground_window();
// SetForegroundWindow: asks for `window`'s top-level window to come to the
// front with the keyboard focus; it is there once get_foreground_window
// says so. False for a window that is gone.
bool set_foreground_window(Hwnd window);
// WindowFromPoint: the deepest visible window at a point of the screen, of
// any program (a top-level window of another X client for its whole area),
// or 0 where only the desktop is.
Hwnd window_from_point(Point point);

// The desktop's top-level windows of every program, as a task list shows
// them (EnumWindows with GetWindowThreadProcessId and GetWindowTextW on
// Windows), topmost first. Stand-in: the window manager's client list
// (_NET_CLIENT_LIST) where one keeps it, else the root's mapped children in
// stacking order; the process id and title are _NET_WM_PID and
// _NET_WM_NAME (0 and empty where a window has none).
struct DesktopWindow {
  Hwnd hwnd = kNoWindow;
  std::uint32_t process_id = 0;
  std::u16string title;
};
std::vector<DesktopWindow> desktop_windows();

}  // namespace ostrel::platform::window
