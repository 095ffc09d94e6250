// The SDP scanners on any text: the offer's H.264 payload type, the
// answer's RTX pairing and the DTLS fingerprint. A paired FID group implies
// negotiated RTX; a fingerprint is always 64 upper-case hex digits and
// normalises to itself.
#include <string>

#include "fuzz_support.hpp"
#include "webrtc/signal_message.hpp"
#include "webrtc/webrtc_sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  const auto text = ostrel::fuzz::as_text(data, size);

  auto pt = webrtc_sdp::h264_offer_payload_type(text);
  if (!pt) OSTREL_FUZZ_CHECK(pt.error() == webrtc_sdp::kNoH264PacketizationMode1);
  const std::uint8_t primary = pt ? *pt : 102;
  const bool rtx = webrtc_sdp::video_answer_negotiated_rtx(text, primary);
  if (webrtc_sdp::video_answer_fid_matches_primary(text, primary, 1234)) OSTREL_FUZZ_CHECK(rtx);
  (void)webrtc_sdp::fid_group_matches_primary(text, 1234);

  for (const auto& print : {webrtc::sdp_dtls_fingerprint(text), webrtc::normalize_dtls_fingerprint(text)}) {
    if (!print) continue;
    OSTREL_FUZZ_CHECK(print->size() == 64);
    OSTREL_FUZZ_CHECK(print->find_first_not_of("0123456789ABCDEF") == std::string::npos);
    OSTREL_FUZZ_CHECK(webrtc::normalize_dtls_fingerprint(*print) == print);
  }
  return 0;
}
