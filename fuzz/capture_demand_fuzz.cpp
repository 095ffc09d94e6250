// decode_capture_worker_demand on any bytes, and the encoder's round trip on
// what it accepts: encoding the decoded demand gives the same 216 bytes.
#include <algorithm>
#include <cstdint>
#include <span>

#include "capture/capture_ipc.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  auto demand = decode_capture_worker_demand(std::span<const std::uint8_t>(data, size));
  if (!demand.ok()) return 0;
  OSTREL_FUZZ_CHECK(size == kCaptureDemandBytes);
  auto encoded = encode_capture_worker_demand(*demand);
  OSTREL_FUZZ_CHECK(encoded.ok());
  OSTREL_FUZZ_CHECK(std::equal(encoded->begin(), encoded->end(), data));
  return 0;
}
