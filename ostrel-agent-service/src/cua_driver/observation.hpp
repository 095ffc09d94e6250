// What the automation driver says is on the screen, turned into the windows
// and elements a computer-use result may carry, and which windows the
// worker may see at all.
//
// A window is eligible only when its process runs in the active console
// session under the worker's own user and logon session, neither process is
// elevated, and it is not an instance of the service executable (the
// support window, a second worker). Element text is filtered before it
// leaves the machine: password elements and elements whose name repeats
// their value are dropped, and edit fields are kept only when the native
// check found their name safe. Lists and texts are bounded; malformed
// entries are dropped silently.
//
// Nothing is cached: every eligibility test reads the live system and
// closes what it opened. For the worker's request thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "computer_use/desktop_cua.hpp"
#include "cua_driver/actions.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::size_t kMaxObservedWindows = 128;
inline constexpr std::size_t kMaxObservedElements = 128;
inline constexpr std::size_t kWindowTitleCharacters = 256;
inline constexpr std::size_t kElementRoleCharacters = 64;
inline constexpr std::size_t kElementNameCharacters = 128;

// A tool answer's payload: its "structuredContent" when that is present and
// not null, else the answer itself.
const core::json::Value& driver_payload(const core::json::Value& answer);

// The member `first` of an object when present, else `second`; nullptr when
// neither is (or `row` is no object). A present `first` is taken whatever
// its type.
const core::json::Value* chosen_member(const core::json::Value& row, std::string_view first, std::string_view second);

using EligibleProcess = std::function<bool(std::uint32_t pid)>;

// The windows of a "list_windows" answer that `eligible` admits, in the
// driver's order, at most kMaxObservedWindows of them.
std::vector<core::desktop_cua::DesktopCuaWindow> parse_windows_with(const core::json::Value& answer,
                                                                    const EligibleProcess& eligible);
// parse_windows_with(answer, same_user_unprivileged_process).
std::vector<core::desktop_cua::DesktopCuaWindow> parse_windows(const core::json::Value& answer);

// The elements of a "get_window_state" answer that may be shown, with
// `windows` as they are.
core::desktop_cua::DesktopCuaObservation parse_observation(const core::json::Value& answer,
                                                           std::vector<core::desktop_cua::DesktopCuaWindow> windows,
                                                           const SafeEditNames& safe_edit_names);

// Whether windows of the process are eligible (see above).
bool same_user_unprivileged_process(std::uint32_t pid);

namespace window_eligibility {

// Bounds of the TokenUser record that token_sid accepts.
inline constexpr std::uint32_t kMinTokenUserBytes = 16;
inline constexpr std::uint32_t kMaxTokenUserBytes = 65'536;

// A process's open token, its user's SID (GetLengthSid bytes), whether it is
// elevated and its logon session.
struct TokenFacts {
  platform::tokens::TokenHandle token;
  std::vector<std::uint8_t> sid;
  bool elevated = false;
  platform::tokens::Luid logon_id;
};
// Nothing when the token or any of its records cannot be read.
std::optional<TokenFacts> token_sid(std::uint32_t pid);

// same_user_unprivileged_process with the image paths of `table`.
bool same_user_unprivileged_process_in(platform::ProcessTable& table, std::uint32_t pid);

}  // namespace window_eligibility

}  // namespace ostrel::service::cua_driver
