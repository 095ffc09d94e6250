// A throwaway Ed25519 Admin key for benchmarks that need signed envelopes.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/encoding.hpp"

namespace ostrel::benchmarks {

namespace encoding = ostrel::core::encoding;

inline void check(bool ok) {
  if (!ok) std::abort();
}

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string public_key_b64;

  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    check(ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1);
    EVP_PKEY_CTX_free(ctx);
    std::uint8_t raw[32];
    std::size_t size = sizeof raw;
    check(EVP_PKEY_get_raw_public_key(key, raw, &size) == 1);
    public_key_b64 = encoding::base64url_encode(std::span<const std::uint8_t>(raw, size));
  }
  ~Signer() { EVP_PKEY_free(key); }

  std::string sign(const std::string& message) const {
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
          EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

}  // namespace ostrel::benchmarks
