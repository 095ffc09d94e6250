#include "cua_process/console_identity.hpp"

#include "base/token_information.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::service::cua_process {
namespace {

namespace tokens = platform::tokens;
namespace sessions = platform::sessions;
namespace info = core::token_information;

constexpr std::uint32_t kMinTokenUserBytes = 16;
constexpr std::uint32_t kMaxTokenUserBytes = 65'536;

bool console_session_id(std::uint32_t id) { return id != 0 && id != sessions::kNoConsoleSession; }

}  // namespace

bool ConsoleIdentity::complete() const {
  return console_session_id(session_id) && !user_sid.empty() && logon_id != platform::tokens::Luid{};
}

bool same_console_identity(const ConsoleIdentity& expected, const std::optional<ConsoleIdentity>& current) {
  return current && expected.complete() && *current == expected;
}

namespace windows {

std::optional<ConsoleIdentity> active_console_user_identity() {
  const std::uint32_t console = sessions::active_console_session_id();
  if (!console_session_id(console)) return std::nullopt;
  auto token = sessions::query_user_token(console);
  if (!token) return std::nullopt;
  return token_console_identity(*token, console);
}

std::optional<ConsoleIdentity> token_console_identity(const tokens::TokenHandle& token, std::uint32_t session_id) {
  if (!console_session_id(session_id)) return std::nullopt;
  auto token_session = info::read_u32(token, tokens::TokenInformationClass::kTokenSessionId);
  if (!token_session || *token_session != session_id) return std::nullopt;
  if (sessions::active_console_session_id() != session_id) return std::nullopt;
  auto sid = info::user_sid(token, kMinTokenUserBytes, kMaxTokenUserBytes);
  if (!sid) return std::nullopt;
  auto logon = info::logon_id(token);
  if (!logon) return std::nullopt;
  return ConsoleIdentity{std::move(*sid), *logon, session_id};
}

bool current_process_is_active_console_user() {
  const std::uint32_t console = sessions::active_console_session_id();
  if (!console_session_id(console)) return false;
  auto own_session = tokens::process_id_to_session_id(platform::current_process_id());
  if (!own_session || *own_session != console) return false;
  auto token = tokens::open_current_process_token();
  if (!token) return false;
  if (!token_console_identity(*token, console)) return false;
  auto elevated = info::read_u32(*token, tokens::TokenInformationClass::kTokenElevation);
  return elevated && *elevated == 0;
}

}  // namespace windows

bool current_process_is_active_console_user() { return windows::current_process_is_active_console_user(); }

}  // namespace ostrel::service::cua_process
