// A fixed Ed25519 key for the fuzz targets that sign what they fuzz, so that
// the checks behind a signature see mutated values: its seed is the bytes
// 5, 18, 31, ... (i * 13 + 5). Never a key of any real deployment.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"

namespace ostrel::fuzz {

class TestSigningKey {
 public:
  TestSigningKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 5);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::uint8_t raw[32];
    std::size_t n = sizeof raw;
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, raw, &n) != 1) std::abort();
    public_key_ = core::encoding::base64url_encode(std::span<const std::uint8_t>(raw, n));
  }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  // URL-safe Base64 of the 32-byte public key.
  const std::string& public_key() const { return public_key_; }

  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t n = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;  // lives as long as the process
  std::string public_key_;
};

// The one key of a run.
inline const TestSigningKey& test_signing_key() {
  static const TestSigningKey key;
  return key;
}

}  // namespace ostrel::fuzz
