#include "trust/hpke.hpp"

#include "ostrel/platform/random.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>

namespace ostrel::core::hpke {

std::string_view message(HpkeError error) {
  switch (error) {
    case HpkeError::kInvalidPublicKey: return "invalid X25519 public key";
    case HpkeError::kInvalidPrivateKey: return "invalid X25519 private key";
    case HpkeError::kInvalidEncapsulatedKey: return "invalid HPKE encapsulated key";
    case HpkeError::kCiphertextTooShort: return "HPKE ciphertext is shorter than its tag";
    case HpkeError::kRandomUnavailable: return "secure random source failed";
    case HpkeError::kEncryptionFailed: return "HPKE encryption failed";
    case HpkeError::kDecryptionFailed: return "HPKE decryption failed";
    case HpkeError::kMessageLimitReached: return "HPKE context message limit reached";
  }
  return "HPKE error";
}

namespace {

constexpr std::uint8_t kVersionLabel[] = {'H', 'P', 'K', 'E', '-', 'v', '1'};
constexpr std::uint8_t kKemSuiteId[] = {'K', 'E', 'M', kKemId >> 8, kKemId & 0xff};
constexpr std::uint8_t kHpkeSuiteId[] = {'H', 'P', 'K', 'E',         kKemId >> 8,  kKemId & 0xff,
                                         kKdfId >> 8, kKdfId & 0xff, kAeadId >> 8, kAeadId & 0xff};

ByteView label(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wipes a secret (a plain value) on every way out of the scope.
template <typename T>
struct Wipe {
  static_assert(std::is_trivially_copyable_v<T>);
  T& secret;
  ~Wipe() { OPENSSL_cleanse(&secret, sizeof secret); }
};
template <typename T>
Wipe(T&) -> Wipe<T>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// --- HKDF-SHA256 ---------------------------------------------------------------

// An HMAC-SHA256 context with the digest already chosen; every HMAC starts
// from a copy of it, which spares the digest look-up per call.
const EVP_MAC_CTX* hmac_prototype() {
  static EVP_MAC_CTX* const prototype = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return static_cast<EVP_MAC_CTX*>(nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    if (ctx == nullptr) return ctx;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return static_cast<EVP_MAC_CTX*>(nullptr);
    }
    return ctx;
  }();
  return prototype;
}

using Digest = std::array<std::uint8_t, kSecretSize>;

// HMAC-SHA256 for the HMACs of one operation: one copy of the prototype is
// re-keyed for each, and freeing it at the end wipes the key state.
class Hmac {
 public:
  Hmac() {
    if (const EVP_MAC_CTX* prototype = hmac_prototype()) ctx_.reset(EVP_MAC_CTX_dup(prototype));
  }

  // HMAC-SHA256(key, concatenation of parts). `key` must not be empty.
  bool operator()(ByteView key, std::initializer_list<ByteView> parts, Digest& out) {
    if (!ctx_ || EVP_MAC_init(ctx_.get(), key.data(), key.size(), nullptr) != 1) return false;
    for (ByteView part : parts) {
      if (!part.empty() && EVP_MAC_update(ctx_.get(), part.data(), part.size()) != 1) return false;
    }
    std::size_t written = 0;
    return EVP_MAC_final(ctx_.get(), out.data(), &written, out.size()) == 1 && written == out.size();
  }

 private:
  MacCtxPtr ctx_;
};

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm).
bool labeled_extract(Hmac& hmac, ByteView suite_id, ByteView salt, std::string_view text, ByteView ikm,
                     Digest& out) {
  // An absent salt is HashLen zero bytes (RFC 5869), which HMAC pads to the
  // same key as an empty one.
  static constexpr Digest kZeroSalt{};
  return hmac(salt.empty() ? ByteView(kZeroSalt) : salt, {ByteView(kVersionLabel), suite_id, label(text), ikm},
              out);
}

// LabeledExpand(prk, label, info, L) = HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L).
bool labeled_expand(Hmac& hmac, ByteView suite_id, ByteView prk, std::string_view text, ByteView info,
                    std::span<std::uint8_t> out) {
  if (out.size() > 255 * kSecretSize) return false;
  const std::uint8_t length[] = {static_cast<std::uint8_t>(out.size() >> 8),
                                 static_cast<std::uint8_t>(out.size() & 0xff)};
  Digest block{};
  Wipe wipe_block{block};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const ByteView previous = counter == 1 ? ByteView() : ByteView(block);
    const std::uint8_t counter_byte[] = {counter};
    Digest next{};
    Wipe wipe_next{next};
    if (!hmac(prk, {previous, ByteView(length), ByteView(kVersionLabel), suite_id, label(text), info,
                    ByteView(counter_byte)},
              next)) {
      return false;
    }
    block = next;
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::memcpy(out.data() + done, block.data(), take);
    done += take;
  }
  return true;
}

// The private key of DeriveKeyPair(ikm).
bool derive_private(Hmac& hmac, ByteView ikm, PrivateKey& out) {
  Digest dkp_prk{};
  Wipe wipe_prk{dkp_prk};
  return labeled_extract(hmac, kKemSuiteId, {}, "dkp_prk", ikm, dkp_prk) &&
         labeled_expand(hmac, kKemSuiteId, dkp_prk, "sk", {}, out);
}

// --- X25519 ----------------------------------------------------------------------

// Building a key by name looks the key type up afresh each time, which costs
// more than the key itself; each thread keeps one import context instead
// (contexts are not to be shared between threads).
EVP_PKEY_CTX* x25519_importer() {
  thread_local const PkeyCtxPtr importer = [] {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
    if (ctx && EVP_PKEY_fromdata_init(ctx.get()) != 1) ctx.reset();
    return ctx;
  }();
  return importer.get();
}

// A key from its raw parts; a missing public key is derived from the private one.
PkeyPtr import_key(const PrivateKey* private_key, const PublicKey* public_key) {
  EVP_PKEY_CTX* importer = x25519_importer();
  if (importer == nullptr) return nullptr;
  // The parameters want writable buffers.
  PrivateKey private_copy{};
  Wipe wipe_private{private_copy};
  PublicKey public_copy{};
  OSSL_PARAM params[3];
  OSSL_PARAM* param = params;
  if (private_key != nullptr) {
    private_copy = *private_key;
    *param++ = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, private_copy.data(), private_copy.size());
  }
  if (public_key != nullptr) {
    public_copy = *public_key;
    *param++ = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, public_copy.data(), public_copy.size());
  }
  *param = OSSL_PARAM_construct_end();
  EVP_PKEY* pkey = nullptr;
  const int selection = private_key != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (EVP_PKEY_fromdata(importer, &pkey, selection, params) != 1) return nullptr;
  return PkeyPtr(pkey);
}

PkeyPtr private_pkey(const PrivateKey& private_key) { return import_key(&private_key, nullptr); }

// The key of a known pair. Handing over the public key as well spares the
// scalar multiplication that deriving it would cost on every operation.
PkeyPtr pair_pkey(const KeyPair& pair) { return import_key(&pair.private_key, &pair.public_key); }

PkeyPtr public_pkey(const PublicKey& public_key) { return import_key(nullptr, &public_key); }

bool public_of(EVP_PKEY* pkey, PublicKey& out) {
  std::size_t length = out.size();
  return EVP_PKEY_get_raw_public_key(pkey, out.data(), &length) == 1 && length == out.size();
}

// DH(sk, pk) for one own key against one or more peers.
class Dh {
 public:
  explicit Dh(EVP_PKEY* own) : ctx_(own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr) {
    if (ctx_ && EVP_PKEY_derive_init(ctx_.get()) != 1) ctx_.reset();
  }

  // Refuses an all-zero result, which a low-order peer key yields.
  bool operator()(EVP_PKEY* peer, std::span<std::uint8_t, kSecretSize> out) {
    // The library's peer check would only confirm that an X25519 public key
    // is present, at the cost of one more context per call.
    if (!ctx_ || peer == nullptr || EVP_PKEY_derive_set_peer_ex(ctx_.get(), peer, 0) != 1) return false;
    std::size_t length = out.size();
    if (EVP_PKEY_derive(ctx_.get(), out.data(), &length) != 1 || length != out.size()) {
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
    static constexpr std::array<std::uint8_t, kSecretSize> kZero{};
    if (CRYPTO_memcmp(out.data(), kZero.data(), kZero.size()) == 0) return false;
    return true;
  }

 private:
  PkeyCtxPtr ctx_;
};

// ExtractAndExpand(dh, kem_context) of the DHKEM; kem_context is enc ||
// recipient public key, followed by the sender public key in auth mode.
bool extract_and_expand(Hmac& hmac, ByteView dh_bytes, const PublicKey& enc, const PublicKey& recipient,
                        const PublicKey* sender, SharedSecret& out) {
  std::array<std::uint8_t, 3 * kPublicKeySize> kem_context{};
  std::copy(enc.begin(), enc.end(), kem_context.begin());
  std::copy(recipient.begin(), recipient.end(), kem_context.begin() + kPublicKeySize);
  std::size_t kem_context_size = 2 * kPublicKeySize;
  if (sender != nullptr) {
    std::copy(sender->begin(), sender->end(), kem_context.begin() + kem_context_size);
    kem_context_size += kPublicKeySize;
  }
  Digest eae_prk{};
  Wipe wipe_prk{eae_prk};
  return labeled_extract(hmac, kKemSuiteId, {}, "eae_prk", dh_bytes, eae_prk) &&
         labeled_expand(hmac, kKemSuiteId, eae_prk, "shared_secret", ByteView(kem_context).first(kem_context_size),
                        out);
}

// The ephemeral key of an encapsulation: the injected pair, or a fresh one
// (DeriveKeyPair over fresh random bytes, as generate_key_pair makes it).
struct Ephemeral {
  PkeyPtr pkey;
  PublicKey public_key{};
};

Result<Ephemeral, HpkeError> make_ephemeral(Hmac& hmac, const std::optional<KeyPair>& injected) {
  Ephemeral ephemeral;
  if (injected) {
    ephemeral.pkey = pair_pkey(*injected);
    ephemeral.public_key = injected->public_key;
    if (!ephemeral.pkey) return fail(HpkeError::kEncryptionFailed);
    return ephemeral;
  }
  std::array<std::uint8_t, kPrivateKeySize> ikm{};
  Wipe wipe_ikm{ikm};
  if (!secure_random(ikm)) return fail(HpkeError::kRandomUnavailable);
  PrivateKey private_key{};
  Wipe wipe_key{private_key};
  // No ephemeral key means no message: the sender's own key is not at fault.
  if (!derive_private(hmac, ikm, private_key)) return fail(HpkeError::kEncryptionFailed);
  ephemeral.pkey = private_pkey(private_key);
  if (!ephemeral.pkey || !public_of(ephemeral.pkey.get(), ephemeral.public_key)) {
    return fail(HpkeError::kEncryptionFailed);
  }
  return ephemeral;
}

Result<Encapsulation, HpkeError> encap_impl(const PublicKey& recipient, const KeyPair* sender,
                                            const std::optional<KeyPair>& injected) {
  Hmac hmac;
  auto ephemeral = make_ephemeral(hmac, injected);
  if (!ephemeral) return fail(ephemeral.error());
  PkeyPtr recipient_pkey = public_pkey(recipient);
  if (!recipient_pkey) return fail(HpkeError::kEncryptionFailed);
  std::array<std::uint8_t, 2 * kSecretSize> dh_bytes{};
  Wipe wipe_dh{dh_bytes};
  const std::size_t dh_size = sender != nullptr ? 2 * kSecretSize : kSecretSize;
  if (!Dh(ephemeral->pkey.get())(recipient_pkey.get(), std::span(dh_bytes).first<kSecretSize>())) {
    return fail(HpkeError::kEncryptionFailed);
  }
  if (sender != nullptr) {
    PkeyPtr sender_pkey = pair_pkey(*sender);
    if (!sender_pkey || !Dh(sender_pkey.get())(recipient_pkey.get(), std::span(dh_bytes).last<kSecretSize>())) {
      return fail(HpkeError::kEncryptionFailed);
    }
  }
  Encapsulation result;
  result.enc = ephemeral->public_key;
  const PublicKey* sender_public = sender != nullptr ? &sender->public_key : nullptr;
  if (!extract_and_expand(hmac, ByteView(dh_bytes).first(dh_size), result.enc, recipient, sender_public,
                          result.shared_secret)) {
    return fail(HpkeError::kEncryptionFailed);
  }
  return result;
}

Result<SharedSecret, HpkeError> decap_impl(ByteView enc_bytes, const KeyPair& recipient, const PublicKey* sender) {
  if (enc_bytes.size() != kPublicKeySize) return fail(HpkeError::kInvalidEncapsulatedKey);
  PublicKey enc;
  std::copy(enc_bytes.begin(), enc_bytes.end(), enc.begin());
  PkeyPtr recipient_pkey = pair_pkey(recipient);
  if (!recipient_pkey) return fail(HpkeError::kDecryptionFailed);
  Dh dh(recipient_pkey.get());
  std::array<std::uint8_t, 2 * kSecretSize> dh_bytes{};
  Wipe wipe_dh{dh_bytes};
  const std::size_t dh_size = sender != nullptr ? 2 * kSecretSize : kSecretSize;
  if (!dh(public_pkey(enc).get(), std::span(dh_bytes).first<kSecretSize>())) {
    return fail(HpkeError::kDecryptionFailed);
  }
  if (sender != nullptr && !dh(public_pkey(*sender).get(), std::span(dh_bytes).last<kSecretSize>())) {
    return fail(HpkeError::kDecryptionFailed);
  }
  Hmac hmac;
  SharedSecret shared_secret{};
  if (!extract_and_expand(hmac, ByteView(dh_bytes).first(dh_size), enc, recipient.public_key, sender,
                          shared_secret)) {
    OPENSSL_cleanse(shared_secret.data(), shared_secret.size());
    return fail(HpkeError::kDecryptionFailed);
  }
  return shared_secret;
}

// --- ChaCha20-Poly1305 ---------------------------------------------------------

const EVP_CIPHER* aead_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// The cipher interface counts in int; long inputs go through in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

bool feed_aad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t take = std::min(kSlice, aad.size() - done);
    int unused = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &unused, aad.data() + done, static_cast<int>(take)) != 1) return false;
    done += take;
  }
  return true;
}

bool feed_data(EVP_CIPHER_CTX* ctx, ByteView in, std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t take = std::min(kSlice, in.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in.data() + done, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(written) != take) {
      return false;
    }
    done += take;
  }
  return true;
}

CipherCtxPtr start_aead(const std::array<std::uint8_t, kKeySize>& key,
                        const std::array<std::uint8_t, kNonceSize>& nonce, bool encrypt) {
  const EVP_CIPHER* cipher = aead_cipher();
  if (cipher == nullptr) return nullptr;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

// --- Keys ---------------------------------------------------------------------------

Result<PublicKey, HpkeError> public_key_from_bytes(ByteView bytes) {
  if (bytes.size() != kPublicKeySize) return fail(HpkeError::kInvalidPublicKey);
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<PrivateKey, HpkeError> private_key_from_bytes(ByteView bytes) {
  if (bytes.size() != kPrivateKeySize) return fail(HpkeError::kInvalidPrivateKey);
  PrivateKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<KeyPair, HpkeError> key_pair_from_private(const PrivateKey& private_key) {
  PkeyPtr pkey = private_pkey(private_key);
  KeyPair pair;
  if (!pkey || !public_of(pkey.get(), pair.public_key)) return fail(HpkeError::kInvalidPrivateKey);
  pair.private_key = private_key;
  return pair;
}

Result<KeyPair, HpkeError> key_pair_from_private(ByteView private_key) {
  auto key = private_key_from_bytes(private_key);
  if (!key) return fail(key.error());
  Wipe wipe_key{*key};
  return key_pair_from_private(*key);
}

Result<KeyPair, HpkeError> derive_key_pair(ByteView ikm) {
  PrivateKey private_key{};
  Wipe wipe_key{private_key};
  Hmac hmac;
  if (!derive_private(hmac, ikm, private_key)) return fail(HpkeError::kInvalidPrivateKey);
  return key_pair_from_private(private_key);
}

bool secure_random(std::span<std::uint8_t> out) {
  return platform::try_fill_random(out);
}

Result<KeyPair, HpkeError> generate_key_pair() {
  std::array<std::uint8_t, kPrivateKeySize> ikm{};
  Wipe wipe_ikm{ikm};
  if (!secure_random(ikm)) return fail(HpkeError::kRandomUnavailable);
  return derive_key_pair(ikm);
}

// --- KEM ------------------------------------------------------------------------------

Result<Encapsulation, HpkeError> encap(const PublicKey& recipient, const std::optional<KeyPair>& ephemeral) {
  return encap_impl(recipient, nullptr, ephemeral);
}

Result<SharedSecret, HpkeError> decap(ByteView enc, const KeyPair& recipient) {
  return decap_impl(enc, recipient, nullptr);
}

Result<Encapsulation, HpkeError> auth_encap(const PublicKey& recipient, const KeyPair& sender,
                                            const std::optional<KeyPair>& ephemeral) {
  return encap_impl(recipient, &sender, ephemeral);
}

Result<SharedSecret, HpkeError> auth_decap(ByteView enc, const KeyPair& recipient, const PublicKey& sender) {
  return decap_impl(enc, recipient, &sender);
}

// --- Key schedule ----------------------------------------------------------------------

std::optional<KeySchedule> key_schedule(Mode mode, const SharedSecret& shared_secret, ByteView info) {
  Hmac hmac;
  // Without a pre-shared key the psk_id is empty, so its hash is a constant.
  static const std::optional<Digest> kPskIdHash = [] {
    Hmac once;
    Digest hash{};
    if (!labeled_extract(once, kHpkeSuiteId, {}, "psk_id_hash", {}, hash)) return std::optional<Digest>();
    return std::optional<Digest>(hash);
  }();
  if (!kPskIdHash) return std::nullopt;
  const Digest& psk_id_hash = *kPskIdHash;
  Digest info_hash{};
  if (!labeled_extract(hmac, kHpkeSuiteId, {}, "info_hash", info, info_hash)) return std::nullopt;
  std::array<std::uint8_t, 1 + 2 * kSecretSize> context{};
  context[0] = static_cast<std::uint8_t>(mode);
  std::copy(psk_id_hash.begin(), psk_id_hash.end(), context.begin() + 1);
  std::copy(info_hash.begin(), info_hash.end(), context.begin() + 1 + kSecretSize);

  // No pre-shared key: the psk is empty.
  Digest secret{};
  Wipe wipe_secret{secret};
  KeySchedule schedule;
  if (!labeled_extract(hmac, kHpkeSuiteId, shared_secret, "secret", {}, secret) ||
      !labeled_expand(hmac, kHpkeSuiteId, secret, "key", context, schedule.key) ||
      !labeled_expand(hmac, kHpkeSuiteId, secret, "base_nonce", context, schedule.base_nonce) ||
      !labeled_expand(hmac, kHpkeSuiteId, secret, "exp", context, schedule.exporter_secret)) {
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return std::nullopt;
  }
  return schedule;
}

// --- Context ------------------------------------------------------------------------

Context::Context(const KeySchedule& schedule) : schedule_(schedule) {}

Context::~Context() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }

Context::Context(Context&& other) noexcept : schedule_(other.schedule_), sequence_(other.sequence_) {
  OPENSSL_cleanse(&other.schedule_, sizeof other.schedule_);
  other.sequence_ = UINT64_MAX;
}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    schedule_ = other.schedule_;
    sequence_ = other.sequence_;
    OPENSSL_cleanse(&other.schedule_, sizeof other.schedule_);
    other.sequence_ = UINT64_MAX;
  }
  return *this;
}

std::array<std::uint8_t, kNonceSize> Context::nonce() const {
  std::array<std::uint8_t, kNonceSize> nonce = schedule_.base_nonce;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  }
  return nonce;
}

Result<Bytes, HpkeError> Context::seal(ByteView aad, ByteView plaintext) {
  // The next number would wrap and repeat a nonce.
  if (sequence_ == UINT64_MAX) return fail(HpkeError::kMessageLimitReached);
  if (plaintext.size() > SIZE_MAX - kTagSize) return fail(HpkeError::kEncryptionFailed);
  CipherCtxPtr ctx = start_aead(schedule_.key, nonce(), true);
  if (!ctx) return fail(HpkeError::kEncryptionFailed);
  Bytes out(plaintext.size() + kTagSize);
  std::uint8_t final_block[kTagSize];
  int final_length = 0;
  if (!feed_aad(ctx.get(), aad) || !feed_data(ctx.get(), plaintext, out.data()) ||
      EVP_CipherFinal_ex(ctx.get(), final_block, &final_length) != 1 || final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail(HpkeError::kEncryptionFailed);
  }
  ++sequence_;
  return out;
}

Result<Bytes, HpkeError> Context::open(ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kTagSize) return fail(HpkeError::kCiphertextTooShort);
  if (sequence_ == UINT64_MAX) return fail(HpkeError::kMessageLimitReached);
  const ByteView body = ciphertext.first(ciphertext.size() - kTagSize);
  std::array<std::uint8_t, kTagSize> tag;
  std::copy(ciphertext.end() - kTagSize, ciphertext.end(), tag.begin());
  CipherCtxPtr ctx = start_aead(schedule_.key, nonce(), false);
  if (!ctx) return fail(HpkeError::kDecryptionFailed);
  Bytes out(body.size());
  std::uint8_t final_block[kTagSize];
  int final_length = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      !feed_aad(ctx.get(), aad) || !feed_data(ctx.get(), body, out.data()) ||
      EVP_CipherFinal_ex(ctx.get(), final_block, &final_length) != 1 || final_length != 0) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(HpkeError::kDecryptionFailed);
  }
  ++sequence_;
  return out;
}

// --- Set-up -----------------------------------------------------------------------------

namespace {

Result<SenderSetup, HpkeError> sender_setup(Mode mode, Result<Encapsulation, HpkeError> encapsulated, ByteView info) {
  if (!encapsulated) return fail(encapsulated.error());
  Wipe wipe_secret{encapsulated->shared_secret};
  auto schedule = key_schedule(mode, encapsulated->shared_secret, info);
  if (!schedule) return fail(HpkeError::kEncryptionFailed);
  Wipe wipe_schedule{*schedule};
  return SenderSetup{encapsulated->enc, Context(*schedule)};
}

Result<Context, HpkeError> receiver_setup(Mode mode, Result<SharedSecret, HpkeError> shared_secret, ByteView info) {
  if (!shared_secret) return fail(shared_secret.error());
  Wipe wipe_secret{*shared_secret};
  auto schedule = key_schedule(mode, *shared_secret, info);
  if (!schedule) return fail(HpkeError::kDecryptionFailed);
  Wipe wipe_schedule{*schedule};
  return Context(*schedule);
}

Result<Sealed, HpkeError> seal_once(Result<SenderSetup, HpkeError> setup, ByteView aad, ByteView plaintext) {
  if (!setup) return fail(setup.error());
  auto ciphertext = setup->context.seal(aad, plaintext);
  if (!ciphertext) return fail(ciphertext.error());
  return Sealed{setup->enc, std::move(*ciphertext)};
}

}  // namespace

Result<SenderSetup, HpkeError> setup_base_sender(const PublicKey& recipient, ByteView info,
                                                 const std::optional<KeyPair>& ephemeral) {
  return sender_setup(Mode::kBase, encap(recipient, ephemeral), info);
}

Result<Context, HpkeError> setup_base_receiver(ByteView enc, const KeyPair& recipient, ByteView info) {
  return receiver_setup(Mode::kBase, decap(enc, recipient), info);
}

Result<SenderSetup, HpkeError> setup_auth_sender(const PublicKey& recipient, const KeyPair& sender, ByteView info,
                                                 const std::optional<KeyPair>& ephemeral) {
  return sender_setup(Mode::kAuth, auth_encap(recipient, sender, ephemeral), info);
}

Result<Context, HpkeError> setup_auth_receiver(ByteView enc, const KeyPair& recipient, const PublicKey& sender,
                                               ByteView info) {
  return receiver_setup(Mode::kAuth, auth_decap(enc, recipient, sender), info);
}

// --- Single-shot ----------------------------------------------------------------------

Result<Sealed, HpkeError> seal_base(const PublicKey& recipient, ByteView info, ByteView aad, ByteView plaintext) {
  return seal_once(setup_base_sender(recipient, info), aad, plaintext);
}

Result<Bytes, HpkeError> open_base(const KeyPair& recipient, ByteView enc, ByteView info, ByteView aad,
                                   ByteView ciphertext) {
  // A malformed message is refused before any key work.
  if (enc.size() != kPublicKeySize) return fail(HpkeError::kInvalidEncapsulatedKey);
  if (ciphertext.size() < kTagSize) return fail(HpkeError::kCiphertextTooShort);
  auto context = setup_base_receiver(enc, recipient, info);
  if (!context) return fail(context.error());
  return context->open(aad, ciphertext);
}

Result<Sealed, HpkeError> seal_auth(const PublicKey& recipient, const KeyPair& sender, ByteView info, ByteView aad,
                                    ByteView plaintext) {
  return seal_once(setup_auth_sender(recipient, sender, info), aad, plaintext);
}

Result<Bytes, HpkeError> open_auth(const KeyPair& recipient, const PublicKey& sender, ByteView enc, ByteView info,
                                   ByteView aad, ByteView ciphertext) {
  if (enc.size() != kPublicKeySize) return fail(HpkeError::kInvalidEncapsulatedKey);
  if (ciphertext.size() < kTagSize) return fail(HpkeError::kCiphertextTooShort);
  auto context = setup_auth_receiver(enc, recipient, sender, info);
  if (!context) return fail(context.error());
  return context->open(aad, ciphertext);
}

}  // namespace ostrel::core::hpke
