// Signed input-command polling is not built into this agent yet: the worker
// only waits for its stop flag on "ostrel-input-poll" and returns.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "admin_verifier.hpp"
#include "credentials.hpp"

namespace ostrel::service {

void run_input_command_worker(std::string control_endpoint, std::string device_id,
                              core::AgentCredentials credentials, core::AgentCredentials input_credentials,
                              std::shared_ptr<const core::AdminMessageVerifier> verifier,
                              const std::atomic<bool>& stop);

}  // namespace ostrel::service
