#include "cua_driver/interactive_desktop.hpp"

#include <cstdint>

#include "cua_process/console_identity.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service::cua_driver {

namespace interactive_desktop {

std::optional<std::string> name(const platform::desktop::UserObject& object) {
  constexpr std::size_t kUnits = 64;
  std::uint8_t buffer[kUnits * 2] = {};
  std::uint32_t needed = 0;
  if (!platform::desktop::get_user_object_name(object, buffer, &needed, nullptr)) return std::nullopt;
  if (needed < 1 || needed > sizeof buffer) return std::nullopt;
  std::u16string units = platform::utf16::units_from_le_bytes(buffer);
  const std::size_t nul = units.find(u'\0');
  if (nul == std::u16string::npos) return std::nullopt;
  units.resize(nul);
  return platform::utf16::to_utf8_lossy(units);
}

}  // namespace interactive_desktop

bool interactive_desktop_current() {
  namespace desktop = platform::desktop;
  if (!cua_process::windows::current_process_is_active_console_user()) return false;
  auto own_session = platform::tokens::process_id_to_session_id(platform::current_process_id());
  if (!own_session || *own_session != platform::sessions::active_console_session_id()) return false;
  const desktop::UserObject station = desktop::process_window_station();
  if (!station.valid()) return false;
  if (interactive_desktop::name(station) != std::optional<std::string>("WinSta0")) return false;
  auto [input, error] = desktop::open_input_desktop(desktop::kDesktopReadObjects);
  (void)error;
  if (!input.valid()) return false;
  return interactive_desktop::name(input) == std::optional<std::string>("Default");
}

}  // namespace ostrel::service::cua_driver
