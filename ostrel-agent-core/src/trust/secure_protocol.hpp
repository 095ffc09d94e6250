// Admin-signed messages as they travel: the SignedEnvelope around a Base64
// payload and its Ed25519 signature, and the AdminPayload header inside it.
//
// Both are plain values: copyable, no shared state, safe to hand between
// threads. Only the verifier (admin_verifier.hpp) decides whether an envelope
// is genuine; the readers here check shape alone. All functions are stateless
// and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core {

namespace json {
class Writer;
}

// Read errors name the expected item in json::Error::field for faults of the
// record as a whole; member faults name the member ("version").
inline constexpr std::string_view kSignedEnvelopeItem = "struct SignedEnvelope";
inline constexpr std::string_view kSignedEnvelopeArrayItem = "struct SignedEnvelope with 4 elements";
inline constexpr std::string_view kAdminPayloadItem = "struct AdminPayload";

struct SignedEnvelope {
  std::uint8_t version = 0;
  std::string key_id;
  std::string payload_b64;    // URL-safe Base64 without padding, as received
  std::string signature_b64;  // same encoding

  // The four members are required (missing or repeated: the read fails);
  // members with other names are skipped and not kept. The reader also takes
  // a JSON array of the four values in this order.
  [[nodiscard]] static Result<SignedEnvelope, json::Error> from_bytes(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Result<SignedEnvelope, json::Error> from_text(std::string_view text);
  // For an envelope inside a larger document; usable as a RecordReader
  // reader: r.required("envelope", rec.envelope, SignedEnvelope::from_json_value).
  [[nodiscard]] static Result<SignedEnvelope, json::Error> from_json_value(const json::Value& value);

  // Optional form: JSON null is absent, anything else is read as above.
  [[nodiscard]] static Result<std::optional<SignedEnvelope>, json::Error> optional_from_json_value(
      const json::Value& value);
  [[nodiscard]] static Result<std::optional<SignedEnvelope>, json::Error> optional_from_text(
      std::string_view text);

  // Writers: always the four members in declaration order, version as an
  // integer. They fail only when a held string is not valid UTF-8.
  [[nodiscard]] Result<std::string, json::Error> to_compact_text() const;
  [[nodiscard]] Result<std::string, json::Error> to_pretty_text() const;
  json::Value to_json_value() const;
  // Streams the envelope as the next value of `writer`, laid out at the
  // writer's current depth (the pretty form inside a pretty record).
  void write_to(json::Writer& writer) const;

  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
};

// The common header of every Admin payload. The agent never writes one.
struct AdminPayload {
  std::string device_id;
  std::string message_id;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::string kind;
  std::optional<std::string> session_id;  // missing and null both mean none
  // Every other member of the payload object, one per key (the last of a
  // repeated one), in ascending key order. Always a JSON object.
  json::Value extra = json::Object{};

  // Reads the decoded payload bytes: exactly one JSON object, valid UTF-8,
  // nothing but white space after it; a repeated named member fails.
  [[nodiscard]] static Result<AdminPayload, json::Error> from_bytes(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Result<AdminPayload, json::Error> from_text(std::string_view text);
  // Decodes payload_b64 of an envelope the verifier has already accepted and
  // reads it; a payload_b64 that does not decode fails with kInvalidValue.
  [[nodiscard]] static Result<AdminPayload, json::Error> from_envelope(const SignedEnvelope& envelope);

  // A member of `extra`, or nullptr.
  const json::Value* find_extra(std::string_view key) const { return extra.find(key); }

  friend bool operator==(const AdminPayload&, const AdminPayload&) = default;
};

// One member of an envelope's payload as the text wrote it: AdminPayload
// merges repeated members at every level, which would hide an order whose
// field is given twice. kInvalidValue when payload_b64 does not decode, a
// read error of the text, kDuplicateField when the payload repeats `key`,
// kMissingField when it lacks it.
[[nodiscard]] Result<json::Value, json::Error> payload_member_as_written(const SignedEnvelope& envelope,
                                                                        std::string_view key);

// The signed bytes: "ostrel/admin/v2", one 0x00 byte, then the payload bytes.
inline constexpr std::string_view kAdminSignaturePrefix{"ostrel/admin/v2\0", 16};
std::string admin_signed_bytes(std::span<const std::uint8_t> payload);

// The pinned Admin signing key's fingerprint as identity records carry it:
// 64 uppercase hex digits of SHA-256 over the 32 key bytes. Nothing when the
// text is not URL-safe Base64 (no padding) of exactly 32 bytes.
std::optional<std::string> admin_signing_fingerprint(std::string_view public_key);

// The Admin signing key's identifier: "ed25519-" and the URL-safe Base64 (no
// padding) of the first 12 bytes of that same SHA-256, 24 characters in all.
// Nothing for a text that is not such a 32-byte key.
std::optional<std::string> admin_signing_key_id(std::string_view public_key);

}  // namespace ostrel::core
