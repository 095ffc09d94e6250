// The inbound signal reader on any payload bytes: the payload reader, then
// verify_signal_payload. An accepted offer's signed fingerprint is its
// SDP's; every accepted message is an inbound type and writes as JSON. The
// readiness answer's wire check and body test run on the same bytes.
#include <array>
#include <string>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"
#include "webrtc/control_readiness.hpp"
#include "webrtc/signal_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service::webrtc;
  namespace json = ostrel::core::json;
  const auto text = ostrel::fuzz::as_text(data, size);

  if (is_control_ready_ack_wire(text)) OSTREL_FUZZ_CHECK(size <= kMaxControlReadyAckBytes);
  if (auto value = json::parse(text)) {
    const std::array<std::string, 2> nonces = {"n1", "n2"};
    if (control_ready_payload_matches(*value, nonces, "c")) OSTREL_FUZZ_CHECK(value->as_object().size() == 3);
  }

  auto payload = ostrel::core::AdminPayload::from_text(text);
  if (!payload) return 0;
  auto signal = verify_signal_payload(*payload);
  if (!signal) {
    OSTREL_FUZZ_CHECK(!signal.error().empty());
    return 0;
  }
  OSTREL_FUZZ_CHECK(payload->kind == kSessionGrantPayloadKind && payload->session_id.has_value());
  const std::string_view type = signal_type(signal->message);
  OSTREL_FUZZ_CHECK(type == "offer" || type == "ice" || type == "control" || type == "end");
  if (const auto* offer = std::get_if<OfferSignal>(&signal->message)) {
    const auto signed_print = normalize_dtls_fingerprint(offer->dtls_fingerprint);
    OSTREL_FUZZ_CHECK(signed_print.has_value() && signed_print == sdp_dtls_fingerprint(offer->sdp));
    OSTREL_FUZZ_CHECK(offer->session_id == *payload->session_id);
  }
  // Inbound strings may hold any valid UTF-8; writing them back never fails.
  auto written = json::write(signal_message_to_json(signal->message), json::Layout::kCompact, json::KeyOrder::kSorted);
  OSTREL_FUZZ_CHECK(written.ok());
  return 0;
}
