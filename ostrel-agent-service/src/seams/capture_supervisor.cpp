#include "seams/capture_supervisor.hpp"

#include <chrono>

#include "polling.hpp"

namespace ostrel::service {

void supervise_interactive_capture_helper(const std::atomic<bool>& stop, std::string) {
  while (!stop.load()) core::wait_interruptible(stop, std::chrono::hours(24));
}

}  // namespace ostrel::service
