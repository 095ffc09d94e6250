// The signaling messages of a media session: the SignalMessage model with
// its JSON writer, the reading of a verified Admin payload into one, the DTLS
// fingerprint rule that binds an offer to its signature, the key that
// deduplicates support control acknowledgements, and the metadata every
// outbound frame carries.
//
// Plain values and stateless functions; any thread. The agent writes
// SignalMessage values but never reads one from JSON: inbound messages come
// only out of verify_signal_payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "capture/display_view.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::service::webrtc {

// Texts of verify_signal_payload, in the order of its checks.
inline constexpr std::string_view kSignedBodyMissing = "signed signaling body missing";
inline constexpr std::string_view kUnexpectedSignedKind = "unexpected signed signaling message kind";
inline constexpr std::string_view kSignedSessionIdMissing = "signed signaling session id is missing";
inline constexpr std::string_view kUnsupportedSignedType = "unsupported signed signaling message type";
inline constexpr std::string_view kSignedOfferSdpMissing = "signed offer SDP is missing";
inline constexpr std::string_view kSignedOfferFingerprintMissing = "signed offer DTLS fingerprint is missing";
inline constexpr std::string_view kSignedOfferFingerprintMismatch = "signed offer DTLS fingerprint does not match SDP";
inline constexpr std::string_view kInvalidSupportGrant = "invalid support grant";
inline constexpr std::string_view kInvalidSignedDisplayView = "invalid signed display view";
inline constexpr std::string_view kSignedIceCandidateMissing = "signed ICE candidate is missing";
inline constexpr std::string_view kSupportGrantMissing = "support grant missing";

inline constexpr std::string_view kSessionGrantPayloadKind = "session_grant";
inline constexpr std::uint64_t kSignalLifetimeMs = 30'000;

struct OfferSignal {
  std::string sdp;
  std::string session_id;
  std::uint64_t expires_at_ms = 0;
  std::string dtls_fingerprint;  // the signed text, unchanged
  std::uint64_t operator_connection_id = 0;
  std::optional<DisplayViewRequest> display_view;
  std::optional<core::SignedEnvelope> support;
  friend bool operator==(const OfferSignal&, const OfferSignal&) = default;
};

struct AnswerSignal {
  std::string sdp;
  friend bool operator==(const AnswerSignal&, const AnswerSignal&) = default;
};

struct IceSignal {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  friend bool operator==(const IceSignal&, const IceSignal&) = default;
};

struct ControlSignal {
  core::SignedEnvelope grant;
  friend bool operator==(const ControlSignal&, const ControlSignal&) = default;
};

struct ControlAckSignal {
  std::string room_id;
  std::uint64_t epoch = 0;
  std::uint64_t grant_revision = 0;
  std::string status;  // "accepted", "denied" or "stopped"
  friend bool operator==(const ControlAckSignal&, const ControlAckSignal&) = default;
};

struct EndSignal {
  friend bool operator==(const EndSignal&, const EndSignal&) = default;
};

struct ErrorSignal {
  std::string code;
  friend bool operator==(const ErrorSignal&, const ErrorSignal&) = default;
};

using SignalMessage =
    std::variant<OfferSignal, AnswerSignal, IceSignal, ControlSignal, ControlAckSignal, EndSignal, ErrorSignal>;

// "offer", "answer", "ice", "control", "control_ack", "end", "error".
std::string_view signal_type(const SignalMessage& message);

// The JSON object of a message: `type`, then the variant's members in their
// declared order; absent optional members are left out.
core::json::Value signal_message_to_json(const SignalMessage& message);

// A verified inbound message with the routing members of its body.
struct VerifiedSignal {
  SignalMessage message;
  bool observer = false;
  std::uint64_t operator_connection_id = 0;
};

// Reads a payload that AdminMessageVerifier has accepted; the first failing
// check gives its text (the constants above).
[[nodiscard]] Result<VerifiedSignal, std::string> verify_signal_payload(const core::AdminPayload& payload);

// "{observer}:{operator connection id}:{room}:{epoch}:{revision}:{status}"
// for a control_ack on the route with that observer flag and operator
// connection id; none for every other variant.
std::optional<std::string> control_ack_key(const SignalMessage& message, bool observer,
                                           std::uint64_t operator_connection_id);

// A sha-256 DTLS fingerprint as 64 upper-case hex digits: from "sha-256 "
// and colon-separated pairs, the pairs alone or the bare digits, in either
// case, white space around it trimmed. None for anything else.
std::optional<std::string> normalize_dtls_fingerprint(std::string_view text);
// The one fingerprint that every "a=fingerprint:" line of the SDP gives
// (repeats count once); none when the lines give none or disagree.
std::optional<std::string> sdp_dtls_fingerprint(std::string_view sdp);

// Adds message_id (16 random bytes as lower-case hex), issued_at_ms (now)
// and expires_at_ms (now + 30000, saturating) to an object, replacing
// members of those names. False, and the value unchanged, for a non-object
// or when the random source fails.
[[nodiscard]] bool add_signal_metadata(core::json::Value& value);
[[nodiscard]] bool add_signal_metadata(core::json::Value& value, const core::WallClock& clock);

// The current Unix time in milliseconds (0 before 1970, saturating).
std::uint64_t unix_time_ms();

}  // namespace ostrel::service::webrtc
