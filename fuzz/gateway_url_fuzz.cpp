// The administration window's typed Gateway URL: whatever it accepts is a
// public HTTPS origin without a trailing "/", and its two refusals are the
// two fixed sentences.
#include "admin_ui/identity_change.hpp"
#include "admin_ui/gateway_check.hpp"
#include "fuzz_support.hpp"
#include "policy/gateway_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::admin_ui;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto parsed = parse_gateway_url(text);
  if (!parsed) {
    OSTREL_FUZZ_CHECK(parsed.error() == kUrlUnparsable || parsed.error() == kUrlNotOrigin);
    return 0;
  }
  OSTREL_FUZZ_CHECK(ostrel::core::gateway_policy::valid_public_origin(*parsed));
  OSTREL_FUZZ_CHECK(!parsed->ends_with("/"));
  OSTREL_FUZZ_CHECK(*parsed == typed_gateway_url(text));
  auto again = parse_gateway_url(*parsed);
  OSTREL_FUZZ_CHECK(again.ok() && *again == *parsed);
  return 0;
}
