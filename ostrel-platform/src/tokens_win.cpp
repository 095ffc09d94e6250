// Access tokens on Win32: OpenProcessToken / OpenThreadToken, GetTokenInformation,
// DuplicateTokenEx, SetTokenInformation, GetUserNameW, the SID conversions and
// impersonation. The information of a token is read once when it is opened
// (TokenHandle::token()); get_token_information asks the token itself.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/tokens.hpp"
#include "sid_text.hpp"
#include "tokens_win.hpp"
#include "win32.hpp"

namespace ostrel::platform::tokens {
namespace {

// What a child started with the token needs besides reading it.
constexpr DWORD kStartAccess = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;

std::uint32_t last() {
  const DWORD code = ::GetLastError();
  return code == ERROR_SUCCESS ? ERROR_GEN_FAILURE : code;
}

std::shared_ptr<void> share(HANDLE handle) {
  return std::shared_ptr<void>(handle, [](void* h) { ::CloseHandle(h); });
}

// The whole information of one class, sized as the token asks.
Result<std::vector<std::uint8_t>, std::uint32_t> information(HANDLE token, TOKEN_INFORMATION_CLASS info) {
  std::vector<std::uint8_t> bytes(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD returned = 0;
    if (::GetTokenInformation(token, info, bytes.data(), static_cast<DWORD>(bytes.size()), &returned)) {
      bytes.resize(std::min<std::size_t>(returned, bytes.size()));
      return bytes;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || returned <= bytes.size()) return fail(code == 0 ? last() : code);
    bytes.resize(returned);
  }
  return fail(static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER));
}

Result<std::uint32_t, std::uint32_t> u32_information(HANDLE token, TOKEN_INFORMATION_CLASS info) {
  DWORD value = 0;
  DWORD returned = 0;
  if (!::GetTokenInformation(token, info, &value, sizeof value, &returned)) return fail(last());
  return static_cast<std::uint32_t>(value);
}

std::optional<std::string> string_of(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::string out = win32::narrow(text);
  ::LocalFree(text);
  return out;
}

Result<Token, std::uint32_t> read_token(HANDLE handle) {
  Token t;
  auto user = information(handle, TokenUser);
  if (!user) return fail(user.error());
  auto sid = string_of(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid);
  if (!sid) return fail(last());
  t.user_sid = std::move(*sid);
  TOKEN_STATISTICS statistics{};
  DWORD returned = 0;
  if (!::GetTokenInformation(handle, TokenStatistics, &statistics, sizeof statistics, &returned)) return fail(last());
  t.logon_id = Luid{statistics.AuthenticationId.LowPart, statistics.AuthenticationId.HighPart};
  auto session = u32_information(handle, TokenSessionId);
  if (!session) return fail(session.error());
  t.session_id = *session;
  auto elevated = u32_information(handle, TokenElevation);
  if (!elevated) return fail(elevated.error());
  t.elevated = *elevated != 0;
  auto type = u32_information(handle, TokenElevationType);
  if (!type) return fail(type.error());
  if (*type < 1 || *type > 3) return fail(static_cast<std::uint32_t>(ERROR_INVALID_DATA));
  t.elevation_type = static_cast<ElevationType>(*type);
  return t;
}

HANDLE native_of(const TokenHandle& token) { return static_cast<HANDLE>(token.native()); }

// A binary SID that holds all its sub-authorities.
bool whole_sid(std::span<const std::uint8_t> sid) {
  return sid.size() >= 8 && sid.size() >= 8u + 4u * sid[1] &&
         ::IsValidSid(const_cast<std::uint8_t*>(sid.data()));
}

}  // namespace

namespace win32_tokens {

Result<TokenHandle, std::uint32_t> adopt(HANDLE handle) {
  std::shared_ptr<void> owned = share(handle);
  auto token = read_token(handle);
  if (!token) return fail(token.error());
  token->native = std::move(owned);
  return TokenHandle(std::move(*token));
}

}  // namespace win32_tokens

Status<IoError> record_process_identity(std::uint32_t pid, const ProcessIdentity&) {
  win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) {
      return fail(IoError::make(IoErrorKind::kNotFound, "no such process", static_cast<int>(code)));
    }
    return fail(IoError::from_win32(code));
  }
  // The system gave the process its identity when it started.
  return fail(IoError::from_win32(ERROR_NOT_SUPPORTED));
}

namespace {

std::optional<std::u16string> object_name(HANDLE object) {
  DWORD needed = 0;
  ::GetUserObjectInformationW(object, UOI_NAME, nullptr, 0, &needed);
  if (needed == 0) return std::nullopt;
  std::wstring name(needed / sizeof(wchar_t) + 1, L'\0');
  if (!::GetUserObjectInformationW(object, UOI_NAME, name.data(), static_cast<DWORD>(name.size() * sizeof(wchar_t)),
                                   &needed)) {
    return std::nullopt;
  }
  name.resize(std::wcslen(name.c_str()));
  return win32::units(name);
}

}  // namespace

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) return current_process_identity();
  // Another process's window station and desktop are not asked for here:
  // without them there is no identity to give.
  return std::nullopt;
}

std::optional<ProcessIdentity> current_process_identity() {
  auto token = open_current_process_token();
  if (!token) return std::nullopt;
  ProcessIdentity id;
  id.token = token->token();
  auto station = object_name(::GetProcessWindowStation());
  if (!station) return std::nullopt;
  id.window_station = std::move(*station);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ::GetStartupInfoW(&startup);
  const std::wstring_view given = startup.lpDesktop != nullptr ? std::wstring_view(startup.lpDesktop) : L"";
  if (!given.empty()) {
    const std::size_t slash = given.find(L'\\');
    if (slash != std::wstring_view::npos) id.window_station = win32::units(given.substr(0, slash));
    id.desktop = win32::units(given.substr(slash == std::wstring_view::npos ? 0 : slash + 1));
  } else {
    auto desktop = object_name(::GetThreadDesktop(::GetCurrentThreadId()));
    if (!desktop) return std::nullopt;
    id.desktop = std::move(*desktop);
  }
  return id;
}

Result<TokenHandle, std::uint32_t> open_process_token(std::uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) return open_current_process_token();
  win32::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return fail(last());
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), kStartAccess, &token)) {
    if (::GetLastError() != ERROR_ACCESS_DENIED || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
      return fail(last());
    }
  }
  return win32_tokens::adopt(token);
}

Result<TokenHandle, std::uint32_t> open_current_process_token() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), kStartAccess, &token)) return fail(last());
  return win32_tokens::adopt(token);
}

Result<TokenHandle, std::uint32_t> open_thread_token() {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, TRUE, &token)) {
    return fail(last());
  }
  return win32_tokens::adopt(token);
}

Result<std::uint32_t, std::uint32_t> process_id_to_session_id(std::uint32_t pid) {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(pid, &session)) return fail(last());
  return static_cast<std::uint32_t>(session);
}

Status<std::uint32_t> get_token_information(const TokenHandle& token, TokenInformationClass info,
                                            std::span<std::uint8_t> buffer, std::uint32_t* returned) {
  switch (info) {
    case TokenInformationClass::kTokenUser:
    case TokenInformationClass::kTokenStatistics:
    case TokenInformationClass::kTokenSessionId:
    case TokenInformationClass::kTokenElevationType:
    case TokenInformationClass::kTokenElevation:
      break;
    default:
      return fail(kErrorInvalidParameter);
  }
  if (native_of(token) == nullptr) return fail(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  DWORD length = 0;
  const DWORD room = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  const BOOL ok = ::GetTokenInformation(native_of(token), static_cast<TOKEN_INFORMATION_CLASS>(info),
                                        room == 0 ? nullptr : buffer.data(), room, &length);
  const std::uint32_t code = ok ? 0 : last();
  if (returned != nullptr) *returned = length;
  if (!ok) return fail(code);
  return {};
}

Status<std::uint32_t> get_user_name(std::span<char16_t> buffer, std::uint32_t* units) {
  if (units == nullptr) return fail(kErrorInvalidParameter);
  DWORD size = static_cast<DWORD>(std::min<std::size_t>(*units, buffer.size()));
  const BOOL ok = ::GetUserNameW(size == 0 ? nullptr : reinterpret_cast<wchar_t*>(buffer.data()), &size);
  const std::uint32_t code = ok ? 0 : last();
  *units = size;
  if (!ok) return fail(code);
  return {};
}

Result<TokenHandle, std::uint32_t> query_linked_token(const TokenHandle& token) {
  if (native_of(token) == nullptr) return fail(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  TOKEN_LINKED_TOKEN linked{};
  DWORD returned = 0;
  if (!::GetTokenInformation(native_of(token), TokenLinkedToken, &linked, sizeof linked, &returned)) {
    return fail(last());
  }
  return win32_tokens::adopt(linked.LinkedToken);
}

Result<TokenHandle, std::uint32_t> duplicate_token_ex(const TokenHandle& token, std::uint32_t desired_access,
                                                      ImpersonationLevel level, TokenType type) {
  if (native_of(token) == nullptr) return fail(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  HANDLE copy = nullptr;
  if (!::DuplicateTokenEx(native_of(token), desired_access, nullptr, static_cast<SECURITY_IMPERSONATION_LEVEL>(level),
                          static_cast<TOKEN_TYPE>(type), &copy)) {
    return fail(last());
  }
  // The copy says what the original says; it may not grant TOKEN_QUERY.
  Token info = token.token();
  info.native = share(copy);
  return TokenHandle(std::move(info));
}

Status<std::uint32_t> set_token_session_id(TokenHandle& token, std::uint32_t session_id) {
  if (native_of(token) == nullptr) return fail(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  DWORD value = session_id;
  if (!::SetTokenInformation(native_of(token), TokenSessionId, &value, sizeof value)) return fail(last());
  Token info = token.token();
  info.session_id = session_id;
  token = TokenHandle(std::move(info));
  return {};
}

std::optional<std::vector<std::uint8_t>> sid_from_string(std::string_view text) {
  // The call also takes SDDL's account aliases, hexadecimal authorities and
  // (Wine) empty or surplus parts: only the form both hosts take passes, and
  // the call must read it as that form does.
  auto expected = sid_text::parse(text);
  if (!expected) return std::nullopt;
  PSID sid = nullptr;
  if (!::ConvertStringSidToSidW(win32::wide(text).c_str(), &sid)) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  std::vector<std::uint8_t> out(bytes, bytes + ::GetLengthSid(sid));
  ::LocalFree(sid);
  if (out != *expected) return std::nullopt;
  return out;
}

std::optional<std::string> sid_to_string(std::span<const std::uint8_t> sid) {
  if (!whole_sid(sid) || sid.size() != 8u + 4u * sid[1]) return std::nullopt;
  return string_of(const_cast<std::uint8_t*>(sid.data()));
}

std::uint32_t get_length_sid(std::span<const std::uint8_t> sid) {
  if (sid.size() < 2) return 0;
  if (sid.size() < 8) return 8 + 4 * static_cast<std::uint32_t>(sid[1]);
  return ::GetLengthSid(const_cast<std::uint8_t*>(sid.data()));
}

bool is_local_system_sid(std::span<const std::uint8_t> sid) {
  return whole_sid(sid) && ::IsWellKnownSid(const_cast<std::uint8_t*>(sid.data()), WinLocalSystemSid);
}

// The thread's token before (previous_, its handle) is put back at the end;
// a token that cannot be impersonated leaves the thread anonymous rather
// than with the process's rights.
ScopedImpersonation::ScopedImpersonation(Token token) {
  HANDLE previous = nullptr;
  if (::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &previous)) {
    Token held;
    held.native = share(previous);
    previous_ = std::move(held);
  }
  if (token.native != nullptr && ::ImpersonateLoggedOnUser(static_cast<HANDLE>(token.native.get()))) return;
  if (!::ImpersonateAnonymousToken(::GetCurrentThread())) std::terminate();
}

ScopedImpersonation::~ScopedImpersonation() {
  const BOOL restored = previous_ ? ::SetThreadToken(nullptr, static_cast<HANDLE>(previous_->native.get()))
                                  : ::RevertToSelf();
  if (!restored) std::terminate();
}

}  // namespace ostrel::platform::tokens
