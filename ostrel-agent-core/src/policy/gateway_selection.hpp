// Start-up Gateway selection: which Gateway origin the heartbeat and the
// endpoint-bound workers use, and the sealed round trip that fetches the
// Admin-signed Gateway policy from a candidate.
//
// The agent loop calls resolve_startup_gateway_with_health on its own thread
// whenever it holds an agent token and no Gateway is active; it blocks for
// its network calls and logs nothing (the caller logs the outcome). Its only
// memory between calls is gateway-policy.json, gateway-override.json and
// gateway-selection.json. The administration program's Gateway check calls
// fetch_policy and shows its texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/gateway_policy.hpp"
#include "policy/gateway_policy_store.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::gateway_policy {

// The fixed texts of the selection and the policy fetch; message() gives them.
// Texts of the modules called on the way are passed on unchanged.
enum class SelectionError : std::uint8_t {
  kDeviceIdInvalid,
  kNoAgentPolicyCandidate,
  kBootstrapUnhealthy,
  kNoSignedCandidate,
  kAgentCredentialMissing,
  kHttpRequestFailed,
  kSignedStatusNotSuccessful,
  kNotSignedEnvelope,
  kSignatureRejected,  // followed by the verifier's text
  kUnexpectedKind,
  kBodyMissing,
  kBodyInvalid,
};
std::string_view message(SelectionError error);

inline constexpr int kMaxSignedPolicyPasses = 4;
inline constexpr std::size_t kMaxDeviceIdLength = 128;

// A Gateway health check: origin as stored, true only for a healthy Gateway.
// The service passes gateway_health.
using HealthProbe = std::function<bool(std::string_view origin)>;

// The Gateway policy carried by the currently verified Agent policy: none
// when that policy is not active or has no Gateway component.
using AgentPolicyGatewaySource = std::function<Result<std::optional<GatewayPolicy>, std::string>()>;

// What fetch_policy got: the validated policy, the envelope as received and
// the time it was verified at.
struct FetchedPolicy {
  GatewayPolicy policy;
  SignedEnvelope signed_envelope;
  std::uint64_t verified_at_ms = 0;
};

// Sealed POST {"known_revision": N} to the candidate's policy endpoint; the
// reply is opened through the credentials and its body, a second signed
// envelope of kind "gateway_policy", passes `verifier` (with its replay
// ledger) at the current time. Writes nothing.
[[nodiscard]] Result<FetchedPolicy, std::string> fetch_policy(HeartbeatTransport& transport,
                                                              const AgentCredentials& credentials,
                                                              const AdminMessageVerifier& verifier,
                                                              std::string_view candidate_origin,
                                                              std::string_view api_route,
                                                              std::string_view device_id,
                                                              std::uint64_t known_revision);
[[nodiscard]] Result<FetchedPolicy, std::string> fetch_policy(HeartbeatTransport& transport,
                                                              const AgentCredentials& credentials,
                                                              const AdminMessageVerifier& verifier,
                                                              std::string_view candidate_origin,
                                                              std::string_view api_route,
                                                              std::string_view device_id,
                                                              std::uint64_t known_revision,
                                                              const WallClock& clock);

// The Agent policy's Gateway component as a validated GatewayPolicy with the
// Agent policy's revision; none unless that policy is active and has one.
// The agent loop also calls it every 300 s to compare revisions.
[[nodiscard]] Result<std::optional<GatewayPolicy>, std::string> configured_agent_gateway_policy();

// The selection record, or the text that ended the selection. May delete an
// expired override, replace gateway-policy.json and gateway-selection.json.
[[nodiscard]] Result<GatewaySelection, std::string> resolve_startup_gateway_with_health(
    std::string_view control_endpoint, std::string_view device_id, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key, const std::filesystem::path& data_directory,
    const AgentCredentials& credentials, const AdminMessageVerifier& verifier, HeartbeatTransport& transport,
    const HealthProbe& health);

// The same with the Agent-policy source and the clock given (tests).
[[nodiscard]] Result<GatewaySelection, std::string> resolve_startup_gateway_with_health(
    std::string_view control_endpoint, std::string_view device_id, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key, const std::filesystem::path& data_directory,
    const AgentCredentials& credentials, const AdminMessageVerifier& verifier, HeartbeatTransport& transport,
    const HealthProbe& health, const AgentPolicyGatewaySource& agent_policy_gateway, const WallClock& clock);

}  // namespace ostrel::core::gateway_policy
