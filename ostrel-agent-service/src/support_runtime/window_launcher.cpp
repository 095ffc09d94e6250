#include "support_runtime/window_launcher.hpp"

#include <algorithm>
#include <chrono>

#include "base/program_runner.hpp"
#include "base/token_information.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/ui_protocol.hpp"
#include "support_runtime/user_binding.hpp"

namespace ostrel::service::support_runtime::windows_ui {
namespace {

namespace tokens = platform::tokens;

Err<std::string> ui_unavailable() { return fail(std::string(kUiUnavailable)); }
Err<std::string> confirmation_unavailable() { return fail(std::string(kConfirmationUnavailable)); }

// How long a started window may take to read its request line.
constexpr std::chrono::seconds kRequestWriteBound{10};

}  // namespace

Result<tokens::TokenHandle, std::string> launch_token(const tokens::TokenHandle& session_user_token) {
  auto type = core::token_information::read_u32(session_user_token, tokens::TokenInformationClass::kTokenElevationType);
  if (!type) return ui_unavailable();
  if (*type == static_cast<std::uint32_t>(tokens::ElevationType::kFull)) {
    auto linked = tokens::query_linked_token(session_user_token);
    if (!linked) return ui_unavailable();
    return std::move(linked).value();
  }
  auto duplicate = tokens::duplicate_token_ex(
      session_user_token,
      tokens::kTokenAssignPrimary | tokens::kTokenDuplicate | tokens::kTokenQuery | tokens::kTokenAdjustDefault |
          tokens::kTokenAdjustSessionId,
      tokens::ImpersonationLevel::kImpersonation, tokens::TokenType::kPrimary);
  if (!duplicate) return ui_unavailable();
  auto elevated = core::token_information::read_u32(*duplicate, tokens::TokenInformationClass::kTokenElevation);
  if (!elevated || *elevated != 0) return ui_unavailable();
  return std::move(duplicate).value();
}

Result<UserEnvironment, std::string> UserEnvironment::create(const tokens::TokenHandle& token) {
  auto block = platform::create_environment_block(token);
  if (!block || block->empty()) return ui_unavailable();
  return UserEnvironment(std::move(block).value());
}

UiProcess::~UiProcess() {
  (void)job_.terminate(1);
  job_.close();
  output_.close();
}

namespace {

// How every support window starts: `executable --support-ui` with the
// launch token on the support desktop and the user's environment.
struct WindowStart {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  tokens::ProcessIdentity identity;
};

WindowStart window_start(const std::filesystem::path& executable, const tokens::TokenHandle& token,
                         const UserEnvironment& environment) {
  // Spelled as Windows takes it; the identity holds the canonical names.
  const platform::desktop::DesktopPath desktop = platform::desktop::canonical_desktop_path(kSupportWindowDesktop);
  return WindowStart{executable, {"--support-ui"}, environment.entries(),
                     tokens::ProcessIdentity{token.token(), desktop.window_station, desktop.desktop}};
}

}  // namespace

Result<UiProcess, std::string> spawn_ui(const std::filesystem::path& executable, const tokens::TokenHandle& token,
                                        const UserEnvironment& environment, std::string_view request_line) {
  auto job = platform::Job::create();
  if (!job) return ui_unavailable();

  WindowStart start = window_start(executable, token, environment);
  platform::ProcessOptions options;
  options.executable = std::move(start.executable);
  options.arguments = std::move(start.arguments);
  options.environment = std::move(start.environment);
  options.standard_input = platform::StdioSpec::pipe();
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::null();
  options.suspended = true;
  options.identity = std::move(start.identity);

  auto started = platform::start_process(options, &*job);
  if (!started) return ui_unavailable();
  if (!started->process.resume().ok()) {
    (void)job->terminate(1);
    return ui_unavailable();
  }
  platform::PipeHandle input = std::move(started->stdin_pipe);
  UiProcess window(std::move(started->process), std::move(*job), std::move(started->stdout_pipe));
  // The child sees the end of its input after the one line; a window that
  // never reads it cannot hold the caller.
  auto writer = platform::PipeWriter::start(std::move(input), std::string(request_line));
  if (!writer || !writer->join_for(kRequestWriteBound).ok()) return ui_unavailable();
  return window;
}

std::string reply_line(std::string_view output) {
  output = output.substr(0, std::min(output.size(), kMaxUiLineBytes + 1));
  if (const std::size_t lf = output.find('\n'); lf != std::string_view::npos) output = output.substr(0, lf + 1);
  return std::string(output);
}

Result<std::string, std::string> launch_support_window(const WindowLaunch& launch) {
  auto user = platform::sessions::query_user_token(launch.session_id);
  if (!user) return confirmation_unavailable();
  auto token = launch_token(*user);
  if (!token) return fail(std::move(token).error());
  // The window must run as exactly the logon the question is meant for.
  auto session = core::token_information::read_u32(*token, tokens::TokenInformationClass::kTokenSessionId);
  if (token_binding(*token, launch.session_id) != std::optional<std::string>(launch.expected_binding) ||
      !session || *session != launch.session_id) {
    return confirmation_unavailable();
  }
  auto environment = UserEnvironment::create(*token);
  if (!environment) return fail(std::move(environment).error());

  const std::uint64_t now = now_ms();
  if (launch.deadline_ms <= now) return ui_unavailable();
  WindowStart start = window_start(launch.executable, *token, *environment);
  core::program_runner::Program program;
  program.executable = std::move(start.executable);
  program.arguments = std::move(start.arguments);
  program.environment = std::move(start.environment);
  program.identity = std::move(start.identity);
  program.input = launch.request_line;
  program.output_limit = kMaxUiLineBytes + 1;
  core::program_runner::Watch watch;
  watch.time_limit = std::chrono::milliseconds(std::min(launch.deadline_ms - now, kMaxWindowWaitMs));
  // From the start on every path ends the window through its job.
  auto ran = core::program_runner::run(program, watch);
  if (!ran || ran->ending != core::program_runner::Ending::kExited || ran->output.error) return ui_unavailable();
  return reply_line(ran->output.bytes);
}

}  // namespace ostrel::service::support_runtime::windows_ui
