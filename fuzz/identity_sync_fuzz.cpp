// The "identity_sync" member of a heartbeat reply on any bytes: the strict
// reader, then the checks the publisher applies to what it accepted.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "identity/heartbeat.hpp"
#include "identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  auto document = json::parse(ostrel::fuzz::as_text(data, size));
  if (!document) return 0;
  const json::Value* member = document->find("identity_sync");
  auto sync = read_identity_sync(member != nullptr ? *member : *document);
  if (!sync) {
    OSTREL_FUZZ_CHECK(!sync.error().message().empty());
    return 0;
  }
  (void)identity::is_canonical_uuid_v4(sync->entity_id);
  if (auto agent_id = identity::validate_agent_id(sync->agent_id)) {
    // A normalised id is its own normal form.
    auto again = identity::validate_agent_id(*agent_id);
    OSTREL_FUZZ_CHECK(again.ok() && *again == *agent_id);
  }
  return 0;
}
