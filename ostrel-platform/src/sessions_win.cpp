// Terminal Services sessions on Win32 (wtsapi32): the console session, the
// session list, one session's information and its user's token.
#include <windows.h>

#include <wtsapi32.h>

#include <cstring>
#include <vector>

#include "ostrel/platform/sessions.hpp"
#include "tokens_win.hpp"
#include "win32.hpp"

namespace ostrel::platform::sessions {
namespace {

// What wtsapi32 allocated, freed with WTSFreeMemory.
template <typename T>
struct WtsMemory {
  T* data = nullptr;
  ~WtsMemory() {
    if (data != nullptr) ::WTSFreeMemory(data);
  }
};

}  // namespace

std::uint32_t active_console_session_id() { return ::WTSGetActiveConsoleSessionId(); }

Result<std::vector<SessionListEntry>, std::uint32_t> enumerate_sessions(std::uintptr_t server, std::uint32_t reserved,
                                                                         std::uint32_t version) {
  WtsMemory<WTS_SESSION_INFOW> list;
  DWORD count = 0;
  if (!::WTSEnumerateSessionsW(reinterpret_cast<HANDLE>(server), reserved, version, &list.data, &count)) {
    const DWORD code = ::GetLastError();
    return fail(code == ERROR_SUCCESS ? static_cast<std::uint32_t>(ERROR_GEN_FAILURE) : code);
  }
  std::vector<SessionListEntry> out;
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    const WTS_SESSION_INFOW& s = list.data[i];
    out.push_back({s.SessionId, s.pWinStationName != nullptr ? win32::units(s.pWinStationName) : std::u16string(),
                   static_cast<ConnectState>(s.State)});
  }
  return out;
}

Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t session_id, InfoClass info) {
  WtsMemory<wchar_t> buffer;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, static_cast<WTS_INFO_CLASS>(info),
                                     &buffer.data, &bytes)) {
    // A refusal that names no error is still one: the information cannot
    // be had.
    const DWORD code = ::GetLastError();
    return fail(code == ERROR_SUCCESS ? kErrorNotFound : code);
  }
  if (buffer.data == nullptr) return fail(kErrorNotFound);
  const auto* first = reinterpret_cast<const std::uint8_t*>(buffer.data);
  return SessionInfoBuffer(std::vector<std::uint8_t>(first, first + bytes));
}

Result<tokens::TokenHandle, std::uint32_t> query_user_token(std::uint32_t session_id) {
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session_id, &token)) {
    const DWORD code = ::GetLastError();
    return fail(code == ERROR_SUCCESS ? kErrorNoToken : code);
  }
  return tokens::win32_tokens::adopt(token);
}

}  // namespace ostrel::platform::sessions
