#include "webrtc/signal_message.hpp"

#include <array>
#include <limits>
#include <set>

#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/unicode.hpp"
#include "webrtc/webrtc_sdp.hpp"

namespace ostrel::service::webrtc {

namespace json = core::json;

namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

using json::string_member;
using json::unsigned_member;

// A member that is present and not null; an optional member given as null
// counts as absent.
const json::Value* present(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The first of two spellings that is present decides; only a value of the
// right kind counts.
std::optional<std::string> ice_mid(const json::Value& body) {
  const json::Value* v = body.find("sdpMid");
  if (v == nullptr) v = body.find("sdp_mid");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint16_t> ice_mline_index(const json::Value& body) {
  const auto n = unsigned_member(body, body.find("sdpMLineIndex") != nullptr ? "sdpMLineIndex" : "sdp_mline_index");
  if (!n || *n > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

std::string_view signal_type(const SignalMessage& message) {
  static constexpr std::array<std::string_view, 7> kTypes{"offer", "answer", "ice", "control",
                                                          "control_ack", "end", "error"};
  return kTypes[message.index()];
}

json::Value signal_message_to_json(const SignalMessage& message) {
  json::Object o;
  o.push_back({"type", std::string(signal_type(message))});
  std::visit(Overloaded{
                 [&](const OfferSignal& m) {
                   o.push_back({"sdp", m.sdp});
                   o.push_back({"session_id", m.session_id});
                   o.push_back({"expires_at_ms", m.expires_at_ms});
                   o.push_back({"dtls_fingerprint", m.dtls_fingerprint});
                   o.push_back({"operator_connection_id", m.operator_connection_id});
                   if (m.display_view) o.push_back({"display_view", to_json(*m.display_view)});
                   if (m.support) o.push_back({"support", m.support->to_json_value()});
                 },
                 [&](const AnswerSignal& m) { o.push_back({"sdp", m.sdp}); },
                 [&](const IceSignal& m) {
                   o.push_back({"candidate", m.candidate});
                   if (m.sdp_mid) o.push_back({"sdpMid", *m.sdp_mid});
                   if (m.sdp_mline_index) o.push_back({"sdpMLineIndex", *m.sdp_mline_index});
                 },
                 [&](const ControlSignal& m) { o.push_back({"grant", m.grant.to_json_value()}); },
                 [&](const ControlAckSignal& m) {
                   o.push_back({"room_id", m.room_id});
                   o.push_back({"epoch", m.epoch});
                   o.push_back({"grant_revision", m.grant_revision});
                   o.push_back({"status", m.status});
                 },
                 [&](const EndSignal&) {},
                 [&](const ErrorSignal& m) { o.push_back({"code", m.code}); },
             },
             message);
  return json::Value(std::move(o));
}

Result<VerifiedSignal, std::string> verify_signal_payload(const core::AdminPayload& payload) {
  const json::Value* body = payload.find_extra("body");
  if (body == nullptr) return fail(std::string(kSignedBodyMissing));
  VerifiedSignal out;
  if (const json::Value* v = body->find("observer"); v != nullptr && v->is_bool()) out.observer = v->as_bool();
  out.operator_connection_id = unsigned_member(*body, "operator_connection_id").value_or(0);
  if (payload.kind != kSessionGrantPayloadKind) return fail(std::string(kUnexpectedSignedKind));
  if (!payload.session_id) return fail(std::string(kSignedSessionIdMissing));

  const std::string* type = string_member(*body, "type");
  if (type == nullptr) return fail(std::string(kUnsupportedSignedType));
  if (*type == "offer") {
    const std::string* sdp = string_member(*body, "sdp");
    if (sdp == nullptr) return fail(std::string(kSignedOfferSdpMissing));
    const std::string* fingerprint = string_member(*body, "dtls_fingerprint");
    if (fingerprint == nullptr) return fail(std::string(kSignedOfferFingerprintMissing));
    const auto signed_print = normalize_dtls_fingerprint(*fingerprint);
    const auto sdp_print = sdp_dtls_fingerprint(*sdp);
    if (!signed_print || !sdp_print || *signed_print != *sdp_print) {
      return fail(std::string(kSignedOfferFingerprintMismatch));
    }
    OfferSignal offer;
    if (const json::Value* support = present(*body, "support")) {
      auto grant = core::SignedEnvelope::from_json_value(*support);
      if (!grant) return fail(std::string(kInvalidSupportGrant));
      offer.support = std::move(grant).value();
    }
    if (const json::Value* view = present(*body, "display_view")) {
      auto request = read_display_view_request(*view);
      if (!request) return fail(std::string(kInvalidSignedDisplayView));
      offer.display_view = std::move(request).value();
    }
    offer.sdp = *sdp;
    offer.session_id = *payload.session_id;
    offer.expires_at_ms = payload.expires_at_ms;
    offer.dtls_fingerprint = *fingerprint;
    offer.operator_connection_id = out.operator_connection_id;
    out.message = std::move(offer);
  } else if (*type == "ice") {
    const std::string* candidate = string_member(*body, "candidate");
    if (candidate == nullptr) return fail(std::string(kSignedIceCandidateMissing));
    out.message = IceSignal{*candidate, ice_mid(*body), ice_mline_index(*body)};
  } else if (*type == "end") {
    out.message = EndSignal{};
  } else if (*type == "control") {
    const json::Value* grant = body->find("grant");
    if (grant == nullptr) return fail(std::string(kSupportGrantMissing));
    auto envelope = core::SignedEnvelope::from_json_value(*grant);
    if (!envelope) return fail(std::string(kInvalidSupportGrant));
    out.message = ControlSignal{std::move(envelope).value()};
  } else {
    return fail(std::string(kUnsupportedSignedType));
  }
  return out;
}

std::optional<std::string> control_ack_key(const SignalMessage& message, bool observer,
                                           std::uint64_t operator_connection_id) {
  const auto* ack = std::get_if<ControlAckSignal>(&message);
  if (ack == nullptr) return std::nullopt;
  std::string key = observer ? "true" : "false";
  key += ':';
  key += std::to_string(operator_connection_id);
  key += ':';
  key += ack->room_id;
  key += ':';
  key += std::to_string(ack->epoch);
  key += ':';
  key += std::to_string(ack->grant_revision);
  key += ':';
  key += ack->status;
  return key;
}

std::optional<std::string> normalize_dtls_fingerprint(std::string_view text) {
  const std::string_view rest = platform::trim_unicode_white_space(text);
  std::string_view candidate = rest;
  if (const auto space = webrtc_sdp::find_white_space(rest)) {
    if (space->first != 7 || !core::encoding::equals_ignoring_ascii_case(rest.substr(0, 7), "sha-256")) {
      return std::nullopt;
    }
    candidate = rest.substr(space->first + space->second);
  }
  std::string digits;
  digits.reserve(64);
  for (const char c : candidate) {
    if (c == ':') continue;
    if (!platform::is_hex_digit(c) || digits.size() == 64) return std::nullopt;
    digits.push_back(core::encoding::ascii_upper(c));
  }
  if (digits.size() != 64) return std::nullopt;
  return digits;
}

std::optional<std::string> sdp_dtls_fingerprint(std::string_view sdp) {
  static constexpr std::string_view kPrefix = "a=fingerprint:";
  std::set<std::string> found;
  for (const std::string_view line : webrtc_sdp::sdp_lines(sdp)) {
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    if (auto print = normalize_dtls_fingerprint(line.substr(kPrefix.size()))) {
      found.insert(std::move(*print));
      if (found.size() > 1) return std::nullopt;
    }
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

bool add_signal_metadata(json::Value& value) { return add_signal_metadata(value, *core::system_clocks().wall); }

bool add_signal_metadata(json::Value& value, const core::WallClock& clock) {
  if (!value.is_object()) return false;
  std::array<std::uint8_t, 16> id{};
  if (!platform::try_fill_random(id)) return false;
  const std::uint64_t issued = core::unix_now_ms(clock);
  const std::uint64_t expires = core::saturating_add(issued, kSignalLifetimeMs);
  auto put = [&](std::string_view key, json::Value v) {
    if (json::Value* existing = value.find(key)) {
      *existing = std::move(v);
    } else {
      value.as_object().push_back({std::string(key), std::move(v)});
    }
  };
  put("message_id", core::encoding::hex_lower(id));
  put("issued_at_ms", issued);
  put("expires_at_ms", expires);
  return true;
}

std::uint64_t unix_time_ms() { return core::unix_now_ms(*core::system_clocks().wall); }

}  // namespace ostrel::service::webrtc
