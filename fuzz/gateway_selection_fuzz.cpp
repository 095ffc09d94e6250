// The Gateway selection record and the local override as the service and the
// administration program read them: an accepted selection has an id and a
// public origin and writes and reads back to itself; an accepted override
// does too.
#include "fuzz_support.hpp"
#include "policy/gateway_override.hpp"
#include "policy/gateway_policy.hpp"
#include "policy/gateway_policy_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  const auto text = ostrel::fuzz::as_text(data, size);
  if (auto selection = gateway_policy::parse_selection(text)) {
    OSTREL_FUZZ_CHECK(!selection->id.empty());
    OSTREL_FUZZ_CHECK(gateway_policy::valid_public_origin(selection->public_url));
    auto written = gateway_policy::write_selection(*selection);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = gateway_policy::parse_selection(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *selection);
  }
  if (auto record = gateway_override::parse_local_override(text)) {
    auto written = gateway_override::write_local_override(*record);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = gateway_override::parse_local_override(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *record);
  }
  return 0;
}
