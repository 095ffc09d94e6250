// Terminal Services sessions (WTSGetActiveConsoleSessionId,
// WTSEnumerateSessionsW and WTSQuerySessionInformationW on
// WTS_CURRENT_SERVER_HANDLE, WTSFreeMemory, WTSQueryUserToken). Any thread of any process.
//
// Stand-in model: the session table "<host root>/sessions/table", shared by
// every process of the host root and read afresh on every call, so a change
// made between two calls (by a test, from any process) is seen by the second.
// Each session has its connect state, its signed-in user, its lock flags, the
// name of the desktop that receives input on its window station "WinSta0",
// and the X display that stands for that window station here (an Xvfb
// server; empty when the session has none). Names stay UTF-16, so they may be
// longer than Windows allows or hold unpaired surrogates, as tests need.
// Without the file the table is: session 0 (services, disconnected) and the
// console session 1, active, nobody signed in, on the "Winlogon" desktop.
// The table's own functions (session_table_file to set_table_read_hook,
// signed_in_user_token, session_x_display) are the stand-in's: Windows has
// only the calls above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::platform::sessions {

// WTSGetActiveConsoleSessionId's answer when no session is attached to the
// console (e.g. during a session switch).
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// Win32 errors of the session queries.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorNoToken = 1008;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;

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

// WTSINFOEX_LEVEL1's SessionFlags.
inline constexpr std::uint32_t kSessionStateLock = 0;
inline constexpr std::uint32_t kSessionStateUnlock = 1;
inline constexpr std::uint32_t kSessionStateUnknown = 0xFFFFFFFF;

// The WTS_INFO_CLASS values answered here.
enum class InfoClass : std::uint32_t {
  kUserName = 5,        // UTF-16LE text and a NUL unit; just the NUL when nobody is signed in
  kDomainName = 7,      // the same
  kConnectState = 8,    // 4 bytes little-endian, a ConnectState
  kSessionInfoEx = 25,  // WTSINFOEXW, 232 bytes: Level (1) at 0, then WTSINFOEX_LEVEL1_W at 8
                        // (SessionId at 8, SessionState at 12, SessionFlags at 16, names, times)
};

struct Session {
  std::uint32_t id = 1;
  ConnectState state = ConnectState::kActive;  // WTSINFOEX SessionState
  // What a WTSConnectState query answers: nothing when that query fails.
  std::optional<ConnectState> connect_state = ConnectState::kActive;
  std::u16string user_name;  // empty: nobody signed in
  std::u16string domain_name;
  std::string user_sid;      // the signed-in user's SID, empty without a user
  tokens::Luid logon_id;     // that user's logon session
  // The kind of token WTSQueryUserToken gives for that user: kFull is an
  // administrator's elevated token, the others are not elevated.
  tokens::ElevationType user_elevation_type = tokens::ElevationType::kLimited;
  // With kDefault: an administrator signed in while User Account Control is
  // off, whose only token is elevated (no linked token).
  bool user_elevated_unsplit = false;
  std::uint32_t lock_flags = kSessionStateUnlock;
  // The desktop that receives input; nothing when it cannot be opened (as
  // the secure desktop cannot by a process without the right to it).
  std::optional<std::u16string> input_desktop = u"Winlogon";
  std::string x_display;  // ":N"

  friend bool operator==(const Session&, const Session&) = default;
};

struct SessionTable {
  std::uint32_t console = 1;  // kNoConsoleSession: none attached
  std::vector<Session> sessions;

  Session* find(std::uint32_t id);
  const Session* find(std::uint32_t id) const;
  friend bool operator==(const SessionTable&, const SessionTable&) = default;
};

std::filesystem::path session_table_file();  // <host root>/sessions/table

// The table in force: the file, or the default above; an unreadable file
// reads as a table without sessions and without a console.
SessionTable read_session_table();
// Replaces the whole table.
[[nodiscard]] Status<IoError> write_session_table(const SessionTable& table);
// Read, change and write under a lock that excludes other updaters in any process.
[[nodiscard]] Status<IoError> update_session_table(const std::function<void(SessionTable&)>& change);
// Sets (adds or replaces) one session.
[[nodiscard]] Status<IoError> put_session(const Session& session);

// Tests: called before every read of the table in this process, with the
// number of earlier reads, so that a test can change the model between two
// reads of one operation. The hook may itself write the table. Empty: none.
void set_table_read_hook(std::function<void(std::uint64_t read_index)> hook);

std::uint32_t active_console_session_id();

// One WTS_SESSION_INFOW.
struct SessionListEntry {
  std::uint32_t session_id = 0;
  std::u16string win_station_name;  // "Services", "Console", "RDP-Tcp#<id>"
  ConnectState state = ConnectState::kActive;
  friend bool operator==(const SessionListEntry&, const SessionListEntry&) = default;
};
// WTSEnumerateSessionsW: every session of the table in table order (the
// list is freed with the vector, as WTSFreeMemory frees it). Only the local
// server (handle 0), reserved 0 and version 1 are answered
// (kErrorInvalidParameter otherwise). Any caller may ask.
Result<std::vector<SessionListEntry>, std::uint32_t> enumerate_sessions(std::uintptr_t server, std::uint32_t reserved,
                                                                         std::uint32_t version);

// A buffer the system allocated; released (WTSFreeMemory) on destruction.
class SessionInfoBuffer {
 public:
  explicit SessionInfoBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// WTSQuerySessionInformationW: the returned buffer, or the Win32 error
// (kErrorNotFound for a session that does not exist or whose connect state
// cannot be queried).
Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t session_id, InfoClass info);

// WTSQueryUserToken: the primary token of the user signed in to the session
// (its SID, logon and session, elevated when user_elevation_type is kFull).
// Only a LocalSystem caller may ask (kErrorPrivilegeNotHeld otherwise); a
// session that does not exist gives kErrorFileNotFound, one without a user
// kErrorNoToken.
Result<tokens::TokenHandle, std::uint32_t> query_user_token(std::uint32_t session_id);
// The token query_user_token gives for a session with a user; the machine's
// own programs (the console's stand-in) take it without the caller check.
tokens::Token signed_in_user_token(const Session& session);

// The X display that stands for the window station of `session_id`; empty
// when the session does not exist or has none.
std::string session_x_display(std::uint32_t session_id);

}  // namespace ostrel::platform::sessions
