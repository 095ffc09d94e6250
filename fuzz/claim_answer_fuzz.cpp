// The enrollment claim's answer chain on any response body: the envelope
// reader, its binding to this installation's key and claim, the opening,
// the signed answer and every check of the prepared result, with fixed keys
// and a fixed clock so that the seeds (real answers for those keys) reach
// the last step. An accepted result must name this claim and label.
#include "enrollment_preparation.hpp"
#include "fuzz_support.hpp"
#include "identity.hpp"
#include "prepared_enrollment.hpp"

namespace {

namespace pv = ostrel::provision;
namespace core = ostrel::core;

constexpr std::uint64_t kNowMs = 1'700'000'001'000;
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";
constexpr std::string_view kLabel = "Front desk";
// The Admin of the seeds: Ed25519 from the seed bytes 1..32; its HPKE key is
// the X25519 key of the bytes 33..64.
constexpr std::string_view kSigningKeyId = "ed25519-ZbYGc9btiEvwHCwi";
constexpr std::string_view kSigningPublicKey = "ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ";
constexpr std::string_view kHpkeKeyId = "hpke-admin-seed";
constexpr std::string_view kHpkePublicKey = "WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns";

const core::AgentE2eKey& installation_key() {
  static const core::AgentE2eKey key = [] {
    std::array<std::uint8_t, 32> secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(100 + i);
    return core::AgentE2eKey::from_private_key(secret).value();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string claim_id = pv::claim_identifier(kNonce);
  auto answer = pv::read_claim_answer(ostrel::fuzz::as_text(data, size), installation_key(), claim_id);
  if (!answer) return 0;
  const pv::ClaimTrust trust{kSigningKeyId, kSigningPublicKey, kHpkeKeyId, kHpkePublicKey};
  auto result = pv::validate_enrollment_prepared(*answer, trust, kNonce, kLabel, kNowMs);
  if (!result) return 0;
  OSTREL_FUZZ_CHECK(result->claim_nonce == kNonce);
  OSTREL_FUZZ_CHECK(result->agent_id == kLabel);
  OSTREL_FUZZ_CHECK(core::identity::is_canonical_uuid_v4(result->entity_id));
  OSTREL_FUZZ_CHECK(pv::valid_enrollment_ticket(result->enrollment_ticket));
  return 0;
}
