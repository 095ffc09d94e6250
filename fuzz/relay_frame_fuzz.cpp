// The input relay pipe's frame decoders on any bytes, as a peer of the pipe
// sends them. A decoded request holds a valid event and encodes again into a
// frame that decodes to the same command; the same for acknowledgements.
#include <cstdint>

#include "fuzz_support.hpp"
#include "input/input_broker/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  const std::string_view frame = ostrel::fuzz::as_text(data, size);
  if (auto request = input_broker::decode_input_request(frame)) {
    OSTREL_FUZZ_CHECK(input_control::valid_input_event(request->input));
    auto encoded = input_broker::encode_input_request(*request);
    // The compact form is never longer than the body that was read.
    OSTREL_FUZZ_CHECK(encoded.ok());
    if (encoded) {
      auto again = input_broker::decode_input_request(*encoded);
      OSTREL_FUZZ_CHECK(again.ok() && *again == *request);
    }
  } else {
    (void)request.error().text();
  }
  if (auto ack = input_broker::decode_input_ack(frame)) {
    auto encoded = input_broker::encode_input_ack(*ack);
    OSTREL_FUZZ_CHECK(encoded.ok());
    if (encoded) {
      auto again = input_broker::decode_input_ack(*encoded);
      OSTREL_FUZZ_CHECK(again.ok() && *again == *ack);
    }
  }
  return 0;
}
