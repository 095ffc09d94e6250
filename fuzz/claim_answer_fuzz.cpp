// The enrollment claim's answer chain on any response body: the envelope
// reader, its binding to this installation's key and claim, the opening,
// the signed answer and every check of the prepared result, with fixed keys
// and a fixed clock so that the seeds (real answers for those keys) reach
// the last step. An accepted result must name this claim and label.
#include "claim_seed_keys.hpp"
#include "enrollment_preparation.hpp"
#include "fuzz_support.hpp"
#include "identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pv = ostrel::provision;
  namespace fz = ostrel::fuzz;
  auto answer = pv::read_claim_answer(fz::as_text(data, size), fz::claim_installation_key(),
                                      pv::claim_identifier(fz::kClaimNonce));
  if (!answer) return 0;
  auto result = pv::validate_enrollment_prepared(*answer, fz::claim_trust(), fz::kClaimNonce, fz::kClaimLabel,
                                                 fz::kClaimNowMs);
  if (!result) return 0;
  OSTREL_FUZZ_CHECK(result->claim_nonce == fz::kClaimNonce);
  OSTREL_FUZZ_CHECK(result->agent_id == fz::kClaimLabel);
  OSTREL_FUZZ_CHECK(ostrel::core::identity::is_canonical_uuid_v4(result->entity_id));
  OSTREL_FUZZ_CHECK(pv::valid_enrollment_ticket(result->enrollment_ticket));
  return 0;
}
