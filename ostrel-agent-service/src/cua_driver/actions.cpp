#include "cua_driver/actions.hpp"

#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "cua_driver/observation.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/utf16.hpp"
#include "update/installer_gate.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
namespace cua = core::desktop_cua;
namespace uia = platform::ui_automation;

Err<std::string> code(std::string_view c) { return fail(std::string(c)); }

// A row's text member as the selection reads it: the first name when
// present, else the second; a member that is not a string is empty text.
std::string_view row_text(const json::Value& row, std::string_view first, std::string_view second) {
  const json::Value* member = chosen_member(row, first, second);
  return member != nullptr && member->is_string() ? std::string_view(member->as_string()) : std::string_view();
}

bool value_repeats(const json::Value& row, std::string_view label) {
  const json::Value* value = row.find("value");
  return value != nullptr && value->is_string() && value->as_string() == label;
}

std::string_view driver_key(cua::DesktopCuaKey key) {
  switch (key) {
    case cua::DesktopCuaKey::kEnter: return "return";
    case cua::DesktopCuaKey::kEnd: return "end";
    case cua::DesktopCuaKey::kTab: return "tab";
    case cua::DesktopCuaKey::kEsc: return "escape";
    case cua::DesktopCuaKey::kArrowDown: return "down";
    case cua::DesktopCuaKey::kArrowUp: return "up";
  }
  return "";
}

// Members in ascending order of their names; absent ones left out.
json::Value arguments(std::uint32_t pid, std::uint64_t window_id, cua::DesktopCuaDeliveryMode mode,
                      const std::optional<std::string>& token, std::optional<std::string_view> key,
                      const std::optional<std::string>& value) {
  json::Object out;
  out.push_back({"delivery_mode", json::Value(cua::delivery_mode_name(mode))});
  if (token) out.push_back({"element_token", json::Value(*token)});
  if (key) out.push_back({"key", json::Value(*key)});
  out.push_back({"pid", json::Value(pid)});
  if (value) out.push_back({"value", json::Value(*value)});
  out.push_back({"window_id", json::Value(window_id)});
  return json::Value(std::move(out));
}

// The native check's running count of one name.
struct NameCount {
  int count = 0;
  bool safe = true;
};

// Leaves the COM apartment entered by the check, on every path.
struct Apartment {
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  Apartment() = default;
  ~Apartment() { uia::co_uninitialize(); }
};

std::optional<SafeEditNames> walk_native_edits(std::uint32_t pid, std::uint64_t window_id) {
  const auto hwnd = static_cast<platform::window::Hwnd>(window_id);
  if (hwnd != window_id) return std::nullopt;
  auto automation = uia::Automation::create(uia::kClsctxInprocServer);
  if (!automation) return std::nullopt;
  auto root = automation->element_from_handle(hwnd);
  if (!root) return std::nullopt;
  auto owner = root->current_process_id();
  if (!owner || *owner < 0 || static_cast<std::uint32_t>(*owner) != pid) return std::nullopt;
  auto condition = automation->create_true_condition();
  if (!condition) return std::nullopt;
  auto all = root->find_all(uia::kTreeScopeSubtree, *condition);
  if (!all) return std::nullopt;
  auto length = all->length();
  if (!length || *length < 0 || *length > kMaxNativeElements) return std::nullopt;

  std::map<std::string, NameCount, std::less<>> names;
  for (std::int32_t i = 0; i < *length; ++i) {
    auto element = all->get_element(i);
    if (!element) return std::nullopt;
    auto process = element->current_process_id();
    if (!process) return std::nullopt;
    if (*process <= 0 || !same_user_unprivileged_process(static_cast<std::uint32_t>(*process))) continue;
    auto type = element->current_control_type();
    if (!type) return std::nullopt;
    if (*type != uia::kEditControlTypeId) continue;
    auto name16 = element->current_name();
    if (!name16) return std::nullopt;
    if (name16->empty()) continue;
    const std::string name = platform::utf16::to_utf8_lossy(*name16);
    auto password = element->current_is_password();
    if (!password) return std::nullopt;
    NameCount& entry = names[name];
    ++entry.count;
    if (*password) {
      entry.safe = false;
      continue;
    }
    auto pattern = element->get_current_value_pattern();
    if (!pattern) return std::nullopt;
    // An edit whose text cannot be read cannot be shown to differ from its
    // name.
    if (!pattern->has_value()) {
      entry.safe = false;
      continue;
    }
    auto value = (*pattern)->current_value();
    if (!value) return std::nullopt;
    if (*value == *name16) entry.safe = false;
  }
  SafeEditNames safe;
  for (auto& [name, entry] : names) {
    if (entry.count == 1 && entry.safe) safe.insert(name);
  }
  return safe;
}

}  // namespace

bool is_edit_role(std::string_view role) { return platform::equals_ignoring_ascii_case(role, kEditRole); }

const json::Array* element_rows(const json::Value& value) {
  const json::Value* elements = driver_payload(value).find("elements");
  return elements != nullptr && elements->is_array() ? &elements->as_array() : nullptr;
}

bool has_edit_row(const json::Value& state) {
  const json::Array* rows = element_rows(state);
  if (rows == nullptr) return false;
  for (const json::Value& row : *rows) {
    if (is_edit_role(row_text(row, "role", "control_type"))) return true;
  }
  return false;
}

Result<std::string, std::string> exact_token(const json::Value& state, std::string_view role, std::string_view name,
                                             const SafeEditNames& safe_edit_names) {
  const json::Array* rows = element_rows(state);
  if (rows == nullptr) return code(kTargetNotFound);
  const json::Value* found = nullptr;
  for (const json::Value& row : *rows) {
    if (!platform::equals_ignoring_ascii_case(row_text(row, "role", "control_type"), role)) continue;
    if (row_text(row, "label", "name") != name) continue;
    if (found != nullptr) return code(kTargetAmbiguous);
    found = &row;
  }
  if (found == nullptr) return code(kTargetNotFound);

  if (value_repeats(*found, row_text(*found, "label", "name"))) return code(kPasswordTargetRefused);
  const json::Value* password = found->find("is_password");
  if (password != nullptr && password->is_bool() && password->as_bool()) return code(kPasswordTargetRefused);
  if (platform::ascii_lowercase(name).find("password") != std::string::npos) return code(kPasswordTargetRefused);
  // The candidate's role equals the selector's ignoring case, so an "edit"
  // selector on an Edit element needs the native check as much as "Edit".
  if (is_edit_role(role) && !safe_edit_names.contains(name)) return code(kPasswordTargetUnverified);

  const json::Value* token = chosen_member(*found, "element_token", "token");
  if (token == nullptr || !token->is_string()) return code(kTargetNotFound);
  return token->as_string();
}

Result<DriverAction, std::string> build_action(const cua::DesktopCuaStep& step, std::uint32_t pid,
                                               std::uint64_t window_id, const json::Value& state,
                                               cua::DesktopCuaDeliveryMode mode,
                                               const SafeEditNames& safe_edit_names) {
  const std::string tool(step.action_name());
  return std::visit(
      [&](const auto& a) -> Result<DriverAction, std::string> {
        using Step = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<Step, cua::DesktopCuaStep::Click>) {
          auto token = exact_token(state, a.selector.role, a.selector.name, safe_edit_names);
          if (!token) return fail(std::move(token).error());
          return DriverAction{tool, tool, arguments(pid, window_id, mode, *token, std::nullopt, std::nullopt), true};
        } else if constexpr (std::is_same_v<Step, cua::DesktopCuaStep::SetValue>) {
          // Only an exactly spelled Edit takes a value.
          if (a.selector.role != kEditRole) return code(kTargetRoleUnsupported);
          auto token = exact_token(state, a.selector.role, a.selector.name, safe_edit_names);
          if (!token) return fail(std::move(token).error());
          return DriverAction{tool, tool, arguments(pid, window_id, mode, *token, std::nullopt, a.value), true};
        } else {
          std::optional<std::string> token;
          if (a.selector) {
            auto found = exact_token(state, a.selector->role, a.selector->name, safe_edit_names);
            if (!found) return fail(std::move(found).error());
            token = std::move(found).value();
          }
          return DriverAction{tool, tool, arguments(pid, window_id, mode, token, driver_key(a.key), std::nullopt),
                              true};
        }
      },
      step.action);
}

bool text_contains(const json::Value& state, std::string_view text) {
  const json::Array* rows = element_rows(state);
  if (rows == nullptr) return false;
  for (const json::Value& row : *rows) {
    const json::Value* label = chosen_member(row, "label", "name");
    if (label == nullptr || !label->is_string()) continue;
    if (value_repeats(row, label->as_string())) continue;
    if (label->as_string().find(text) != std::string::npos) return true;
  }
  return false;
}

SafeEditNames native_safe_edit_names(std::uint32_t pid, std::uint64_t window_id) {
  if (platform::failed(uia::co_initialize_ex(uia::kCoinitMultithreaded))) return {};
  const Apartment apartment;
  auto safe = walk_native_edits(pid, window_id);
  return safe ? std::move(*safe) : SafeEditNames{};
}

// The installer gate's cleaning is the same rule.
std::string safe_text(std::string_view text, std::size_t limit) { return sanitize_installer_text(text, limit); }

}  // namespace ostrel::service::cua_driver
