// Test-side Agent policy documents: sample policies, their Admin-signed
// envelopes, the cache file, and the process environment that
// configured_policy reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "policy/remote_agent_policy.hpp"
#include "scoped_environment.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "trust/secure_protocol.hpp"
#include "support/admin_signing.hpp"

namespace ostrel::testing {

inline constexpr const char* kPolicyDevice = "device-1";
inline constexpr const char* kPolicySigningKeyId = "admin-signing-1";

// A valid policy of `revision` with a one-candidate Gateway component.
core::remote_agent_policy::ResolvedAgentPolicy sample_agent_policy(std::uint64_t revision);
// The policy as the Admin writes it into "body".
std::string agent_policy_body(const core::remote_agent_policy::ResolvedAgentPolicy& policy);

struct PolicyPayload {
  std::string device_id = kPolicyDevice;
  std::string message_id = "policy-1";
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::string kind = "agent_policy";
  std::optional<std::string> body;  // JSON text; none: no "body" member
  std::string extra_members;        // appended as is, e.g. R"(,"session_id":"s-1")"
};
std::string payload_text(const PolicyPayload& payload);

// The policy signed as issued at `issued_at_ms`, valid for 60 s.
core::SignedEnvelope signed_policy(const AdminSigner& signer,
                                   const core::remote_agent_policy::ResolvedAgentPolicy& policy,
                                   std::uint64_t issued_at_ms, const std::string& message_id = "policy-1",
                                   const std::string& device_id = kPolicyDevice);

// Writes data_directory/agent-policy.json.
void write_policy_cache(const std::filesystem::path& data_directory,
                        const core::remote_agent_policy::Record& record);

// The four variables of configured_policy for `signer` and kPolicyDevice.
std::unique_ptr<ScopedEnvironment> policy_environment(const std::filesystem::path& data_directory,
                                                      const AdminSigner& signer);

}  // namespace ostrel::testing
