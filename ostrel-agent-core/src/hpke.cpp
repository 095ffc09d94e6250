#include "hpke.hpp"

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

// HMAC-SHA256(key, concatenation of parts). `key` must not be empty.
bool hmac(ByteView key, std::initializer_list<ByteView> parts, Digest& out) {
  const EVP_MAC_CTX* prototype = hmac_prototype();
  if (prototype == nullptr) return false;
  MacCtxPtr ctx(EVP_MAC_CTX_dup(prototype));
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) != 1) return false;
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
  }
  std::size_t written = 0;
  return EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm).
bool labeled_extract(ByteView suite_id, ByteView salt, std::string_view text, ByteView ikm, Digest& out) {
  // An absent salt is HashLen zero bytes (RFC 5869), which HMAC pads to the
  // same key as an empty one.
  static constexpr Digest kZeroSalt{};
  return hmac(salt.empty() ? ByteView(kZeroSalt) : salt, {ByteView(kVersionLabel), suite_id, label(text), ikm},
              out);
}

// LabeledExpand(prk, label, info, L) = HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L).
bool labeled_expand(ByteView suite_id, ByteView prk, std::string_view text, ByteView info,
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

// --- X25519 ----------------------------------------------------------------------

PkeyPtr private_pkey(const PrivateKey& private_key) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
}

// The key of a known pair. Handing over the public key as well spares the
// scalar multiplication that deriving it would cost on every operation.
PkeyPtr pair_pkey(const KeyPair& pair) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  KeyPair copy = pair;  // the parameters want writable buffers
  Wipe wipe_copy{copy};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, copy.private_key.data(), copy.private_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.public_key.data(), copy.public_key.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) != 1) return nullptr;
  return PkeyPtr(pkey);
}

bool public_of(EVP_PKEY* pkey, PublicKey& out) {
  std::size_t length = out.size();
  return EVP_PKEY_get_raw_public_key(pkey, out.data(), &length) == 1 && length == out.size();
}

// DH(sk, pk). Refuses an all-zero result, which a low-order peer key yields.
bool dh(EVP_PKEY* own, const PublicKey& peer, std::span<std::uint8_t, kSecretSize> out) {
  PkeyPtr peer_pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!peer_pkey) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer_pkey.get()) != 1) {
    return false;
  }
  std::size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return false;
  }
  static constexpr std::array<std::uint8_t, kSecretSize> kZero{};
  if (CRYPTO_memcmp(out.data(), kZero.data(), kZero.size()) == 0) return false;
  return true;
}

bool dh(const KeyPair& pair, const PublicKey& peer, std::span<std::uint8_t, kSecretSize> out) {
  PkeyPtr pkey = pair_pkey(pair);
  return pkey && dh(pkey.get(), peer, out);
}

// ExtractAndExpand(dh, kem_context) of the DHKEM.
bool extract_and_expand(ByteView dh_bytes, std::initializer_list<ByteView> kem_context_parts, SharedSecret& out) {
  Bytes kem_context;
  for (ByteView part : kem_context_parts) kem_context.insert(kem_context.end(), part.begin(), part.end());
  Digest eae_prk{};
  Wipe wipe_prk{eae_prk};
  return labeled_extract(kKemSuiteId, {}, "eae_prk", dh_bytes, eae_prk) &&
         labeled_expand(kKemSuiteId, eae_prk, "shared_secret", kem_context, out);
}

// The ephemeral key of an encapsulation: the injected pair, or a fresh one.
struct Ephemeral {
  PkeyPtr pkey;
  PublicKey public_key{};
};

Result<Ephemeral, HpkeError> make_ephemeral(const std::optional<KeyPair>& injected) {
  KeyPair pair;
  Wipe wipe_private{pair.private_key};
  if (injected) {
    pair = *injected;
  } else {
    auto generated = generate_key_pair();
    if (!generated) return fail(generated.error());
    pair = *generated;
    OPENSSL_cleanse(generated->private_key.data(), generated->private_key.size());
  }
  Ephemeral ephemeral;
  ephemeral.pkey = pair_pkey(pair);
  if (!ephemeral.pkey) return fail(HpkeError::kEncryptionFailed);
  ephemeral.public_key = pair.public_key;
  return ephemeral;
}

Result<Encapsulation, HpkeError> encap_impl(const PublicKey& recipient, const KeyPair* sender,
                                            const std::optional<KeyPair>& injected) {
  auto ephemeral = make_ephemeral(injected);
  if (!ephemeral) return fail(ephemeral.error());
  std::array<std::uint8_t, 2 * kSecretSize> dh_bytes{};
  Wipe wipe_dh{dh_bytes};
  const std::size_t dh_size = sender != nullptr ? 2 * kSecretSize : kSecretSize;
  if (!dh(ephemeral->pkey.get(), recipient, std::span(dh_bytes).first<kSecretSize>())) {
    return fail(HpkeError::kEncryptionFailed);
  }
  if (sender != nullptr && !dh(*sender, recipient, std::span(dh_bytes).last<kSecretSize>())) {
    return fail(HpkeError::kEncryptionFailed);
  }
  Encapsulation result;
  result.enc = ephemeral->public_key;
  const ByteView sender_public = sender != nullptr ? ByteView(sender->public_key) : ByteView();
  if (!extract_and_expand(ByteView(dh_bytes).first(dh_size), {result.enc, recipient, sender_public},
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
  std::array<std::uint8_t, 2 * kSecretSize> dh_bytes{};
  Wipe wipe_dh{dh_bytes};
  const std::size_t dh_size = sender != nullptr ? 2 * kSecretSize : kSecretSize;
  if (!dh(recipient_pkey.get(), enc, std::span(dh_bytes).first<kSecretSize>())) {
    return fail(HpkeError::kDecryptionFailed);
  }
  if (sender != nullptr && !dh(recipient_pkey.get(), *sender, std::span(dh_bytes).last<kSecretSize>())) {
    return fail(HpkeError::kDecryptionFailed);
  }
  SharedSecret shared_secret{};
  const ByteView sender_public = sender != nullptr ? ByteView(*sender) : ByteView();
  if (!extract_and_expand(ByteView(dh_bytes).first(dh_size), {enc, recipient.public_key, sender_public},
                          shared_secret)) {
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
  Digest dkp_prk{};
  Wipe wipe_prk{dkp_prk};
  PrivateKey private_key{};
  Wipe wipe_key{private_key};
  if (!labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm, dkp_prk) ||
      !labeled_expand(kKemSuiteId, dkp_prk, "sk", {}, private_key)) {
    return fail(HpkeError::kInvalidPrivateKey);
  }
  return key_pair_from_private(private_key);
}

bool secure_random(std::span<std::uint8_t> out) {
  // The host's secure random source cannot fail (it aborts instead).
  platform::fill_random(out);
  return true;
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
  Digest psk_id_hash{};
  Digest info_hash{};
  if (!labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {}, psk_id_hash) ||
      !labeled_extract(kHpkeSuiteId, {}, "info_hash", info, info_hash)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 1 + 2 * kSecretSize> context{};
  context[0] = static_cast<std::uint8_t>(mode);
  std::copy(psk_id_hash.begin(), psk_id_hash.end(), context.begin() + 1);
  std::copy(info_hash.begin(), info_hash.end(), context.begin() + 1 + kSecretSize);

  // No pre-shared key: the psk is empty.
  Digest secret{};
  Wipe wipe_secret{secret};
  KeySchedule schedule;
  if (!labeled_extract(kHpkeSuiteId, shared_secret, "secret", {}, secret) ||
      !labeled_expand(kHpkeSuiteId, secret, "key", context, schedule.key) ||
      !labeled_expand(kHpkeSuiteId, secret, "base_nonce", context, schedule.base_nonce) ||
      !labeled_expand(kHpkeSuiteId, secret, "exp", context, schedule.exporter_secret)) {
    OPENSSL_cleanse(&schedule, sizeof schedule);
    return std::nullopt;
  }
  return schedule;
}

// --- Context ------------------------------------------------------------------------

Context::Context(const KeySchedule& schedule) : schedule_(schedule) {}

Context::~Context() { OPENSSL_cleanse(&schedule_, sizeof schedule_); }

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
