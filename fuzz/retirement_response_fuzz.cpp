// parse_retirement_response on any bytes, as the opened answer of a
// retirement status or request; the opaque-text rules on what it accepted.
#include "fuzz_support.hpp"
#include "identity/heartbeat_retirement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  auto response = parse_retirement_response(ostrel::fuzz::as_text(data, size));
  if (!response) {
    OSTREL_FUZZ_CHECK(!response.error().message().empty());
    return 0;
  }
  if (response->operation_id) (void)valid_opaque_identifier(*response->operation_id);
  if (response->ack_capability) (void)valid_opaque_capability(*response->ack_capability);
  return 0;
}
