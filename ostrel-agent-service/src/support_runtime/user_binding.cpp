#include "support_runtime/user_binding.hpp"

#include <vector>

#include "base/token_information.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::support_runtime::windows_ui {
namespace {

namespace tokens = platform::tokens;
namespace sessions = platform::sessions;
namespace info = core::token_information;

constexpr std::uint32_t kMinTokenUserBytes = 1;
constexpr std::uint32_t kMaxTokenUserBytes = 65'536;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<std::string> token_binding(const tokens::TokenHandle& token, std::uint32_t session_id) {
  auto session = info::read_u32(token, tokens::TokenInformationClass::kTokenSessionId);
  if (!session || *session != session_id) return std::nullopt;
  auto elevated = info::read_u32(token, tokens::TokenInformationClass::kTokenElevation);
  if (!elevated || *elevated != 0) return std::nullopt;
  auto sid = info::user_sid(token, kMinTokenUserBytes, kMaxTokenUserBytes);
  if (!sid) return std::nullopt;
  auto logon = info::logon_id(token);
  if (!logon) return std::nullopt;

  std::vector<std::uint8_t> material;
  put_u32(material, session_id);
  material.insert(material.end(), sid->begin(), sid->end());
  put_u32(material, logon->low);
  put_u32(material, static_cast<std::uint32_t>(logon->high));
  std::string digest = core::sha256_hex(material);
  if (digest.empty()) return std::nullopt;
  return digest;
}

std::optional<std::string> active_user_binding() {
  const std::uint32_t console = sessions::active_console_session_id();
  if (console == 0 || console == sessions::kNoConsoleSession) return std::nullopt;
  auto own_session = tokens::process_id_to_session_id(platform::current_process_id());
  if (own_session.ok() && *own_session == console) {
    if (auto own = tokens::open_current_process_token(); own.ok()) {
      if (auto binding = token_binding(*own, console)) return binding;
    }
  }
  auto user = sessions::query_user_token(console);
  if (!user) return std::nullopt;
  return token_binding(*user, console);
}

}  // namespace ostrel::service::support_runtime::windows_ui
