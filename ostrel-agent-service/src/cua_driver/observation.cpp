#include "cua_driver/observation.hpp"

#include <string>
#include <utility>

#include "base/token_information.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
namespace cua = core::desktop_cua;
namespace tokens = platform::tokens;

std::optional<std::uint64_t> unsigned_integer(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_number().as_u64();
}

// QueryFullProcessImageNameW of the process, decoded with unpaired
// surrogates replaced.
std::optional<std::string> image_path(platform::ProcessHandle& process) {
  auto path = process.image_path();
  if (!path || path->empty() || path->size() > platform::kProcessImagePathUnits) return std::nullopt;
  return platform::utf16::to_utf8_lossy(*path);
}

std::optional<std::string> image_path_of(platform::ProcessTable& table, std::uint32_t pid) {
  auto process = table.open_limited(pid);
  if (!process) return std::nullopt;
  return image_path(**process);
}

}  // namespace

const json::Value& driver_payload(const json::Value& answer) {
  const json::Value* structured = answer.find("structuredContent");
  return structured != nullptr && !structured->is_null() ? *structured : answer;
}

const json::Value* chosen_member(const json::Value& row, std::string_view first, std::string_view second) {
  const json::Value* member = row.find(first);
  return member != nullptr ? member : row.find(second);
}

std::vector<cua::DesktopCuaWindow> parse_windows_with(const json::Value& answer, const EligibleProcess& eligible) {
  std::vector<cua::DesktopCuaWindow> out;
  const json::Value& payload = driver_payload(answer);
  const json::Value* list = payload.find("windows");
  if (list == nullptr && payload.is_array()) list = &payload;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& entry : list->as_array()) {
    if (out.size() == kMaxObservedWindows) break;
    // The cheap shape test before the system is asked about the process.
    const auto pid = unsigned_integer(entry.find("pid"));
    if (!pid || *pid > UINT32_MAX) continue;
    if (!eligible(static_cast<std::uint32_t>(*pid))) continue;
    const auto window_id = unsigned_integer(chosen_member(entry, "window_id", "id"));
    if (!window_id) continue;
    const json::Value* title = entry.find("title");
    if (title == nullptr || !title->is_string()) continue;
    out.push_back({static_cast<std::uint32_t>(*pid), *window_id, safe_text(title->as_string(), kWindowTitleCharacters)});
  }
  return out;
}

std::vector<cua::DesktopCuaWindow> parse_windows(const json::Value& answer) {
  return parse_windows_with(answer, [](std::uint32_t pid) { return same_user_unprivileged_process(pid); });
}

cua::DesktopCuaObservation parse_observation(const json::Value& answer, std::vector<cua::DesktopCuaWindow> windows,
                                             const SafeEditNames& safe_edit_names) {
  cua::DesktopCuaObservation out;
  out.windows = std::move(windows);
  const json::Value& payload = driver_payload(answer);
  if (const json::Value* elements = payload.find("elements"); elements != nullptr && elements->is_array()) {
    for (const json::Value& element : elements->as_array()) {
      if (out.elements.size() == kMaxObservedElements) break;
      const json::Value* role = chosen_member(element, "role", "control_type");
      if (role == nullptr || !role->is_string()) continue;
      std::string cleaned_role = safe_text(role->as_string(), kElementRoleCharacters);
      const json::Value* name = chosen_member(element, "label", "name");
      if (name == nullptr || !name->is_string()) continue;
      const std::string& raw_name = name->as_string();
      const json::Value* value = element.find("value");
      if (value != nullptr && value->is_string() && value->as_string() == raw_name) continue;
      const json::Value* password = element.find("is_password");
      if (password != nullptr && password->is_bool() && password->as_bool()) continue;
      // "edit" from the driver is as much an edit field as "Edit".
      if (is_edit_role(cleaned_role) && !safe_edit_names.contains(raw_name)) continue;
      out.elements.push_back({std::move(cleaned_role), safe_text(raw_name, kElementNameCharacters)});
    }
  }
  const json::Value* truncated = payload.find("truncated");
  out.truncated = truncated != nullptr && truncated->is_bool() && truncated->as_bool();
  return out;
}

bool same_user_unprivileged_process(std::uint32_t pid) {
  return window_eligibility::same_user_unprivileged_process_in(platform::system_process_table(), pid);
}

namespace window_eligibility {

std::optional<TokenFacts> token_sid(std::uint32_t pid) {
  auto token = tokens::open_process_token(pid);
  if (!token) return std::nullopt;
  auto sid = core::token_information::user_sid(*token, kMinTokenUserBytes, kMaxTokenUserBytes);
  if (!sid) return std::nullopt;
  auto elevation = core::token_information::read_u32(*token, tokens::TokenInformationClass::kTokenElevation);
  if (!elevation) return std::nullopt;
  auto logon = core::token_information::logon_id(*token);
  if (!logon) return std::nullopt;
  return TokenFacts{std::move(*token), std::move(*sid), *elevation != 0, *logon};
}

bool same_user_unprivileged_process_in(platform::ProcessTable& table, std::uint32_t pid) {
  const std::uint32_t self = platform::current_process_id();
  const auto own_session = tokens::process_id_to_session_id(self);
  const auto target_session = tokens::process_id_to_session_id(pid);
  if (!own_session || !target_session || *own_session != *target_session ||
      *own_session != platform::sessions::active_console_session_id()) {
    return false;
  }

  std::optional<TokenFacts> own;
  std::optional<TokenFacts> target;
  {
    auto process = table.open_limited(pid);
    if (!process) return false;
    const auto path = image_path(**process);
    const auto own_path = image_path_of(table, self);
    if (!path || !own_path) return false;
    // Another instance of this executable: the support window, a second
    // worker, the service itself.
    if (platform::equals_ignoring_ascii_case(*path, *own_path)) return false;
    own = token_sid(self);
    target = token_sid(pid);
  }
  return own && target && own->sid == target->sid && own->logon_id == target->logon_id && !own->elevated &&
         !target->elevated;
}

}  // namespace window_eligibility

}  // namespace ostrel::service::cua_driver
