#include "seams/update_client.hpp"

#include <chrono>

#include "polling.hpp"

namespace ostrel::service {

void run_update_worker(std::string, std::string, std::filesystem::path, core::AgentCredentials,
                       std::shared_ptr<const core::AdminMessageVerifier>, const std::atomic<bool>& stop) {
  while (!stop.load()) core::wait_interruptible(stop, std::chrono::hours(24));
}

}  // namespace ostrel::service
