// ostrel-reg: string values of this host's registry from the command line, in
// the manner of reg.exe, for set-up scripts (the values Windows itself fills
// in, such as the firmware's names under HKLM\HARDWARE).
//
//   ostrel-reg [--host-root DIR] add KEY /v NAME /t REG_SZ /d DATA [/f]
//   ostrel-reg [--host-root DIR] query KEY /v NAME
//
// KEY begins with HKLM\ or HKEY_LOCAL_MACHINE\. `add` creates the missing
// keys and sets the value (/f only confirms the overwrite, as reg.exe asks);
// `query` prints the value as reg.exe does. Exit status 0 on success, 1 on
// a failure or a usage error, with "ERROR: " and the text on standard error.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"

namespace reg = ostrel::platform::registry;
namespace utf16 = ostrel::platform::utf16;

namespace {

int usage() {
  std::cerr << "usage: ostrel-reg [--host-root DIR] add KEY /v NAME /t REG_SZ /d DATA [/f]\n"
               "       ostrel-reg [--host-root DIR] query KEY /v NAME\n";
  return 1;
}

int failed(reg::RegError error) {
  std::cerr << "ERROR: " << reg::message(error) << "\n";
  return 1;
}

// The path below HKEY_LOCAL_MACHINE, or nothing for another root.
std::optional<std::string> local_machine_path(std::string_view key) {
  for (std::string_view root : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
    if (key.size() > root.size() && key.substr(0, root.size()) == root) return std::string(key.substr(root.size()));
  }
  return std::nullopt;
}

struct Switches {
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> data;
  bool force = false;
};

std::optional<Switches> read_switches(const std::vector<std::string>& args, std::size_t from) {
  Switches s;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "/f") {
      s.force = true;
    } else if (a == "/v" && has_value) {
      s.name = args[++i];
    } else if (a == "/t" && has_value) {
      s.type = args[++i];
    } else if (a == "/d" && has_value) {
      s.data = args[++i];
    } else {
      return std::nullopt;
    }
  }
  return s;
}

int add(const std::string& path, const Switches& s) {
  if (!s.name || !s.data || s.type.value_or("REG_SZ") != "REG_SZ") return usage();
  auto created = reg::create_key(reg::local_machine(), utf16::from_utf8_lossy(path), reg::kRegOptionNonVolatile,
                                 reg::kKeySetValue);
  if (!created) return failed(created.error());
  auto written = reg::set_value(created->key, utf16::from_utf8_lossy(*s.name), reg::kRegSz, reg::sz_bytes(*s.data));
  if (!written) return failed(written.error());
  std::printf("The operation completed successfully.\n");
  return 0;
}

int query(const std::string& path, const Switches& s) {
  if (!s.name || s.type || s.data || s.force) return usage();
  auto key = reg::open_key(reg::local_machine(), utf16::from_utf8_lossy(path), 0, reg::kKeyQueryValue);
  if (!key) return failed(key.error());
  auto value = reg::read_value(*key, utf16::from_utf8_lossy(*s.name));
  if (!value) return failed(value.error());
  if (value->type != reg::kRegSz) {
    std::cerr << "ERROR: the value is not a REG_SZ\n";
    return 1;
  }
  std::string text = utf16::utf8_from_le_bytes_lossy(value->data);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::printf("\nHKEY_LOCAL_MACHINE\\%s\n    %s    REG_SZ    %s\n\n", path.c_str(), s.name->c_str(), text.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() >= 2 && args[0] == "--host-root") {
    ostrel::platform::set_host_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return usage();
  auto path = local_machine_path(args[1]);
  auto switches = read_switches(args, 2);
  if (!path || !switches) return usage();
  if (args[0] == "add") return add(*path, *switches);
  if (args[0] == "query") return query(*path, *switches);
  return usage();
}
