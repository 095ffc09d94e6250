#include "seams/tray_runtime.hpp"

#include <chrono>

#include "polling.hpp"

namespace ostrel::service::tray_runtime {

void run(const std::atomic<bool>& stop, std::filesystem::path, std::filesystem::path) {
  while (!stop.load()) core::wait_interruptible(stop, std::chrono::hours(24));
}

}  // namespace ostrel::service::tray_runtime
