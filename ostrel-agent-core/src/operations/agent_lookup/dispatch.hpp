// The tool dispatch of agent operations: maps a checked, authorized grant's
// tool to the code that does the work and turns every outcome into a status
// ("completed", "failed", "cancelled") and a bounded result value.
//
// Called by the agent-operation worker on its thread, one operation at a
// time; the callbacks it builds are called synchronously by the tools.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "computer_use/desktop_cua.hpp"
#include "operations/agent_lookup/tools.hpp"
#include "operations/agent_lookup/worker.hpp"

namespace ostrel::core::agent_lookup {

inline constexpr std::size_t kInventoryArtifactLimit = 8388608;
inline constexpr std::size_t kBundleArtifactLimit = 33554432;

// Runs the grant's tool once; never fails as a call.
OperationOutcome execute(const AgentOperationGrant& grant, const AgentLookupControl& control,
                         const std::atomic<bool>& stop,
                         const std::shared_ptr<DesktopCuaExecutor>& executor,
                         const Tools& tools);

// "cancelled" and "authorization_expired_or_revoked" give the cancelled
// artifact object; every other code ("failed", {"error": code}).
OperationOutcome artifact_failure(std::string_view code);

}  // namespace ostrel::core::agent_lookup
