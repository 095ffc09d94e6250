// Starting and closing one tray: the administration program with `--tray`
// in a user session, under that user's unelevated token, and the WM_CLOSE
// to its tray windows when the supervisor stops. Used by the supervisor
// thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::tray_runtime {

inline constexpr std::u16string_view kTrayWindowClass = u"OstrelAgentTrayWindow";
inline constexpr std::u16string_view kTrayDesktop = u"winsta0\\default";

// The failing step of a launch (or of the supervisor's start-up), in the
// order the steps run.
enum class LaunchStage {
  kProgramDataDirectory,
  kWtsEnumerateSessions,
  kWtsQueryUserToken,
  kOwnUserToken,
  kTokenElevationType,
  kLinkedUserToken,
  kOwnLinkedToken,
  kTokenElevation,
  kUserEnvironment,
  kCreateProcessAsUser,
  kOwnChildProcess,
  kChildExitCode,
};
std::string_view stage_name(LaunchStage stage);

struct LaunchFailure {
  // The Win32 error of the failing call, when it has one.
  std::optional<std::uint32_t> win32_error;
  LaunchStage stage = LaunchStage::kCreateProcessAsUser;
};

// "Tray launch failure session=S stage=NAME[ win32_error=N]".
std::string launch_failure_line(std::uint32_t session, const LaunchFailure& failure);

// One running tray. The handle is closed when the object goes; that
// neither ends nor waits for the process.
class TrayChild {
 public:
  virtual ~TrayChild() = default;
  virtual std::uint32_t id() const = 0;
  // A wait with timeout 0 answers signalled.
  virtual bool exited() = 0;
  // GetExitCodeProcess, or its Win32 error.
  virtual Result<std::uint32_t, std::uint32_t> exit_code() = 0;
  // TerminateProcess.
  virtual void terminate(std::uint32_t exit_code) = 0;
};

// Starts `"<admin_program>" --tray` in `session` under the session user's
// token, or its linked token for a full administrator; an elevated token is
// refused (stage "token_elevation" without a Win32 error). The user's
// environment block, the desktop "winsta0\default", no job: a tray outlives
// the service and ends by itself once the status is no longer published.
Result<std::unique_ptr<TrayChild>, LaunchFailure> launch_tray(std::uint32_t session,
                                                              const std::filesystem::path& admin_program);

// EnumWindows over the desktop, posting WM_CLOSE to each window of class
// "OstrelAgentTrayWindow" that belongs to `process_id`.
void post_close_to_process_windows(std::uint32_t process_id);

}  // namespace ostrel::service::tray_runtime
