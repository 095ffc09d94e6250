#include "policy/gateway_selection.hpp"

#include <utility>
#include <vector>

#include "policy/gateway_override.hpp"
#include "policy/remote_agent_policy.hpp"
#include "policy/remote_agent_policy_runtime.hpp"

namespace ostrel::core::gateway_policy {

std::string_view message(SelectionError error) {
  switch (error) {
    case SelectionError::kDeviceIdInvalid:
      return "Gateway policy device ID is invalid";
    case SelectionError::kNoAgentPolicyCandidate:
      return "no current Agent Policy Gateway candidate passed normal TLS and health checks";
    case SelectionError::kBootstrapUnhealthy:
      return "configured bootstrap Gateway failed normal TLS validation or /health";
    case SelectionError::kNoSignedCandidate:
      return "no Admin-signed Gateway candidate completed normal TLS, Gateway health, and authenticated "
             "policy roundtrip";
    case SelectionError::kAgentCredentialMissing:
      return "agent credential is missing for Gateway policy request";
    case SelectionError::kHttpRequestFailed:
      return "Gateway policy HTTP request did not succeed";
    case SelectionError::kSignedStatusNotSuccessful:
      return "Admin-signed Gateway policy response status was not successful";
    case SelectionError::kNotSignedEnvelope:
      return "Gateway policy response was not an Admin signed envelope";
    case SelectionError::kSignatureRejected:
      return "Admin Gateway policy signature rejected: ";
    case SelectionError::kUnexpectedKind:
      return "Admin Gateway policy response kind was unexpected";
    case SelectionError::kBodyMissing:
      return "Admin Gateway policy body is missing";
    case SelectionError::kBodyInvalid:
      return "Admin Gateway policy body is invalid";
  }
  return "Gateway policy HTTP request did not succeed";
}

namespace {

Err<std::string> fail_with(SelectionError error) { return fail(std::string(message(error))); }

}  // namespace

Result<FetchedPolicy, std::string> fetch_policy(HeartbeatTransport& transport, const AgentCredentials& credentials,
                                                const AdminMessageVerifier& verifier,
                                                std::string_view candidate_origin, std::string_view api_route,
                                                std::string_view device_id, std::uint64_t known_revision) {
  return fetch_policy(transport, credentials, verifier, candidate_origin, api_route, device_id, known_revision,
                      *system_clocks().wall);
}

Result<FetchedPolicy, std::string> fetch_policy(HeartbeatTransport& transport, const AgentCredentials& credentials,
                                                const AdminMessageVerifier& verifier,
                                                std::string_view candidate_origin, std::string_view api_route,
                                                std::string_view device_id, std::uint64_t known_revision,
                                                const WallClock& clock) {
  const std::string endpoint = policy_endpoint(candidate_origin, api_route, device_id);
  const std::optional<std::string> token = credentials.agent_token();
  if (!token) return fail_with(SelectionError::kAgentCredentialMissing);

  json::Object payload;
  payload.push_back({"known_revision", known_revision});
  auto sealed = credentials.seal_http_request_with_id("POST", endpoint, device_id, std::move(payload));
  if (!sealed) return fail(std::move(sealed).error());

  auto reply = transport.post_json(endpoint, sealed->body, *token);
  if (!reply) return fail(std::move(reply).error());
  if (reply->status != 200 || reply->body.empty()) return fail_with(SelectionError::kHttpRequestFailed);

  auto opened = credentials.open_http_response("POST", endpoint, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status != 200) return fail_with(SelectionError::kSignedStatusNotSuccessful);

  auto envelope = SignedEnvelope::from_bytes(opened->body);
  if (!envelope) return fail_with(SelectionError::kNotSignedEnvelope);

  // The durable verifier records the message id: an answer seen before is a
  // replay and refused.
  const std::uint64_t verified_at_ms = now_ms(clock);
  auto admin_payload = verifier.verify(*envelope, verified_at_ms);
  if (!admin_payload) {
    return fail(std::string(message(SelectionError::kSignatureRejected)) +
                std::string(core::message(admin_payload.error())));
  }
  if (admin_payload->kind != kGatewayPolicyKind) return fail_with(SelectionError::kUnexpectedKind);
  const json::Value* body = admin_payload->find_extra("body");
  if (body == nullptr) return fail_with(SelectionError::kBodyMissing);
  auto policy = read_gateway_policy(*body);
  if (!policy) return fail_with(SelectionError::kBodyInvalid);
  if (auto valid = policy->validate(); !valid) return fail(std::string(message(valid.error())));

  return FetchedPolicy{std::move(policy).value(), std::move(envelope).value(), verified_at_ms};
}

Result<std::optional<GatewayPolicy>, std::string> configured_agent_gateway_policy() {
  using Out = std::optional<GatewayPolicy>;
  auto configured = remote_agent_policy::configured_policy();
  if (!configured) return fail(std::move(configured).error());
  if (configured->state != remote_agent_policy::ConfiguredPolicyState::kActive || !configured->policy ||
      !configured->policy->effective.gateway) {
    return Out{};
  }
  GatewayPolicy policy =
      remote_agent_policy::to_gateway_policy(*configured->policy->effective.gateway, configured->policy->revision);
  if (auto valid = policy.validate(); !valid) return fail(std::string(message(valid.error())));
  return Out{std::move(policy)};
}

Result<GatewaySelection, std::string> resolve_startup_gateway_with_health(
    std::string_view control_endpoint, std::string_view device_id, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key, const std::filesystem::path& data_directory,
    const AgentCredentials& credentials, const AdminMessageVerifier& verifier, HeartbeatTransport& transport,
    const HealthProbe& health) {
  return resolve_startup_gateway_with_health(control_endpoint, device_id, admin_signing_key_id,
                                             admin_signing_public_key, data_directory, credentials, verifier,
                                             transport, health, configured_agent_gateway_policy,
                                             *system_clocks().wall);
}

namespace {

GatewaySelection chosen(const CandidateToTry& candidate, std::optional<std::uint64_t> revision,
                        const WallClock& clock) {
  return GatewaySelection{candidate.source, candidate.url, revision, candidate.local_override, now_ms(clock)};
}

}  // namespace

Result<GatewaySelection, std::string> resolve_startup_gateway_with_health(
    std::string_view control_endpoint, std::string_view device_id, std::string_view admin_signing_key_id,
    std::string_view admin_signing_public_key, const std::filesystem::path& data_directory,
    const AgentCredentials& credentials, const AdminMessageVerifier& verifier, HeartbeatTransport& transport,
    const HealthProbe& health, const AgentPolicyGatewaySource& agent_policy_gateway, const WallClock& clock) {
  if (!valid_identifier(device_id, kMaxDeviceIdLength)) return fail_with(SelectionError::kDeviceIdInvalid);

  auto parts = heartbeat_endpoint_parts(control_endpoint);
  if (!parts) return fail(std::string(message(parts.error())));
  const std::string& configured_origin = parts->origin;
  const std::string_view api_route = parts->api_route;

  auto stored = load_persisted_policy(data_directory, device_id, admin_signing_key_id, admin_signing_public_key);
  if (!stored) return fail(stored.error().message());

  auto loaded_override = gateway_override::load_local_override(data_directory, now_ms(clock));
  if (!loaded_override) return fail(loaded_override.error().message());
  std::optional<std::string> override_url;
  if (*loaded_override) override_url = (*loaded_override)->public_url;

  auto agent_policy = agent_policy_gateway();
  if (!agent_policy) return fail(std::move(agent_policy).error());

  if (*agent_policy) {
    // The Agent policy alone decides: nothing is fetched or stored, and the
    // configured origin is no candidate.
    const GatewayPolicy& policy = **agent_policy;
    std::vector<CandidateToTry> order;
    if (override_url) order.push_back({std::string(kLocalOverrideSource), *override_url, true});
    for (const GatewayCandidate& c : policy.ordered_enabled()) order.push_back({c.id, c.public_url, false});
    for (const CandidateToTry& candidate : order) {
      if (health(candidate.url)) {
        return record_selection(data_directory, chosen(candidate, policy.revision, clock));
      }
    }
    return fail_with(SelectionError::kNoAgentPolicyCandidate);
  }

  std::optional<GatewayPolicy> held;
  if (*stored) held = std::move((*stored)->policy);

  for (int pass = 1; pass <= kMaxSignedPolicyPasses; ++pass) {
    bool accepted_newer = false;
    for (const CandidateToTry& candidate : candidate_order(held, override_url, configured_origin)) {
      if (!health(candidate.url)) continue;
      auto fetched = fetch_policy(transport, credentials, verifier, candidate.url, api_route, device_id,
                                  held ? held->revision : 0, clock);
      if (!fetched) continue;
      auto update = classify_policy_update(held, fetched->policy);
      if (!update) continue;  // older, or different under the held revision
      if (*update == GatewayPolicyUpdate::kUnchanged) {
        return record_selection(data_directory, chosen(candidate, held->revision, clock));
      }
      PersistedPolicy record{kStoreVersion, fetched->verified_at_ms, fetched->policy, fetched->signed_envelope};
      if (auto persisted = persist_policy(data_directory, record); !persisted) {
        return fail(persisted.error().message());
      }
      held = std::move(fetched->policy);
      accepted_newer = true;
      break;  // the next pass walks the new policy's candidates
    }
    if (!accepted_newer) break;
  }

  if (!held) {
    if (!health(configured_origin)) return fail_with(SelectionError::kBootstrapUnhealthy);
    CandidateToTry bootstrap{std::string(kBootstrapSelectionId), configured_origin, false};
    return record_selection(data_directory, chosen(bootstrap, std::nullopt, clock));
  }
  return fail_with(SelectionError::kNoSignedCandidate);
}

}  // namespace ostrel::core::gateway_policy
