// The console session of a test host root: a signed-in session, the
// identities of the processes that run in it, and this test process placed
// where a test needs it (the service in session 0, the capture worker in the
// console session, a user's program). Test thread only, inside a
// ScopedHostRoot.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::testing {

inline constexpr const char* kConsoleUserSid = "S-1-5-21-3623811015-3361044348-30300820-1013";

// Active, unlocked, "alice" signed in, on the "Default" desktop.
platform::sessions::Session signed_in_session(std::uint32_t id = 1, std::string x_display = "");
// Puts the session in the table and makes it the console session.
void use_console_session(const platform::sessions::Session& session);

// The signed-in user's unelevated token in that session.
platform::tokens::Token console_user_token(const platform::sessions::Session& session);
// LocalSystem on "WinSta0\Default" of the session: the capture worker.
platform::tokens::ProcessIdentity console_system_identity(std::uint32_t session_id);
// The user on "WinSta0\Default" of the session.
platform::tokens::ProcessIdentity console_user_identity(const platform::sessions::Session& session);

// Records this process's identity.
void place_this_process(const platform::tokens::ProcessIdentity& identity);

}  // namespace ostrel::testing
