// The accepted Admin-signed Gateway policy ("gateway-policy.json") and the
// record of the last Gateway selection ("gateway-selection.json") in the data
// directory, with the update rule that keeps the stored policy moving forward.
//
// Written only by the start-up Gateway selection on the agent loop's thread;
// the administration program may read both files at any time, and every
// write replaces a file in one move, so a reader sees old or new content.
// No state of its own; the functions may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::gateway_policy {

inline constexpr std::string_view kPolicyFileName = "gateway-policy.json";
inline constexpr std::string_view kSelectionFileName = "gateway-selection.json";
inline constexpr std::uint32_t kStoreVersion = 1;
inline constexpr std::string_view kGatewayPolicyKind = "gateway_policy";
inline constexpr std::string_view kBootstrapSelectionId = "configured-bootstrap";
// Above any record an accepted policy makes: its envelope carries at most
// 1 MiB of payload, 1.4 MiB as Base64.
inline constexpr std::uint64_t kMaxPolicyFileBytes = 4u << 20;

// The content of gateway-policy.json.
struct PersistedPolicy {
  std::uint32_t store_version = kStoreVersion;
  std::uint64_t accepted_at_ms = 0;  // when the envelope was verified on acceptance
  GatewayPolicy policy;
  SignedEnvelope signed_envelope;  // as received

  friend bool operator==(const PersistedPolicy&, const PersistedPolicy&) = default;
};

// The content of gateway-selection.json.
struct GatewaySelection {
  std::string id;          // a candidate id, "local-override" or "configured-bootstrap"
  std::string public_url;  // the origin as it was tried
  std::optional<std::uint64_t> policy_revision;  // none: chosen without a policy
  bool used_local_override = false;
  std::uint64_t selected_at_ms = 0;

  friend bool operator==(const GatewaySelection&, const GatewaySelection&) = default;
};

// Why the stored policy could not be loaded or written; message() gives the
// text the selection returns.
struct StoreError {
  enum class Kind : std::uint8_t {
    kReadFailed,            // "could not read protected Gateway policy: " + os_text
    kInvalid,               // "protected Gateway policy is invalid"
    kVersionUnsupported,    // "protected Gateway policy version is unsupported"
    kPolicyInvalid,         // the text of policy_error
    kAdminIdentityInvalid,  // "configured Admin identity is invalid: " + verify_error
    kSignatureInvalid,      // "stored Gateway policy signature is invalid: " + verify_error
    kBodyMissing,           // "stored signed Gateway policy body is missing"
    kBodyInvalid,           // "stored signed Gateway policy body is invalid"
    kSignatureMismatch,     // "stored Gateway policy does not match its Admin signature"
    kEncodeFailed,          // "could not encode protected Gateway policy"
    kWriteFailed,           // os_text alone
  };
  Kind kind = Kind::kInvalid;
  std::string os_text;
  PolicyError policy_error = PolicyError::kUnsupportedSchemaOrRevision;
  VerifyError verify_error = VerifyError::kInvalidSignature;

  std::string message() const;
};

// Outcome of classify_policy_update.
enum class GatewayPolicyUpdate : std::uint8_t {
  kUnchanged,  // the fetched policy is the one held
  kAccept,     // the first policy or a newer one: store it
};

struct UpdateError {
  enum class Kind : std::uint8_t {
    kPolicyInvalid,       // the text of policy_error
    kOlderRevision,       // "Admin Gateway policy revision is older than the accepted policy"
    kDifferentAtRevision, // "Admin returned a different Gateway policy at the same revision"
  };
  Kind kind = Kind::kPolicyInvalid;
  PolicyError policy_error = PolicyError::kUnsupportedSchemaOrRevision;

  std::string message() const;
};

// Unix milliseconds: 0 before 1970, the largest value on overflow.
std::uint64_t now_ms();
std::uint64_t now_ms(const WallClock& clock);

// Strict reader of the stored record (no unknown or repeated key at any
// level, the four values as an array accepted too).
[[nodiscard]] Result<PersistedPolicy, json::Error> parse_persisted_policy(std::string_view text);
// Pretty, two-space indentation, keys in record order, no final line feed.
[[nodiscard]] Result<std::string, json::Error> write_persisted_policy(const PersistedPolicy& record);
[[nodiscard]] Result<std::string, json::Error> write_selection(const GatewaySelection& selection);
// Strict reader of the selection record: the five keys (a null or absent
// "policy_revision" is none), no other or repeated key, a non-empty id and a
// public HTTPS origin.
[[nodiscard]] Result<GatewaySelection, json::Error> parse_selection(std::string_view text);

// Reads and re-verifies gateway-policy.json: none when there is no file; a
// link, a FIFO or a file over kMaxPolicyFileBytes is a read failure. The
// envelope is checked with a fresh verifier without replay ledger, as of
// accepted_at_ms, so a once-accepted policy outlives its envelope's expiry.
// Nothing is written or deleted.
[[nodiscard]] Result<std::optional<PersistedPolicy>, StoreError> load_persisted_policy(
    const std::filesystem::path& data_directory, std::string_view device_id,
    std::string_view admin_signing_key_id, std::string_view admin_signing_public_key);

// The update rule: kAccept for the first or a greater revision, kUnchanged for
// an equal policy at the held revision, an error otherwise.
[[nodiscard]] Result<GatewayPolicyUpdate, UpdateError> classify_policy_update(
    const std::optional<GatewayPolicy>& current, const GatewayPolicy& fetched);

// Replaces gateway-policy.json with the record.
[[nodiscard]] Status<StoreError> persist_policy(const std::filesystem::path& data_directory,
                                                const PersistedPolicy& record);

// gateway-selection.json as the last start-up left it: none without a file;
// "could not read Gateway selection status: " + the system's text for a read
// failure (a link, a FIFO or an oversized file among them); "stored Gateway
// selection status is invalid" for anything parse_selection refuses. A bad
// file is reported, never removed.
inline constexpr std::uint64_t kMaxSelectionFileBytes = 64 * 1024;
[[nodiscard]] Result<std::optional<GatewaySelection>, std::string> load_gateway_selection(
    const std::filesystem::path& data_directory);

// Replaces gateway-selection.json; a failure is ignored. Returns `selection`.
GatewaySelection record_selection(const std::filesystem::path& data_directory, GatewaySelection selection);

// Creates the parent folders, writes "<stem>.<pid>.tmp" beside the target,
// flushes it and moves it over the target with write-through. A temporary
// left by a failure stays; the next write of this process overwrites it.
[[nodiscard]] Status<platform::IoError> write_atomic(const std::filesystem::path& target,
                                                     std::string_view bytes);

}  // namespace ostrel::core::gateway_policy
