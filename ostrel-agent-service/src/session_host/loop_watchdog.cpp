#include "session_host/loop_watchdog.hpp"

#include <stdexcept>
#include <system_error>

#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "base/polling.hpp"
#include "ostrel/platform/process.hpp"

namespace ostrel::service {

LoopWatchdog::LoopWatchdog(std::string thread_name, std::string message, std::chrono::milliseconds limit)
    : progress_(std::make_shared<LoopProgress>(std::chrono::steady_clock::now())),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
  try {
    thread_ = core::NamedThread(std::move(thread_name), [progress = progress_, stop = stop_, message, limit] {
      while (!stop->load()) {
        core::wait_interruptible(*stop, kLoopWatchdogPeriod);
        if (stop->load()) return;
        const auto now = std::chrono::steady_clock::now();
        const auto last = progress->last();
        const auto stalled = now > last ? now - last : std::chrono::steady_clock::duration::zero();
        if (stalled < limit) continue;
        core::log_agent_event(message);
        // No cleanup: the stalled thread may hold any lock.
        platform::exit_process_now(1);
      }
    });
  } catch (const std::system_error&) {
    throw std::runtime_error(kLoopWatchdogStartFailed);
  }
}

LoopWatchdog::~LoopWatchdog() {
  core::request_stop(*stop_);
  (void)thread_.join();
}

std::unique_ptr<LoopWatchdog> start_loop_watchdog(std::string thread_name, std::string message,
                                                  std::chrono::milliseconds limit) {
  return std::make_unique<LoopWatchdog>(std::move(thread_name), std::move(message), limit);
}

}  // namespace ostrel::service
