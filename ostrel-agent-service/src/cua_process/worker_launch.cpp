#include "cua_process/worker_launch.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/clock.hpp"
#include "base/token_information.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service::cua_process {
namespace {

namespace tokens = platform::tokens;
namespace sessions = platform::sessions;
namespace info = core::token_information;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 12> kAllowedNames = {
    "APPDATA",  "HOMEDRIVE", "HOMEPATH",   "LOCALAPPDATA", "PROGRAMDATA", "PROGRAMFILES",
    "PROGRAMFILES(X86)", "TEMP", "TMP", "USERDOMAIN", "USERNAME", "USERPROFILE"};

constexpr std::size_t kWindowsDirectoryUnits = 32'767;

bool allowed(std::string_view entry) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string name = platform::ascii_uppercase(entry.substr(0, equals));
  for (std::string_view a : kAllowedNames) {
    if (name == a) return true;
  }
  return false;
}

}  // namespace

ErrorSink standard_error_sink() {
  return [](std::string_view line) {
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
  };
}

void wait_for_terminated_process(platform::Process& process, const ErrorSink& errors) {
  if (process.wait_for(2000ms) == platform::WaitOutcome::kExited) return;
  (void)process.terminate(1);
  if (process.wait_for(2000ms) == platform::WaitOutcome::kExited) return;
  errors(kUnconfirmedExitLine);
  // The barrier stays held for as long as the worker could still act.
  core::Sleeper& sleeper = *core::system_clocks().sleeper;
  while (process.wait_for(250ms) != platform::WaitOutcome::kExited) sleeper.sleep_for(250ms);
}

Child::Child(platform::Job job, platform::PipeHandle input, platform::PipeHandle output, ConsoleIdentity identity,
             platform::Process process)
    : job_(std::move(job)),
      input_(std::move(input)),
      output_(std::move(output)),
      identity_(std::move(identity)),
      process_(std::move(process)) {}

Child::~Child() { terminate_and_confirm_exit(); }

void Child::terminate_job() {
  if (!job_) return;
  (void)job_->terminate(1);
  job_->close();
  job_.reset();
}

void Child::terminate_and_confirm_exit() {
  terminate_job();
  if (process_.id() != 0) wait_for_terminated_process(process_);
  input_.close();
  output_.close();
}

namespace windows {

Result<std::vector<std::string>, std::string> filter_environment(const std::vector<std::string>& user_block,
                                                                 std::string_view windows_directory) {
  std::size_t units = 0;
  std::vector<std::string> out;
  for (const std::string& entry : user_block) {
    auto wide = platform::utf16::from_utf8(entry);
    if (!wide) return fail_text("environment entry is not valid text");
    units += wide->size() + 1;
    if (units > kEnvironmentBlockUnits - 1) return fail_text("environment block is too long");
    if (allowed(entry)) out.push_back(entry);
  }
  auto directory = platform::utf16::from_utf8(windows_directory);
  if (!directory || directory->empty() || directory->size() > kWindowsDirectoryUnits) {
    return fail_text("no Windows directory");
  }
  const std::string w(windows_directory);
  out.push_back("SystemRoot=" + w);
  out.push_back("WINDIR=" + w);
  out.push_back("COMSPEC=" + w + "\\System32\\cmd.exe");
  out.push_back("PATH=" + w + "\\System32;" + w);
  out.push_back("PATHEXT=.COM;.EXE;.BAT;.CMD");
  return out;
}

Result<std::vector<std::string>, std::string> environment(const tokens::TokenHandle& token) {
  auto block = platform::create_environment_block(token);
  if (!block) return fail_text("no environment block for the user");
  const auto directory = platform::drives::drive_path_of(platform::windows_directory());
  return filter_environment(*block, directory.value_or(""));
}

Result<platform::Pipe, std::string> pipe() {
  auto made = platform::create_pipe(kWorkerPipeBytes);
  if (!made) return fail_text("pipe could not be made");
  return std::move(made).value();
}

Result<Child, std::string> start_suspended(const ConsoleIdentity& identity, const std::filesystem::path& executable) {
  const std::uint32_t console = sessions::active_console_session_id();
  if (!identity.complete() || console != identity.session_id) return fail_text("console session changed");
  auto user = sessions::query_user_token(console);
  if (!user) return fail_text("no user token in the console session");
  if (!same_console_identity(identity, token_console_identity(*user, console))) {
    return fail_text("console identity changed");
  }

  // A split administrator's full token gives way to its filtered twin.
  auto type = info::read_u32(*user, tokens::TokenInformationClass::kTokenElevationType);
  if (!type) return fail_text("token elevation type unreadable");
  tokens::TokenHandle chosen = *user;
  if (*type == static_cast<std::uint32_t>(tokens::ElevationType::kFull)) {
    auto linked = tokens::query_linked_token(*user);
    if (!linked) return fail_text("no linked token");
    chosen = std::move(linked).value();
  }
  auto elevated = info::read_u32(chosen, tokens::TokenInformationClass::kTokenElevation);
  if (!elevated || *elevated != 0) return fail_text("only an elevated token");

  auto env = environment(chosen);
  if (!env) return fail(std::move(env).error());

  auto job = platform::Job::create();
  if (!job) return fail_text("job could not be made");
  platform::JobLimits limits;
  limits.active_processes = kWorkerActiveProcesses;
  limits.job_memory_bytes = kWorkerJobMemoryBytes;
  if (!job->set_limits(limits).ok()) return fail_text("job limits could not be set");

  auto input = pipe();
  if (!input) return fail(std::move(input).error());
  auto output = pipe();
  if (!output) return fail(std::move(output).error());

  const platform::desktop::DesktopPath desktop = platform::desktop::canonical_desktop_path(kWorkerDesktop);
  platform::ProcessOptions options;
  options.executable = executable;
  options.arguments = {std::string(kWorkerSwitch)};
  options.environment = platform::child_environment(std::move(env).value());
  options.standard_input = platform::StdioSpec::from(input->read.native());
  options.standard_output = platform::StdioSpec::from(output->write.native());
  options.standard_error = platform::StdioSpec::null();
  options.suspended = true;
  options.identity = tokens::ProcessIdentity{chosen.token(), desktop.window_station, desktop.desktop};
  auto started = platform::start_process(options, &*job);
  if (!started) return fail_text("worker could not be started");
  input->read.close();
  output->write.close();

  // From here every way out ends the worker through its job.
  return Child(std::move(*job), std::move(input->write), std::move(output->read), identity,
               std::move(started->process));
}

Status<std::string> confirm_and_resume(Child& child) {
  // The logon it was started for must still be the console's.
  if (!same_console_identity(child.identity(), active_console_user_identity())) {
    return fail_text("console identity changed");
  }
  if (!child.process().resume().ok()) return fail_text("worker could not be resumed");
  return {};
}

Result<Child, std::string> launch_program(const ConsoleIdentity& identity, const std::filesystem::path& executable) {
  auto child = start_suspended(identity, executable);
  if (!child) return child;
  if (auto resumed = confirm_and_resume(*child); !resumed) return fail(std::move(resumed).error());
  return child;
}

Result<Child, std::string> launch(const ConsoleIdentity& identity) {
  auto self = platform::current_executable_path();
  if (!self) return fail_text("own executable unknown");
  return launch_program(identity, *self);
}

}  // namespace windows

}  // namespace ostrel::service::cua_process
