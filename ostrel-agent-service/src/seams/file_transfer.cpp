#include "seams/file_transfer.hpp"

#include <chrono>

#include "polling.hpp"

namespace ostrel::service::file_transfer::runtime {

void run(std::string, std::string, core::AgentCredentials, std::shared_ptr<const core::AdminMessageVerifier>,
         const std::atomic<bool>& stop) {
  while (!stop.load()) core::wait_interruptible(stop, std::chrono::hours(24));
}

}  // namespace ostrel::service::file_transfer::runtime
