#include "admin_ui/provisioning_wizard.hpp"

#include <cstdio>

#include "admin_ui/program_entry.hpp"
#include "base/program_runner.hpp"
#include "ostrel/platform/common_dialogs.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::admin_ui {

namespace cd = platform::common_dialogs;
namespace win = platform::window;
namespace runner = core::program_runner;
namespace utf16 = platform::utf16;

namespace {

constexpr std::size_t kFileBufferUnits = 32768;
constexpr std::size_t kErrorKept = 64 * 1024;

enum class Pick { kChosen, kCancelled, kFailed };

struct Picked {
  Pick outcome = Pick::kCancelled;
  std::u16string path;
  std::uint32_t error = 0;
};

Picked pick_file() {
  std::u16string buffer(kFileBufferUnits, u'\0');
  static constexpr char16_t kFilter[] = u"Ostrel provisioning JSON (*.json)\0*.json\0All files (*.*)\0*.*\0";
  cd::OpenFileName ofn;
  ofn.title = u"Select signed Ostrel provisioning file";
  ofn.filter = kFilter;
  ofn.filter_index = 1;
  ofn.file = buffer.data();
  ofn.max_file = static_cast<std::uint32_t>(buffer.size());
  ofn.flags = cd::kOfnFileMustExist | cd::kOfnPathMustExist | cd::kOfnNoChangeDir;
  Picked picked;
  if (cd::get_open_file_name(&ofn)) {
    picked.outcome = Pick::kChosen;
    picked.path = std::u16string(buffer.c_str());
    return picked;
  }
  picked.error = cd::comm_dlg_extended_error();
  picked.outcome = picked.error == 0 ? Pick::kCancelled : Pick::kFailed;
  return picked;
}

}  // namespace

std::string tool_failure_reason(std::uint32_t exit_code, std::string_view standard_error) {
  const std::string decoded = platform::decode_utf8_lossy(standard_error);
  const std::string_view trimmed = platform::trim_unicode_white_space(decoded);
  if (!trimmed.empty()) return std::string(trimmed);
  return "The provisioning tool exited with code " + std::to_string(static_cast<std::int32_t>(exit_code)) + ".";
}

Status<std::string> run_provisioning_tool(const std::filesystem::path& config) {
  auto self = platform::current_executable_path();
  if (!self) return fail(std::string(kToolNotLocated));
  if (!self->has_parent_path() || self->parent_path().empty()) return fail(std::string(kDirectoryUnavailable));
  runner::Program program;
  program.executable =
      self->parent_path() / ("ostrel-agent-provision" + std::string(platform::executable_suffix()));
  program.arguments = {"install", "--config", config.string()};
  program.input = std::string();
  // Standard output is read and dropped; both pipes drain at once.
  program.output_limit = 0;
  program.error_limit = kErrorKept;
  // Without a job: the service the tool starts must outlive it.
  program.containment = runner::Containment::kPlainChild;
  runner::Watch watch;
  watch.time_limit = kToolTimeLimit;
  auto run = runner::run(program, watch);
  if (!run) return fail(std::string(kToolNotStarted));
  const std::uint32_t code = run->exit_code.value_or(runner::kKilledExitCode);
  if (run->ending == runner::Ending::kExited && code == 0) return {};
  std::string error = run->error.bytes;
  if (run->ending == runner::Ending::kTimedOut) error += "\nThe provisioning tool did not finish in time.";
  return fail(tool_failure_reason(code, error));
}

void run_provisioning_wizard() {
  for (;;) {
    const Picked picked = pick_file();
    if (picked.outcome == Pick::kCancelled) {
      message(kNoFileSelected, win::kMbIconWarning);
      return;
    }
    if (picked.outcome == Pick::kFailed) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(picked.error));
      message("Could not open the file selector (Windows error " + std::string(code) + ").", win::kMbIconError);
      return;
    }
    // The dialog names a drive path, as Windows does; the tool here reads
    // paths of this host.
    const std::string chosen = utf16::to_utf8_lossy(picked.path);
    const std::filesystem::path config = platform::drives::host_path_of(chosen).value_or(std::filesystem::path(chosen));
    auto ran = run_provisioning_tool(config);
    if (ran) {
      message(kProvisioned, win::kMbIconInformation);
      return;
    }
    if (confirm("Provisioning did not complete: " + ran.error() + "\n\nTry another signed configuration file?") !=
        win::kIdYes) {
      message(kNotCompleted, win::kMbIconWarning);
      return;
    }
  }
}

}  // namespace ostrel::admin_ui
