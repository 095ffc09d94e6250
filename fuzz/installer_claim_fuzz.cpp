// "installer-claim.json" on any bytes: the strict reader, its writer's text
// reading back as the same attempt, and what a later run does with a stored
// answer: checking it again (the claim answer target's fixed Admin keys and
// clock), an accepted one naming the stored nonce.
#include "claim_seed_keys.hpp"
#include "fuzz_support.hpp"
#include "provisioning_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pv = ostrel::provision;
  namespace fz = ostrel::fuzz;
  auto attempt = pv::parse_enrollment_prepare_attempt_text(fz::as_text(data, size));
  if (!attempt) return 0;
  auto written = pv::write_enrollment_prepare_attempt(*attempt);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = pv::parse_enrollment_prepare_attempt_text(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *attempt);
  if (!attempt->signed_response) return 0;
  auto result = pv::validate_enrollment_prepared(*attempt->signed_response, fz::claim_trust(), attempt->claim_nonce,
                                                 attempt->agent_id, fz::kClaimNowMs);
  if (result) OSTREL_FUZZ_CHECK(result->claim_nonce == attempt->claim_nonce);
  return 0;
}
