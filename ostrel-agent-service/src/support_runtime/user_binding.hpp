// The user binding: 64 lowercase hexadecimal digits of SHA-256 over one
// logon of one user in one session (session id, the token user's SID, the
// logon session), so a room approved by one logon is never shown to,
// controlled for or stopped by another. Stateless; any thread; each call
// opens and closes its own tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/platform/tokens.hpp"

namespace ostrel::service::support_runtime::windows_ui {

// The binding of `token` for `session_id`: nothing unless the token is of
// that session, not elevated, and names a user other than LocalSystem.
std::optional<std::string> token_binding(const platform::tokens::TokenHandle& token, std::uint32_t session_id);

// The binding of the user at the console now: this process's own token when
// it runs in the console session and yields one, else the session user's
// token. Nothing without a console session or a user fit to answer.
std::optional<std::string> active_user_binding();

}  // namespace ostrel::service::support_runtime::windows_ui
