// Test-side Admin signer: an Ed25519 key pair and envelopes signed with it,
// the way the Admin builds them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "trust/secure_protocol.hpp"

namespace ostrel::testing {

class AdminSigner {
 public:
  // A fresh random key pair.
  AdminSigner();
  // A fixed key pair from a 32-byte seed, for golden values.
  explicit AdminSigner(const std::array<std::uint8_t, 32>& seed);
  ~AdminSigner();
  AdminSigner(const AdminSigner&) = delete;
  AdminSigner& operator=(const AdminSigner&) = delete;

  // URL-safe Base64 of the raw 32-byte public key.
  const std::string& public_key_b64() const { return public_key_b64_; }

  // 64-byte Ed25519 signature over `message` as given.
  std::string sign_raw(std::string_view message) const;

  // An envelope of `version` and `key_id` over the payload bytes as given,
  // signed over "ostrel/admin/v2" 0x00 payload.
  core::SignedEnvelope envelope(std::string_view payload, std::string_view key_id,
                                std::uint8_t version = 2) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  std::string public_key_b64_;
};

}  // namespace ostrel::testing
