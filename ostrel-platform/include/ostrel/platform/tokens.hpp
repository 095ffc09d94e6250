// Access tokens and the identity a process runs under (OpenProcessToken,
// OpenThreadToken, GetTokenInformation, ProcessIdToSessionId, IsWellKnownSid,
// GetUserNameW, and the window station and desktop a process is started
// on). Any thread.
//
// Stand-in model: Linux has no tokens, so whoever starts a process records
// its identity: "<host root>/tokens/<pid>" holds the token (user SID, logon
// LUID, session, elevation) and the process's window station and startup
// desktop, with the process's start time so that a record never applies to a
// later process that reuses the pid. Records are written by:
// - the service manager stand-in, for every service process: LocalSystem in
//   session 0 on the window station "Service-0x0-3e7$";
// - start_process: a child gets a copy of its parent's identity, or the one
//   given in ProcessOptions::identity (CreateProcessAsUserW);
// - tests, which place a process of their own anywhere.
// A process without a record has no token: opening it fails with
// kErrorAccessDenied, so every check that needs an identity fails closed.
// Thread impersonation is a thread-local token set by ScopedImpersonation.
//
// Windows: the system keeps every process's identity; a Token read from an
// opened token carries that token (`native`), which is what a child started
// with the identity runs under.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::tokens {

// Win32 errors of these calls.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoToken = 1008;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};
// The logon session of LocalSystem (SYSTEM_LUID).
inline constexpr Luid kSystemLuid{0x3e7, 0};

// TOKEN_ELEVATION_TYPE.
enum class ElevationType : std::uint32_t { kDefault = 1, kFull = 2, kLimited = 3 };

struct Token {
  std::string user_sid;  // string form, "S-1-5-18"
  Luid logon_id;         // TokenStatistics' AuthenticationId
  std::uint32_t session_id = 0;
  bool elevated = false;
  ElevationType elevation_type = ElevationType::kDefault;
  // Windows: the opened token (a HANDLE, closed with its last copy) this
  // information was read from. Empty in the stand-in, and for a Token made
  // of values (local_system_token), which no call can act on there.
  std::shared_ptr<void> native;
  // The same information; which opened token it came from does not count.
  friend bool operator==(const Token& a, const Token& b) {
    return a.user_sid == b.user_sid && a.logon_id == b.logon_id && a.session_id == b.session_id &&
           a.elevated == b.elevated && a.elevation_type == b.elevation_type;
  }
};

// The LocalSystem token in `session_id` (0 for services; the capture worker
// runs with a copy whose session is the console's).
Token local_system_token(std::uint32_t session_id);

// What a process runs as and where: its token, the window station it is
// connected to and the desktop it was started on (STARTUPINFO lpDesktop).
struct ProcessIdentity {
  Token token;
  std::u16string window_station = u"WinSta0";
  std::u16string desktop = u"Default";
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The window station of services in session 0.
inline constexpr std::u16string_view kServiceWindowStation = u"Service-0x0-3e7$";
ProcessIdentity service_identity();

// Records the identity of a running process (whoever starts it). Fails with
// kNotFound when the process does not exist. Windows records every
// process's identity itself when it starts, so there this fails (not
// supported) for any process that exists.
[[nodiscard]] Status<IoError> record_process_identity(std::uint32_t pid, const ProcessIdentity& identity);
// The recorded identity of a running process, or nothing. Windows: for the
// calling process its token, its window station and the desktop of its
// start (STARTUPINFO lpDesktop, else the calling thread's desktop); nothing
// when one cannot be read, and nothing for another process, whose desktop
// is not read.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);
std::optional<ProcessIdentity> current_process_identity();

// An opened token (a snapshot of the process's token when it was opened).
// Copies share the opened token (Windows: one HANDLE, closed with the last
// copy); one made of values has none, and on Windows every call on it fails
// (ERROR_INVALID_HANDLE).
class TokenHandle {
 public:
  explicit TokenHandle(Token token) : token_(std::move(token)) {}
  const Token& token() const { return token_; }
  void* native() const { return token_.native.get(); }

 private:
  Token token_;
};

// OpenProcessToken (TOKEN_QUERY): kErrorInvalidParameter when no such
// process runs, kErrorAccessDenied when it has no recorded token. Windows
// asks for TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY too where the token
// grants them, as a child started with the identity needs.
Result<TokenHandle, std::uint32_t> open_process_token(std::uint32_t pid);
Result<TokenHandle, std::uint32_t> open_current_process_token();
// OpenThreadToken (TOKEN_QUERY, open as self): kErrorNoToken unless the
// calling thread impersonates.
Result<TokenHandle, std::uint32_t> open_thread_token();

// ProcessIdToSessionId: the session of the process's token.
Result<std::uint32_t, std::uint32_t> process_id_to_session_id(std::uint32_t pid);

// TOKEN_INFORMATION_CLASS values answered by get_token_information.
enum class TokenInformationClass : std::uint32_t {
  kTokenUser = 1,           // TOKEN_USER: SID pointer (here the offset 16), attributes, then the SID
  kTokenStatistics = 10,    // TOKEN_STATISTICS, 56 bytes; AuthenticationId at offset 8
  kTokenSessionId = 12,     // 4 bytes
  kTokenElevationType = 18, // 4 bytes
  kTokenElevation = 20,     // 4 bytes: TokenIsElevated
};

// GetTokenInformation: copies the information into `buffer` and sets
// `*returned` to its size; a buffer too small gives kErrorInsufficientBuffer
// with the needed size in `*returned`.
Status<std::uint32_t> get_token_information(const TokenHandle& token, TokenInformationClass info,
                                            std::span<std::uint8_t> buffer, std::uint32_t* returned);

// TokenLinkedToken: the other half of a split administrator's logon (the
// elevated token's unelevated twin, and the reverse). A token of elevation
// type kDefault has none (kErrorNoSuchLogonSession). The stand-in gives the
// twins consecutive logon ids: the elevated token's low part n, the
// unelevated one's n + 1.
inline constexpr std::uint32_t kErrorNoSuchLogonSession = 1312;
Result<TokenHandle, std::uint32_t> query_linked_token(const TokenHandle& token);

// DuplicateTokenEx. Impersonation level and type are checked for sense (a
// primary token needs no level above SecurityDelegation); no access rights
// (0) ask for the original's. The copy reports the same information as the
// original.
enum class TokenType : std::uint32_t { kPrimary = 1, kImpersonation = 2 };
enum class ImpersonationLevel : std::uint32_t { kAnonymous = 0, kIdentification = 1, kImpersonation = 2, kDelegation = 3 };
inline constexpr std::uint32_t kTokenAssignPrimary = 0x0001;
inline constexpr std::uint32_t kTokenDuplicate = 0x0002;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr std::uint32_t kTokenAdjustDefault = 0x0080;
inline constexpr std::uint32_t kTokenAdjustSessionId = 0x0100;
Result<TokenHandle, std::uint32_t> duplicate_token_ex(const TokenHandle& token, std::uint32_t desired_access,
                                                      ImpersonationLevel level, TokenType type);

// SetTokenInformation(TokenSessionId): the token's session becomes
// `session_id` (a primary duplicate that a child is then started with).
[[nodiscard]] Status<std::uint32_t> set_token_session_id(TokenHandle& token, std::uint32_t session_id);

// GetUserNameW: the user name of the calling thread's token (its
// impersonation, else the process's), with a NUL unit. `*units` gives the
// buffer's room and receives the units written with the NUL, or those
// needed (kErrorInsufficientBuffer). The stand-in knows the names that the
// session table gives its signed-in users (sessions.hpp) and "SYSTEM" for
// LocalSystem; another user's token fails with kErrorNoneMapped, as a
// Windows account whose name cannot be looked up does. Without a token:
// kErrorAccessDenied.
[[nodiscard]] Status<std::uint32_t> get_user_name(std::span<char16_t> buffer, std::uint32_t* units);

// Binary SIDs (revision 1, up to 15 sub-authorities) and their string form
// "S-1-<authority>-<sub-authority>..." in decimal (the SDDL aliases and
// hexadecimal authorities that ConvertStringSidToSidW also takes are not).
std::optional<std::vector<std::uint8_t>> sid_from_string(std::string_view text);
std::optional<std::string> sid_to_string(std::span<const std::uint8_t> sid);
// GetLengthSid of a valid binary SID: 8 bytes and 4 per sub-authority, as
// its second byte counts them; 0 when fewer than 2 bytes are given.
std::uint32_t get_length_sid(std::span<const std::uint8_t> sid);
// IsWellKnownSid(WinLocalSystemSid).
bool is_local_system_sid(std::span<const std::uint8_t> sid);

// ImpersonateLoggedOnUser / RevertToSelf for the calling thread, as a scope.
class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(Token token);
  ~ScopedImpersonation();
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

 private:
  std::optional<Token> previous_;
};

}  // namespace ostrel::platform::tokens
