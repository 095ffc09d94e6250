#include "agent_loop/windows_host.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_loop/agent_loop.hpp"
#include "agent_loop/retirement_completion.hpp"
#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "identity/retirement.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"

namespace ostrel::service::windows_host {
namespace {

namespace sc = platform::service_control;

constexpr std::string_view kDataDirectoryVariable = "OSTREL_DATA_DIRECTORY";

// Many senders, one receiver that takes only the first reason.
class StopChannel {
 public:
  void send(StopReason reason) {
    {
      std::lock_guard lock(mu_);
      if (first_) return;
      first_ = reason;
    }
    cv_.notify_all();
  }
  StopReason receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<StopReason> first_;
};

sc::ServiceStatus status_report(std::uint32_t state, std::uint32_t exit_code) {
  sc::ServiceStatus status;
  status.service_type = sc::kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = kControlsAccepted;
  status.win32_exit_code = exit_code;
  status.service_specific_exit_code = 0;
  status.check_point = 0;
  status.wait_hint = kWaitHintMs;
  return status;
}

}  // namespace

WorkerHooks default_worker_hooks() {
  WorkerHooks hooks;
  hooks.read_configuration = [] { return ServiceConfig::from_environment(); };
  hooks.run_agent = [](const ServiceConfig& config, const std::atomic<bool>& stop) { service::run_agent(config, stop); };
  hooks.resume_retired_cleanup = [](const std::filesystem::path& data_directory) {
    return service::resume_retired_cleanup(data_directory);
  };
  hooks.finalize_verified_retirement = [](const std::filesystem::path& data_directory) {
    return service::finalize_verified_retirement(data_directory);
  };
  hooks.log = [](std::string_view line) { core::log_agent_event(line); };
  return hooks;
}

ServiceControlApi platform_service_control() {
  ServiceControlApi api;
  api.register_control_handler = [](std::string_view name, sc::ControlHandler handler) {
    return sc::register_control_handler(name, std::move(handler));
  };
  api.set_service_status = [](const sc::StatusHandle& handle, const sc::ServiceStatus& status) {
    return sc::set_service_status(handle, status);
  };
  return api;
}

std::uint32_t answer_control(std::uint32_t control, const std::function<void(StopReason)>& send) {
  if (control == sc::kServiceControlStop || control == sc::kServiceControlShutdown) {
    send(StopReason::kStopRequested);
    return sc::kNoError;
  }
  return sc::kErrorCallNotImplemented;
}

std::filesystem::path startup_data_directory() {
  auto named = platform::get_env(kDataDirectoryVariable);
  if (named && !named->empty()) {
    // A value that names no drive path fails the configuration read later.
    if (auto path = platform::drives::host_path_of(*named)) return std::move(*path);
  }
  return platform::default_data_directory();
}

bool retirement_tombstone_present(const std::filesystem::path& data_directory) {
  auto entry = platform::query_entry(data_directory / core::identity::kTombstoneFileName);
  // An unreadable entry may hide a tombstone: treat it as one.
  if (!entry) return true;
  return entry->exists();
}

void run_worker(const WorkerHooks& hooks, const std::atomic<bool>& stop) {
  // A retired installation no longer has a configuration that validates
  // (the identity record is pending or gone, the owned names may be
  // removed), so the tombstone is looked at first, or an interrupted
  // retirement could never be finished.
  const std::filesystem::path data_directory = startup_data_directory();
  if (retirement_tombstone_present(data_directory)) {
    if (auto resumed = hooks.resume_retired_cleanup(data_directory); !resumed) {
      hooks.log(std::string(kCleanupPendingPrefix) + resumed.error());
    }
    hooks.log(kRetiredInstallation);
    return;
  }
  // A crash between the "retirement_pending" record and the tombstone: the
  // configuration check refuses that record, so the retirement is finished
  // here, tombstone first.
  if (verified_retirement_in_progress(data_directory)) {
    if (auto finished = hooks.finalize_verified_retirement(data_directory); !finished) {
      hooks.log(std::string(kCleanupPendingPrefix) + finished.error());
    }
    hooks.log(kRetiredInstallation);
    return;
  }
  auto config = hooks.read_configuration();
  if (!config) {
    hooks.log(std::string(kConfigurationRejectedPrefix) + config.error());
    return;
  }
  hooks.run_agent(*config, stop);
}

void service_main(const std::vector<std::string>& arguments, const WorkerHooks& hooks,
                  const ServiceControlApi& scm) {
  (void)arguments;  // start arguments carry nothing for this service
  auto channel = std::make_shared<StopChannel>();

  auto handle = scm.register_control_handler(kServiceName, [channel](std::uint32_t control) {
    return answer_control(control, [&](StopReason reason) { channel->send(reason); });
  });
  if (!handle) {
    hooks.log(std::string(kStoppedDuringStartupPrefix) + handle.error().message());
    return;
  }
  if (auto reported = scm.set_service_status(*handle, status_report(sc::kServiceRunning, 0)); !reported) {
    hooks.log(std::string(kStoppedDuringStartupPrefix) + reported.error().message());
    return;
  }
  hooks.log(kEnteredRunningLine);

  std::atomic<bool> stop{false};
  std::thread worker;
  try {
    worker = std::thread([&hooks, &stop, channel] {
      try {
        run_worker(hooks, stop);
      } catch (...) {
        // An abnormal end counts as the worker having exited; nothing is logged.
      }
      channel->send(StopReason::kMainWorkerExited);
    });
  } catch (const std::system_error&) {
    // No thread for the agent: the service cannot do its work.
    channel->send(StopReason::kMainWorkerExited);
  }

  const StopReason reason = channel->receive();
  hooks.log(reason == StopReason::kStopRequested ? kStopRequestedLine : kWorkerExitedLine);
  core::request_stop(stop);
  if (worker.joinable()) worker.join();

  const std::uint32_t exit_code = reason == StopReason::kStopRequested ? kExitStopRequested : kExitWorkerExited;
  if (auto reported = scm.set_service_status(*handle, status_report(sc::kServiceStopped, exit_code)); !reported) {
    hooks.log(std::string(kStoppedDuringStartupPrefix) + reported.error().message());
    return;
  }
  hooks.log(kStoppedLine);
}

void ffi_service_main(const std::vector<std::string>& arguments) {
  service_main(arguments, default_worker_hooks(), platform_service_control());
}

Status<sc::ScmError> run() {
  return sc::run_service_dispatcher(kServiceName, [](const std::vector<std::string>& arguments) {
    ffi_service_main(arguments);
  });
}

}  // namespace ostrel::service::windows_host
