// The agent's fixed PowerShell scripts that the stand-in answers itself, with
// facts of this machine and of the host root, in the output format that the
// real scripts print. A script is recognised only by its exact text; a new
// fixed script is one more entry in the table of fixed_scripts.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::standins::powershell {

struct ScriptAnswer {
  std::string standard_output;
  std::string standard_error;
  std::uint32_t exit_code = 0;
};

// The answer for a fixed script, or nullopt when `script` is none of them.
// Reads the facts from the current host root.
std::optional<ScriptAnswer> answer_fixed_script(std::string_view script);

}  // namespace ostrel::standins::powershell
