// An agent-operation grant from any JSON text: the reader, the canonical
// payload and the grant checks never crash, and the canonical form of a
// value is a fixed point (writing what it parses back to gives the same text).
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "operations/agent_lookup/tools.hpp"
#include "operations/agent_lookup/worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  auto value = json::parse(ostrel::fuzz::as_text(data, size));
  if (!value) return 0;

  if (auto canonical = agent_lookup::write_canonical_payload(*value)) {
    auto reparsed = json::parse(*canonical);
    OSTREL_FUZZ_CHECK(reparsed.ok());
    auto again = agent_lookup::write_canonical_payload(*reparsed);
    OSTREL_FUZZ_CHECK(again.ok() && *again == *canonical);
  }

  auto grant = agent_lookup::read_agent_operation_grant(*value);
  if (!grant) return 0;
  (void)agent_lookup::expected_payload_digest(*grant);
  static const agent_lookup::Tools tools = agent_lookup::agent_tools();
  (void)agent_lookup::message(
      agent_lookup::check_grant(*grant, grant->device_id, grant->poll_request_id, grant->issued_at_ms, tools));
  return 0;
}
