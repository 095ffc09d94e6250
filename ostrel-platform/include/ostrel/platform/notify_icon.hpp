// Shell notification icons (Shell_NotifyIconW with NIM_ADD, NIM_MODIFY and
// NIM_DELETE; NIF_MESSAGE, NIF_ICON and NIF_TIP). The icon's mouse messages
// reach its window as the callback message, wparam the icon id and lparam
// the mouse message (WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK,
// WM_RBUTTONDOWN, WM_RBUTTONUP). When the notification area starts again
// (Explorer restarted) its icons are gone, NIM_MODIFY fails, and every
// top-level window receives the registered message "TaskbarCreated"
// (window.hpp's register_window_message).
//
// Stand-in: the X11 system-tray protocol on the X display of the calling
// process's session. The notification area is the owner of the selection
// "_NET_SYSTEM_TRAY_S<screen>" (ostrel-tray-host); each icon is an X window
// of this process that asks that owner to dock it (XEMBED) and draws its
// image; its tooltip is its _NET_WM_NAME and its image its _NET_WM_ICON
// (width, height, then ARGB pixels, not premultiplied), where the host reads
// them. The owner's MANAGER message becomes "TaskbarCreated". Calls are made
// on the thread of the icon's window, whose message loop carries the
// icon's X events (Windows allows any thread).
#pragma once

#include <cstdint>

#include "ostrel/platform/window.hpp"

namespace ostrel::platform::notify_icon {

inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNifMessage = 0x1;
inline constexpr std::uint32_t kNifIcon = 0x2;
inline constexpr std::uint32_t kNifTip = 0x4;

// NOTIFYICONDATAW, the fields this layer uses; `size` must be that of the
// whole Windows record on 64-bit Windows.
inline constexpr std::uint32_t kNotifyIconDataSize = 976;
struct NotifyIconData {
  std::uint32_t size = kNotifyIconDataSize;
  window::Hwnd window = window::kNoWindow;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callback_message = 0;
  window::HIcon icon = 0;
  char16_t tip[128] = {};  // NUL-terminated, at most 127 units
};

// Shell_NotifyIconW: false when it fails (no notification area, NIM_ADD of
// an icon that exists, NIM_MODIFY or NIM_DELETE of one that does not, a
// window not of this thread, a wrong size).
bool shell_notify_icon(std::uint32_t message, const NotifyIconData* data);

}  // namespace ostrel::platform::notify_icon
