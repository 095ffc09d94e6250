#include "seams/performance.hpp"

#include <chrono>

#include "polling.hpp"

namespace ostrel::service::performance {

void run_performance_worker(std::string, std::string, core::AgentCredentials, const std::atomic<bool>& stop) {
  while (!stop.load()) core::wait_interruptible(stop, std::chrono::hours(24));
}

}  // namespace ostrel::service::performance
