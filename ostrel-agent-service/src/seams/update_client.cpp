#include "seams/update_client.hpp"

#include <atomic>

#include "installer_monitor.hpp"

namespace ostrel::service {

void run_update_worker(std::string, std::string, std::filesystem::path data_directory, core::AgentCredentials,
                       std::shared_ptr<const core::AdminMessageVerifier>, const std::atomic<bool>& stop) {
  // What the worker does at its start: an installer child left by an
  // earlier run is re-attached and watched until it exits.
  const InstallerActiveGuard guard = std::make_shared<std::atomic<bool>>(false);
  reattach_installer_at_worker_start(data_directory, guard);
  // Then idle until stopped: the generation notifies the flag, so this costs
  // no wake-ups at all.
  while (!stop.load()) stop.wait(false);
}

}  // namespace ostrel::service
