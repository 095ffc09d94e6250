#include "trust/secure_protocol.hpp"

#include <array>
#include <utility>

#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::core {
namespace {

using json::Error;
using json::ErrorKind;

// Payloads carry whole documents (policies, grants), so they may nest a
// little deeper than ordinary records.
constexpr std::size_t kPayloadMaxDepth = 128;

std::string_view as_text(std::span<const std::uint8_t> bytes) { return encoding::as_chars(bytes); }

// Repeated names reach the record reader, which refuses a repeated named
// member and ignores repeats among the skipped ones.
json::ParseOptions keep_all_options(std::size_t max_depth = json::ParseOptions{}.max_depth) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  options.max_depth = max_depth;
  return options;
}

}  // namespace

Result<SignedEnvelope, json::Error> SignedEnvelope::from_json_value(const json::Value& value) {
  if (value.is_array()) {
    const std::size_t size = value.as_array().size();
    if (size < 4) return fail(Error{ErrorKind::kInvalidValue, kSignedEnvelopeArrayItem});
    if (size > 4) return fail(Error{ErrorKind::kTooManyElements, kSignedEnvelopeArrayItem});
  } else if (!value.is_object()) {
    return fail(Error{ErrorKind::kWrongType, kSignedEnvelopeItem});
  }
  SignedEnvelope envelope;
  json::RecordReader reader(value, json::Unknown::kSkip, json::Form::kObjectOrArray);
  reader.required("version", envelope.version)
      .required("key_id", envelope.key_id)
      .required("payload_b64", envelope.payload_b64)
      .required("signature_b64", envelope.signature_b64);
  if (auto status = reader.finish(); !status) return fail(status.error());
  return envelope;
}

Result<SignedEnvelope, json::Error> SignedEnvelope::from_text(std::string_view text) {
  auto parsed = json::parse(text, keep_all_options());
  if (!parsed) return fail(std::move(parsed).error());
  return from_json_value(parsed.value());
}

Result<SignedEnvelope, json::Error> SignedEnvelope::from_bytes(std::span<const std::uint8_t> bytes) {
  return from_text(as_text(bytes));
}

Result<std::optional<SignedEnvelope>, json::Error> SignedEnvelope::optional_from_json_value(
    const json::Value& value) {
  if (value.is_null()) return std::optional<SignedEnvelope>();
  auto envelope = from_json_value(value);
  if (!envelope) return fail(std::move(envelope).error());
  return std::optional<SignedEnvelope>(std::move(envelope).value());
}

Result<std::optional<SignedEnvelope>, json::Error> SignedEnvelope::optional_from_text(std::string_view text) {
  auto parsed = json::parse(text, keep_all_options());
  if (!parsed) return fail(std::move(parsed).error());
  return optional_from_json_value(parsed.value());
}

void SignedEnvelope::write_to(json::Writer& writer) const {
  writer.begin_object()
      .field("version", version)
      .field("key_id", key_id)
      .field("payload_b64", payload_b64)
      .field("signature_b64", signature_b64)
      .end_object();
}

Result<std::string, json::Error> SignedEnvelope::to_compact_text() const {
  json::Writer writer(json::Layout::kCompact);
  write_to(writer);
  return std::move(writer).finish();
}

Result<std::string, json::Error> SignedEnvelope::to_pretty_text() const {
  json::Writer writer(json::Layout::kPretty);
  write_to(writer);
  return std::move(writer).finish();
}

json::Value SignedEnvelope::to_json_value() const {
  json::Object object;
  object.reserve(4);
  object.push_back({"version", json::Value(static_cast<std::uint64_t>(version))});
  object.push_back({"key_id", json::Value(key_id)});
  object.push_back({"payload_b64", json::Value(payload_b64)});
  object.push_back({"signature_b64", json::Value(signature_b64)});
  return json::Value(std::move(object));
}

Result<AdminPayload, json::Error> AdminPayload::from_text(std::string_view text) {
  auto parsed = json::parse(text, keep_all_options(kPayloadMaxDepth));
  if (!parsed) return fail(std::move(parsed).error());
  const json::Value& value = parsed.value();
  if (!value.is_object()) return fail(Error{ErrorKind::kWrongType, kAdminPayloadItem});

  AdminPayload payload;
  json::RecordReader reader(value, json::Unknown::kSkip, json::Form::kObject);
  reader.required("device_id", payload.device_id)
      .required("message_id", payload.message_id)
      .required("issued_at_ms", payload.issued_at_ms)
      .required("expires_at_ms", payload.expires_at_ms)
      .required("kind", payload.kind)
      .optional("session_id", payload.session_id);
  if (auto status = reader.finish(); !status) return fail(status.error());

  json::Value extra(reader.rest());
  json::collapse_duplicates(extra);
  json::sort_by_key(extra.as_object());
  payload.extra = std::move(extra);
  return payload;
}

Result<AdminPayload, json::Error> AdminPayload::from_bytes(std::span<const std::uint8_t> bytes) {
  return from_text(as_text(bytes));
}

Result<AdminPayload, json::Error> AdminPayload::from_envelope(const SignedEnvelope& envelope) {
  auto bytes = encoding::base64url_decode(envelope.payload_b64);
  if (!bytes) return fail(Error{ErrorKind::kInvalidValue, "payload_b64"});
  return from_bytes(*bytes);
}

Result<json::Value, json::Error> payload_member_as_written(const SignedEnvelope& envelope, std::string_view key) {
  auto bytes = encoding::base64url_decode(envelope.payload_b64);
  if (!bytes) return fail(Error{ErrorKind::kInvalidValue, "payload_b64"});
  auto parsed = json::parse(as_text(*bytes), keep_all_options(kPayloadMaxDepth));
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_object()) return fail(Error{ErrorKind::kWrongType, kAdminPayloadItem});
  const json::Value* found = nullptr;
  for (const json::Member& m : parsed->as_object()) {
    if (m.key != key) continue;
    if (found != nullptr) return fail(Error{ErrorKind::kDuplicateField, {}});
    found = &m.value;
  }
  if (found == nullptr) return fail(Error{ErrorKind::kMissingField, {}});
  return *found;
}

std::string admin_signed_bytes(std::span<const std::uint8_t> payload) {
  std::string out;
  out.reserve(kAdminSignaturePrefix.size() + payload.size());
  out.append(kAdminSignaturePrefix);
  out.append(as_text(payload));
  return out;
}

namespace {
// SHA-256 of a 32-byte Admin signing key given as URL-safe Base64.
std::optional<std::array<std::uint8_t, 32>> signing_key_digest(std::string_view public_key) {
  const auto key = encoding::base64url_decode(public_key);
  if (!key || key->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(key->data(), key->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    return std::nullopt;
  }
  return digest;
}
}  // namespace

std::optional<std::string> admin_signing_fingerprint(std::string_view public_key) {
  const auto digest = signing_key_digest(public_key);
  if (!digest) return std::nullopt;
  return encoding::hex_upper(*digest);
}

std::optional<std::string> admin_signing_key_id(std::string_view public_key) {
  const auto digest = signing_key_digest(public_key);
  if (!digest) return std::nullopt;
  return "ed25519-" + encoding::base64url_encode(std::span<const std::uint8_t>(digest->data(), 12));
}

}  // namespace ostrel::core
