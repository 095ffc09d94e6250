// HeartbeatPublisher::enroll: the one-time enrollment token traded for the
// agent token, sealed to the Admin and answered to the agent's own key.
#include <utility>

#include "base/json_writer.hpp"
#include "identity/heartbeat.hpp"
#include "reports/inventory/inventory.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core {

Result<std::string, HeartbeatError> HeartbeatPublisher::enrollment_body(const inventory::HostInventory& inventory,
                                                                        std::string_view enrollment_token) const {
  json::Writer w;
  w.begin_object()
      .field("id", device_id_)
      .field("name", inventory.hostname)
      .key("metadata")
      .begin_object()
      .field("agent", kRegistrationAgentName)
      .key("os");
  inventory::write_json(w, inventory.os);
  if (agent_id_) w.field("agent_id", *agent_id_);
  w.end_object().field("enrollment_token", enrollment_token).field("e2e_public_key", credentials_.e2e_public_key());
  if (initial_console_policy_) {
    w.key("initial_console_policy")
        .begin_object()
        .field("schema_version", initial_console_policy_->schema_version)
        .field("allow_login_input", initial_console_policy_->allow_login_input)
        .field("allow_secure_desktop_input", initial_console_policy_->allow_secure_desktop_input)
        .end_object();
  }
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(HeartbeatError::payload(text.error().message()));
  return std::move(text).value();
}

Status<HeartbeatError> HeartbeatPublisher::enroll(const inventory::HostInventory& inventory) const {
  if (credentials_.has_agent_token()) return reconcile_identity_state();

  auto enrollment_token = credentials_.enrollment_token();
  if (!enrollment_token) return fail(HeartbeatError::missing_enrollment_token());
  if (!admin_hpke_key_id_ || !admin_hpke_public_key_) {
    return fail(HeartbeatError::transport("admin HPKE key is not configured"));
  }

  auto body = enrollment_body(inventory, *enrollment_token);
  if (!body) return fail(body.error());
  const ByteView plaintext(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
  auto sealed = AgentE2eKey::seal_to(*admin_hpke_public_key_, *admin_hpke_key_id_, device_id_, kEnrollmentKind,
                                     plaintext);
  if (!sealed) return fail(HeartbeatError::transport(sealed.error().message()));
  auto request = write_hpke_envelope(*sealed);
  if (!request) return fail(HeartbeatError::payload(request.error().message()));

  auto reply = transport_->enroll_json(registration_endpoint_, *request);
  if (!reply) return fail(HeartbeatError::transport(reply.error()));

  auto envelope = parse_hpke_envelope(*reply);
  if (!envelope) return fail(HeartbeatError::payload(envelope.error().message()));
  if (envelope->key_id != credentials_.e2e_key_id() || envelope->device_id != device_id_ ||
      envelope->kind != kEnrollmentResponseKind) {
    return fail(HeartbeatError::transport("encrypted enrollment response metadata mismatch"));
  }
  auto opened = credentials_.open_e2e_message(*envelope);
  if (!opened) return fail(HeartbeatError::transport(opened.error().message()));
  auto signed_envelope = SignedEnvelope::from_bytes(*opened);
  if (!signed_envelope) return fail(HeartbeatError::payload(signed_envelope.error().message()));

  if (!verifier_) return fail(HeartbeatError::transport("admin signing key is not configured"));
  auto payload = verifier_->verify(*signed_envelope, unix_ms_saturating(wall_->now()));
  if (!payload) return fail(HeartbeatError::transport(std::string(message(payload.error()))));
  if (payload->kind != kEnrollmentKind) {
    return fail(HeartbeatError::transport("unexpected signed enrollment response kind"));
  }
  const json::Value* signed_body = payload->find_extra("body");
  const json::Value* token = signed_body ? signed_body->find("agent_token") : nullptr;
  if (token == nullptr || !token->is_string()) {
    return fail(HeartbeatError::transport("signed enrollment response omitted agent token"));
  }

  if (auto s = credentials_.store_agent_token(token->as_string()); !s) {
    return fail(HeartbeatError::credential_persistence(s.error().message()));
  }
  if (auto s = reconcile_identity_state(); !s) return s;
  if (auto s = credentials_.clear_enrollment_token(); !s) {
    return fail(HeartbeatError::credential_persistence(s.error().message()));
  }
  return {};
}

}  // namespace ostrel::core
