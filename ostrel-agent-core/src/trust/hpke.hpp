// Hybrid public-key encryption (RFC 9180) for the one suite the agent speaks:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20-Poly1305, in modes base
// and auth. Built on the crypto library's primitives; no type of it leaks here.
//
// Every function is pure and may run on any thread at once; a Context is a
// plain value owned by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::core::hpke {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kKemId = 0x0020;
inline constexpr std::uint16_t kKdfId = 0x0001;
inline constexpr std::uint16_t kAeadId = 0x0003;

inline constexpr std::size_t kPublicKeySize = 32;   // Npk, also Nenc
inline constexpr std::size_t kPrivateKeySize = 32;  // Nsk
inline constexpr std::size_t kSecretSize = 32;      // Nsecret, Nh
inline constexpr std::size_t kKeySize = 32;         // Nk
inline constexpr std::size_t kNonceSize = 12;       // Nn
inline constexpr std::size_t kTagSize = 16;         // Nt

enum class Mode : std::uint8_t {
  kBase = 0x00,
  kAuth = 0x02,
};

// Malformed input is told apart from a failed open, but a failed open never
// says whether the key agreement or the tag check refused it.
enum class HpkeError {
  kInvalidPublicKey,         // not 32 bytes
  kInvalidPrivateKey,        // not 32 bytes, or refused by the crypto library
  kInvalidEncapsulatedKey,   // not 32 bytes
  kCiphertextTooShort,       // shorter than the 16-byte tag
  kRandomUnavailable,        // the secure random source failed
  kEncryptionFailed,         // sender set-up or sealing failed
  kDecryptionFailed,         // receiver set-up or opening failed
  kMessageLimitReached,      // the context's sequence number is exhausted
};

std::string_view message(HpkeError error);

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using PrivateKey = std::array<std::uint8_t, kPrivateKeySize>;
using SharedSecret = std::array<std::uint8_t, kSecretSize>;

struct KeyPair {
  PrivateKey private_key{};
  PublicKey public_key{};
};

// Deserialization: exactly 32 bytes.
Result<PublicKey, HpkeError> public_key_from_bytes(ByteView bytes);
Result<PrivateKey, HpkeError> private_key_from_bytes(ByteView bytes);

// The key pair of a serialized private key (its public key derived).
Result<KeyPair, HpkeError> key_pair_from_private(const PrivateKey& private_key);
Result<KeyPair, HpkeError> key_pair_from_private(ByteView private_key);

// DeriveKeyPair(ikm) of the X25519 DHKEM.
Result<KeyPair, HpkeError> derive_key_pair(ByteView ikm);

// DeriveKeyPair over 32 fresh secure random bytes, which are wiped afterwards.
Result<KeyPair, HpkeError> generate_key_pair();

// Fills `out` from the secure random source; false when it fails.
[[nodiscard]] bool secure_random(std::span<std::uint8_t> out);

// --- KEM -------------------------------------------------------------------

struct Encapsulation {
  SharedSecret shared_secret{};
  PublicKey enc{};
};

// `ephemeral` replaces the fresh ephemeral key pair; only known-answer tests
// pass it.
Result<Encapsulation, HpkeError> encap(const PublicKey& recipient,
                                       const std::optional<KeyPair>& ephemeral = std::nullopt);
Result<SharedSecret, HpkeError> decap(ByteView enc, const KeyPair& recipient);

Result<Encapsulation, HpkeError> auth_encap(const PublicKey& recipient, const KeyPair& sender,
                                            const std::optional<KeyPair>& ephemeral = std::nullopt);
Result<SharedSecret, HpkeError> auth_decap(ByteView enc, const KeyPair& recipient,
                                           const PublicKey& sender);

// --- Key schedule and contexts ------------------------------------------------

struct KeySchedule {
  std::array<std::uint8_t, kKeySize> key{};
  std::array<std::uint8_t, kNonceSize> base_nonce{};
  std::array<std::uint8_t, kSecretSize> exporter_secret{};
};

// KeySchedule of RFC 9180 without a pre-shared key; nullopt only when the
// crypto library itself fails.
std::optional<KeySchedule> key_schedule(Mode mode, const SharedSecret& shared_secret, ByteView info);

// An encryption context. Seal on the sender's, open on the receiver's; each
// successful call moves to the next sequence number, a failed one does not.
// It cannot be copied (two copies would seal under the same nonce); a
// moved-from context holds no key and refuses every call
// (kMessageLimitReached). The key is wiped on destruction.
class Context {
 public:
  explicit Context(const KeySchedule& schedule);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&& other) noexcept;
  Context& operator=(Context&& other) noexcept;

  // Ciphertext with the 16-byte tag appended.
  Result<Bytes, HpkeError> seal(ByteView aad, ByteView plaintext);
  // `ciphertext` carries the tag as its last 16 bytes.
  Result<Bytes, HpkeError> open(ByteView aad, ByteView ciphertext);

  std::uint64_t sequence() const { return sequence_; }
  // Nonce of the current sequence number: base_nonce XOR the number.
  std::array<std::uint8_t, kNonceSize> nonce() const;

 private:
  KeySchedule schedule_;
  std::uint64_t sequence_ = 0;
};

struct SenderSetup {
  PublicKey enc{};
  Context context;
};

Result<SenderSetup, HpkeError> setup_base_sender(const PublicKey& recipient, ByteView info,
                                                 const std::optional<KeyPair>& ephemeral = std::nullopt);
Result<Context, HpkeError> setup_base_receiver(ByteView enc, const KeyPair& recipient, ByteView info);

Result<SenderSetup, HpkeError> setup_auth_sender(const PublicKey& recipient, const KeyPair& sender,
                                                 ByteView info,
                                                 const std::optional<KeyPair>& ephemeral = std::nullopt);
Result<Context, HpkeError> setup_auth_receiver(ByteView enc, const KeyPair& recipient,
                                               const PublicKey& sender, ByteView info);

// --- Single-shot use (sequence number 0) ---------------------------------------

struct Sealed {
  PublicKey enc{};
  Bytes ciphertext;  // ciphertext followed by the 16-byte tag
};

// Anonymous sender.
Result<Sealed, HpkeError> seal_base(const PublicKey& recipient, ByteView info, ByteView aad,
                                    ByteView plaintext);
Result<Bytes, HpkeError> open_base(const KeyPair& recipient, ByteView enc, ByteView info, ByteView aad,
                                   ByteView ciphertext);

// Sender authenticated by its own key pair.
Result<Sealed, HpkeError> seal_auth(const PublicKey& recipient, const KeyPair& sender, ByteView info,
                                    ByteView aad, ByteView plaintext);
Result<Bytes, HpkeError> open_auth(const KeyPair& recipient, const PublicKey& sender, ByteView enc,
                                   ByteView info, ByteView aad, ByteView ciphertext);

}  // namespace ostrel::core::hpke
