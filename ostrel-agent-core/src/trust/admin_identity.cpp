#include "trust/admin_identity.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::admin_identity {
namespace {

constexpr std::string_view kFetchFailed = "could not fetch Admin identity over HTTPS";
constexpr std::string_view kSigningKeyInvalid = "Admin signing public key is invalid";
constexpr std::string_view kFingerprintMismatch =
    "live Admin signing fingerprint does not match the accepted fingerprint";

constexpr DescriptorCheckTexts kFetchTexts{
    "Admin signing identity is invalid",
    "signed Admin HPKE descriptor is invalid",
    "signed Admin HPKE descriptor is invalid for this device",
    "signed Admin HPKE descriptor does not match its public key",
};

constexpr DescriptorCheckTexts kPinnedTexts{
    "pinned Admin signing key is invalid",
    "signed Admin HPKE descriptor is invalid",
    "Admin HPKE descriptor signature is invalid for this device",
    "Admin HPKE descriptor does not match the pinned keys",
};

using encoding::without_trailing_slashes;

bool is_string_member(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

Result<json::Value, json::Error> document_value(const json::Value& value) {
  json::Value copy = value;
  json::make_document(copy);
  return copy;
}

}  // namespace

Result<AdminIdentity, json::Error> read_admin_identity(const json::Value& value) {
  AdminIdentity identity;
  json::RecordReader reader(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  reader.required("admin_signing_key_id", identity.admin_signing_key_id)
      .required("admin_signing_public_key", identity.admin_signing_public_key)
      .required("admin_hpke_key_id", identity.admin_hpke_key_id)
      .required("admin_hpke_public_key", identity.admin_hpke_public_key)
      .required("admin_hpke_descriptor", identity.admin_hpke_descriptor, document_value);
  if (auto status = reader.finish(); !status) return fail(status.error());
  return identity;
}

Result<AdminIdentity, json::Error> parse_admin_identity(std::string_view text) {
  auto parsed = json::parse_record_text(text);
  if (!parsed) return fail(std::move(parsed).error());
  return read_admin_identity(parsed.value());
}

Result<std::string, std::string> signing_fingerprint(std::string_view public_key) {
  auto fingerprint = admin_signing_fingerprint(public_key);
  if (!fingerprint) return fail(std::string(kSigningKeyInvalid));
  return std::move(*fingerprint);
}

Status<std::string> require_expected_fingerprint(std::string_view actual, std::string_view expected) {
  if (actual != expected) return fail_text(kFingerprintMismatch);
  return {};
}

std::string admin_identity_url(std::string_view origin, std::string_view device_id) {
  return std::string(without_trailing_slashes(origin)) + std::string(kAdminIdentityPath) +
         encoding::percent_encode(device_id);
}

AdminIdentityGet default_admin_identity_get() {
  return [](std::string_view url) { return https_get(url, HttpsGetOptions{kFetchTimeout, kMaxAdminIdentityBytes}); };
}

Status<std::string> check_key_descriptor(const PinnedAdminKeys& keys, std::string_view device_id,
                                         std::uint64_t now_ms, const DescriptorCheckTexts& texts) {
  auto verifier = AdminMessageVerifier::create(std::string(keys.admin_signing_key_id), keys.admin_signing_public_key,
                                               std::string(device_id));
  if (!verifier) return fail_text(texts.verifier_invalid);
  auto envelope = SignedEnvelope::from_json_value(keys.admin_hpke_descriptor);
  if (!envelope) return fail_text(texts.not_an_envelope);
  auto payload = verifier.value()->verify(*envelope, now_ms);
  if (!payload) return fail_text(texts.not_verified);
  const json::Value* body = payload->find_extra("body");
  if (payload->kind != kKeyDescriptorKind || body == nullptr || !body->is_object() ||
      !is_string_member(*body, "admin_hpke_key_id", keys.admin_hpke_key_id) ||
      !is_string_member(*body, "admin_hpke_public_key", keys.admin_hpke_public_key)) {
    return fail_text(texts.keys_do_not_match);
  }
  return {};
}

Result<AdminIdentity, std::string> fetch_and_validate_admin_identity(std::string_view origin,
                                                                     std::string_view device_id,
                                                                     std::string_view expected_fingerprint) {
  return fetch_and_validate_admin_identity(origin, device_id, expected_fingerprint, default_admin_identity_get(),
                                           *system_clocks().wall);
}

Result<AdminIdentity, std::string> fetch_and_validate_admin_identity(std::string_view origin,
                                                                     std::string_view device_id,
                                                                     std::string_view expected_fingerprint,
                                                                     const AdminIdentityGet& get,
                                                                     const WallClock& clock) {
  auto reply = get(admin_identity_url(origin, device_id));
  if (!reply || reply->status < 200 || reply->status > 299) return fail(std::string(kFetchFailed));

  auto identity = parse_admin_identity(reply->body);
  if (!identity) return fail(std::string("Admin identity response was invalid"));

  auto fingerprint = signing_fingerprint(identity->admin_signing_public_key);
  if (!fingerprint) return fail(std::move(fingerprint).error());
  if (auto matched = require_expected_fingerprint(*fingerprint, expected_fingerprint); !matched) {
    return fail(std::move(matched).error());
  }

  const auto hpke_key = encoding::base64url_decode(identity->admin_hpke_public_key);
  if (!hpke_key) return fail(std::string("Admin HPKE public key is invalid"));
  if (admin_signing_key_id(identity->admin_signing_public_key) != identity->admin_signing_key_id ||
      hpke_key->size() != 32) {
    return fail(std::string("Admin public identity fields are inconsistent"));
  }

  const PinnedAdminKeys keys{identity->admin_signing_key_id, identity->admin_signing_public_key,
                             identity->admin_hpke_key_id, identity->admin_hpke_public_key,
                             identity->admin_hpke_descriptor};
  if (auto checked = check_key_descriptor(keys, device_id, unix_ms_saturating(clock.now()), kFetchTexts);
      !checked) {
    return fail(std::move(checked).error());
  }
  return std::move(identity).value();
}

Status<std::string> validate_admin_security_for_device(const PinnedAdminKeys& keys, std::string_view device_id,
                                                       std::string_view expected_fingerprint,
                                                       std::uint64_t now_ms) {
  auto fingerprint = signing_fingerprint(keys.admin_signing_public_key);
  if (!fingerprint) return fail(std::move(fingerprint).error());
  if (auto matched = require_expected_fingerprint(*fingerprint, expected_fingerprint); !matched) return matched;
  return check_key_descriptor(keys, device_id, now_ms, kPinnedTexts);
}

}  // namespace ostrel::core::admin_identity
