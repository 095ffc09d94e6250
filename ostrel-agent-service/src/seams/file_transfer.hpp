// The file-transfer session runtime is not built into this agent yet: the worker
// only waits for its stop flag on "ostrel-file-transfer" and returns.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service::file_transfer::runtime {

void run(std::string control_endpoint, std::string device_id, core::AgentCredentials credentials,
         std::shared_ptr<const core::AdminMessageVerifier> verifier, const std::atomic<bool>& stop);

}  // namespace ostrel::service::file_transfer::runtime
