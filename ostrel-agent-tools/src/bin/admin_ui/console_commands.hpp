// The two command lines for scripts and support staff at an elevated
// prompt, "service ..." and "export-log-bundle --output <path>", and the one
// log bundle export that the window's button shares with the second. The
// program is windowed: its texts go to the handles it was given, else to the
// console of the process that started it.
//
// Main thread for the commands; the export blocks for seconds and runs on
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kServiceUsage =
    "usage: ostrel-agent-admin.exe service restart | service diagnostics status|on|off";
inline constexpr std::string_view kExportUsage = "usage: ostrel-agent-admin.exe export-log-bundle --output <path>";
inline constexpr std::string_view kServiceNotElevated = "Service administration requires an elevated command prompt.";
inline constexpr std::string_view kExportNotElevated = "Log bundle export requires an elevated command prompt.";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitOmissions = 2;

// The arguments after the program name; the first is "service".
int run_service_cli(std::span<const std::string> arguments);

// Nothing when the first argument is not "export-log-bundle"; else the
// path (as given) or the usage line as the error.
std::optional<Result<std::string, std::string>> log_bundle_output(std::span<const std::string> arguments);
int run_log_bundle_cli(std::span<const std::string> arguments);

// The text and one line feed on standard output or standard error.
void write_cli_line(bool error_stream, std::string_view text);

// The diagnostic ZIP written to a new file at `path`.
struct ExportOutcome {
  std::size_t entries = 0;
  bool omissions = false;
};
[[nodiscard]] Result<ExportOutcome, std::string> export_log_bundle(std::string_view path);

}  // namespace ostrel::admin_ui
