// Performance telemetry is not built into this agent yet: the worker
// only waits for its stop flag on "ostrel-performance-telemetry" and returns.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "admin_verifier.hpp"
#include "credentials.hpp"

namespace ostrel::service::performance {

void run_performance_worker(std::string control_endpoint, std::string device_id,
                            core::AgentCredentials credentials, const std::atomic<bool>& stop);

}  // namespace ostrel::service::performance
