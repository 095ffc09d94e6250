// "installer-claim.json" on any bytes: the strict reader, its writer's text
// reading back as the same attempt, and what a later run does with a stored
// answer: checking it again (fixed Admin keys and clock, as in the claim
// answer target), a result it accepts being the stored attempt's own kind of
// record.
#include "fuzz_support.hpp"
#include "prepared_enrollment.hpp"
#include "provisioning_records.hpp"

namespace {

namespace pv = ostrel::provision;

constexpr std::uint64_t kNowMs = 1'700'000'001'000;
constexpr std::string_view kSigningKeyId = "ed25519-ZbYGc9btiEvwHCwi";
constexpr std::string_view kSigningPublicKey = "ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ";
constexpr std::string_view kHpkeKeyId = "hpke-admin-seed";
constexpr std::string_view kHpkePublicKey = "WGmv9FBUlzLLqu1eXfmzCm2jHLDldCutWtShp2jxpns";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto attempt = pv::parse_enrollment_prepare_attempt_text(ostrel::fuzz::as_text(data, size));
  if (!attempt) return 0;
  auto written = pv::write_enrollment_prepare_attempt(*attempt);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = pv::parse_enrollment_prepare_attempt_text(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *attempt);
  if (!attempt->signed_response) return 0;
  const pv::ClaimTrust trust{kSigningKeyId, kSigningPublicKey, kHpkeKeyId, kHpkePublicKey};
  auto result = pv::validate_enrollment_prepared(*attempt->signed_response, trust, attempt->claim_nonce,
                                                 attempt->agent_id, kNowMs);
  if (result) OSTREL_FUZZ_CHECK(result->claim_nonce == attempt->claim_nonce);
  return 0;
}
