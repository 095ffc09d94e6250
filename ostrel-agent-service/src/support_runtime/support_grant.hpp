// Support grants: the Admin-signed authority over one remote-support room,
// its strict JSON form, the decoding of a received "support_control"
// envelope, the Agent policy values a grant must match, and the helpers the
// acceptance and the room questions share. Value types and stateless
// functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::json {
class Writer;
}

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kIdentityInvalidForGrants = "support_identity_invalid";
inline constexpr std::string_view kSignatureOrLeaseRejected = "support_signature_or_lease_rejected";
inline constexpr std::string_view kMessageKindInvalid = "support_message_kind_invalid";
inline constexpr std::string_view kGrantMissing = "support_grant_missing";
inline constexpr std::string_view kGrantInvalid = "support_grant_invalid";
inline constexpr std::string_view kRoomMissing = "support_room_missing";
inline constexpr std::string_view kGrantExpiryInvalid = "support_grant_expiry_invalid";
inline constexpr std::string_view kPolicyUnavailable = "support_policy_unavailable";
inline constexpr std::string_view kPolicyMismatch = "support_policy_mismatch";

inline constexpr std::string_view kSupportControlKind = "support_control";
inline constexpr std::uint64_t kMaxCounter = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kMaxGrantLifetimeMs = 28'800'000;      // 8 hours
inline constexpr std::size_t kMaxIdentifierBytes = 128;
inline constexpr std::size_t kMaxParticipantKindBytes = 32;
inline constexpr std::size_t kMaxLabelBytes = 128;
inline constexpr std::size_t kMaxParticipants = 2;

enum class ControllerKind : std::uint8_t { kAi, kHuman, kNone };
// "ai", "human", "none": the JSON form, exact.
std::string_view to_string(ControllerKind kind);
std::optional<ControllerKind> controller_kind_from_string(std::string_view text);
// "Ai", "Human", "None": what the support window shows.
std::string_view display_name(ControllerKind kind);

struct SupportParticipant {
  std::string id;
  std::string label;
  std::string kind;
  bool can_control = false;
  friend bool operator==(const SupportParticipant&, const SupportParticipant&) = default;
};

// Declared order is the order of the JSON keys on output. Equality is all
// thirteen fields, participants pairwise in order.
struct SupportGrant {
  std::uint32_t schema_version = 1;
  std::string room_id;
  std::uint64_t epoch = 0;
  std::uint64_t grant_revision = 0;
  ControllerKind controller_kind = ControllerKind::kNone;
  std::optional<std::string> controller_session_id;
  std::optional<std::string> controller_connection_id;
  std::optional<std::string> ai_bridge_id;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t policy_revision = 0;
  bool require_local_confirmation = false;
  bool show_session_window_when_tray_active = false;
  std::vector<SupportParticipant> participants;
  friend bool operator==(const SupportGrant&, const SupportGrant&) = default;
};

// Strict reading wherever a grant is read (an envelope's body, the room
// file, the support window's request): objects only, an unknown or repeated
// key refused, every key but the three controller ids required (those may
// be missing or null), integers of the exact width without fraction or
// exponent, the controller kind in its exact spelling.
[[nodiscard]] Result<SupportGrant, core::json::Error> read_support_grant(const core::json::Value& value);
[[nodiscard]] Result<SupportGrant, core::json::Error> parse_support_grant(std::string_view text);

// Compact, keys in declared order, absent ids as null.
void write_support_grant(core::json::Writer& writer, const SupportGrant& grant);
// `key` and the text, or null without one: how the runtime's records write
// a member without value.
void write_optional_text(core::json::Writer& writer, std::string_view key, const std::optional<std::string>& text);
[[nodiscard]] std::string support_grant_text(const SupportGrant& grant);

// 1..max bytes, each an ASCII letter, digit, "-", ".", ":" or "_".
bool safe_identifier(std::string_view text, std::size_t max_bytes);
// 1..max bytes of UTF-8 holding no character below U+0020, no U+007F and
// none of U+0080..U+009F.
bool safe_display_text(std::string_view text, std::size_t max_bytes);

// The grant's own rules against the expected room and `now_ms`:
// kGrantInvalid when any fails.
[[nodiscard]] Status<std::string> validate_grant(const SupportGrant& grant, std::string_view expected_room_id,
                                                 std::uint64_t now_ms);

// Every participant of `first` equals (all four fields) one of `second`.
bool participant_subset(const std::vector<SupportParticipant>& first,
                        const std::vector<SupportParticipant>& second);

// The Agent policy in force now, as support grants must match it. Read and
// verified afresh on every call.
struct PolicyFlags {
  std::uint64_t revision = 0;
  bool require_local_confirmation = false;
  bool show_session_window_when_tray_active = false;
  friend bool operator==(const PolicyFlags&, const PolicyFlags&) = default;
};
// kPolicyUnavailable unless a verified Agent policy is in force.
[[nodiscard]] Result<PolicyFlags, std::string> policy_flags();

// Turns a received envelope into a validated grant as of `now_ms`: verified
// with a fresh verifier of the runtime's settings (no replay ledger, so one
// envelope may be decoded again while it is valid), kind "support_control",
// the body read and validated against the payload's session id, the payload
// expiring no later than the grant, and the grant agreeing with the Agent
// policy. Needs the runtime to be initialised (kNotInitialized otherwise).
[[nodiscard]] Result<SupportGrant, std::string> decode_grant(const core::SignedEnvelope& envelope,
                                                             std::uint64_t now_ms);

// SHA-256 of the envelope's compact JSON (version, key_id, payload_b64,
// signature_b64), as 64 lowercase hexadecimal digits.
std::string digest_envelope(const core::SignedEnvelope& envelope);

}  // namespace ostrel::service::support_runtime
