// What travels on a file transfer's signaling connection besides the
// readiness exchange: the browser's Admin-signed signals (offer, answer,
// candidate, end) read from a verified payload, the binding of a signed
// grant to its transfer, the DTLS fingerprint rule that ties an offer to its
// signature, the metadata of every outbound frame, and the identifier rules
// of the routes. Plain values and stateless functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "file_transfer/upload_constraint.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::string_view kTransferGrantKind = "file_transfer_grant";
inline constexpr std::string_view kTransferSignalKind = "file_transfer_signal";
inline constexpr std::string_view kInvalidSignalShape = "invalid signal shape";
inline constexpr std::string_view kSignalIdentifierFailed = "could not generate signal identifier";

namespace signals {
struct Offer {
  std::string sdp;
  std::string dtls_fingerprint;
  std::optional<UploadConstraint> upload_constraint;
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  std::string sdp;
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Ice {
  std::string candidate;
  std::optional<std::string> sdp_mid;  // read, not used
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;  // read, not used
  friend bool operator==(const Ice&, const Ice&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};
}  // namespace signals

using Signal = std::variant<signals::Offer, signals::Answer, signals::Ice, signals::End>;

// The body of a signed signal: an object tagged by `type` ("offer",
// "answer", "ice", "end"); members a type does not name are ignored, a
// member given twice, a missing required one or another `type` fail.
[[nodiscard]] Result<Signal, std::string> read_transfer_signal(const core::json::Value& body);

// True when `body` is an object with a member `upload_constraint` whose
// `type` is missing, not a string, or not exactly "offer".
bool upload_constraint_outside_offer(const core::json::Value& body);

// The payload's kind is "file_transfer_grant" and its session id is the
// transfer id, byte for byte.
bool signed_file_transfer_grant_matches(const core::AdminPayload& payload, std::string_view transfer_id);

// 1 to 128 ASCII letters, digits, "-", "." and "_", and neither "." nor
// "..", which a URL path would take for a step up.
bool valid_transfer_id(std::string_view text);
// Only ASCII letters, digits, "-" and "_" (empty passes).
bool valid_signaling_device_id(std::string_view text);

// 64 upper-case hex digits of a sha-256 fingerprint ("sha-256 " before it
// in any case, colons anywhere), or none.
std::optional<std::string> normalize_fingerprint(std::string_view text);
// The SDP's "a=fingerprint:" lines give one fingerprint, equal to the
// signed one.
bool sdp_matches_fingerprint(std::string_view sdp, std::string_view fingerprint);

// message_id (16 random bytes as lower-case hex), issued_at_ms (now, 0
// before 1970) and expires_at_ms (30 s on, saturating), replacing members of
// those names. kInvalidSignalShape for a non-object, kSignalIdentifierFailed
// when the random source fails.
[[nodiscard]] Status<std::string> add_transfer_signal_metadata(core::json::Value& value, const core::WallClock& clock);

}  // namespace ostrel::service::file_transfer
