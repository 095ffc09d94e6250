#include "tray_runtime/tray_launch.hpp"

#include <array>
#include <chrono>
#include <span>

#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::service::tray_runtime {

namespace platform = ostrel::platform;
namespace tokens = platform::tokens;

std::string_view stage_name(LaunchStage stage) {
  switch (stage) {
    case LaunchStage::kProgramDataDirectory: return "program_data_directory";
    case LaunchStage::kWtsEnumerateSessions: return "wts_enumerate_sessions";
    case LaunchStage::kWtsQueryUserToken: return "wts_query_user_token";
    case LaunchStage::kOwnUserToken: return "own_user_token";
    case LaunchStage::kTokenElevationType: return "token_elevation_type";
    case LaunchStage::kLinkedUserToken: return "linked_user_token";
    case LaunchStage::kOwnLinkedToken: return "own_linked_token";
    case LaunchStage::kTokenElevation: return "token_elevation";
    case LaunchStage::kUserEnvironment: return "user_environment";
    case LaunchStage::kCreateProcessAsUser: return "create_process_as_user";
    case LaunchStage::kOwnChildProcess: return "own_child_process";
    case LaunchStage::kChildExitCode: return "child_exit_code";
  }
  return "create_process_as_user";
}

std::string launch_failure_line(std::uint32_t session, const LaunchFailure& failure) {
  std::string line = "Tray launch failure session=" + std::to_string(session) + " stage=" +
                     std::string(stage_name(failure.stage));
  if (failure.win32_error) line += " win32_error=" + std::to_string(*failure.win32_error);
  return line;
}

namespace {

// Only codes that read as non-negative 32-bit numbers count as a Win32 error.
LaunchFailure failure(LaunchStage stage, std::uint32_t code) {
  LaunchFailure f;
  f.stage = stage;
  if (static_cast<std::int32_t>(code) >= 0) f.win32_error = code;
  return f;
}

Result<std::uint32_t, std::uint32_t> read_u32(const tokens::TokenHandle& token, tokens::TokenInformationClass info) {
  std::array<std::uint8_t, 4> bytes{};
  std::uint32_t returned = 0;
  auto read = tokens::get_token_information(token, info, bytes, &returned);
  if (!read) return fail(read.error());
  if (returned != 4) return fail(std::uint32_t{122});  // ERROR_INSUFFICIENT_BUFFER
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

class ProcessChild final : public TrayChild {
 public:
  explicit ProcessChild(platform::Process process) : process_(std::move(process)) {}
  std::uint32_t id() const override { return process_.id(); }
  bool exited() override { return process_.wait_for(std::chrono::milliseconds(0)) == platform::WaitOutcome::kExited; }
  Result<std::uint32_t, std::uint32_t> exit_code() override {
    auto status = process_.exit_status();
    if (!status) return fail(std::uint32_t{6});  // ERROR_INVALID_HANDLE: not ended
    return status->code;
  }
  void terminate(std::uint32_t code) override { (void)process_.terminate(code); }

 private:
  platform::Process process_;
};

}  // namespace

Result<std::unique_ptr<TrayChild>, LaunchFailure> launch_tray(std::uint32_t session,
                                                              const std::filesystem::path& admin_program) {
  auto user = platform::sessions::query_user_token(session);
  if (!user) return fail(failure(LaunchStage::kWtsQueryUserToken, user.error()));
  auto type = read_u32(*user, tokens::TokenInformationClass::kTokenElevationType);
  if (!type) return fail(failure(LaunchStage::kTokenElevationType, type.error()));
  std::optional<tokens::TokenHandle> linked;
  if (*type == static_cast<std::uint32_t>(tokens::ElevationType::kFull)) {
    auto twin = tokens::query_linked_token(*user);
    if (!twin) return fail(failure(LaunchStage::kLinkedUserToken, twin.error()));
    linked = std::move(twin).value();
  }
  const tokens::TokenHandle& chosen = linked ? *linked : *user;
  auto elevated = read_u32(chosen, tokens::TokenInformationClass::kTokenElevation);
  if (!elevated) return fail(failure(LaunchStage::kTokenElevation, elevated.error()));
  // A tray never runs elevated.
  if (*elevated != 0) return fail(LaunchFailure{std::nullopt, LaunchStage::kTokenElevation});

  auto environment = platform::create_environment_block(chosen);
  if (!environment) return fail(failure(LaunchStage::kUserEnvironment, environment.error()));
  if (environment->empty()) return fail(LaunchFailure{std::nullopt, LaunchStage::kUserEnvironment});

  const platform::desktop::DesktopPath desktop = platform::desktop::canonical_desktop_path(kTrayDesktop);
  platform::ProcessOptions options;
  options.executable = admin_program;
  options.arguments = {"--tray"};
  options.environment = std::move(environment).value();
  options.identity = tokens::ProcessIdentity{chosen.token(), desktop.window_station, desktop.desktop};
  // No job: the tray outlives a service that is killed.
  auto started = platform::start_process(options);
  if (!started) return fail(failure(LaunchStage::kCreateProcessAsUser, platform::win32_error_of(started.error())));
  return std::unique_ptr<TrayChild>(std::make_unique<ProcessChild>(std::move(started->process)));
}

void post_close_to_process_windows(std::uint32_t process_id) {
  namespace win = platform::window;
  (void)win::enum_windows([process_id](win::Hwnd window) {
    std::uint32_t owner = 0;
    win::get_window_thread_process_id(window, &owner);
    char16_t name[64] = {};
    const int units = win::get_class_name(window, name, 64);
    const std::string class_name = platform::utf16::to_utf8_lossy(std::u16string_view(name, units > 0 ? units : 0));
    if (owner == process_id && class_name == "OstrelAgentTrayWindow") {
      win::post_message(window, win::kWmClose, 0, 0);
    }
    return true;
  });
}

}  // namespace ostrel::service::tray_runtime
