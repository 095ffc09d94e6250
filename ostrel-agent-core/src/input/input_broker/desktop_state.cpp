#include "input/input_broker/desktop_state.hpp"

#include <vector>

#include "base/encoding.hpp"
#include "input/input_control/input_event.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace sessions = platform::sessions;
namespace pd = platform::desktop;

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

constexpr std::size_t kSessionInfoExBytes = 232;
constexpr std::uint32_t kWtsActive = static_cast<std::uint32_t>(sessions::ConnectState::kActive);
constexpr std::uint32_t kWtsConnected = static_cast<std::uint32_t>(sessions::ConnectState::kConnected);
// A connect state that none of the decisions below names.
constexpr std::uint32_t kUnreadState = 0xFFFFFFFF;

}  // namespace

std::optional<SessionDesktopEvidence> query_session_desktop_evidence(std::uint32_t session_id) {
  auto info = sessions::query_session_information(session_id, sessions::InfoClass::kSessionInfoEx);
  if (!info || info->bytes().size() < kSessionInfoExBytes) return std::nullopt;
  const auto& ex = info->bytes();
  if (u32_at(ex, 0) != 1 || u32_at(ex, 8) != session_id) return std::nullopt;
  const std::uint32_t state = u32_at(ex, 12);
  const std::uint32_t flags = u32_at(ex, 16);

  auto user = sessions::query_session_information(session_id, sessions::InfoClass::kUserName);
  if (!user || user->bytes().size() < 2) return std::nullopt;
  const bool signed_in = user->bytes()[0] != 0 || user->bytes()[1] != 0;

  std::uint32_t connect_state = kUnreadState;
  if (state == kWtsConnected || signed_in) {
    auto connect = sessions::query_session_information(session_id, sessions::InfoClass::kConnectState);
    if (connect && connect->bytes().size() == 4) connect_state = u32_at(connect->bytes(), 0);
  }

  if (state == kWtsConnected) {
    if (!signed_in && connect_state == kWtsConnected) return SessionDesktopEvidence::kSignIn;
    return std::nullopt;
  }
  if (state != kWtsActive) return std::nullopt;
  if (!signed_in) return SessionDesktopEvidence::kSignIn;
  if (connect_state != kWtsActive) return std::nullopt;
  if (flags == sessions::kSessionStateLock) return SessionDesktopEvidence::kLocked;
  if (flags == sessions::kSessionStateUnlock) return SessionDesktopEvidence::kUnlocked;
  return std::nullopt;
}

std::optional<std::string> get_user_object_name(const pd::UserObject& object, std::size_t max_units) {
  std::uint32_t needed = 0;
  (void)pd::get_user_object_name(object, {}, &needed, nullptr);
  if (needed % 2 != 0 || needed < 2 || needed > 2 * (max_units + 1)) return std::nullopt;
  std::vector<std::uint8_t> buffer(needed, 0);
  std::uint32_t returned = 0;
  if (!pd::get_user_object_name(object, buffer, &returned, nullptr) || returned > needed) return std::nullopt;
  std::u16string units;
  bool terminated = false;
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
    const auto unit = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (unit == 0) {
      terminated = true;
      break;
    }
    units.push_back(unit);
  }
  if (!terminated) return std::nullopt;
  auto utf8 = platform::utf16::to_utf8(units);
  if (!utf8) return std::nullopt;
  return std::move(utf8).value();
}

DesktopState live_desktop_state() {
  const std::uint32_t console = sessions::active_console_session_id();
  auto own = platform::tokens::process_id_to_session_id(platform::current_process_id());
  if (console == sessions::kNoConsoleSession || !own || *own != console) return DesktopState::kUnavailable;

  const auto station = get_user_object_name(pd::process_window_station());
  const auto thread = get_user_object_name(pd::thread_desktop());
  std::optional<std::string> input;
  {
    auto opened = pd::open_input_desktop(pd::kDesktopReadObjects);
    if (opened.first.valid()) input = get_user_object_name(opened.first);
  }
  if (!station || !thread || !input) return DesktopState::kUnavailable;
  if (station->size() != 7 || !encoding::equals_ignoring_ascii_case(*station, "WinSta0") ||
      !encoding::equals_ignoring_ascii_case(*thread, *input)) {
    return DesktopState::kUnavailable;
  }

  const std::uint32_t again = sessions::active_console_session_id();
  if (again == sessions::kNoConsoleSession) return DesktopState::kNoConsoleSession;
  const auto evidence = query_session_desktop_evidence(again);
  if (!evidence) return DesktopState::kUnavailable;
  return classify_desktop_name(*input, static_cast<int>(*evidence));
}

std::string_view live_desktop_phase() {
  switch (live_desktop_state()) {
    case DesktopState::kSecureDesktop:
      return "secure_desktop";
    case DesktopState::kUserDesktop:
      return "desktop";
    case DesktopState::kLoginScreen: {
      const auto evidence = query_session_desktop_evidence(sessions::active_console_session_id());
      if (evidence == SessionDesktopEvidence::kLocked) return "locked";
      if (evidence == SessionDesktopEvidence::kSignIn) return "sign_in";
      return "secure_desktop";
    }
    case DesktopState::kNoConsoleSession:
    case DesktopState::kUnavailable:
      break;
  }
  return "unavailable";
}

bool valid_input_desktop_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (input_control::utf16_length_of_utf8(name) > kMaxUserObjectNameUnits) return false;
  if (platform::has_control_character(name)) return false;
  return name.find_first_of("\\/") == std::string_view::npos;
}

}  // namespace ostrel::core::input_broker
