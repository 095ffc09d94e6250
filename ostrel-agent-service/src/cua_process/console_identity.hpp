// Whether a token or this process belongs to the user at the physical
// console. Stateless yes-or-no checks that read the console session afresh
// on every call, so a session switch or a logoff between two calls turns the
// next answer to no; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/platform/tokens.hpp"

namespace ostrel::service::cua_process {

// One logon in the console session, read from a token. Two identities are
// the same logon when all three fields are equal.
struct ConsoleIdentity {
  std::vector<std::uint8_t> user_sid;  // binary, 1..1024 bytes
  platform::tokens::Luid logon_id;     // the token's AuthenticationId
  std::uint32_t session_id = 0;
  friend bool operator==(const ConsoleIdentity&, const ConsoleIdentity&) = default;

  // A console session (neither 0 nor 0xFFFFFFFF), a SID and a logon id.
  bool complete() const;
};

// True only when `current` is present, `expected` is complete and the two
// are the same logon in the same session.
bool same_console_identity(const ConsoleIdentity& expected, const std::optional<ConsoleIdentity>& current);

namespace windows {

// The identity of `token` when it is of `session_id`, that session is the
// console's now, and its user is not LocalSystem; nothing otherwise.
std::optional<ConsoleIdentity> token_console_identity(const platform::tokens::TokenHandle& token,
                                                      std::uint32_t session_id);

// The identity of the console session's user token (WTSQueryUserToken);
// nothing without a console session, a user or a readable identity.
std::optional<ConsoleIdentity> active_console_user_identity();

// True when this process runs in the console session under the console
// user's own, unelevated token.
bool current_process_is_active_console_user();

}  // namespace windows

// The module-level entry of the same check.
bool current_process_is_active_console_user();

// Runs `launch` only for a complete identity; nothing otherwise.
template <typename Launch>
auto with_console_identity(const ConsoleIdentity& identity, Launch&& launch) -> decltype(launch(identity)) {
  if (!identity.complete()) return {};
  return launch(identity);
}

}  // namespace ostrel::service::cua_process
