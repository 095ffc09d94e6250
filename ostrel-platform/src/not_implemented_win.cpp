// The facilities that have no Win32 code yet, as link-time stand-ins of the
// Windows build: every call fails with ERROR_CALL_NOT_IMPLEMENTED (or the
// call's own "nothing" where its signature has no error), never success.
// Each goes when its *_win.cpp arrives; the README lists them.
#include <windows.h>

#include "ostrel/platform/sessions.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint32_t kNotImplemented = ERROR_CALL_NOT_IMPLEMENTED;

IoError not_implemented() { return IoError::from_win32(kNotImplemented); }

}  // namespace



// ---- sessions.hpp
namespace sessions {
std::uint32_t active_console_session_id() {
  ::SetLastError(kNotImplemented);
  return 0xFFFFFFFFu;  // WTSGetActiveConsoleSessionId's "no session attached"
}
Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t, InfoClass) {
  return fail(kNotImplemented);
}
}  // namespace sessions

}  // namespace ostrel::platform
