// Turning one computer-use step into one driver action. A step names its
// element by role and visible name, never by a driver handle: exactly one
// element of the latest "get_window_state" answer must match, password
// fields and elements whose label repeats their value are refused, and an
// Edit element is addressed only when UI Automation itself, asked on this
// machine, found its name unique, unprotected and of the same unprivileged
// user (native_safe_edit_names). Also the small readers of the driver's
// element rows that the observation parser shares.
//
// Roles are matched ignoring ASCII case, and so are the Edit checks, so that
// a role spelled "edit" meets the same checks as "Edit"; only a selector
// spelled exactly "Edit" may set a value.
//
// Pure functions except native_safe_edit_names, which opens and closes a COM
// apartment of its own on the calling thread; all for the worker's request
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "computer_use/desktop_cua.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::string_view kTargetNotFound = "target_not_found";
inline constexpr std::string_view kTargetAmbiguous = "target_ambiguous";
inline constexpr std::string_view kPasswordTargetRefused = "password_target_refused";
inline constexpr std::string_view kPasswordTargetUnverified = "password_target_unverified";
inline constexpr std::string_view kTargetRoleUnsupported = "target_role_unsupported";

// The role of edit fields, matched ignoring ASCII case.
inline constexpr std::string_view kEditRole = "Edit";
// Most elements the native check walks; a larger window has no safe names.
inline constexpr std::int32_t kMaxNativeElements = 4096;

// Names of the target window's Edit controls that the native check passed.
using SafeEditNames = std::set<std::string, std::less<>>;

// One driver tool call. `arguments` is an object whose members ascend by
// name; every action may change the desktop.
struct DriverAction {
  std::string tool;
  std::string action;  // the step result's "action": the same word as `tool`
  core::json::Value arguments;
  bool mutating = true;
};

// The action of `step` on the target, or one of the codes above.
[[nodiscard]] Result<DriverAction, std::string> build_action(const core::desktop_cua::DesktopCuaStep& step,
                                                             std::uint32_t pid, std::uint64_t window_id,
                                                             const core::json::Value& state,
                                                             core::desktop_cua::DesktopCuaDeliveryMode mode,
                                                             const SafeEditNames& safe_edit_names);

// The driver's token of the one element that the selector names, or a code.
[[nodiscard]] Result<std::string, std::string> exact_token(const core::json::Value& state, std::string_view role,
                                                           std::string_view name,
                                                           const SafeEditNames& safe_edit_names);

// Whether some element's label (not one that merely repeats its value)
// holds `text`, byte for byte.
bool text_contains(const core::json::Value& state, std::string_view text);

// The "elements" array of a "get_window_state" value (of its
// "structuredContent" when that is there and not null); nullptr when that
// is not an array.
const core::json::Array* element_rows(const core::json::Value& value);

// Whether some row's role is "Edit" (ignoring ASCII case): the native check
// is then needed before the rows are looked at.
bool has_edit_row(const core::json::Value& state);

// Whether a role names an edit field.
bool is_edit_role(std::string_view role);

// The names of the window's Edit controls, each of a process of this
// unprivileged user, that no other Edit of the window shares, that are not
// password fields and whose text differs from the name. The window must
// belong to `pid`. Any failure gives the empty set.
SafeEditNames native_safe_edit_names(std::uint32_t pid, std::uint64_t window_id);

// `text` without control characters (U+0000..U+001F, U+007F..U+009F), cut
// to its first `limit` characters (not bytes).
std::string safe_text(std::string_view text, std::size_t limit);

}  // namespace ostrel::service::cua_driver
