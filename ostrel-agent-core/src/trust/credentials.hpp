// The agent's secrets and pinned trust anchors: the agent token, the one-time
// enrollment token, the installation's end-to-end key and the pinned Admin
// HPKE key and signing verifier; and the sealing and opening of every message
// exchanged with the server under them.
//
// Opened once per process (agent loop, capture helper, administration
// program). Copies share one state, so configuring or storing through any
// copy is seen by all; every operation may run on any thread. Sealing and
// opening copy what they need under a short lock and do the cryptography
// without one. Tokens stored by another process become visible within about
// a second (the refresh rule of agent_token()).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/enrollment_token.hpp"

namespace ostrel::core {

inline constexpr std::string_view kCredentialFileName = "device-credential.json";
inline constexpr std::string_view kCredentialBackupFileName = "device-credential.v1-backup.json";
inline constexpr std::string_view kEnrollmentTokenFileName = "enrollment-token.txt";
inline constexpr std::uint32_t kCredentialVersion = 2;
inline constexpr std::uint32_t kLegacyCredentialVersion = 1;
// How long a loaded agent token is used before the file is read again.
inline constexpr std::chrono::seconds kAgentTokenRefreshInterval{1};

inline constexpr std::string_view kPersistedCredentialItem = "struct PersistedCredential";
inline constexpr std::string_view kPersistedCredentialArrayItem = "struct PersistedCredential with 2 elements";

inline constexpr std::string_view kSessionSignalKind = "session_signal";
inline constexpr std::string_view kSessionGrantKind = "session_grant";
inline constexpr std::string_view kWebSocketMethod = "WS";

enum class CredentialErrorKind : std::uint8_t {
  kStorage,        // carries the I/O error
  kInvalidStored,
  kInvalidIssued,
  kDecode,         // carries the JSON error (not shown)
  kEncryptionKey,  // carries the key error's text
};

struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::kStorage;
  platform::IoError io;
  json::Error json_error{};
  std::string detail;

  static CredentialError storage(platform::IoError error) {
    CredentialError e;
    e.kind = CredentialErrorKind::kStorage;
    e.io = std::move(error);
    return e;
  }
  static CredentialError of(CredentialErrorKind k) {
    CredentialError e;
    e.kind = k;
    return e;
  }

  std::string message() const;
  friend bool operator==(const CredentialError& a, CredentialErrorKind k) { return a.kind == k; }
};

// The record in device-credential.json.
struct PersistedCredential {
  std::uint32_t version = kCredentialVersion;
  std::string token;
};

// Both members required, a repeated one refused, others skipped; the two
// values as an array are accepted too. No shape check of the token here.
[[nodiscard]] Result<PersistedCredential, json::Error> parse_persisted_credential(std::string_view text);
// {"version":V,"token":"..."}: compact, no line feed.
[[nodiscard]] Result<std::string, json::Error> write_persisted_credential(const PersistedCredential& record);

// The path that binds an HTTP message: from the first "/" after the scheme
// up to the first "?" ("/" when there is none); only "https://" and
// "http://" are accepted, else "invalid secure endpoint".
[[nodiscard]] Result<std::string, std::string> endpoint_path(std::string_view url);

struct AdminHpkeIdentity {
  std::string key_id;
  std::string public_key;  // Base64 text as configured, decoded when used
};

struct SealedRequestWithId {
  std::string body;        // compact HpkeEnvelope JSON
  std::string request_id;  // 32 lowercase hex digits
};

struct OpenedHttpResponse {
  std::uint16_t status = 0;
  Bytes body;
};

class AgentCredentials {
 public:
  // Creates the data directory when missing, opens (or creates) the
  // end-to-end key, reads the credential and the enrollment token. The
  // clocks (monotonic: token refresh; wall: request times and verification)
  // must outlive every copy.
  [[nodiscard]] static Result<AgentCredentials, CredentialError> open(const std::filesystem::path& data_directory);
  [[nodiscard]] static Result<AgentCredentials, CredentialError> open(const std::filesystem::path& data_directory,
                                                                     const Clocks& clocks);

  // The current agent token; re-read from disk once a second has passed
  // since it was last loaded or stored. Never fails.
  std::optional<std::string> agent_token() const;
  bool has_agent_token() const { return agent_token().has_value(); }
  // The enrollment token read at open (or nothing once cleared).
  std::optional<std::string> enrollment_token() const;

  // Validates, writes device-credential.json (the old record stays whole
  // until the new one replaces it) and caches the token. Two threads of one
  // process storing at once are written one after the other.
  [[nodiscard]] Status<CredentialError> store_agent_token(std::string_view token) const;
  // Deletes enrollment-token.txt (already gone is fine) and forgets it.
  [[nodiscard]] Status<CredentialError> clear_enrollment_token() const;

  void configure_admin_verifier(std::shared_ptr<const AdminMessageVerifier> verifier) const;
  void configure_admin_hpke(std::string key_id, std::string public_key) const;
  [[nodiscard]] Result<AdminHpkeIdentity, std::string> admin_hpke_identity() const;

  const std::filesystem::path& data_directory() const;

  std::string e2e_key_id() const;
  // URL-safe Base64 without padding (43 characters).
  std::string e2e_public_key() const;

  // --- Sealing and opening; every error is plain text. ---

  [[nodiscard]] Result<std::string, std::string> seal_http_request(std::string_view method, std::string_view url,
                                                                   std::string_view device_id,
                                                                   json::Value payload) const;
  [[nodiscard]] Result<SealedRequestWithId, std::string> seal_http_request_with_id(std::string_view method,
                                                                                   std::string_view url,
                                                                                   std::string_view device_id,
                                                                                   json::Value payload) const;
  // The method and URL the request was sealed with. The transport status is
  // the caller's to check; this returns the signed one. A response that
  // passed verification stays recorded even when a later check fails.
  [[nodiscard]] Result<OpenedHttpResponse, std::string> open_http_response(std::string_view method,
                                                                           std::string_view url,
                                                                           std::string_view body) const;

  // The same two with the Admin HPKE key (and the verifier) given for this
  // one exchange: the configured slots are neither read nor changed, so a
  // check against keys of its own (the retirement check, with a verifier
  // without ledger) leaves the process-wide replay protection as it is.
  [[nodiscard]] Result<SealedRequestWithId, std::string> seal_http_request_with_id(const AdminHpkeIdentity& admin,
                                                                                   std::string_view method,
                                                                                   std::string_view url,
                                                                                   std::string_view device_id,
                                                                                   json::Value payload) const;
  [[nodiscard]] Result<OpenedHttpResponse, std::string> open_http_response(const AdminHpkeIdentity& admin,
                                                                           const AdminMessageVerifier& verifier,
                                                                           std::string_view method,
                                                                           std::string_view url,
                                                                           std::string_view body) const;

  // Base mode to the agent's own key; metadata and signatures are the caller's.
  [[nodiscard]] Result<Bytes, E2eError> open_e2e_message(const HpkeEnvelope& envelope) const;

  [[nodiscard]] Result<std::string, std::string> seal_authenticated_route(std::string_view device_id,
                                                                          std::string_view kind,
                                                                          std::string_view method,
                                                                          std::string_view path,
                                                                          ByteView plaintext) const;
  [[nodiscard]] Result<Bytes, std::string> open_authenticated_route(std::string_view device_id,
                                                                    std::string_view kind, std::string_view method,
                                                                    std::string_view path,
                                                                    const HpkeEnvelope& envelope) const;
  [[nodiscard]] Result<std::string, std::string> seal_ws_signal_at_path(std::string_view device_id,
                                                                        std::string_view path,
                                                                        ByteView plaintext) const;
  [[nodiscard]] Result<Bytes, std::string> open_ws_grant_at_path(std::string_view device_id, std::string_view path,
                                                                 const HpkeEnvelope& envelope) const;

 private:
  struct Shared;
  explicit AgentCredentials(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Opening with the configured verifier when `verifier` is null.
  Result<OpenedHttpResponse, std::string> open_http_response_as(const AdminHpkeIdentity& admin,
                                                                const AdminMessageVerifier* verifier,
                                                                std::string_view method, std::string_view url,
                                                                std::string_view body) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace ostrel::core
