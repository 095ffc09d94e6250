// ostrel-sc: the service table of this host from the command line, in the
// manner of sc.exe, for set-up scripts and tests.
//
//   ostrel-sc [--host-root DIR] create NAME binPath= PATH [arg= ARG]... [start= TYPE] [DisplayName= TEXT]
//   ostrel-sc [--host-root DIR] config NAME [binPath= PATH] [start= TYPE] [DisplayName= TEXT]
//   ostrel-sc [--host-root DIR] delete|start|query|qc NAME
//   ostrel-sc [--host-root DIR] stop NAME [wait= SECONDS]
//   ostrel-sc [--host-root DIR] control NAME CODE
//   ostrel-sc [--host-root DIR] interrogate NAME
//   ostrel-sc [--host-root DIR] list
//   ostrel-sc [--host-root DIR] environment NAME [NAME=value]...
//   ostrel-sc [--host-root DIR] run NAME
//
// `environment` replaces the service's "Environment" REG_MULTI_SZ value with
// the given entries. `run` executes the configured binary in the foreground
// in place of the tool, with the environment the manager would give it, so a
// service's dispatcher can be watched from a terminal (Ctrl-C reaches it as
// Stop); its exit status is the program's. A service "Environment" that
// cannot be read (a damaged hive) fails `run` before anything starts.
//
// Installed as sc.exe below a host root's system directory it works on that
// host root; otherwise on OSTREL_HOST_ROOT (or --host-root).
//
// TYPE is auto, delayed-auto, demand or disabled. Exit status 0 on success,
// else the Win32 error code, whole for a parent that starts the tool through
// the process facility (a shell sees its low 8 bits; a code whose low 8 bits
// are 0, and a usage error, exit with 1). Failures go to standard error as
// "[SC] <Operation> FAILED <code>:" and the error's text.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace sc = ostrel::platform::service_control;
namespace reg = ostrel::platform::registry;

namespace {

int usage() {
  std::cerr << "usage: ostrel-sc [--host-root DIR] create|config|delete|start|stop|query|qc|control|"
               "interrogate|list|environment|run ...\n";
  return 1;
}

[[noreturn]] void failed(std::string_view operation, const sc::ScmError& error) {
  std::cerr << "[SC] " << operation << " FAILED " << error.code << ":\n\n" << error.message() << "\n";
  ostrel::platform::exit_process((error.code & 0xFFu) == 0 ? 1 : error.code);
}

std::u16string service_key_path(const std::string& name) {
  return ostrel::platform::utf16::from_utf8_lossy("SYSTEM\\CurrentControlSet\\Services\\" + name);
}

[[noreturn]] void registry_failed(std::string_view operation, reg::RegError error) {
  std::cerr << "[SC] " << operation << " FAILED " << reg::code(error) << ":\n\n" << reg::message(error) << "\n";
  const std::uint32_t code = reg::code(error);
  ostrel::platform::exit_process((code & 0xFFu) == 0 ? 1 : code);
}

int set_environment(const std::string& name, const std::vector<std::string>& entries) {
  std::vector<std::uint8_t> bytes;
  for (const std::string& entry : entries) {
    if (entry.find('=', 1) == std::string::npos) return usage();
    auto encoded = ostrel::platform::utf16::le_bytes_from_utf8(entry, true);
    if (!encoded) return usage();
    bytes.insert(bytes.end(), encoded->begin(), encoded->end());
  }
  bytes.push_back(0);
  bytes.push_back(0);
  auto key = reg::open_key(reg::local_machine(), service_key_path(name), 0, reg::kKeySetValue);
  if (!key) registry_failed("RegOpenKeyEx", key.error());
  auto written = reg::set_value(*key, u"Environment", reg::kRegMultiSz, bytes);
  if (!written) registry_failed("RegSetValueEx", written.error());
  std::printf("[SC] SetEnvironment SUCCESS\n");
  return 0;
}

int run_foreground(const std::string& name) {
  auto config = sc::query_service_config(name);
  if (!config) failed("QueryServiceConfig", config.error());
  // A damaged hive is the manager's failure, not an empty environment.
  auto merged = sc::service_environment(config->service_name);
  if (!merged) failed("StartService", merged.error());
  std::vector<std::string> environment = std::move(merged).value();
  std::vector<std::string> arguments{config->binary_path};
  arguments.insert(arguments.end(), config->arguments.begin(), config->arguments.end());
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  std::fflush(stdout);
  ::execve(argv[0], argv.data(), envp.data());
  std::cerr << "[SC] run FAILED: cannot execute " << config->binary_path << ": " << std::strerror(errno) << "\n";
  return 1;
}


const char* state_name(std::uint32_t state) {
  switch (state) {
    case sc::kServiceStopped: return "STOPPED";
    case sc::kServiceStartPending: return "START_PENDING";
    case sc::kServiceStopPending: return "STOP_PENDING";
    case sc::kServiceRunning: return "RUNNING";
    case sc::kServiceContinuePending: return "CONTINUE_PENDING";
    case sc::kServicePausePending: return "PAUSE_PENDING";
    case sc::kServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

void print_status(const std::string& name, const sc::ServiceStatusProcess& s) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x\n", s.status.service_type);
  std::printf("        STATE              : %u  %s\n", s.status.current_state, state_name(s.status.current_state));
  std::printf("        CONTROLS_ACCEPTED  : 0x%x\n", s.status.controls_accepted);
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.status.win32_exit_code, s.status.win32_exit_code);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.status.service_specific_exit_code,
              s.status.service_specific_exit_code);
  std::printf("        CHECKPOINT         : 0x%x\n", s.status.check_point);
  std::printf("        WAIT_HINT          : 0x%x\n", s.status.wait_hint);
  std::printf("        PID                : %u\n", s.process_id);
}

struct StartType {
  std::uint32_t start_type;
  bool delayed;
};

std::optional<StartType> parse_start_type(std::string_view text) {
  if (text == "auto") return StartType{sc::kServiceAutoStart, false};
  if (text == "delayed-auto") return StartType{sc::kServiceAutoStart, true};
  if (text == "demand") return StartType{sc::kServiceDemandStart, false};
  if (text == "disabled") return StartType{sc::kServiceDisabled, false};
  return std::nullopt;
}

const char* start_type_name(const sc::ServiceConfig& c) {
  switch (c.start_type) {
    case sc::kServiceAutoStart: return c.delayed_auto_start ? "2   AUTO_START  (DELAYED)" : "2   AUTO_START";
    case sc::kServiceDemandStart: return "3   DEMAND_START";
    case sc::kServiceDisabled: return "4   DISABLED";
    default: return "?";
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "key= value" pairs after the service name.
struct Options {
  std::optional<std::string> binary_path;
  std::vector<std::string> arguments;
  std::optional<StartType> start;
  std::optional<std::string> display_name;
  std::optional<std::uint32_t> wait_seconds;
};

std::optional<Options> parse_options(const std::vector<std::string>& args, std::size_t from) {
  Options o;
  for (std::size_t i = from; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    if (key == "binPath=") o.binary_path = value;
    else if (key == "arg=") o.arguments.push_back(value);
    else if (key == "DisplayName=") o.display_name = value;
    else if (key == "start=") {
      o.start = parse_start_type(value);
      if (!o.start) return std::nullopt;
    } else if (key == "wait=") {
      o.wait_seconds = parse_u32(value);
      if (!o.wait_seconds) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::platform::adopt_installed_host_root(ostrel::platform::SystemProgram::kSc);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--host-root") {
    ostrel::platform::set_host_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  const std::string& command = args[0];

  if (command == "list") {
    auto listed = sc::enum_services();
    if (!listed) failed("EnumServicesStatus", listed.error());
    for (const auto& entry : *listed) {
      print_status(entry.service_name, entry.status);
      std::printf("        DISPLAY_NAME       : %s\n\n", entry.display_name.c_str());
    }
    return 0;
  }
  if (args.size() < 2) return usage();
  const std::string& name = args[1];

  if (command == "create") {
    auto options = parse_options(args, 2);
    if (!options || !options->binary_path) return usage();
    sc::ServiceConfig config;
    config.service_name = name;
    config.binary_path = *options->binary_path;
    config.arguments = options->arguments;
    if (options->display_name) config.display_name = *options->display_name;
    if (options->start) {
      config.start_type = options->start->start_type;
      config.delayed_auto_start = options->start->delayed;
    }
    auto created = sc::create_service(config);
    if (!created) failed("CreateService", created.error());
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }
  if (command == "config") {
    auto options = parse_options(args, 2);
    if (!options || !options->arguments.empty() || options->wait_seconds) return usage();
    sc::ServiceConfigChange change;
    change.binary_path = options->binary_path;
    change.display_name = options->display_name;
    if (options->start) {
      change.start_type = options->start->start_type;
      change.delayed_auto_start = options->start->delayed;
    }
    auto changed = sc::change_service_config(name, change);
    if (!changed) failed("ChangeServiceConfig", changed.error());
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
  }
  if (command == "delete") {
    if (args.size() != 2) return usage();
    auto deleted = sc::delete_service(name);
    if (!deleted) failed("DeleteService", deleted.error());
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (command == "start") {
    if (args.size() != 2) return usage();
    auto started = sc::start_service(name);
    if (!started) failed("StartService", started.error());
    auto status = sc::query_service_status(name);
    if (!status) failed("QueryServiceStatus", status.error());
    print_status(name, *status);
    return 0;
  }
  if (command == "stop") {
    auto options = parse_options(args, 2);
    if (!options || options->binary_path || options->start || options->display_name || !options->arguments.empty()) {
      return usage();
    }
    auto stopped = options->wait_seconds
                       ? sc::stop_service(name, std::chrono::seconds(*options->wait_seconds))
                       : sc::control_service(name, sc::kServiceControlStop);
    if (!stopped) failed("ControlService", stopped.error());
    print_status(name, *stopped);
    return 0;
  }
  if (command == "control" || command == "interrogate") {
    std::optional<std::uint32_t> code = sc::kServiceControlInterrogate;
    if (command == "control") {
      if (args.size() != 3) return usage();
      code = parse_u32(args[2]);
      if (!code) return usage();
    } else if (args.size() != 2) {
      return usage();
    }
    auto answered = sc::control_service(name, *code);
    if (!answered) failed("ControlService", answered.error());
    print_status(name, *answered);
    return 0;
  }
  if (command == "environment") {
    return set_environment(name, std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (command == "run") {
    if (args.size() != 2) return usage();
    return run_foreground(name);
  }
  if (command == "query") {
    if (args.size() != 2) return usage();
    auto status = sc::query_service_status(name);
    if (!status) failed("QueryServiceStatus", status.error());
    print_status(name, *status);
    return 0;
  }
  if (command == "qc") {
    if (args.size() != 2) return usage();
    auto config = sc::query_service_config(name);
    if (!config) failed("QueryServiceConfig", config.error());
    std::printf("SERVICE_NAME: %s\n", config->service_name.c_str());
    std::printf("        TYPE               : %x\n", config->service_type);
    std::printf("        START_TYPE         : %s\n", start_type_name(*config));
    std::printf("        BINARY_PATH_NAME   : %s\n", config->binary_path.c_str());
    for (const auto& arg : config->arguments) std::printf("        ARGUMENT           : %s\n", arg.c_str());
    std::printf("        DISPLAY_NAME       : %s\n", config->display_name.c_str());
    return 0;
  }
  return usage();
}
