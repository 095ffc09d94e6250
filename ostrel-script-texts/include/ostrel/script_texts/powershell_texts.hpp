// The texts with which the agent hands a script to Windows PowerShell: the
// wrapper around every remote command and the bootstrap that reads a wrapped
// script's Base64 form from standard input. The agent builds its command
// lines from them and the PowerShell stand-in unwraps what it receives with
// them, so this is their only definition. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::script_texts {

// The wrapper is kWrapperPrefix + script + kWrapperSuffix.
extern const std::string_view kWrapperPrefix;
extern const std::string_view kWrapperSuffix;
// Passed after "-Command"; reads one line of standard input.
extern const std::string_view kStdinBootstrap;

std::string wrap_script(std::string_view script);
// The script inside an exact wrapper text; nullopt for any other text.
std::optional<std::string_view> unwrap_script(std::string_view text);

}  // namespace ostrel::script_texts
