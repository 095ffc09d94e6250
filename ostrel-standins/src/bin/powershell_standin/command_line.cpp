#include "command_line.hpp"

#include <cstddef>
#include <string_view>

#include "encoded_text.hpp"
#include "ostrel/platform/ascii.hpp"

namespace ostrel::standins::powershell {
namespace {

enum class Switch {
  kHelp,
  kFlag,            // no value, no effect here (-NoLogo, -NoProfile, ...)
  kValue,           // one value, no effect here (-ExecutionPolicy X, -OutputFormat Text, ...)
  kCommand,
  kEncodedCommand,
  kFile,
};

struct SwitchName {
  std::string_view name;      // lower case
  std::string_view shortest;  // the shortest accepted prefix
  Switch kind;
};

// Checked in order; the shortest prefixes keep the names apart.
constexpr SwitchName kSwitches[] = {
    {"help", "h", Switch::kHelp},
    {"?", "?", Switch::kHelp},
    {"nologo", "nol", Switch::kFlag},
    {"noprofile", "nop", Switch::kFlag},
    {"noninteractive", "noni", Switch::kFlag},
    {"noexit", "noe", Switch::kFlag},
    {"sta", "sta", Switch::kFlag},
    {"mta", "mta", Switch::kFlag},
    {"configurationname", "config", Switch::kValue},
    {"command", "c", Switch::kCommand},
    {"windowstyle", "w", Switch::kValue},
    {"file", "f", Switch::kFile},
    {"executionpolicy", "ex", Switch::kValue},
    {"ep", "ep", Switch::kValue},
    {"encodedcommand", "e", Switch::kEncodedCommand},
    {"ec", "ec", Switch::kEncodedCommand},
    {"encodedarguments", "encodeda", Switch::kValue},
    {"ea", "ea", Switch::kValue},
    {"outputformat", "o", Switch::kValue},
    {"of", "of", Switch::kValue},
    {"inputformat", "in", Switch::kValue},
    {"if", "if", Switch::kValue},
    {"version", "v", Switch::kValue},
    {"psconsolefile", "psc", Switch::kValue},
};

const SwitchName* find_switch(std::string_view arg) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return nullptr;
  const std::string key = platform::ascii_lowercase(arg.substr(1));
  for (const SwitchName& s : kSwitches) {
    if (key.size() >= s.shortest.size() && s.name.starts_with(key)) return &s;
  }
  return nullptr;
}

std::string join_from(const std::vector<std::string>& args, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (i > first) out += ' ';
    out += args[i];
  }
  return out;
}

CommandLineError missing_value(std::string_view written) {
  return {"Cannot process the command because of a missing parameter. A value must follow " +
          std::string(written) + "."};
}

}  // namespace

Result<Invocation, CommandLineError> parse_command_line(const std::vector<std::string>& args) {
  Invocation inv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const SwitchName* s = find_switch(arg);
    if (s == nullptr) {
      // Not a switch we know: it and everything after it are the command.
      inv.source = ScriptSource::kCommandText;
      inv.text = join_from(args, i);
      return inv;
    }
    switch (s->kind) {
      case Switch::kHelp:
        inv.source = ScriptSource::kHelp;
        inv.text.clear();
        return inv;
      case Switch::kFlag:
        break;
      case Switch::kValue:
        if (i + 1 >= args.size()) return fail(missing_value(arg));
        ++i;
        break;
      case Switch::kCommand:
        if (i + 1 >= args.size()) {
          return fail(CommandLineError{
              "Cannot process the command because of a missing parameter. A command must follow -Command."});
        }
        if (args[i + 1] == "-") {
          inv.source = ScriptSource::kStandardInput;
          inv.text.clear();
        } else {
          inv.source = ScriptSource::kCommandText;
          inv.text = join_from(args, i + 1);
        }
        return inv;
      case Switch::kEncodedCommand: {
        if (i + 1 >= args.size()) {
          return fail(CommandLineError{
              "Cannot process the command because of a missing parameter. A command must follow -EncodedCommand."});
        }
        auto decoded = decode_utf16le_base64(args[++i]);
        if (!decoded) {
          return fail(CommandLineError{
              "Cannot process the command because the value specified with -EncodedCommand is not properly "
              "encoded. The value must be Base64 encoded."});
        }
        inv.source = ScriptSource::kCommandText;
        inv.text = std::move(*decoded);
        break;
      }
      case Switch::kFile:
        if (i + 1 >= args.size()) return fail(missing_value(arg));
        inv.source = ScriptSource::kFile;
        inv.text = args[i + 1];
        return inv;
    }
  }
  return inv;
}

}  // namespace ostrel::standins::powershell
