// The H.264 access-unit checks on any bytes: the NAL scanners agree with
// each other and with validate_output, and an accepted IDR unit carries both
// parameter sets.
#include <span>

#include "frame_relay/h264/output_checks.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  const std::span<const std::uint8_t> bytes(data, size);
  const bool idr = has_idr_nal(bytes);
  const bool vcl = has_vcl_nal(bytes);
  OSTREL_FUZZ_CHECK(!idr || size < 4 || vcl);
  bool any_slice = false;
  for (std::uint8_t t = 1; t <= 5; ++t) any_slice = any_slice || has_nal_type(bytes, t);
  OSTREL_FUZZ_CHECK(size < 4 || any_slice == vcl);
  auto valid = validate_output(bytes);
  if (valid.ok() && idr && vcl) {
    OSTREL_FUZZ_CHECK(has_nal_type(bytes, kNalSps) && has_nal_type(bytes, kNalPps));
  }
  if (!valid.ok()) OSTREL_FUZZ_CHECK(idr && vcl);
  (void)safe_reason(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
