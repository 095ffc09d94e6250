// Terminal Services sessions (WTSGetActiveConsoleSessionId,
// WTSQuerySessionInformationW on WTS_CURRENT_SERVER_HANDLE, WTSFreeMemory).
// Any thread.
//
// Stand-in model: one console session described by "<host root>/sessions/
// console" (lines "id <n>|none", "state <word>", "user <name>", "domain
// <name>", "locked 0|1"). Without the file the console is session 1, active,
// with nobody logged on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::sessions {

// WTSGetActiveConsoleSessionId's answer when no session is attached to the
// console (e.g. during a session switch).
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// Win32 errors of the session query.
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorNotFound = 1168;

// WTS_CONNECTSTATE_CLASS.
enum class ConnectState : std::uint32_t {
  kActive = 0,
  kConnected = 1,
  kConnectQuery = 2,
  kShadow = 3,
  kDisconnected = 4,
  kIdle = 5,
  kListen = 6,
  kReset = 7,
  kDown = 8,
  kInit = 9,
};

// The WTS_INFO_CLASS values answered here.
enum class InfoClass : std::uint32_t {
  kUserName = 5,      // UTF-16LE text and a NUL unit; just the NUL when nobody is logged on
  kDomainName = 7,    // the same
  kConnectState = 8,  // 4 bytes little-endian, a ConnectState
};

std::uint32_t active_console_session_id();

// A buffer the system allocated; released (WTSFreeMemory) on destruction.
class SessionInfoBuffer {
 public:
  explicit SessionInfoBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// WTSQuerySessionInformationW: the returned buffer, or the Win32 error
// (kErrorNotFound for a session that does not exist).
Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t session_id, InfoClass info);

// WTSSessionInfoEx's lock flag: nothing when the session does not exist.
std::optional<bool> session_locked(std::uint32_t session_id);

// The stand-in's console session (tests and set-up scripts).
struct ConsoleSession {
  std::uint32_t id = 1;  // kNoConsoleSession: none attached
  ConnectState state = ConnectState::kActive;
  std::string user_name;  // empty: nobody logged on
  std::string domain_name;
  bool locked = false;
};
std::filesystem::path console_session_file();  // <host root>/sessions/console
// The model in force (the file, or the default); lines that cannot be read
// keep their defaults.
ConsoleSession console_session();
Status<IoError> set_console_session(const ConsoleSession& session);

}  // namespace ostrel::platform::sessions
