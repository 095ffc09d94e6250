// Update polling is not built into this agent yet: the worker on
// "ostrel-update-poll" only re-attaches to an installer child that an earlier
// run left in the launch gate, then waits for its stop flag and returns.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "admin_verifier.hpp"
#include "credentials.hpp"

namespace ostrel::service {

void run_update_worker(std::string control_endpoint, std::string device_id,
                       std::filesystem::path data_directory, core::AgentCredentials credentials,
                       std::shared_ptr<const core::AdminMessageVerifier> verifier,
                       const std::atomic<bool>& stop);

}  // namespace ostrel::service
