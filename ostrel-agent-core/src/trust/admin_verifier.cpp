#include "trust/admin_verifier.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

constexpr std::uint64_t kNeverExpires = std::numeric_limits<std::uint64_t>::max();
// A ledger file holds at most 20 digits; anything much larger is not ours and
// counts as unreadable.
constexpr std::uint64_t kMaxLedgerFileBytes = 4096;

bool is_message_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The ledger folder's parent (trusted: the data directory) and its own name.
std::pair<fs::path, std::string> ledger_location(const fs::path& directory) {
  fs::path normal = directory.lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  fs::path parent = normal.parent_path();
  if (parent.empty()) parent = ".";
  return {parent, normal.filename().string()};
}

// The ledger folder, opened by its name in its parent without following a
// link: every ledger file is then reached through this handle, so a link
// planted for the folder is refused instead of receiving the files.
Result<platform::Directory, IoError> open_ledger_folder(const fs::path& directory) {
  const auto [parent, name] = ledger_location(directory);
  auto above = platform::open_directory(parent, /*follow_final_link=*/true);
  if (!above) return fail(std::move(above).error());
  return above->open_subdirectory(name);
}

// Creates the folder with its parents when missing (the parents as the data
// directory: protected), then opens it as above.
Result<platform::Directory, IoError> create_ledger_folder(const fs::path& directory) {
  const auto [parent, name] = ledger_location(directory);
  if (auto made = create_data_directory(parent); !made) return fail(std::move(made).error());
  auto above = platform::open_directory(parent, /*follow_final_link=*/true);
  if (!above) return fail(std::move(above).error());
  return above->create_or_open_subdirectory(name);
}

// The expiry a ledger file records; nullopt when its content cannot be read
// (gone, a link, a directory, too large) or parsed.
std::optional<std::uint64_t> read_ledger_expiry(const platform::Directory& folder, const std::string& name) {
  auto content = folder.read_file_bounded(name, kMaxLedgerFileBytes);
  if (!content) return std::nullopt;
  return encoding::parse_unsigned(content.value());
}

// Another process sharing the directory may have deleted the same expired
// file first; that deletion is as good as ours.
bool remove_expired_file(const platform::Directory& folder, const std::string& name) {
  auto removed = folder.remove_file(name);
  return removed || removed.error().kind == IoErrorKind::kNotFound;
}

void note_expiry(AdminMessageVerifier::Ledger& ledger, std::uint64_t expiry) {
  ledger.earliest_expiry_ms = std::min(ledger.earliest_expiry_ms, expiry);
}

// Drops every entry that expires at or before now_ms.
void sweep_expired(AdminMessageVerifier::Ledger& ledger, std::uint64_t now_ms) {
  if (ledger.earliest_expiry_ms > now_ms) return;
  std::uint64_t earliest = kNeverExpires;
  for (auto it = ledger.entries.begin(); it != ledger.entries.end();) {
    if (it->second <= now_ms) {
      it = ledger.entries.erase(it);
    } else {
      earliest = std::min(earliest, it->second);
      ++it;
    }
  }
  ledger.earliest_expiry_ms = earliest;
}

bool verify_ed25519(EVP_PKEY* key, std::string_view message, std::span<const std::uint8_t> signature) {
  if (key == nullptr || signature.size() != 64) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string_view message(VerifyError error) {
  switch (error) {
    case VerifyError::kUnsupportedVersion: return "unsupported signed message protocol version";
    case VerifyError::kKeyMismatch: return "signed message key id does not match the pinned key";
    case VerifyError::kInvalidEncoding: return "signed message encoding is invalid";
    case VerifyError::kInvalidSignature: return "signed message signature is invalid";
    case VerifyError::kInvalidPayload: return "signed message payload is invalid";
    case VerifyError::kWrongDevice: return "signed message targets another device";
    case VerifyError::kNotCurrentlyValid: return "signed message is not currently valid";
    case VerifyError::kReplayed: return "signed message was already processed";
    case VerifyError::kReplayPersistence: return "could not durably record signed message id";
    case VerifyError::kReplayCapacity: return "signed message replay ledger is at capacity";
  }
  return "signed message is invalid";
}

bool verify_ed25519_signature(std::span<const std::uint8_t> public_key, std::string_view message,
                              std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (key == nullptr) return false;
  const bool ok = verify_ed25519(key, message, signature);
  EVP_PKEY_free(key);
  return ok;
}

std::string message_key(std::string_view message_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(message_id.data(), message_id.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size != 32) {
    // SHA-256 is always there in OpenSSL 3; without it nothing can be verified.
    std::abort();
  }
  return encoding::hex_lower(std::span<const std::uint8_t>(digest, size));
}

struct AdminMessageVerifier::PublicKey {
  EVP_PKEY* key;
};

void AdminMessageVerifier::PublicKeyDeleter::operator()(PublicKey* key) const {
  if (key == nullptr) return;
  EVP_PKEY_free(key->key);
  delete key;
}

AdminMessageVerifier::AdminMessageVerifier(std::string key_id, std::array<std::uint8_t, 32> public_key,
                                           std::string device_id)
    : key_id_(std::move(key_id)), public_key_bytes_(public_key), device_id_(std::move(device_id)) {
  // Not every 32-byte string is a curve point; such a key simply never
  // verifies anything.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key_bytes_.data(),
                                              public_key_bytes_.size());
  if (key != nullptr) public_key_.reset(new PublicKey{key});
}

AdminMessageVerifier::~AdminMessageVerifier() = default;

Result<std::shared_ptr<AdminMessageVerifier>, VerifyError> AdminMessageVerifier::create(
    std::string key_id, std::string_view public_key_b64, std::string device_id) {
  auto decoded = encoding::base64url_decode(public_key_b64);
  if (!decoded || decoded->size() != 32 || key_id.empty() || device_id.empty()) {
    return fail(VerifyError::kInvalidEncoding);
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return std::shared_ptr<AdminMessageVerifier>(
      new AdminMessageVerifier(std::move(key_id), key, std::move(device_id)));
}

Result<std::shared_ptr<AdminMessageVerifier>, VerifyError> AdminMessageVerifier::new_with_replay_store(
    std::string key_id, std::string_view public_key_b64, std::string device_id,
    const std::filesystem::path& replay_directory) {
  return new_with_replay_store(std::move(key_id), public_key_b64, std::move(device_id), replay_directory,
                               *system_clocks().wall);
}

Result<std::shared_ptr<AdminMessageVerifier>, VerifyError> AdminMessageVerifier::new_with_replay_store(
    std::string key_id, std::string_view public_key_b64, std::string device_id,
    const std::filesystem::path& replay_directory, const WallClock& clock) {
  auto verifier = create(std::move(key_id), public_key_b64, std::move(device_id));
  if (!verifier) return verifier;
  if (!create_ledger_folder(replay_directory)) return fail(VerifyError::kReplayPersistence);
  const std::uint64_t now_ms = unix_ms_saturating(clock.now());
  if (auto loaded = verifier.value()->load_replay_directory(replay_directory, now_ms); !loaded) {
    return fail(loaded.error());
  }
  verifier.value()->replay_directory_ = replay_directory;
  return verifier;
}

Status<VerifyError> AdminMessageVerifier::load_replay_directory(const std::filesystem::path& directory,
                                                                std::uint64_t now_ms) {
  auto folder = open_ledger_folder(directory);
  if (!folder) return fail(VerifyError::kReplayPersistence);
  auto names = folder->list();
  if (!names) return fail(VerifyError::kReplayPersistence);
  for (const std::string& name : names.value()) {
    const std::uint64_t expiry = read_ledger_expiry(*folder, name).value_or(kNeverExpires);
    if (expiry > now_ms) {
      std::uint64_t& slot = ledger_.entries[platform::decode_utf8_lossy(name)];
      slot = std::max(slot, expiry);
      note_expiry(ledger_, expiry);
    } else if (!remove_expired_file(*folder, name)) {
      return fail(VerifyError::kReplayPersistence);
    }
  }
  return {};
}

Status<VerifyError> AdminMessageVerifier::persist_message_id(const std::filesystem::path& directory,
                                                             const std::string& key,
                                                             std::uint64_t expires_at_ms, std::uint64_t now_ms,
                                                             Ledger& ledger) const {
  auto opened = open_ledger_folder(directory);
  if (!opened) return fail(VerifyError::kReplayPersistence);
  platform::Directory& folder = opened.value();
  {
    std::lock_guard<std::mutex> prune_lock(prune_mutex_);
    const std::uint64_t since = now_ms >= last_prune_ms_ ? now_ms - last_prune_ms_ : 0;
    if (since >= kReplayPruneIntervalMs) {
      auto names = folder.list();
      if (!names) return fail(VerifyError::kReplayPersistence);
      for (const std::string& name : names.value()) {
        const auto expiry = read_ledger_expiry(folder, name);
        if (!expiry || *expiry > now_ms) continue;
        if (!remove_expired_file(folder, name)) return fail(VerifyError::kReplayPersistence);
      }
      last_prune_ms_ = now_ms;
    }
  }

  if (ledger.entries.size() >= kReplayLedgerCapacity) return fail(VerifyError::kReplayCapacity);

  // Everything that can throw happens before the file exists: the slot is
  // reserved now and either filled or erased below, neither of which throws.
  const std::string digits = std::to_string(expires_at_ms);
  auto [slot, reserved] = ledger.entries.try_emplace(key, expires_at_ms);
  auto release = [&, slot = slot, reserved = reserved] {
    if (reserved) ledger.entries.erase(slot);
  };

  auto file = folder.open_file(key, {platform::FileAccess::kWrite, platform::FileDisposition::kCreateNew});
  if (!file) {
    release();
    return fail(file.error().kind == IoErrorKind::kAlreadyExists ? VerifyError::kReplayed
                                                                 : VerifyError::kReplayPersistence);
  }
  auto written = file->write_all(digits);
  if (written) written = file->flush_to_disk();
  // The new name must survive a crash too, or the message could be accepted
  // again afterwards: the folder is flushed as every other writer does.
  if (written) written = folder.flush_to_disk();
  if (!written) {
    (void)folder.remove_file(key);
    (void)file->close();
    release();
    return fail(VerifyError::kReplayPersistence);
  }
  slot->second = expires_at_ms;
  note_expiry(ledger, expires_at_ms);
  (void)file->close();
  return {};
}

Result<AdminPayload, VerifyError> AdminMessageVerifier::verify(const SignedEnvelope& envelope,
                                                               std::uint64_t now_ms) const {
  if (envelope.version != kAdminEnvelopeVersion) return fail(VerifyError::kUnsupportedVersion);
  if (envelope.key_id != key_id_) return fail(VerifyError::kKeyMismatch);
  auto payload_bytes = encoding::base64url_decode(envelope.payload_b64);
  if (!payload_bytes) return fail(VerifyError::kInvalidEncoding);
  auto signature = encoding::base64url_decode(envelope.signature_b64);
  if (!signature) return fail(VerifyError::kInvalidEncoding);
  if (payload_bytes->empty() || payload_bytes->size() > kMaxAdminPayloadBytes) {
    return fail(VerifyError::kInvalidPayload);
  }
  const std::string signed_bytes = admin_signed_bytes(*payload_bytes);
  if (!verify_ed25519(public_key_ ? public_key_->key : nullptr, signed_bytes, *signature)) {
    return fail(VerifyError::kInvalidSignature);
  }
  auto read = AdminPayload::from_bytes(*payload_bytes);
  if (!read) return fail(VerifyError::kInvalidPayload);
  AdminPayload& payload = read.value();
  if (payload.device_id != device_id_) return fail(VerifyError::kWrongDevice);
  if (payload.message_id.empty() || payload.message_id.size() > kMaxMessageIdBytes) {
    return fail(VerifyError::kNotCurrentlyValid);
  }
  if (payload.kind.empty()) return fail(VerifyError::kNotCurrentlyValid);
  if (payload.issued_at_ms > saturating_add(now_ms, kAllowedIssueSkewMs)) {
    return fail(VerifyError::kNotCurrentlyValid);
  }
  if (payload.expires_at_ms <= now_ms || payload.expires_at_ms <= payload.issued_at_ms) {
    return fail(VerifyError::kNotCurrentlyValid);
  }
  if (!std::all_of(payload.message_id.begin(), payload.message_id.end(), is_message_id_byte)) {
    return fail(VerifyError::kInvalidPayload);
  }

  std::string key = message_key(payload.message_id);
  std::lock_guard<std::mutex> ledger_lock(ledger_mutex_);
  sweep_expired(ledger_, now_ms);
  if (ledger_.entries.count(key) != 0) return fail(VerifyError::kReplayed);
  if (replay_directory_) {
    if (auto persisted = persist_message_id(*replay_directory_, key, payload.expires_at_ms, now_ms, ledger_);
        !persisted) {
      return fail(persisted.error());
    }
  } else {
    if (ledger_.entries.size() >= kReplayLedgerCapacity) return fail(VerifyError::kReplayCapacity);
    ledger_.entries.emplace(std::move(key), payload.expires_at_ms);
    note_expiry(ledger_, payload.expires_at_ms);
  }
  return std::move(read).value();
}

}  // namespace ostrel::core
