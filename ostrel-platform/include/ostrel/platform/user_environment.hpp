// A user's environment block, as a process started under the user's token
// gets it (CreateEnvironmentBlock without the caller's environment,
// DestroyEnvironmentBlock when it goes). Any thread.
//
// Stand-in: the machine's variables every process of the host root starts
// with (service_control::system_environment: PATH, ProgramData,
// ALLUSERSPROFILE, COMPUTERNAME, OSTREL_HOST_ROOT, TMPDIR and sanitizer
// options), then the user's profile: USERNAME and USERDOMAIN as the session
// table names the token's user, USERPROFILE the host path of
// "C:\Users\<user name>" (drives.hpp)
// with APPDATA, LOCALAPPDATA, TEMP and TMP below it, then the user's own
// variables of HKEY_USERS\<SID>\Environment (REG_SZ as written, REG_EXPAND_SZ
// with %NAME% references expanded; a later name replaces an earlier one
// without regard to case). LocalSystem's profile is
// "<system directory>/config/systemprofile" ("SYSTEM",
// "NT AUTHORITY"). A user the session table does not know has no profile
// (kErrorNoSuchUser).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::platform {

inline constexpr std::uint32_t kErrorNoSuchUser = 1317;

// NAME=value entries in the order described above.
Result<std::vector<std::string>, std::uint32_t> create_environment_block(const tokens::TokenHandle& token);

// Stand-in: the host folder of a user's profile, "C:\Users\<user name>".
// Signing a user in (a session table written with that user, sessions.hpp)
// makes it with "AppData\Roaming" and "AppData\Local\Temp", as the first
// logon does on Windows: a signed-in user's TEMP is there to use.
std::filesystem::path user_profile_folder(std::string_view user_name);

}  // namespace ostrel::platform
