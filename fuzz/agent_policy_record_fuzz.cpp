// The Agent policy cache record on any bytes: an accepted record must write
// and read back to itself.
#include "fuzz_support.hpp"
#include "policy/remote_agent_policy_runtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rap = ostrel::core::remote_agent_policy;
  auto record = rap::parse_record(ostrel::fuzz::as_text(data, size));
  if (!record) return 0;
  auto written = rap::write_record(*record);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = rap::parse_record(*written);
  OSTREL_FUZZ_CHECK(reread.ok());
  auto rewritten = rap::write_record(*reread);
  OSTREL_FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
  return 0;
}
