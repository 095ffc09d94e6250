// The Gateway check of the Connection page: for every candidate of the
// cached Admin-signed Gateway policy, and a typed Gateway URL, the two steps
// the agent makes at start-up (TLS with the Gateway's health answer, then a
// sealed policy round trip to the Admin through that Gateway with the
// agent's own credentials), reported as lines.
//
// The check acts as the agent from another process but leaves its files as
// they are: the credentials are opened without creating anything, the
// verifier keeps its replay record in memory, and a received policy is only
// looked at. Reading the override deletes an expired one, as the service's
// reader does.
//
// Blocking (health probes and posts, one candidate after another); runs on
// a worker thread of the window. No state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin_ui/service_environment.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/gateway_override.hpp"
#include "policy/gateway_policy.hpp"
#include "policy/gateway_policy_store.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kManualCheckId = "manual-check";
inline constexpr std::string_view kOverrideCheckId = "local-override-check";

// The Agent policy's Gateway component (as the process's own environment
// finds it), else the stored gateway-policy.json verified again.
[[nodiscard]] Result<std::optional<core::gateway_policy::GatewayPolicy>, std::string> load_gateway_policy(
    const std::filesystem::path& data_directory, std::string_view device_id, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key);

// Everything needed to act as the agent.
struct GatewayCheckContext {
  std::string control_endpoint;
  std::filesystem::path data_directory;
  core::AgentCredentials credentials;
  std::shared_ptr<const core::AdminMessageVerifier> verifier;
  std::optional<core::gateway_policy::GatewayPolicy> policy;
  std::uint64_t known_revision = 0;  // 0 without a policy
  std::optional<core::gateway_override::LocalGatewayOverride> local_override;
  std::optional<core::gateway_policy::GatewaySelection> last_selection;
};

// From an Environment list at `now_ms` (the descriptor's verification time
// and the override's), or the first failing step's text.
[[nodiscard]] Result<GatewayCheckContext, std::string> gateway_check_context(const EnvironmentList& list,
                                                                            std::string_view device_id,
                                                                            std::uint64_t now_ms);
// read_environment, then the above at the current time.
[[nodiscard]] Result<GatewayCheckContext, std::string> gateway_check_context(std::string_view device_id);

enum class RoundTrip : std::uint8_t { kPassed, kFailed, kNotReached };
std::string_view round_trip_word(RoundTrip state);

struct GatewayCandidateStatus {
  std::string id;
  std::string public_url;
  std::uint16_t priority = 0;
  bool enabled = false;
  bool gateway_passed = false;
  RoundTrip round_trip = RoundTrip::kNotReached;
  std::optional<std::uint64_t> policy_revision;  // only when the round trip passed
  std::string detail;                            // never empty
};

// One candidate, every failure a state of the result.
GatewayCandidateStatus inspect_gateway_candidate_with_health(
    std::string_view control_endpoint, const core::gateway_policy::GatewayCandidate& candidate,
    std::uint64_t known_revision, std::string_view device_id, const core::AgentCredentials& credentials,
    const core::AdminMessageVerifier& verifier, core::HeartbeatTransport& transport);

// The typed URL with surrounding white space and every trailing "/" removed.
std::string typed_gateway_url(std::string_view text);

// The whole check: the report (lines joined with CR LF) or one error text.
[[nodiscard]] Result<std::string, std::string> check_signed_gateway_candidates(std::string_view typed_url,
                                                                              std::string_view device_id,
                                                                              std::uint16_t priority);
// The same on a built context and transport, with `now_ms` for the override's
// hours and the last heartbeat's text given (tests).
[[nodiscard]] Result<std::string, std::string> gateway_check_report(const GatewayCheckContext& context,
                                                                   std::string_view typed_url,
                                                                   std::string_view device_id,
                                                                   std::uint16_t priority,
                                                                   core::HeartbeatTransport& transport,
                                                                   std::uint64_t now_ms,
                                                                   std::string_view heartbeat_text);

}  // namespace ostrel::admin_ui
