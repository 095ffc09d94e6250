#include "admin_ui/console_commands.hpp"

#include <limits>
#include <vector>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/program_entry.hpp"
#include "admin_ui/service_changes.hpp"
#include "base/clock.hpp"
#include "ostrel/platform/console.hpp"
#include "ostrel/platform/unicode.hpp"
#include "reports/device_diagnostics/archive.hpp"
#include "reports/device_diagnostics/safe_io.hpp"

namespace ostrel::admin_ui {

namespace console = platform::console;
namespace diagnostics = core::device_diagnostics;

namespace {

bool usable(console::StdHandle handle) {
  return handle != console::kNullStdHandle && handle != console::kInvalidStdHandle &&
         console::get_file_type(handle) != console::kFileTypeUnknown;
}

int print(bool error_stream, std::string_view text, int code) {
  write_cli_line(error_stream, text);
  return code;
}

}  // namespace

void write_cli_line(bool error_stream, std::string_view text) {
  console::StdHandle out = console::get_std_handle(console::kStdOutputHandle);
  console::StdHandle err = console::get_std_handle(console::kStdErrorHandle);
  if (!usable(out) && !usable(err) && console::attach_console(console::kAttachParentProcess)) {
    out = console::get_std_handle(console::kStdOutputHandle);
    err = console::get_std_handle(console::kStdErrorHandle);
  }
  const console::StdHandle chosen = error_stream ? (usable(err) ? err : out) : (usable(out) ? out : err);
  if (!usable(chosen)) return;
  std::string line(text);
  line.push_back('\n');
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
  (void)console::write_file(chosen, std::span<const std::uint8_t>(data, line.size()));
}

int run_service_cli(std::span<const std::string> arguments) {
  if (!process_is_elevated()) return print(true, kServiceNotElevated, kExitFailure);
  std::vector<std::string> words;
  for (const std::string& argument : arguments) words.push_back(platform::decode_utf8_lossy(argument));
  if (words.size() == 2 && words[1] == "restart") {
    return restart_service() ? print(false, kRestartedText, kExitSuccess)
                             : print(true, "Could not restart the Agent service.", kExitFailure);
  }
  if (words.size() == 3 && words[1] == "diagnostics") {
    if (words[2] == "on" || words[2] == "off") {
      auto outcome = set_verbose_diagnostics(words[2] == "on");
      return outcome ? print(false, *outcome, kExitSuccess) : print(true, outcome.error(), kExitFailure);
    }
    if (words[2] == "status") {
      auto list = read_environment();
      if (!list) return print(true, list.error(), kExitFailure);
      return print(false,
                   "Agent " + installed_agent_version() + " · detailed media diagnostics " +
                       (verbose_diagnostics_enabled(*list) ? "enabled" : "disabled") + ".",
                   kExitSuccess);
    }
  }
  return print(true, kServiceUsage, kExitFailure);
}

std::optional<Result<std::string, std::string>> log_bundle_output(std::span<const std::string> arguments) {
  if (arguments.empty() || arguments[0] != "export-log-bundle") return std::nullopt;
  if (arguments.size() != 3 || arguments[1] != "--output" || arguments[2].empty()) {
    return Result<std::string, std::string>(fail(std::string(kExportUsage)));
  }
  const std::string& path = arguments[2];
  if (platform::is_valid_utf8(path) && platform::trim_unicode_white_space(path).empty()) {
    return Result<std::string, std::string>(fail(std::string(kExportUsage)));
  }
  return Result<std::string, std::string>(path);
}

int run_log_bundle_cli(std::span<const std::string> arguments) {
  auto output = log_bundle_output(arguments);
  if (!output) return print(true, kExportUsage, kExitFailure);
  if (!*output) return print(true, output->error(), kExitFailure);
  if (!process_is_elevated()) return print(true, kExportNotElevated, kExitFailure);
  const std::string& path = output->value();
  auto exported = export_log_bundle(path);
  if (!exported) return print(true, "Log bundle export failed: " + exported.error(), kExitFailure);
  const std::string shown = platform::decode_utf8_lossy(path);
  const std::string count = std::to_string(exported->entries);
  if (exported->omissions) {
    return print(false, "Log bundle exported with omissions (" + count + " entries): " + shown, kExitOmissions);
  }
  return print(false, "Log bundle exported (" + count + " entries): " + shown, kExitSuccess);
}

Result<ExportOutcome, std::string> export_log_bundle(std::string_view path) {
  diagnostics::safe_io::SafeSourceFiles files;
  const core::Clocks clocks = core::system_clocks();
  auto written = diagnostics::export_bundle(path, diagnostics::ArchiveSources{files, *clocks.wall});
  if (!written) return fail(std::move(written).error());
  return ExportOutcome{written->files, written->partial};
}

}  // namespace ostrel::admin_ui
