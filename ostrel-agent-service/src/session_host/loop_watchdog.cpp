#include "session_host/loop_watchdog.hpp"

#include <stdexcept>
#include <thread>

#include "base/agent_logging.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/threads.hpp"

namespace ostrel::service {

std::shared_ptr<LoopProgress> start_loop_watchdog(std::string thread_name, std::string message,
                                                  std::chrono::milliseconds limit) {
  auto progress = std::make_shared<LoopProgress>(std::chrono::steady_clock::now());
  auto started = platform::start_detached_thread(std::move(thread_name), [progress, message, limit] {
    for (;;) {
      std::this_thread::sleep_for(kLoopWatchdogPeriod);
      const auto now = std::chrono::steady_clock::now();
      const auto last = progress->last();
      const auto stalled = now > last ? now - last : std::chrono::steady_clock::duration::zero();
      if (stalled < limit) continue;
      core::log_agent_event(message);
      // No cleanup: the stalled thread may hold any lock.
      platform::exit_process_now(1);
    }
  });
  if (!started) throw std::runtime_error(kLoopWatchdogStartFailed);
  return progress;
}

}  // namespace ostrel::service
