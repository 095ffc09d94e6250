// Window stations and desktops (GetProcessWindowStation, GetThreadDesktop,
// SetThreadDesktop, OpenInputDesktop, CloseDesktop, GetUserObjectInformationW
// with UOI_NAME, LockWorkStation). Any thread; the thread desktop is the
// calling thread's own.
//
// Stand-in model: a process's window station and startup desktop come from
// its recorded identity (tokens.hpp); a thread starts on the process's
// startup desktop until it calls set_thread_desktop. The input desktop is the
// session table's entry for the process's session (sessions.hpp), readable
// only from the interactive window station "WinSta0". Names are compared
// without ASCII case, as Windows compares them, and reported in the spelling
// that was stored; the well-known ones are stored as "WinSta0", "Default"
// and "Winlogon". Input desktops opened here are counted per process until
// they are closed, so tests see a handle left open. Tests make calls fail
// through fault_injection.hpp: "GetThreadDesktop", "SetThreadDesktop",
// "CloseDesktop".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::platform::desktop {

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;

inline constexpr std::uint32_t kDesktopReadObjects = 0x0001;

inline constexpr std::u16string_view kInteractiveWindowStation = u"WinSta0";
inline constexpr std::u16string_view kDefaultDesktop = u"Default";
inline constexpr std::u16string_view kWinlogonDesktop = u"Winlogon";

// A window station or desktop handle: the named object as it was when the
// handle was obtained. Copies are the same handle. An opened input desktop is
// closed by close_desktop, or when its last copy goes; a closed one is
// invalid in every copy.
class UserObject {
 public:
  UserObject() = default;
  explicit UserObject(std::u16string name) : name_(std::move(name)), valid_(true) {}
  bool valid() const;
  const std::u16string& name() const { return name_; }

 private:
  friend std::pair<UserObject, std::uint32_t> open_input_desktop(std::uint32_t access);
  friend bool close_desktop(UserObject& desktop);
  struct OpenDesktop;
  std::u16string name_;
  bool valid_ = false;
  std::shared_ptr<OpenDesktop> open_;
};

// GetProcessWindowStation: invalid when the process has no recorded identity.
UserObject process_window_station();
// GetThreadDesktop(GetCurrentThreadId()): invalid likewise.
UserObject thread_desktop();
// GetThreadDesktop of any thread, by its id: for the calling thread as
// above. Another thread is reported on its process's startup desktop: the
// stand-in keeps no record of where other threads moved (a thread that owns
// windows cannot move on Windows either). Invalid when no thread has the id
// or its process has no recorded identity.
UserObject thread_desktop(std::uint32_t thread_id);
// Places the calling thread on the desktop of that name (tests, and threads
// that stand for a process's desktop threads).
void set_thread_desktop(std::u16string name);
// SetThreadDesktop(desktop) for the calling thread: false, and the thread
// stays where it was, for an invalid handle.
bool set_thread_desktop(const UserObject& desktop);
// OpenInputDesktop(0, FALSE, access): the input desktop of the calling
// process's session; kErrorAccessDenied when the process is not on "WinSta0"
// or the desktop cannot be opened.
std::pair<UserObject, std::uint32_t> open_input_desktop(std::uint32_t access);
// CloseDesktop: false for an invalid handle (one closed already, or not an
// opened desktop).
bool close_desktop(UserObject& desktop);
// Input desktops this process opened and has not closed.
std::size_t open_desktop_handles();

// GetUserObjectInformationW(UOI_NAME): the name in UTF-16 with a NUL unit.
// `*needed` receives its size in bytes; false with kErrorInsufficientBuffer
// in `*error` when the buffer is too small, kErrorInvalidHandle for an
// invalid handle. `error` may be null.
bool get_user_object_name(const UserObject& object, std::span<std::uint8_t> buffer, std::uint32_t* needed,
                          std::uint32_t* error);

// LockWorkStation from a process on "WinSta0" of an active session with a
// signed-in user: the session becomes locked and its input desktop
// "Winlogon". False (nothing changes) otherwise.
bool lock_workstation();

// "winsta0\default" and similar paths as Windows takes them: split at the
// first "\", the well-known names put in their canonical spelling.
struct DesktopPath {
  std::u16string window_station;
  std::u16string desktop;
};
DesktopPath canonical_desktop_path(std::u16string_view path);

// ASCII letters folded; other units compared as they are.
bool names_equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);

}  // namespace ostrel::platform::desktop
