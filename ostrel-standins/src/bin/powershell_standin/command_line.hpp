// Command line of the Windows PowerShell stand-in, read as powershell.exe
// reads its own: switches start with "-" or "/", are case-insensitive and may
// be shortened to any unambiguous prefix; -Command takes every remaining
// argument, joined with spaces; the first argument that is not a known switch
// begins the command text.
#pragma once

#include <string>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::standins::powershell {

enum class ScriptSource {
  kStandardInput,  // "-Command -", or no command at all: the script is read from standard input
  kCommandText,    // -Command text, -EncodedCommand (decoded), or text without a switch
  kFile,           // -File path (not run by this stand-in)
  kHelp,           // -Help, -?
};

struct Invocation {
  ScriptSource source = ScriptSource::kStandardInput;
  std::string text;  // the command text, or the -File path
};

// A malformed command line; powershell.exe prints the message and exits 64.
struct CommandLineError {
  std::string message;
};

inline constexpr int kBadCommandLineExitCode = 64;

Result<Invocation, CommandLineError> parse_command_line(const std::vector<std::string>& args);

}  // namespace ostrel::standins::powershell
