#include "seams/update_client.hpp"

#include <atomic>

namespace ostrel::service {

void run_update_worker(std::string, std::string, std::filesystem::path, core::AgentCredentials,
                       std::shared_ptr<const core::AdminMessageVerifier>, const std::atomic<bool>& stop) {
  // Idle until stopped: the generation notifies the flag, so this costs no
  // wake-ups at all.
  while (!stop.load()) stop.wait(false);
}

}  // namespace ostrel::service
