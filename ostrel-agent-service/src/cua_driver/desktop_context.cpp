#include "cua_driver/desktop_context.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/token_information.hpp"
#include "cua_driver/interactive_desktop.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::cua_driver {
namespace desktop_context {
namespace {

namespace json = core::json;
namespace monitors = platform::monitors;
namespace tokens = platform::tokens;
namespace desktop = platform::desktop;

constexpr std::uint32_t kMinTokenUserBytes = 16;
constexpr std::uint32_t kMaxTokenUserBytes = 1'048'576;
constexpr std::size_t kUserNameUnits = 256;

// Decoded with unpaired surrogates replaced, so that the writer never meets
// invalid UTF-8.
std::string text_of(std::span<const char16_t> field) {
  return platform::utf16::to_utf8_lossy(platform::utf16::until_nul(field));
}

bool named(const desktop::UserObject& object, std::string_view expected) {
  return object.valid() && interactive_desktop::name(object) == std::optional<std::string>(expected);
}

std::optional<std::string> user_name() {
  std::array<char16_t, kUserNameUnits> buffer{};
  std::uint32_t units = kUserNameUnits;
  if (!tokens::get_user_name(buffer, &units).ok() || units == 0) return std::nullopt;
  return text_of(buffer);
}

void write_rect(json::Writer& w, std::string_view key, const monitors::Rect& r) {
  w.key(key).begin_array();
  for (std::int32_t v : {r.left, r.top, r.right, r.bottom}) w.number(std::int64_t{v});
  w.end_array();
}

}  // namespace

std::optional<TokenFacts> user_sid(std::uint32_t pid) {
  auto token = tokens::open_process_token(pid);
  if (!token) return std::nullopt;
  auto sid = core::token_information::user_sid(*token, kMinTokenUserBytes, kMaxTokenUserBytes);
  if (!sid) return std::nullopt;
  auto elevation = core::token_information::read_u32(*token, tokens::TokenInformationClass::kTokenElevation);
  if (!elevation) return std::nullopt;
  return TokenFacts{std::move(*token), std::move(*sid), *elevation != 0};
}

bool collect(const monitors::MonitorHandle& monitor, std::vector<Monitor>& list) {
  auto info = monitors::get_monitor_info_ex(monitor);
  if (!info) return false;
  std::uint32_t dpi_x = 0;
  std::uint32_t dpi_y = 0;
  if (monitors::get_dpi_for_monitor(monitor, monitors::kMdtEffectiveDpi, &dpi_x, &dpi_y) != platform::hresult::kOk ||
      dpi_x == 0 || dpi_y == 0) {
    return false;
  }
  list.push_back(Monitor{text_of(info->device), info->info.monitor, info->info.work, dpi_x, dpi_y,
                         (info->info.flags & monitors::kMonitorInfoPrimary) != 0});
  return true;
}

std::optional<std::string> description(std::uint32_t pid, std::uint64_t hwnd, std::uint64_t control_epoch) {
  namespace window = platform::window;
  const auto handle = static_cast<window::Hwnd>(hwnd);
  if (handle != hwnd) return std::nullopt;
  std::uint32_t owner = 0;
  const std::uint32_t thread = window::get_window_thread_process_id(handle, &owner);
  if (thread == 0 || !window::is_window(handle) || owner != pid) return std::nullopt;

  std::uint64_t process_created = 0;
  {
    auto process = platform::system_process_table().open_limited(pid);
    if (!process) return std::nullopt;
    auto times = (*process)->times();
    if (!times) return std::nullopt;
    process_created = times->creation_100ns;
  }

  const std::uint32_t self = platform::current_process_id();
  const auto own = user_sid(self);
  const auto target = user_sid(pid);
  if (!own || !target || own->sid != target->sid || own->elevated || target->elevated) return std::nullopt;

  const std::uint32_t console = platform::sessions::active_console_session_id();
  const auto own_session = tokens::process_id_to_session_id(self);
  const auto target_session = tokens::process_id_to_session_id(pid);
  if (!own_session || !target_session || *own_session != console || *own_session != *target_session) {
    return std::nullopt;
  }

  if (!named(desktop::thread_desktop(thread), "Default")) return std::nullopt;
  if (!named(desktop::process_window_station(), "WinSta0")) return std::nullopt;
  {
    auto [input, error] = desktop::open_input_desktop(desktop::kDesktopReadObjects);
    (void)error;
    if (!input.valid()) return std::nullopt;
    const bool on_default = named(input, "Default");
    desktop::close_desktop(input);
    if (!on_default) return std::nullopt;
  }

  const auto user = user_name();
  if (!user) return std::nullopt;

  window::Rect window_rect;
  if (!window::get_window_rect(handle, &window_rect)) return std::nullopt;

  // A monitor the callback refuses would otherwise leave it and every later
  // one out of the description while the enumeration still succeeds, and a
  // change to them would go unseen.
  std::vector<Monitor> list;
  bool refused = false;
  const bool listed = monitors::enum_display_monitors([&](const monitors::MonitorHandle& m) {
    refused = !collect(m, list);
    return !refused;
  });
  if (!listed || refused || list.empty()) return std::nullopt;
  std::stable_sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) { return a.device < b.device; });

  // Keys in ascending byte order.
  json::Writer w;
  w.begin_object()
      .field("active_console_session", console)
      .field("control_epoch", control_epoch)
      .field("desktop", "Default")
      .field("hwnd", hwnd)
      .field("input_desktop", "Default")
      .key("monitors")
      .begin_array();
  for (const Monitor& m : list) {
    w.begin_object().field("device", m.device);
    w.key("dpi").begin_array().number(std::uint64_t{m.dpi_x}).number(std::uint64_t{m.dpi_y}).end_array();
    w.field("primary", m.primary);
    write_rect(w, "rect", m.rect);
    write_rect(w, "work", m.work);
    w.end_object();
  }
  w.end_array()
      .field("pid", pid)
      .field("process_created", process_created)
      .field("session", *own_session)
      .field("user", *user)
      .key("user_sid")
      .begin_array();
  for (std::uint8_t b : own->sid) w.number(std::uint64_t{b});
  w.end_array();
  write_rect(w, "window_rect", window_rect);
  w.field("window_station", "WinSta0").field("window_thread", thread).end_object();
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace desktop_context

std::optional<std::string> desktop_context_id(std::uint32_t pid, std::uint64_t hwnd, std::uint64_t control_epoch) {
  auto bytes = desktop_context::description(pid, hwnd, control_epoch);
  if (!bytes) return std::nullopt;
  const std::string id = core::sha256_hex(core::encoding::as_bytes(*bytes));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace ostrel::service::cua_driver
