// parse_gateway_policy on any bytes; an accepted policy is validated and
// ordered, and it must write and read back to itself.
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "policy/gateway_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  using namespace ostrel::core::gateway_policy;
  const auto text = ostrel::fuzz::as_text(data, size);
  (void)valid_public_origin(text);
  if (auto parts = heartbeat_endpoint_parts(text); !parts) (void)message(parts.error());

  auto policy = parse_gateway_policy(text);
  if (!policy) {
    (void)policy.error().message();
    return 0;
  }
  if (auto s = policy->validate(); !s) {
    (void)message(s.error());
  } else {
    const auto ordered = policy->ordered_enabled();
    OSTREL_FUZZ_CHECK(!ordered.empty());
    for (std::size_t k = 1; k < ordered.size(); ++k) {
      OSTREL_FUZZ_CHECK(ordered[k - 1].get().priority <= ordered[k].get().priority);
    }
  }
  auto written = json::write_compact(to_json(*policy));
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = parse_gateway_policy(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *policy);
  return 0;
}
