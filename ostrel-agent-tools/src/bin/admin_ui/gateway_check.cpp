#include "admin_ui/gateway_check.hpp"

#include <utility>
#include <vector>

#include "admin_ui/agent_status.hpp"
#include "base/encoding.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/gateway_selection.hpp"
#include "trust/admin_identity.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::admin_ui {

namespace gp = core::gateway_policy;
namespace go = core::gateway_override;

namespace {

constexpr std::string_view kRoundTripFailed = "Gateway health passed; authenticated Admin roundtrip failed: ";
constexpr std::uint64_t kHourMs = 3'600'000;

GatewayCandidateStatus status_of(const gp::GatewayCandidate& candidate) {
  GatewayCandidateStatus status;
  status.id = candidate.id;
  status.public_url = candidate.public_url;
  status.priority = candidate.priority;
  status.enabled = candidate.enabled;
  return status;
}

std::string candidate_lines(const GatewayCandidateStatus& s) {
  std::string line = s.id + " · priority " + std::to_string(s.priority) + " · TLS/Gateway " +
                     (s.gateway_passed ? "passed" : "failed") + " · Admin roundtrip " +
                     std::string(round_trip_word(s.round_trip));
  if (s.round_trip == RoundTrip::kPassed && s.policy_revision) line += " · rev " + std::to_string(*s.policy_revision);
  return line + "\r\n  " + s.detail;
}

}  // namespace

Result<std::optional<gp::GatewayPolicy>, std::string> load_gateway_policy(const std::filesystem::path& data_directory,
                                                                          std::string_view device_id,
                                                                          std::string_view admin_signing_key_id,
                                                                          std::string_view admin_signing_public_key) {
  using Out = std::optional<gp::GatewayPolicy>;
  auto configured = gp::configured_agent_gateway_policy();
  if (!configured) return fail(std::move(configured).error());
  if (*configured) return std::move(configured).value();
  auto stored = gp::load_persisted_policy(data_directory, device_id, admin_signing_key_id, admin_signing_public_key);
  if (!stored) return fail(stored.error().message());
  if (!*stored) return Out{};
  return Out{std::move((*stored)->policy)};
}

Result<GatewayCheckContext, std::string> gateway_check_context(const EnvironmentList& list, std::string_view device_id,
                                                               std::uint64_t now_ms) {
  const auto endpoint = env_value(list, "OSTREL_CONTROL_ENDPOINT");
  if (!endpoint) return fail_text("Ostrel heartbeat endpoint is missing");
  const auto directory = data_directory(list);
  if (!directory) return fail_text("protected agent data directory is not configured");
  const auto signing_key_id = env_value(list, "OSTREL_ADMIN_SIGNING_KEY_ID");
  if (!signing_key_id) return fail_text("pinned Admin signing key ID is missing");
  const auto signing_key = env_value(list, "OSTREL_ADMIN_SIGNING_PUBLIC_KEY");
  if (!signing_key) return fail_text("pinned Admin signing key is missing");
  const auto hpke_key_id = env_value(list, "OSTREL_ADMIN_HPKE_KEY_ID");
  if (!hpke_key_id) return fail_text("pinned Admin HPKE key ID is missing");
  const auto hpke_key = env_value(list, "OSTREL_ADMIN_HPKE_PUBLIC_KEY");
  if (!hpke_key) return fail_text("pinned Admin HPKE key is missing");

  // In memory only: the service's replay record is the service's.
  auto verifier = core::AdminMessageVerifier::create(*signing_key_id, *signing_key, std::string(device_id));
  if (!verifier) return fail_text("pinned Admin signing identity is invalid");

  const auto descriptor_b64 = env_value(list, "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64");
  if (!descriptor_b64) return fail_text("signed Admin HPKE descriptor is missing");
  const auto descriptor_bytes = core::encoding::base64_decode(*descriptor_b64);
  if (!descriptor_bytes) return fail_text("signed Admin HPKE descriptor encoding is invalid");
  auto descriptor = core::SignedEnvelope::from_bytes(*descriptor_bytes);
  if (!descriptor) return fail_text("signed Admin HPKE descriptor is invalid");
  auto payload = (*verifier)->verify(*descriptor, now_ms);
  if (!payload) return fail_text("signed Admin HPKE descriptor verification failed");
  const core::json::Value* body = payload->find_extra("body");
  const std::string* body_key_id = body ? core::json::string_member(*body, "admin_hpke_key_id") : nullptr;
  const std::string* body_key = body ? core::json::string_member(*body, "admin_hpke_public_key") : nullptr;
  if (payload->kind != core::admin_identity::kKeyDescriptorKind || !body || !body->is_object() || !body_key_id ||
      !body_key || *body_key_id != *hpke_key_id || *body_key != *hpke_key) {
    return fail_text("signed Admin HPKE descriptor does not match the configured key");
  }

  // Opening the credentials makes a key where none is; that key is the
  // service's to make (the server learns it at enrollment), so without one
  // there is nothing to act as.
  const auto key_file = platform::query_entry(*directory / core::kAgentKeyFileName);
  if (!key_file || key_file->kind != platform::EntryKind::kRegularFile) {
    return fail_text("protected device credentials could not be opened");
  }
  auto credentials = core::AgentCredentials::open(*directory);
  if (!credentials) return fail_text("protected device credentials could not be opened");
  credentials->configure_admin_hpke(*hpke_key_id, *hpke_key);
  credentials->configure_admin_verifier(*verifier);

  auto policy = load_gateway_policy(*directory, device_id, *signing_key_id, *signing_key);
  if (!policy) return fail(std::move(policy).error());
  auto local_override = go::load_local_override(*directory, now_ms);
  if (!local_override) return fail(local_override.error().message());
  auto selection = gp::load_gateway_selection(*directory);
  if (!selection) return fail(std::move(selection).error());

  const std::uint64_t known = *policy ? (*policy)->revision : 0;
  return GatewayCheckContext{*endpoint,
                             *directory,
                             std::move(credentials).value(),
                             std::move(verifier).value(),
                             std::move(policy).value(),
                             known,
                             std::move(local_override).value(),
                             std::move(selection).value()};
}

Result<GatewayCheckContext, std::string> gateway_check_context(std::string_view device_id) {
  auto list = read_environment();
  if (!list) return fail(std::move(list).error());
  return gateway_check_context(*list, device_id, unix_time_ms());
}

std::string_view round_trip_word(RoundTrip state) {
  switch (state) {
    case RoundTrip::kPassed: return "passed";
    case RoundTrip::kFailed: return "failed";
    case RoundTrip::kNotReached: return "not reached";
  }
  return "not reached";
}

GatewayCandidateStatus inspect_gateway_candidate_with_health(std::string_view control_endpoint,
                                                             const gp::GatewayCandidate& candidate,
                                                             std::uint64_t known_revision, std::string_view device_id,
                                                             const core::AgentCredentials& credentials,
                                                             const core::AdminMessageVerifier& verifier,
                                                             core::HeartbeatTransport& transport) {
  GatewayCandidateStatus status = status_of(candidate);
  const std::string& origin = candidate.public_url;
  if (!gp::valid_public_origin(origin)) {
    status.detail = "candidate address is not a valid HTTPS origin";
    return status;
  }
  auto parts = gp::heartbeat_endpoint_parts(control_endpoint);
  if (!parts) {
    status.detail = std::string(gp::message(parts.error()));
    return status;
  }
  if (!gp::gateway_health(origin)) {
    status.detail = "normal TLS certificate validation or Gateway health failed";
    return status;
  }
  status.gateway_passed = true;
  status.round_trip = RoundTrip::kFailed;
  // The id goes into the policy path as it stands: one the service would not
  // send is not sent from here either.
  if (!gp::valid_identifier(device_id, gp::kMaxDeviceIdLength)) {
    status.detail = std::string(kRoundTripFailed) + std::string(gp::message(gp::SelectionError::kDeviceIdInvalid));
    return status;
  }
  auto fetched = gp::fetch_policy(transport, credentials, verifier, origin, parts->api_route, device_id, known_revision);
  if (!fetched) {
    status.detail = std::string(kRoundTripFailed) + fetched.error();
    return status;
  }
  if (fetched->policy.revision < known_revision) {
    status.detail = "authenticated Admin returned a policy older than the local revision";
    return status;
  }
  status.round_trip = RoundTrip::kPassed;
  status.policy_revision = fetched->policy.revision;
  status.detail = "pinned Admin signature and device-bound policy roundtrip succeeded";
  return status;
}

std::string typed_gateway_url(std::string_view text) {
  return std::string(core::encoding::without_trailing_slashes(platform::trim_unicode_white_space(text)));
}

Result<std::string, std::string> gateway_check_report(const GatewayCheckContext& context, std::string_view typed_url,
                                                      std::string_view device_id, std::uint16_t priority,
                                                      core::HeartbeatTransport& transport, std::uint64_t now_ms,
                                                      std::string_view heartbeat_text) {
  std::vector<gp::GatewayCandidate> candidates;
  if (context.policy) candidates = context.policy->gateways;
  const std::string url = typed_gateway_url(typed_url);
  if (url.empty()) {
    if (candidates.empty()) return fail_text("No signed Gateway policy is cached. Enter a Gateway URL to check it.");
  } else {
    bool listed = false;
    for (const gp::GatewayCandidate& c : candidates) {
      listed = listed || core::encoding::without_trailing_slashes(c.public_url) == url;
    }
    if (!listed) {
      if (!gp::valid_public_origin(url)) {
        return fail_text("Manual candidate must be an HTTPS origin without credentials, path, query, or fragment.");
      }
      candidates.push_back({std::string(kManualCheckId), url, priority, true, std::nullopt});
    }
  }

  std::vector<std::string> lines;
  lines.push_back(context.policy ? "Admin-signed policy revision " + std::to_string(context.known_revision)
                                 : std::string("No cached Admin policy; checking the manual Gateway only"));
  if (context.local_override) {
    const std::uint64_t left =
        context.local_override->expires_at_ms > now_ms ? context.local_override->expires_at_ms - now_ms : 0;
    lines.push_back("Local override: " + context.local_override->public_url + " · expires in about " +
                    std::to_string(left / kHourMs) + " hour(s)");
  } else {
    lines.emplace_back("Local override: none");
  }
  if (const auto& s = context.last_selection) {
    lines.push_back("Last startup selection: " + s->id + " · " + s->public_url + " · " +
                    (s->used_local_override ? "local override" : "Admin policy/bootstrap"));
  }
  for (const gp::GatewayCandidate& c : candidates) {
    if (!c.enabled) {
      lines.push_back(c.id + " · priority " + std::to_string(c.priority) + " · disabled (not probed)");
      continue;
    }
    lines.push_back(candidate_lines(inspect_gateway_candidate_with_health(
        context.control_endpoint, c, context.known_revision, device_id, context.credentials, *context.verifier,
        transport)));
  }
  lines.push_back("Last authenticated heartbeat: " + std::string(heartbeat_text));

  std::string report;
  for (const std::string& line : lines) {
    if (!report.empty()) report += "\r\n";
    report += line;
  }
  return report;
}

Result<std::string, std::string> check_signed_gateway_candidates(std::string_view typed_url,
                                                                 std::string_view device_id, std::uint16_t priority) {
  auto context = gateway_check_context(device_id);
  if (!context) return fail(std::move(context).error());
  core::HttpHeartbeatTransport transport;
  return gateway_check_report(*context, typed_url, device_id, priority, transport, unix_time_ms(),
                              control_connection_status());
}

}  // namespace ostrel::admin_ui
