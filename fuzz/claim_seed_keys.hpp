// The fixed keys and values that the enrollment-claim fuzz targets judge by
// and that their seeds (fuzz/corpus/claim_answer, installer_claim) were made
// with: the Admin's Ed25519 key of the seed bytes 1..32, its X25519 key of
// the bytes 33..64, the installation's X25519 key of the bytes 100..131.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "prepared_enrollment.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::fuzz {

inline constexpr std::uint64_t kClaimNowMs = 1'700'000'001'000;
inline constexpr std::string_view kClaimNonce = "00112233445566778899aabbccddeeff";
inline constexpr std::string_view kClaimLabel = "Front desk";

inline const provision::ClaimTrust& claim_trust() {
  static const provision::ClaimTrust trust{"ed25519-ZbYGc9btiEvwHCwi", "ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ",
                                           "hpke-admin-seed", "WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns"};
  return trust;
}

inline const core::AgentE2eKey& claim_installation_key() {
  static const core::AgentE2eKey key = [] {
    std::array<std::uint8_t, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(100 + i);
    return core::AgentE2eKey::from_private_key(secret).value();
  }();
  return key;
}

}  // namespace ostrel::fuzz
