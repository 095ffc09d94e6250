#include "webrtc/control_readiness.hpp"

#include <algorithm>
#include <array>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/random.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/secure_protocol.hpp"
#include "webrtc/signal_message.hpp"

namespace ostrel::service::webrtc {

namespace json = core::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

bool whole_seconds_at_least(std::chrono::steady_clock::duration elapsed, seconds limit) {
  return duration_cast<seconds>(elapsed) >= limit;
}

bool media_signal_metadata(json::Value& body, const core::WallClock& clock) { return add_signal_metadata(body, clock); }

}  // namespace

Result<std::string, std::string> control_ready_nonce() {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::try_fill_random(bytes)) return fail(std::string(kSecureRandomUnavailable));
  return core::encoding::base64url_encode(bytes);
}

json::Value control_ready_probe(std::string_view nonce, std::string_view connection_id) {
  return json::Value(json::Object{
      {"type", "control_ready"},
      {"nonce", std::string(nonce)},
      {"connection_id", std::string(connection_id)},
  });
}

json::Value signaling_auth_body() {
  return json::Value(json::Object{
      {"type", "auth"},
      {"capabilities", json::Array{json::Value(kSignalLivenessCapability)}},
  });
}

bool is_control_ready_ack_wire(std::string_view text) {
  if (text.size() > kMaxControlReadyAckBytes) return false;
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kLastWins;
  auto parsed = json::parse(text, options);
  if (!parsed) return false;
  const json::Value* kind = parsed->find("kind");
  return kind != nullptr && kind->is_string() && kind->as_string() == kControlReadyAckKind;
}

bool control_ready_payload_matches(const json::Value& body, std::span<const std::string> nonces,
                                   std::string_view connection_id) {
  if (!body.is_object() || body.as_object().size() != 3) return false;
  const json::Value* type = body.find("type");
  const json::Value* nonce = body.find("nonce");
  const json::Value* id = body.find("connection_id");
  if (type == nullptr || nonce == nullptr || id == nullptr) return false;
  if (!type->is_string() || type->as_string() != kControlReadyAckKind) return false;
  if (!nonce->is_string() || std::find(nonces.begin(), nonces.end(), nonce->as_string()) == nonces.end()) {
    return false;
  }
  return id->is_string() && id->as_string() == connection_id;
}

bool verify_control_ready_ack(std::string_view text, const core::AgentCredentials& credentials,
                              const core::AdminMessageVerifier& verifier, std::string_view device_id,
                              std::string_view route_path, std::span<const std::string> nonces,
                              std::string_view connection_id, std::uint64_t now_ms) {
  if (!is_control_ready_ack_wire(text)) return false;
  auto envelope = core::parse_hpke_envelope(text);
  if (!envelope) return false;
  auto plaintext =
      credentials.open_authenticated_route(device_id, kControlReadyAckKind, core::kWebSocketMethod, route_path, *envelope);
  if (!plaintext) return false;
  auto signed_envelope = core::SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope) return false;
  auto payload = verifier.verify(*signed_envelope, now_ms);
  if (!payload) return false;
  if (payload->kind != kControlReadyAckKind || payload->device_id != device_id || payload->session_id) return false;
  const std::uint64_t window =
      payload->expires_at_ms > payload->issued_at_ms ? payload->expires_at_ms - payload->issued_at_ms : 0;
  if (window > kMaxControlReadyAckWindowMs) return false;
  const json::Value* body = payload->find_extra("body");
  if (body == nullptr || payload->extra.as_object().size() != 1) return false;
  return control_ready_payload_matches(*body, nonces, connection_id);
}

// --- Sealed sending ------------------------------------------------------------

Result<std::string, std::string> SealedSender::seal(json::Value body) const {
  const SignalMetadataStep metadata = setup_.metadata != nullptr ? setup_.metadata : &media_signal_metadata;
  if (!metadata(body, *setup_.wall)) return fail(std::string("signal metadata could not be added"));
  auto text = json::write(body, json::Layout::kCompact, json::KeyOrder::kSorted);
  if (!text) return fail(text.error().message());
  auto sealed = setup_.credentials.seal_authenticated_route(setup_.device_id, setup_.texts->envelope_kind,
                                                            core::kWebSocketMethod, setup_.route_path,
                                                            core::encoding::as_bytes(*text));
  if (!sealed) return fail(std::move(sealed).error());
  return std::move(sealed).value();
}

Status<OutboundFailure> SealedSender::send(json::Value body) {
  auto sealed = seal(std::move(body));
  if (!sealed) return fail(OutboundFailure{OutboundFailure::Kind::kNotPrepared, std::move(sealed).error()});
  if (auto sent = socket_.send_text(*sealed); !sent) {
    return fail(OutboundFailure{OutboundFailure::Kind::kNotSent, sent.error()});
  }
  return {};
}

Status<OutboundFailure> SealedSender::send_serialized(std::string_view json_text) {
  auto sealed = setup_.credentials.seal_authenticated_route(setup_.device_id, setup_.texts->envelope_kind,
                                                            core::kWebSocketMethod, setup_.route_path,
                                                            core::encoding::as_bytes(json_text));
  if (!sealed) return fail(OutboundFailure{OutboundFailure::Kind::kNotPrepared, std::move(sealed).error()});
  if (auto sent = socket_.send_text(*sealed); !sent) {
    return fail(OutboundFailure{OutboundFailure::Kind::kNotSent, sent.error()});
  }
  return {};
}

// --- The procedure -----------------------------------------------------------

Result<ControlReadiness, ReadinessOpenFailure> ControlReadiness::open(SignalingSocket& socket, ReadinessSetup setup) {
  if (setup.wall == nullptr) setup.wall = core::system_clocks().wall;
  if (setup.monotonic == nullptr) setup.monotonic = core::system_clocks().monotonic;
  ControlReadiness readiness(std::move(setup));
  SealedSender sender(readiness.setup_, socket);
  if (auto sent = sender.send(signaling_auth_body()); !sent) {
    return fail(ReadinessOpenFailure{ReadinessOpenFailure::Kind::kAuthNotSent, sent.error().detail});
  }
  auto id = control_ready_nonce();
  if (!id) {
    return fail(ReadinessOpenFailure{ReadinessOpenFailure::Kind::kConnectionIdFailed,
                                     std::string(readiness.setup_.texts->connection_id_failure_prefix) + id.error()});
  }
  readiness.connection_id_ = std::move(id).value();
  readiness.connected_at_ = readiness.now();
  readiness.next_probe_at_ = readiness.connected_at_;
  return readiness;
}

std::optional<ReadinessEnd> ControlReadiness::probe(SignalingSocket& socket) {
  const ReadinessTexts& texts = *setup_.texts;
  auto nonce = control_ready_nonce();
  if (!nonce) {
    return end(ReadinessEndReason::kProbeNonceFailed, std::string(texts.probe_nonce_failure_prefix) + nonce.error());
  }
  SealedSender sender(setup_, socket);
  if (auto sent = sender.send(control_ready_probe(*nonce, connection_id_)); !sent) {
    return end(ReadinessEndReason::kProbeFailed, texts.probe_send_failed);
  }
  if (outstanding_.size() >= kMaxOutstandingNonces) outstanding_.erase(outstanding_.begin());
  outstanding_.push_back(std::move(nonce).value());
  next_probe_at_ = now() + kProbeInterval;
  return std::nullopt;
}

std::optional<ReadinessEnd> ControlReadiness::before_read(SignalingSocket& socket, ReadinessUser& user) {
  const ReadinessTexts& texts = *setup_.texts;
  const auto at = now();
  if (!ready_ && whole_seconds_at_least(at - connected_at_, kFirstAckTimeout)) {
    return end(ReadinessEndReason::kLivenessTimedOut, texts.liveness_timed_out);
  }
  if (ready_ && last_ack_at_ && whole_seconds_at_least(at - *last_ack_at_, kAckGapTimeout)) {
    return end(ReadinessEndReason::kLivenessTimedOut, texts.liveness_timed_out);
  }
  if (at >= next_probe_at_) {
    if (auto ended = probe(socket)) return ended;
  }
  if (ready_) {
    SealedSender sender(setup_, socket);
    if (auto sent = user.send_outbound(sender); !sent) return end(ReadinessEndReason::kUserFailed, sent.error());
  }
  return std::nullopt;
}

std::optional<ReadinessEnd> ControlReadiness::non_text(SignalingFrameKind kind) const {
  switch (kind) {
    case SignalingFrameKind::kText:
      return std::nullopt;
    case SignalingFrameKind::kClose:
      return end(ReadinessEndReason::kClosed, {});
    case SignalingFrameKind::kBinary:
    case SignalingFrameKind::kPing:
    case SignalingFrameKind::kPong:
      if (!setup_.texts->non_text_frame.empty()) {
        return end(ReadinessEndReason::kNonTextFrame, setup_.texts->non_text_frame);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ReadinessEnd> ControlReadiness::pass(SignalingSocket& socket, ReadinessUser& user) {
  if (auto ended = before_read(socket, user)) return ended;
  if (!kept_.empty()) {
    std::string text = std::move(kept_.front());
    kept_.pop_front();
    return on_text(std::move(text), user);
  }
  auto frame = socket.read_frame(setup_.read_timeout);
  if (!frame) {
    if (frame.error().failure == SignalingReadFailure::kTimedOut) return std::nullopt;
    return end(ReadinessEndReason::kReadFailed, setup_.texts->read_failed);
  }
  if (frame->kind == SignalingFrameKind::kText) return on_text(std::move(frame->payload), user);
  return non_text(frame->kind);
}

std::optional<ReadinessEnd> ControlReadiness::keep_alive(SignalingSocket& socket, ReadinessUser& user) {
  // Bounded, so that a flood of messages cannot hold the request up.
  constexpr int kMostFramesPerStep = 64;
  if (auto ended = before_read(socket, user)) return ended;
  for (int i = 0; i < kMostFramesPerStep; ++i) {
    auto frame = socket.read_frame(std::chrono::milliseconds(0));
    if (!frame) {
      if (frame.error().failure == SignalingReadFailure::kTimedOut) return std::nullopt;
      return end(ReadinessEndReason::kReadFailed, setup_.texts->read_failed);
    }
    if (frame->kind != SignalingFrameKind::kText) {
      if (auto ended = non_text(frame->kind)) return ended;
      continue;
    }
    if (!on_ack(frame->payload, user)) kept_.push_back(std::move(frame->payload));
  }
  return std::nullopt;
}

bool ControlReadiness::on_ack(std::string_view text, ReadinessUser& user) {
  const ReadinessTexts& texts = *setup_.texts;
  if (!is_control_ready_ack_wire(text)) return false;
  if (outstanding_.empty()) return true;
  const bool verified = verify_control_ready_ack(text, setup_.credentials, *setup_.verifier, setup_.device_id,
                                                 setup_.route_path, outstanding_, connection_id_,
                                                 core::unix_now_ms(*setup_.wall));
  if (!verified) {
    core::log_agent_event(texts.ack_rejected);
    return true;
  }
  outstanding_.clear();
  const auto at = now();
  last_ack_at_ = at;
  next_probe_at_ = at + kProbeInterval;
  if (!ready_) {
    ready_ = true;
    core::log_agent_event(texts.readiness_verified);
    user.on_first_ready();
  }
  return true;
}

std::optional<ReadinessEnd> ControlReadiness::on_text(std::string text, ReadinessUser& user) {
  if (on_ack(text, user)) return std::nullopt;
  if (!ready_) return end(ReadinessEndReason::kSignalingBeforeReady, setup_.texts->signaling_before_ready);
  if (auto handled = user.on_inbound(text); !handled) return end(ReadinessEndReason::kUserFailed, handled.error());
  return std::nullopt;
}

}  // namespace ostrel::service::webrtc
