// parse_retirement_receipt on any bytes; an accepted receipt must serialize
// and read back to itself, and the opaque-text rules never crash.
#include "fuzz_support.hpp"
#include "identity/heartbeat_retirement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  const auto text = ostrel::fuzz::as_text(data, size);
  (void)valid_opaque_identifier(text);
  (void)valid_opaque_capability(text);

  auto receipt = parse_retirement_receipt(text);
  if (!receipt) return 0;
  auto written = serialize_retirement_receipt(*receipt);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = parse_retirement_receipt(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *receipt);
  return 0;
}
