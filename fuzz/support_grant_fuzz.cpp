// The support grant reader on any text, as it arrives in an envelope's body,
// the room file or the support window's request. A grant that reads writes
// back to a text that reads as the same grant; the rule checks never crash.
#include <cstdint>

#include "fuzz_support.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/support_grant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service::support_runtime;
  auto grant = parse_support_grant(ostrel::fuzz::as_text(data, size));
  if (!grant) return 0;
  const std::string text = support_grant_text(*grant);
  auto again = parse_support_grant(text);
  OSTREL_FUZZ_CHECK(again.ok() && *again == *grant);
  (void)validate_grant(*grant, grant->room_id, grant->expires_at_ms / 2);
  OSTREL_FUZZ_CHECK(participant_subset(grant->participants, grant->participants));
  OSTREL_FUZZ_CHECK(same_controller_and_policy(*grant, *grant));
  OSTREL_FUZZ_CHECK(!participant_scope_update(grant->participants, grant->participants));
  return 0;
}
