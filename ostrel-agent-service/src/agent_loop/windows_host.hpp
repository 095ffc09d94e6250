// The Windows service "OstrelAgent": the dispatcher start, the service main,
// its control handler and the worker thread that runs the agent. The only
// place that talks to the service control manager.
//
// `run` is called once from `main` on the main thread; the dispatcher calls
// the service main on that thread, controls arrive on its control thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/service_config.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/service_control.hpp"

namespace ostrel::service::windows_host {

inline constexpr std::string_view kServiceName = "OstrelAgent";

// Status fields reported at Running and at Stopped.
inline constexpr std::uint32_t kControlsAccepted = 0x5;  // stop and shutdown
inline constexpr std::uint32_t kWaitHintMs = 5000;
inline constexpr std::uint32_t kExitStopRequested = 0;
inline constexpr std::uint32_t kExitWorkerExited = 1;

inline constexpr std::string_view kEnteredRunningLine = "Ostrel Windows service entered Running state";
inline constexpr std::string_view kStopRequestedLine = "Ostrel Windows service stop requested";
inline constexpr std::string_view kWorkerExitedLine = "Ostrel agent main worker exited unexpectedly; stopping service";
inline constexpr std::string_view kStoppedLine = "Ostrel Windows service stopped";
inline constexpr std::string_view kStoppedDuringStartupPrefix = "Ostrel service stopped during startup: ";
inline constexpr std::string_view kConfigurationRejectedPrefix = "Ostrel service configuration rejected: ";
inline constexpr std::string_view kCleanupPendingPrefix = "Retired installation cleanup remains pending: ";
inline constexpr std::string_view kRetiredInstallation =
    "Ostrel installation has a verified retirement tombstone; service will not re-enroll";

enum class StopReason : std::uint8_t { kStopRequested, kMainWorkerExited };

// What the worker thread runs. Tests replace the agent and its neighbours.
struct WorkerHooks {
  std::function<Result<ServiceConfig, std::string>()> read_configuration;
  std::function<void(const ServiceConfig&, const std::atomic<bool>& stop)> run_agent;
  std::function<Status<std::string>(const std::filesystem::path& data_directory)> resume_retired_cleanup;
  std::function<Status<std::string>(const std::filesystem::path& data_directory)> finalize_verified_retirement;
  std::function<void(std::string_view)> log;
};
WorkerHooks default_worker_hooks();

// The service-side calls of the service control manager.
struct ServiceControlApi {
  std::function<Result<platform::service_control::StatusHandle, platform::service_control::ScmError>(
      std::string_view, platform::service_control::ControlHandler)>
      register_control_handler;
  std::function<Status<platform::service_control::ScmError>(const platform::service_control::StatusHandle&,
                                                            const platform::service_control::ServiceStatus&)>
      set_service_status;
};
ServiceControlApi platform_service_control();

// The control handler's answer to one control: Stop and Shutdown ask the
// service to stop (0); everything else is not implemented (120).
std::uint32_t answer_control(std::uint32_t control, const std::function<void(StopReason)>& send);

// The data directory as far as the retirement check needs it before the
// configuration is read: OSTREL_DATA_DIRECTORY, or the installation default
// once that name is gone.
std::filesystem::path startup_data_directory();

// True when "server-retired.json" is there (whatever it is) or its metadata
// cannot be read for a reason other than absence.
bool retirement_tombstone_present(const std::filesystem::path& data_directory);

// The worker thread's body: a retired installation resumes its cleanup and
// ends without reading the configuration, and so does one whose verified
// retirement stopped before its tombstone (receipt present, record
// "retirement_pending"), which first gets the tombstone; otherwise the
// configuration is read and the agent runs until it returns.
void run_worker(const WorkerHooks& hooks, const std::atomic<bool>& stop);

// The service main, steps in order: handler, Running, worker thread, first
// stop reason, stop flag, join, Stopped.
void service_main(const std::vector<std::string>& arguments, const WorkerHooks& hooks,
                  const ServiceControlApi& scm);

// The service main the dispatcher calls, on the real agent and manager.
void ffi_service_main(const std::vector<std::string>& arguments);

// Starts the dispatcher for "OstrelAgent" with ffi_service_main; returns once
// the service has stopped, or the dispatcher's error when it cannot start.
[[nodiscard]] Status<platform::service_control::ScmError> run();

}  // namespace ostrel::service::windows_host
