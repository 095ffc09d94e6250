// The provisioning tool's command line: eight commands (and the alias
// "prepare-claim") chosen by their exact first word, their positional
// arguments taken one at a time, and the one failure line with exit code 1.
//
// Text arguments (the command word, "--config", the secure-desktop option,
// the caller label, the job id) must be valid UTF-8, else they count as
// missing; path arguments are the operating system's bytes, unchecked.
// No command starts before its whole command line has been accepted.
//
// Single-threaded: run_provisioning_tool runs one command on the caller's
// thread and returns the process exit code.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kUsageText = "usage: ostrel-agent-provision.exe install --config <JSON file>";
inline constexpr std::string_view kFailurePrefix = "Ostrel provisioning failed: ";

struct InstallCommand {
  std::filesystem::path config;
};
struct InstallMsiCommand {
  std::filesystem::path msi;
  std::optional<std::filesystem::path> setup_directory;  // empty argument: none
  bool allow_secure_desktop_input = false;
  std::optional<std::string> caller_label;  // empty argument: none
};
// install-adjacent: no setup directory, input not allowed, no label.
struct InstallAdjacentCommand {
  std::filesystem::path msi;
};
struct PrepareEnrollmentCommand {  // also "prepare-claim"
  std::filesystem::path template_path;
  std::filesystem::path claim_directory;
  std::filesystem::path output;
};
struct RetireLocalCommand {
  std::filesystem::path data_directory;
};
struct AckRetirementCommand {
  std::filesystem::path data_directory;
};
struct UpdateCommand {
  std::vector<std::string> words;  // every word after "update", unchanged
};
struct ConfirmRebootCommand {
  std::string job_id;
};

using Command = std::variant<InstallCommand, InstallMsiCommand, InstallAdjacentCommand, PrepareEnrollmentCommand,
                             RetireLocalCommand, AckRetirementCommand, UpdateCommand, ConfirmRebootCommand>;

// The arguments after the program path; the command, or the message of the
// first fault.
[[nodiscard]] Result<Command, std::string> parse_command_line(std::span<const std::string> arguments);

enum class RebootConfirmation { kPending, kVerified, kFailedPrevious };

// What the commands run. Each returns success or one error text, which the
// tool prints unchanged. The defaults run the tool's own work on the fixed
// data directory.
struct CommandHandlers {
  // The bytes of the "install --config" file and its path: resolve_config,
  // then install_config (not a one-time source, input not allowed, no
  // initial console policy, no tray preference).
  std::function<Status<std::string>(std::string_view document, const std::filesystem::path& source)> install;
  std::function<Status<std::string>(const InstallMsiCommand&)> install_msi;
  std::function<Status<std::string>(const PrepareEnrollmentCommand&)> prepare_enrollment;
  // Its success line goes to `out`.
  std::function<Status<std::string>(const std::filesystem::path& data_directory, std::ostream& out)> retire_local;
  // Confirmed (true) or nothing to acknowledge (false).
  std::function<Result<bool, std::string>(const std::filesystem::path& data_directory)> acknowledge_retirement;
  std::function<Status<std::string>(const std::vector<std::string>& words)> update;
  std::function<Result<RebootConfirmation, std::string>(const std::string& job_id)> confirm_reboot;
};

CommandHandlers default_command_handlers();

// Parses, runs the command, writes its success output to `out` and a failure
// as "Ostrel provisioning failed: " + text + "\n" to `err`; returns 0 or 1.
int run_provisioning_tool(std::span<const std::string> arguments, const CommandHandlers& handlers,
                          std::ostream& out, std::ostream& err);

}  // namespace ostrel::provision
