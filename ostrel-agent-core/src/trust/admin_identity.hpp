// The Admin identity an installation pins, and the checks that prove it is the
// accepted one: the fingerprint and identifier of the Admin signing key, the
// strict reader of the bundle the server publishes for installers (GET
// "/installer/admin-identity"), its fetch with every consistency check, and
// the check of a pinned Security section. The provisioning tool and the
// administration program share this one reader.
//
// Stateless; any thread. A fetch blocks its thread for at most 8 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/https_get.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::admin_identity {

inline constexpr std::string_view kAdminIdentityPath = "/installer/admin-identity?device_id=";
inline constexpr std::chrono::milliseconds kFetchTimeout{8000};
// An identity bundle is a few keys and one signed envelope.
inline constexpr std::size_t kMaxAdminIdentityBytes = 256u * 1024u;
inline constexpr std::string_view kKeyDescriptorKind = "key_descriptor";

// The bundle: five members, every one required, no other allowed, none twice;
// the array form of the five values in this order is read as well.
struct AdminIdentity {
  std::string admin_signing_key_id;
  std::string admin_signing_public_key;
  std::string admin_hpke_key_id;
  std::string admin_hpke_public_key;
  // Any JSON value, kept in document form (the last of a repeated key,
  // keys in ascending byte order); checked only by the fetch.
  json::Value admin_hpke_descriptor;

  friend bool operator==(const AdminIdentity&, const AdminIdentity&) = default;
};

// Text form: 127 nesting levels, no byte-order mark, only white space after.
[[nodiscard]] Result<AdminIdentity, json::Error> parse_admin_identity(std::string_view text);
// The same rules on a value parsed by json::parse_record_text (a record
// repeated key fails) or json::parse_document (already resolved).
[[nodiscard]] Result<AdminIdentity, json::Error> read_admin_identity(const json::Value& value);

// 64 upper-case hex digits of SHA-256 over the 32 key bytes, or "Admin
// signing public key is invalid" for a text that is not URL-safe Base64
// without padding of 32 bytes.
[[nodiscard]] Result<std::string, std::string> signing_fingerprint(std::string_view public_key);
// Byte-for-byte equality, no case folding, no separators removed.
[[nodiscard]] Status<std::string> require_expected_fingerprint(std::string_view actual, std::string_view expected);

// origin without its trailing "/" characters, the path, and the device id
// percent-encoded (unreserved characters stay, so every id the settings
// check admits travels unchanged).
std::string admin_identity_url(std::string_view origin, std::string_view device_id);

// One GET of a URL; tests and fuzzers put their own in place of the network.
using AdminIdentityGet = std::function<Result<HttpsGetReply, HttpsGetError>(std::string_view url)>;
// https_get with kFetchTimeout and kMaxAdminIdentityBytes: a fresh
// connection, no redirect followed, no header of ours, nothing sealed.
AdminIdentityGet default_admin_identity_get();

// GET of admin_identity_url, one attempt. Any failure or a status outside
// 200-299 is "could not fetch Admin identity over HTTPS"; then the bundle
// is read, its signing key must have `expected_fingerprint`, its HPKE key
// decode to 32 bytes, its key id be the one derived from the signing key, and
// its descriptor verify for `device_id` now as a "key_descriptor" naming the
// bundle's HPKE key. Returns the bundle or the first failing step's text.
[[nodiscard]] Result<AdminIdentity, std::string> fetch_and_validate_admin_identity(
    std::string_view origin, std::string_view device_id, std::string_view expected_fingerprint);
[[nodiscard]] Result<AdminIdentity, std::string> fetch_and_validate_admin_identity(
    std::string_view origin, std::string_view device_id, std::string_view expected_fingerprint,
    const AdminIdentityGet& get, const WallClock& clock);

// The Admin keys a configuration pins (its "security" section).
struct PinnedAdminKeys {
  std::string_view admin_signing_key_id;
  std::string_view admin_signing_public_key;
  std::string_view admin_hpke_key_id;
  std::string_view admin_hpke_public_key;
  const json::Value& admin_hpke_descriptor;
};

// The four texts of a descriptor check; each caller has its own.
struct DescriptorCheckTexts {
  std::string_view verifier_invalid;     // the verifier cannot be built from the signing key
  std::string_view not_an_envelope;      // the descriptor is no SignedEnvelope
  std::string_view not_verified;         // it does not verify for the device now
  std::string_view keys_do_not_match;    // its kind or its body's HPKE key differ
};

// Verifies the descriptor with a verifier (no replay ledger) built from the
// signing key and bound to `device_id`, at `now_ms`: it must be a
// "key_descriptor" whose "body" object holds the strings
// "admin_hpke_key_id" and "admin_hpke_public_key" equal to the pinned ones.
[[nodiscard]] Status<std::string> check_key_descriptor(const PinnedAdminKeys& keys, std::string_view device_id,
                                                       std::uint64_t now_ms, const DescriptorCheckTexts& texts);

// A pinned section checked for a device: the signing key's fingerprint must
// be `expected_fingerprint`, then check_key_descriptor with this check's
// texts. The key id is not derived and the HPKE key not decoded here: a
// pinned section relies on its descriptor for those.
[[nodiscard]] Status<std::string> validate_admin_security_for_device(const PinnedAdminKeys& keys,
                                                                     std::string_view device_id,
                                                                     std::string_view expected_fingerprint,
                                                                     std::uint64_t now_ms);

}  // namespace ostrel::core::admin_identity
