#include "input/input_broker/secure_attention.hpp"

#include <array>
#include <vector>

#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_libraries.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace tokens = platform::tokens;
namespace reg = platform::registry;
using input_control::CommandFailure;

constexpr std::uint32_t kTokenUserMin = 16;
constexpr std::uint32_t kTokenUserMax = 4096;

bool expired(const input_control::KeyCommand& command, const WallClock& wall) {
  return unix_ms_saturating(wall.now()) >= command.expires_at_ms;
}

bool usable_console(std::uint32_t id) { return id != 0 && id != platform::sessions::kNoConsoleSession; }

}  // namespace

bool is_secure_attention_service_context() {
  auto thread = tokens::open_thread_token();
  if (thread.ok() || thread.error() != tokens::kErrorNoToken) return false;
  auto process = tokens::open_current_process_token();
  if (!process) return false;

  std::array<std::uint8_t, 4> session{};
  std::uint32_t returned = 0;
  if (!tokens::get_token_information(*process, tokens::TokenInformationClass::kTokenSessionId, session, &returned) ||
      returned != 4) {
    return false;
  }
  std::uint32_t needed = 0;
  auto probe = tokens::get_token_information(*process, tokens::TokenInformationClass::kTokenUser, {}, &needed);
  if (probe.ok() || probe.error() != tokens::kErrorInsufficientBuffer || needed < kTokenUserMin ||
      needed > kTokenUserMax) {
    return false;
  }
  std::vector<std::uint8_t> user(needed);
  if (!tokens::get_token_information(*process, tokens::TokenInformationClass::kTokenUser, user, &returned) ||
      returned < kTokenUserMin) {
    return false;
  }
  const std::uint32_t session_id = static_cast<std::uint32_t>(session[0]) | (static_cast<std::uint32_t>(session[1]) << 8) |
                                   (static_cast<std::uint32_t>(session[2]) << 16) |
                                   (static_cast<std::uint32_t>(session[3]) << 24);
  // SID_AND_ATTRIBUTES first; the SID follows it in the same buffer.
  return tokens::is_local_system_sid(std::span<const std::uint8_t>(user).subspan(16, returned - 16)) &&
         session_id == 0;
}

Result<input_control::CommandAck, CommandFailure> raise_secure_attention(const input_control::KeyCommand& command,
                                                                         const WallClock& wall) {
  if (expired(command, wall)) return fail(CommandFailure::kExpired);
  if (!is_secure_attention_service_context()) return fail(CommandFailure::kUnsupportedDesktop);

  std::array<std::uint8_t, 4> value{};
  reg::ValueReport report;
  const auto read = reg::get_value(reg::local_machine(), kSoftwareSasGenerationKey, kSoftwareSasGenerationValue,
                                   reg::kRrfRtRegDword | reg::kRrfSubkeyWow6464Key,
                                   std::span<std::uint8_t>(value), &report);
  const std::uint32_t console = platform::sessions::active_console_session_id();
  if (expired(command, wall)) return fail(CommandFailure::kExpired);
  const std::uint32_t generation = static_cast<std::uint32_t>(value[0]) | (static_cast<std::uint32_t>(value[1]) << 8) |
                                   (static_cast<std::uint32_t>(value[2]) << 16) |
                                   (static_cast<std::uint32_t>(value[3]) << 24);
  // 1: services may raise it; 3: services and ease-of-access programs.
  if (!read.ok() || report.data_size != 4 || !usable_console(console) || (generation != 1 && generation != 3)) {
    return fail(CommandFailure::kUnsupportedDesktop);
  }

  auto library = platform::system_libraries::Library::load_from_system_directory(u"sas.dll");
  if (!library) return fail(CommandFailure::kSendInputFailed);
  const auto procedure = library->procedure("SendSAS");
  if (procedure == nullptr) return fail(CommandFailure::kSendInputFailed);

  if (!is_secure_attention_service_context()) return fail(CommandFailure::kUnsupportedDesktop);
  if (expired(command, wall)) return fail(CommandFailure::kExpired);
  const std::uint32_t now_console = platform::sessions::active_console_session_id();
  if (now_console != console || !usable_console(now_console)) return fail(CommandFailure::kUnsupportedDesktop);

  // FALSE: raised by a service, not on behalf of a user.
  reinterpret_cast<platform::system_libraries::SendSasProcedure>(procedure)(0);
  return input_control::CommandAck{command.id, command.session_id, input_control::CommandResult::kInjected,
                                   std::nullopt};
}

}  // namespace ostrel::core::input_broker
