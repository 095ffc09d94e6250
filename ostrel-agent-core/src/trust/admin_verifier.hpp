// The one gate for Admin-signed messages: checks an envelope against the
// pinned Admin key and this device, and accepts each message id once.
//
// A verifier is shared between threads through std::shared_ptr; verify() may
// run on many threads at once. It has no clock of its own: callers pass their
// wall-clock time in Unix milliseconds (0 before the epoch). The durable
// variant keeps one file per accepted message in a ledger directory that
// several processes may share; creating the file in create-new mode decides
// which process accepts a message.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core {

// Why verify() or construction refused; the order is fixed, message() gives
// the text that callers put into their own reports.
enum class VerifyError : std::uint8_t {
  kUnsupportedVersion,
  kKeyMismatch,
  kInvalidEncoding,
  kInvalidSignature,
  kInvalidPayload,
  kWrongDevice,
  kNotCurrentlyValid,
  kReplayed,
  kReplayPersistence,
  kReplayCapacity,
};

std::string_view message(VerifyError error);

inline constexpr std::uint8_t kAdminEnvelopeVersion = 2;
inline constexpr std::size_t kMaxAdminPayloadBytes = 1'048'576;
inline constexpr std::size_t kMaxMessageIdBytes = 128;
inline constexpr std::uint64_t kAllowedIssueSkewMs = 30'000;
inline constexpr std::size_t kReplayLedgerCapacity = 65'536;
inline constexpr std::uint64_t kReplayPruneIntervalMs = 60'000;
inline constexpr std::string_view kReplayDirectoryName = "admin-message-replay";

// SHA-256 of the message id's bytes as 64 lowercase hex digits: the ledger
// key and the ledger file's name.
std::string message_key(std::string_view message_id);

// Ed25519 (RFC 8032) over `message` with a raw 32-byte public key; false for
// a key of another length or off the curve and a signature of other than 64
// bytes. For signatures outside the envelope (signed provisioning files).
bool verify_ed25519_signature(std::span<const std::uint8_t> public_key, std::string_view message,
                              std::span<const std::uint8_t> signature);

class AdminMessageVerifier {
 public:
  // Message key to expiry (Unix ms) of the accepted, unexpired messages.
  struct Ledger {
    std::unordered_map<std::string, std::uint64_t> entries;
    // No entry expires before this; lets most calls skip the expiry sweep.
    std::uint64_t earliest_expiry_ms = UINT64_MAX;
  };

  // In-memory verifier. The key is the URL-safe Base64 text of a 32-byte
  // Ed25519 public key; a key that does not decode to 32 bytes, an empty key
  // id or an empty device id give InvalidEncoding.
  [[nodiscard]] static Result<std::shared_ptr<AdminMessageVerifier>, VerifyError> create(
      std::string key_id, std::string_view public_key_b64, std::string device_id);

  // Durable verifier on `replay_directory` (created with its parents, which
  // are made as the data directory is): the checks of create(), then the
  // directory is loaded; every loading failure gives ReplayPersistence.
  // Expired files found there are deleted; the clock is read once for that.
  // The folder is always opened by its name without following a link (its
  // parents are trusted), and its files through that handle: a link in its
  // place fails construction and recording with ReplayPersistence.
  [[nodiscard]] static Result<std::shared_ptr<AdminMessageVerifier>, VerifyError> new_with_replay_store(
      std::string key_id, std::string_view public_key_b64, std::string device_id,
      const std::filesystem::path& replay_directory);
  [[nodiscard]] static Result<std::shared_ptr<AdminMessageVerifier>, VerifyError> new_with_replay_store(
      std::string key_id, std::string_view public_key_b64, std::string device_id,
      const std::filesystem::path& replay_directory, const WallClock& clock);

  ~AdminMessageVerifier();
  AdminMessageVerifier(const AdminMessageVerifier&) = delete;
  AdminMessageVerifier& operator=(const AdminMessageVerifier&) = delete;

  // Checks the envelope and, on success, records its message id and returns
  // the payload. On any error nothing is recorded. Any thread.
  [[nodiscard]] Result<AdminPayload, VerifyError> verify(const SignedEnvelope& envelope,
                                                         std::uint64_t now_ms) const;

  // The durable recording step of verify(): a directory scan at most every
  // 60 s, the capacity check, the file in create-new mode with the decimal
  // expiry flushed to disk, then the entry in `ledger`. The caller holds the
  // lock that guards `ledger`.
  [[nodiscard]] Status<VerifyError> persist_message_id(const std::filesystem::path& directory,
                                                       const std::string& key, std::uint64_t expires_at_ms,
                                                       std::uint64_t now_ms, Ledger& ledger) const;

  const std::string& key_id() const { return key_id_; }
  const std::string& device_id() const { return device_id_; }
  const std::optional<std::filesystem::path>& replay_directory() const { return replay_directory_; }

 private:
  friend class AdminMessageVerifierTestPeer;
  struct PublicKey;
  struct PublicKeyDeleter {
    void operator()(PublicKey* key) const;
  };

  AdminMessageVerifier(std::string key_id, std::array<std::uint8_t, 32> public_key, std::string device_id);

  Status<VerifyError> load_replay_directory(const std::filesystem::path& directory, std::uint64_t now_ms);

  std::string key_id_;
  std::array<std::uint8_t, 32> public_key_bytes_{};
  std::unique_ptr<PublicKey, PublicKeyDeleter> public_key_;  // null: not a usable key
  std::string device_id_;
  std::optional<std::filesystem::path> replay_directory_;

  // Lock order: ledger_mutex_, then prune_mutex_.
  mutable std::mutex ledger_mutex_;
  mutable Ledger ledger_;
  mutable std::mutex prune_mutex_;
  mutable std::uint64_t last_prune_ms_ = 0;
};

}  // namespace ostrel::core
