// sc.exe for the agent service, as installation and the MSI update drive it:
// "stop"/"start" OstrelAgent and "config" OstrelAgent "start=" "disabled" or
// "delayed-auto". Started by its absolute system path (outside_program.hpp).
//
// Contract for the callers: a non-zero exit is a failure whatever its code;
// sc.exe answers "start" on a running service with 1056, so a caller that
// restarts a running service stops it first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kAgentServiceName = "OstrelAgent";
inline constexpr std::size_t kServiceErrorCharacters = 240;

// "service command failed: " and the first 240 characters of the standard
// error (UTF-8, ill-formed sequences replaced) that are not controls
// (U+0000-U+001F, U+007F-U+009F).
std::string service_command_failure(std::string_view standard_error);

// Success for exit status 0 (the output is not examined); "could not run
// Windows Service Control Manager command" when it cannot be started;
// service_command_failure otherwise.
[[nodiscard]] Status<std::string> run_sc(const std::vector<std::string>& arguments);

}  // namespace ostrel::provision
