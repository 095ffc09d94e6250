// AdminPayload::from_bytes on any decoded payload bytes; what it accepts
// keeps `extra` an object with one member per key in ascending order.
#include <span>

#include "fuzz_support.hpp"
#include "trust/secure_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::AdminPayload;
  auto payload = AdminPayload::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!payload) {
    (void)payload.error().message();
    return 0;
  }
  OSTREL_FUZZ_CHECK(payload->extra.is_object());
  const auto& extra = payload->extra.as_object();
  for (std::size_t k = 1; k < extra.size(); ++k) OSTREL_FUZZ_CHECK(extra[k - 1].key < extra[k].key);
  auto again = AdminPayload::from_text(ostrel::fuzz::as_text(data, size));
  OSTREL_FUZZ_CHECK(again.ok() && *again == *payload);
  return 0;
}
