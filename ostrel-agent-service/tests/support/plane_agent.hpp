// An agent that talks to the test control plane, for the tests and
// benchmarks that run agent code in their own process: its credentials in a
// data directory (a fresh end-to-end key, the plane's Admin keys pinned, an
// agent token stored), the Admin verifier with its replay ledger there, and
// the plane told the agent's public key.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "control_plane.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service::testing {

inline constexpr std::string_view kPlaneAgentToken = "agent-token.0123456789_abcdefghijklmnop";

struct PlaneAgent {
  core::AgentCredentials credentials;
  std::shared_ptr<core::AdminMessageVerifier> verifier;
};

// `state` members go to the plane's shared state together with the key.
[[nodiscard]] Result<PlaneAgent, std::string> make_plane_agent(ostrel::testing::ControlPlane& plane,
                                                               const std::filesystem::path& data,
                                                               std::string_view device_id,
                                                               const nlohmann::json& state = nlohmann::json::object());

}  // namespace ostrel::service::testing
