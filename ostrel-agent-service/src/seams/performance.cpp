#include "seams/performance.hpp"

#include <atomic>

namespace ostrel::service::performance {

void run_performance_worker(std::string, std::string, core::AgentCredentials, const std::atomic<bool>& stop) {
  // Idle until stopped: the generation notifies the flag, so this costs no
  // wake-ups at all.
  while (!stop.load()) stop.wait(false);
}

}  // namespace ostrel::service::performance
