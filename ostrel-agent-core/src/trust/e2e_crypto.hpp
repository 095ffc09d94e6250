// End-to-end encryption between the agent and the Admin: the installation's
// long-lived HPKE key pair (agent-hpke-key.json in the data directory), the
// HpkeEnvelope every sealed message travels in, and the sealed HTTP request
// and response built on them.
//
// AgentE2eKey is immutable once opened; every function here keeps no state
// and may run on any number of threads at once with the same key. Every seal
// draws its own ephemeral key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/hpke.hpp"

namespace ostrel::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view kE2eInfo = "ostrel/e2e/v1";
inline constexpr std::string_view kHttpAadPrefix = "ostrel/e2e/http/v2";
inline constexpr std::string_view kAgentKeyFileName = "agent-hpke-key.json";
inline constexpr std::uint8_t kHpkeEnvelopeVersion = 1;
inline constexpr std::uint8_t kPersistedKeyVersion = 1;
inline constexpr std::string_view kHttpRequestKind = "http_request";
inline constexpr std::string_view kHttpResponseKind = "http_response";

enum class E2eErrorKind : std::uint8_t {
  kKeyAccess,  // carries the system error
  kInvalidKey,
  kInvalidEnvelope,
  kAuthenticationFailed,
  kEncryptionFailed,
};

// The error of every operation of this module. Callers show message() and
// add their own context.
struct E2eError {
  E2eErrorKind kind = E2eErrorKind::kInvalidEnvelope;
  platform::IoError io;  // set for kKeyAccess only

  static E2eError key_access(platform::IoError error) { return {E2eErrorKind::kKeyAccess, std::move(error)}; }
  static E2eError of(E2eErrorKind k) { return {k, {}}; }

  std::string message() const;
  friend bool operator==(const E2eError& a, E2eErrorKind k) { return a.kind == k; }
};

// The form of every encrypted message, in both directions. Reading only
// parses; the open operations and their callers do the checks.
struct HpkeEnvelope {
  std::uint8_t version = kHpkeEnvelopeVersion;
  std::string key_id;
  std::string device_id;
  std::string kind;
  std::string enc_b64;
  std::string ciphertext_b64;

  friend bool operator==(const HpkeEnvelope&, const HpkeEnvelope&) = default;
};

// All six keys required, a repeated key refused, other keys ignored; the six
// values as a JSON array in table order are accepted too.
[[nodiscard]] Result<HpkeEnvelope, json::Error> read_hpke_envelope(const json::Value& value);
[[nodiscard]] Result<HpkeEnvelope, json::Error> parse_hpke_envelope(std::string_view text);
// Compact, keys in table order. Fails only on text that is not UTF-8.
[[nodiscard]] Result<std::string, json::Error> write_hpke_envelope(const HpkeEnvelope& envelope);
json::Value hpke_envelope_to_value(const HpkeEnvelope& envelope);

// "ostrel/e2e/v1" 0x00 device_id "/" kind: nothing escaped, no lengths.
Bytes aad(std::string_view device_id, std::string_view kind);

// "ostrel/e2e/http/v2" 0x00 device_id 0x00 METHOD 0x00 path-before-"?" 0x00
// kind; only ASCII a-z of the method are upper-cased.
Bytes http_aad(std::string_view device_id, std::string_view method, std::string_view path,
               std::string_view kind);

// "hpke-" and the Base64url of the first 12 bytes of SHA-256 of the raw key:
// always 21 characters.
std::string key_id_of(const hpke::PublicKey& public_key);

// The installation's X25519 key pair. Opened once at start by the credential
// store and shared read-only from then on; copies are cheap and equal.
class AgentE2eKey {
 public:
  // Loads data_directory/agent-hpke-key.json, or creates and stores a key
  // when nothing is there. A file that is there but does not load is never
  // replaced. Concurrent creators on one directory all end up with the key
  // of whichever published first: a key file is never overwritten.
  [[nodiscard]] static Result<AgentE2eKey, E2eError> open(const std::filesystem::path& data_directory);
  // Reads and checks an existing key file.
  [[nodiscard]] static Result<AgentE2eKey, E2eError> load_existing(const std::filesystem::path& key_file);
  // The pair of a raw 32-byte private key (tests and tools).
  [[nodiscard]] static Result<AgentE2eKey, E2eError> from_private_key(ByteView private_key);

  // Base64url of the 32 raw public-key bytes (43 characters).
  std::string public_key_b64() const;
  std::string key_id() const;
  const hpke::PublicKey& public_key() const { return pair_.public_key; }

  // Base mode to `recipient_public_key_b64`, over aad(device_id, kind); needs
  // no agent key.
  [[nodiscard]] static Result<HpkeEnvelope, E2eError> seal_to(std::string_view recipient_public_key_b64,
                                                              std::string_view key_id,
                                                              std::string_view device_id,
                                                              std::string_view kind, ByteView plaintext);
  // Auth mode with this key pair as sender, over aad(device_id, kind).
  [[nodiscard]] Result<HpkeEnvelope, E2eError> seal_authenticated_to_admin(
      std::string_view admin_public_key_b64, std::string_view key_id, std::string_view device_id,
      std::string_view kind, ByteView plaintext) const;
  // Auth mode over the caller's associated data.
  [[nodiscard]] Result<HpkeEnvelope, E2eError> seal_authenticated_to_admin_with_aad(
      std::string_view admin_public_key_b64, std::string_view key_id, std::string_view device_id,
      std::string_view kind, ByteView associated_data, ByteView plaintext) const;

  // Base mode over aad of the envelope's own device_id and kind. Neither open
  // compares key_id, device_id or kind with expected values: callers do.
  [[nodiscard]] Result<Bytes, E2eError> open_message(const HpkeEnvelope& envelope) const;
  // Auth mode with the Admin's key as the authenticated sender.
  [[nodiscard]] Result<Bytes, E2eError> open_authenticated_from_admin(const HpkeEnvelope& envelope,
                                                                      std::string_view admin_public_key_b64,
                                                                      ByteView associated_data) const;

 private:
  explicit AgentE2eKey(const hpke::KeyPair& pair) : pair_(pair) {}

  hpke::KeyPair pair_;
};

// Plaintext of a sealed request, written compact in this key order.
struct HttpRequestPlaintext {
  std::string device_id;
  std::string token;
  std::string request_id;  // 32 lowercase hex digits
  std::uint64_t issued_at_ms = 0;
  json::Value payload;
};

[[nodiscard]] Result<std::string, json::Error> write_http_request_plaintext(const HttpRequestPlaintext& plaintext);

struct SealedHttpRequest {
  HpkeEnvelope envelope;
  std::string request_id;
};

// Seals {device_id, token, request_id, issued_at_ms, payload} in auth mode to
// the Admin's key, kind "http_request", over http_aad. `clock` gives
// issued_at_ms; a time before the Unix epoch fails with kEncryptionFailed.
[[nodiscard]] Result<SealedHttpRequest, E2eError> seal_http_request_with_id(
    const AgentE2eKey& key, std::string_view admin_key_id, std::string_view admin_public_key_b64,
    std::string_view device_id, std::string_view token, std::string_view method, std::string_view path,
    json::Value payload, const WallClock& clock = *system_clocks().wall);

[[nodiscard]] Result<HpkeEnvelope, E2eError> seal_http_request(
    const AgentE2eKey& key, std::string_view admin_key_id, std::string_view admin_public_key_b64,
    std::string_view device_id, std::string_view token, std::string_view method, std::string_view path,
    json::Value payload, const WallClock& clock = *system_clocks().wall);

// Opens a sealed answer to the request of `method` and `path`: kind must be
// exactly "http_response" (checked before anything is decoded). Returns the
// signed document's bytes, neither parsed nor verified; key_id, device_id
// and time are the caller's to check.
[[nodiscard]] Result<Bytes, E2eError> open_http_response(const AgentE2eKey& key,
                                                         std::string_view admin_public_key_b64,
                                                         const HpkeEnvelope& envelope, std::string_view method,
                                                         std::string_view path);

}  // namespace ostrel::core
