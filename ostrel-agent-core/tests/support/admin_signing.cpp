#include "support/admin_signing.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/encoding.hpp"

namespace ostrel::testing {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

std::string public_key_text(EVP_PKEY* key) {
  std::uint8_t raw[32];
  std::size_t size = sizeof raw;
  check(EVP_PKEY_get_raw_public_key(key, raw, &size) == 1 && size == 32);
  return core::encoding::base64url_encode(std::span<const std::uint8_t>(raw, size));
}

}  // namespace

AdminSigner::AdminSigner() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  check(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1);
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  public_key_b64_ = public_key_text(key);
}

AdminSigner::AdminSigner(const std::array<std::uint8_t, 32>& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  check(key != nullptr);
  key_ = key;
  public_key_b64_ = public_key_text(key);
}

AdminSigner::~AdminSigner() { EVP_PKEY_free(as_key(key_)); }

std::string AdminSigner::sign_raw(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  check(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, as_key(key_)) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
        size == 64);
  EVP_MD_CTX_free(ctx);
  return signature;
}

core::SignedEnvelope AdminSigner::envelope(std::string_view payload, std::string_view key_id,
                                           std::uint8_t version) const {
  core::SignedEnvelope e;
  e.version = version;
  e.key_id = std::string(key_id);
  e.payload_b64 = core::encoding::base64url_encode(payload);
  e.signature_b64 =
      core::encoding::base64url_encode(sign_raw(core::admin_signed_bytes(core::encoding::as_bytes(payload))));
  return e;
}

}  // namespace ostrel::testing
