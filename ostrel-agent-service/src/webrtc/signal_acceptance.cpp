#include "webrtc/signal_acceptance.hpp"

#include "base/agent_logging.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::service::webrtc {

namespace json = core::json;

Result<VerifiedSignal, std::string> accept_inbound_signal(std::string_view text,
                                                          const core::AgentCredentials& credentials,
                                                          const core::AdminMessageVerifier& verifier,
                                                          std::string_view device_id, std::string_view route_path,
                                                          std::uint64_t now_ms) {
  auto envelope = core::parse_hpke_envelope(text);
  if (!envelope) return fail(std::string(kRejectedMalformedEnvelope));
  if (envelope->key_id != credentials.e2e_key_id() || envelope->device_id != device_id ||
      envelope->kind != core::kSessionGrantKind) {
    return fail(std::string(kRejectedWrongContext));
  }
  auto plaintext = credentials.open_ws_grant_at_path(device_id, route_path, *envelope);
  if (!plaintext) return fail(std::string(kRejectedUnauthenticatedPrefix) + plaintext.error());
  auto reject = [](std::string_view reason) { return std::string(kRejectedUnsignedPrefix).append(reason); };
  auto signed_envelope = core::SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope) return fail(reject(kInvalidEncryptedSignedEnvelope));
  auto payload = verifier.verify(*signed_envelope, now_ms);
  if (!payload) return fail(reject(core::message(payload.error())));
  auto signal = verify_signal_payload(*payload);
  if (!signal) return fail(reject(signal.error()));
  return std::move(signal).value();
}

SignalRoute* bind_inbound_signal(const VerifiedSignal& signal, SignalRoute& primary, SignalRoute* observer) {
  SignalRoute* route = &primary;
  if (signal.observer) {
    if (observer == nullptr) return nullptr;
    route = observer;
  }
  if (std::holds_alternative<OfferSignal>(signal.message)) {
    if (signal.operator_connection_id == 0) return nullptr;
    route->operator_connection_id.store(signal.operator_connection_id);
    core::log_agent_event(kOfferReceived);
    return route;
  }
  if (signal.operator_connection_id != 0 && signal.operator_connection_id != route->operator_connection_id.load()) {
    return nullptr;
  }
  if (std::holds_alternative<EndSignal>(signal.message)) route->session_live.store(false);
  return route;
}

json::Value outbound_signal_json(const SignalMessage& message, bool observer, std::uint64_t operator_connection_id) {
  json::Value body = signal_message_to_json(message);
  auto put = [&](std::string_view key, json::Value v) {
    if (json::Value* existing = body.find(key)) {
      *existing = std::move(v);
    } else {
      body.as_object().push_back({std::string(key), std::move(v)});
    }
  };
  put("operator_connection_id", operator_connection_id);
  put("observer", observer);
  return body;
}

}  // namespace ostrel::service::webrtc
