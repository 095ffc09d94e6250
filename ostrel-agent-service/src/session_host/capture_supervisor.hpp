// The service's supervisor of the interactive capture helper: on its own
// thread ("ostrel-interactive-capture-supervisor") it keeps exactly one
// capture helper (this executable in the "--capture-helper" role) alive in
// the active console session, LocalSystem moved into that session, on
// "winsta0\Default", inside a kill-on-close job. A helper of a session that
// is no longer the console's is ended through its job; one that exits is
// replaced, in CPU-safe mode after the media watchdog's exit code 44096
// (until the console session changes).
//
// Helpers that end soon after their start and launches that fail are
// retried with a back-off (500 ms doubling to 5 s; a helper that lived 30 s
// or a new console session resets it), and lines that would repeat on
// every pass are written when they first occur and then once a minute, so
// a helper that cannot start neither spins nor floods the event log.
//
// Only the supervisor thread touches its state; the stop flag is read
// after every pass and every sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::string_view kCaptureSupervisorThread = "ostrel-interactive-capture-supervisor";
inline constexpr std::chrono::milliseconds kCaptureSupervisorPass{250};
inline constexpr std::chrono::milliseconds kHelperEndWait{5000};
inline constexpr std::chrono::seconds kHelperHealthyAfter{30};
inline constexpr std::chrono::seconds kRepeatedLineEvery{60};

inline constexpr std::string_view kSupervisorBadEndpoint = "capture supervisor refused an invalid Gateway API base";
inline constexpr std::string_view kHelperPaused = "DXGI capture helper paused: no active console session";
inline constexpr std::string_view kHelperWatchdogExit =
    "GPU media watchdog exited the helper; relaunching this console helper in CPU-safe mode";

// The only kind of desktop a helper serves: the session's input desktop.
enum class CaptureDesktop : std::uint8_t { kActive };
// "Active", as log lines name it.
std::string_view debug_text(CaptureDesktop desktop);

struct CaptureTarget {
  std::uint32_t session = 0;
  CaptureDesktop desktop = CaptureDesktop::kActive;
  friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
};

// One launched helper. Destroying it closes the job (which ends the helper)
// and its handles without waiting: the supervisor waits for the process
// first, once, up to 5 s.
class CaptureHelperProcess {
 public:
  virtual ~CaptureHelperProcess() = default;
  // The full exit code once the helper has ended; nothing while it runs.
  virtual std::optional<std::uint32_t> exit_code() = 0;
  // Closes the job: ends the helper and everything it started.
  virtual void close_job() = 0;
  virtual void wait_for(std::chrono::milliseconds limit) = 0;
};

struct CaptureLaunchError {
  std::string text;          // the failing step's text, its code included
  std::uint32_t win32 = 0;   // the last system error when it was logged
};

using CaptureHelperLauncher = std::function<Result<std::unique_ptr<CaptureHelperProcess>, CaptureLaunchError>(
    std::uint32_t session, const std::string& endpoint, bool cpu_safe)>;

// What the supervisor works with; the real ones by default.
struct CaptureSupervisorWorld {
  std::function<std::uint32_t()> active_console_session;
  CaptureHelperLauncher launch;
  std::function<void(std::string_view)> log;
  core::Clocks clocks = core::system_clocks();
};
CaptureSupervisorWorld real_capture_supervisor_world();

// One trailing "/" dropped; the origin (the text without a final "/api/v2")
// must be a valid public origin. The normalised text keeps "/api/v2".
std::optional<std::string> normalize_capture_control_endpoint(std::string_view api_base);

// The helper's arguments after the program path: "--capture-helper",
// "active", the endpoint and, in CPU-safe mode, "--cpu-safe-mode".
std::vector<std::string> capture_helper_arguments(const std::string& endpoint, bool cpu_safe);
// "\"<exe>\" --capture-helper active \"<endpoint>\"[ --cpu-safe-mode]".
std::string capture_helper_command_line(const std::filesystem::path& executable, const std::string& endpoint,
                                        bool cpu_safe);

// Starts `executable` (the running one when empty) as the helper of
// `session`: a new kill-on-close job, this process's token duplicated and
// moved into the session, suspended on "winsta0\Default", then resumed.
Result<std::unique_ptr<CaptureHelperProcess>, CaptureLaunchError> launch_capture_helper(
    std::uint32_t session, const std::string& endpoint, bool cpu_safe, const std::filesystem::path& executable = {});

// Returns when `stop` is set, or at once when the endpoint is refused.
void supervise_capture_helpers(const std::atomic<bool>& stop, std::string_view endpoint,
                               const CaptureSupervisorWorld& world);
// The worker generation's entry, with the real world.
void supervise_interactive_capture_helper(const std::atomic<bool>& stop, std::string frame_control_endpoint);

}  // namespace ostrel::service
