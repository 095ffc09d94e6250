#include "identity/heartbeat.hpp"

#include <chrono>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/gateway_policy.hpp"
#include "reports/inventory/inventory.hpp"

namespace ostrel::core {

namespace {

constexpr std::string_view kHttpUnauthorized = "HTTP status 401";

// Only Unicode White_Space, as the service configuration judges it.
bool blank(std::string_view text) { return platform::trim_unicode_white_space(text).empty(); }

}  // namespace

Status<HeartbeatError> validate_endpoint(std::string_view endpoint) {
  if (!gateway_policy::heartbeat_endpoint_parts(endpoint)) return fail(HeartbeatError::invalid_endpoint());
  return {};
}

Result<std::string, HeartbeatError> derive_registration_endpoint(std::string_view endpoint) {
  if (auto s = validate_endpoint(endpoint); !s) return fail(s.error());
  if (endpoint.ends_with(kHeartbeatRouteV2)) {
    std::string url(endpoint.substr(0, endpoint.size() - kHeartbeatRouteV2.size()));
    return url.append(kRegistrationRouteV2);
  }
  if (endpoint.ends_with(kHeartbeatRouteLegacy)) {
    std::string url(endpoint.substr(0, endpoint.size() - kHeartbeatRouteLegacy.size()));
    return url.append(kRegistrationRouteLegacy);
  }
  return fail(HeartbeatError::invalid_endpoint());
}

Result<std::uint64_t, HeartbeatError> unix_time_ms(const WallClock& clock) {
  const auto now = unix_now_ms_since_epoch(clock);
  if (!now) return fail(HeartbeatError::transport("system clock is invalid"));
  return *now;
}

Result<HeartbeatPublisher, HeartbeatError> HeartbeatPublisher::create(std::string endpoint, std::string device_id,
                                                                      AgentCredentials credentials) {
  return create(std::move(endpoint), std::move(device_id), std::move(credentials),
                std::make_shared<HttpHeartbeatTransport>(), *system_clocks().wall);
}

Result<HeartbeatPublisher, HeartbeatError> HeartbeatPublisher::create(std::string endpoint, std::string device_id,
                                                                      AgentCredentials credentials,
                                                                      std::shared_ptr<HeartbeatTransport> transport,
                                                                      const WallClock& wall) {
  if (auto s = validate_endpoint(endpoint); !s) return fail(s.error());
  auto registration = derive_registration_endpoint(endpoint);
  if (!registration) return fail(registration.error());
  if (blank(device_id)) return fail(HeartbeatError::empty_device_id());

  HeartbeatPublisher p(std::move(credentials), std::move(transport), wall);
  p.uses_v2_routes_ = endpoint.ends_with(kHeartbeatRouteV2);
  p.endpoint_ = std::move(endpoint);
  p.registration_endpoint_ = std::move(registration).value();
  p.device_id_ = std::move(device_id);
  return p;
}

Result<HeartbeatPublisher, HeartbeatError> HeartbeatPublisher::with_agent_id(std::string_view agent_id) const {
  auto normalised = identity::validate_agent_id(agent_id);
  if (!normalised) return fail(HeartbeatError::payload(std::string(identity::message(normalised.error()))));
  HeartbeatPublisher p = *this;
  p.agent_id_ = std::move(normalised).value();
  return p;
}

HeartbeatPublisher HeartbeatPublisher::with_identity_sync_context(IdentitySyncContext context) const {
  HeartbeatPublisher p = *this;
  p.identity_sync_context_ = std::move(context);
  return p;
}

HeartbeatPublisher HeartbeatPublisher::with_e2e_security(std::string admin_hpke_key_id,
                                                         std::string admin_hpke_public_key,
                                                         std::shared_ptr<const AdminMessageVerifier> verifier) const {
  HeartbeatPublisher p = *this;
  p.credentials_.configure_admin_hpke(admin_hpke_key_id, admin_hpke_public_key);
  p.credentials_.configure_admin_verifier(verifier);
  p.admin_hpke_key_id_ = std::move(admin_hpke_key_id);
  p.admin_hpke_public_key_ = std::move(admin_hpke_public_key);
  p.verifier_ = std::move(verifier);
  return p;
}

HeartbeatPublisher HeartbeatPublisher::with_initial_console_policy(InitialConsolePolicy policy) const {
  HeartbeatPublisher p = *this;
  p.initial_console_policy_ = policy;
  return p;
}

std::filesystem::path HeartbeatPublisher::identity_record_path() const {
  return credentials_.data_directory() / identity::kIdentityRecordFileName;
}

Result<std::string, HeartbeatError> HeartbeatPublisher::heartbeat_body(
    const inventory::HostInventory& inventory) const {
  json::Writer w;
  w.begin_object().field("device_id", device_id_);
  if (uses_v2_routes_) {
    if (identity::is_canonical_uuid_v4(device_id_)) w.field("entity_id", device_id_);
    if (agent_id_) w.field("agent_id", *agent_id_);
  }
  w.field("state", "online").key("inventory");
  inventory::write_json(w, inventory);
  w.field("user_state", inventory::user_state_text(inventory.user_state)).end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(HeartbeatError::payload(text.error().message()));
  return std::move(text).value();
}

Status<HeartbeatError> HeartbeatPublisher::publish(const inventory::HostInventory& inventory) const {
  auto body = heartbeat_body(inventory);
  if (!body) return fail(body.error());
  auto token = credentials_.agent_token();
  if (!token) return fail(HeartbeatError::missing_agent_credential());
  auto value = json::parse(*body);
  if (!value) return fail(HeartbeatError::payload(value.error().message()));

  auto sealed = credentials_.seal_http_request("POST", endpoint_, device_id_, std::move(value).value());
  if (!sealed) return fail(HeartbeatError::transport(sealed.error()));

  auto reply = transport_->post_json(endpoint_, *sealed, *token);
  if (!reply) {
    // A rejected token may mean the server retired us; only a verified
    // retirement changes the answer.
    if (reply.error() == kHttpUnauthorized) {
      if (auto retired = check_server_retirement(); retired && *retired) {
        return fail(HeartbeatError::retirement_verified());
      }
    }
    return fail(HeartbeatError::transport(reply.error()));
  }
  if (reply->body.empty()) return fail(HeartbeatError::transport("missing signed heartbeat response"));

  auto opened = credentials_.open_http_response("POST", endpoint_, reply->body);
  if (!opened) return fail(HeartbeatError::transport(opened.error()));
  if (reply->status != 200) {
    return fail(HeartbeatError::transport("encrypted heartbeat response used unexpected HTTP status"));
  }
  // The signed status is the Admin's answer: a failure inside a reply that
  // travelled with 200 is still a failure, and spends nothing.
  if (opened->status < 200 || opened->status > 299) {
    return fail(HeartbeatError::transport("HTTP status " + std::to_string(opened->status)));
  }
  if (auto s = persist_identity_sync(opened->body); !s) return s;
  if (auto s = credentials_.clear_enrollment_token(); !s) {
    return fail(HeartbeatError::credential_persistence(s.error().message()));
  }
  return {};
}

}  // namespace ostrel::core
