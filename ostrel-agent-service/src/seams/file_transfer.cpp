#include "seams/file_transfer.hpp"

#include <atomic>

namespace ostrel::service::file_transfer::runtime {

void run(std::string, std::string, core::AgentCredentials, std::shared_ptr<const core::AdminMessageVerifier>,
         const std::atomic<bool>& stop) {
  // Idle until stopped: the generation notifies the flag, so this costs no
  // wake-ups at all.
  while (!stop.load()) stop.wait(false);
}

}  // namespace ostrel::service::file_transfer::runtime
