// The checks a media session runs on its pipeline around the H.264 payload
// type, the per-peer SSRC, NACK and RTX, each failing closed with its own
// text so that no answer goes out for a pipeline that does not carry what
// the offer negotiated.
//
// Calling order inside the session set-up (on the media peer's GStreamer
// worker thread): validate_primary_ssrc_binding and
// enable_video_transceiver_nack on the launched pipeline, then
// install_rtx_history_hook before the remote offer is applied (webrtcbin
// makes its RTX senders while it applies the descriptions), and
// check_negotiated_rtx on the local answer's text. The hook's handler,
// configure_rtx_sender, runs on whichever GStreamer thread adds the element;
// the RtxHistoryState it writes is held by shared ownership for as long as
// the handler stays connected.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "webrtc/webrtc_sdp.hpp"

namespace ostrel::service::webrtc {

using webrtc_sdp::fid_group_matches_primary;
using webrtc_sdp::video_answer_fid_matches_primary;
using webrtc_sdp::video_answer_negotiated_rtx;

inline constexpr std::string_view kRtpCapsSsrcMismatch =
    "WebRTC video RTP caps do not match the configured media source identifier";
inline constexpr std::string_view kPayloaderSsrcRejected =
    "GStreamer H.264 payloader rejected the configured media source identifier";
inline constexpr std::string_view kSsrcBound =
    "Bound the H.264 payloader and WebRTC RTP caps to a per-peer media source identifier";
inline constexpr std::string_view kNackCapsMismatch =
    "WebRTC video source RTP caps do not match the negotiated H.264 payload";
inline constexpr std::string_view kNackSinkPadMissing = "WebRTC video RTP sink pad is missing";
inline constexpr std::string_view kNackSinkPadUnlinked = "WebRTC video RTP sink pad has no linked source";
inline constexpr std::string_view kNackSourceElementMissing = "WebRTC video RTP source element is missing";
inline constexpr std::string_view kNackSinkPadNotCapsFilter =
    "WebRTC video RTP sink pad is not linked to the validated H.264 caps";
inline constexpr std::string_view kNackNoTransceiver = "WebRTC video RTP sink pad has no associated transceiver";
inline constexpr std::string_view kNackUnsupported = "WebRTC video transceiver does not support NACK feedback";
inline constexpr std::string_view kNackRejected = "WebRTC video transceiver rejected NACK feedback configuration";
inline constexpr std::string_view kNackEnabled =
    "Enabled local NACK policy on the validated H.264 video transceiver; negotiated RTX depends on offer/answer";
inline constexpr std::string_view kWebrtcbinNotABin = "GStreamer webrtcbin is not a bin";
inline constexpr std::string_view kRtxHistoryUnsupported = "Could not configure bounded GStreamer RTX sender history";
inline constexpr std::string_view kRtxHistoryConfigured =
    "Configured GStreamer RTX sender history (packets=512, max_age_ms=2000)";
inline constexpr std::string_view kRtxHistoryRejected = "GStreamer RTX sender rejected bounded history configuration";
inline constexpr std::string_view kRtxAssociationInvalid =
    "Negotiated video RTX has an invalid primary/repair SSRC association";
inline constexpr std::string_view kRtxHistoryFailed = "Could not configure bounded history for negotiated video RTX";

inline constexpr unsigned kRtxHistoryPackets = 512;
inline constexpr unsigned kRtxHistoryMilliseconds = 2000;

// What the RTX senders of one pipeline reported.
struct RtxHistoryState {
  std::atomic<bool> configured{false};  // a sender holds the bounded history
  std::atomic<bool> failed{false};      // a sender lacked it or did not keep it
  std::atomic<bool> reported{false};    // the first outcome has been logged
};

// One structure "application/x-rtp" with media "video", encoding-name
// "h264" (any case), `payload_type` and clock-rate 90000.
bool h264_video_rtp_caps_match(const GstCaps* caps, std::uint8_t payload_type);

// The caps filter's caps match and carry `ssrc` as an unsigned int, and the
// payloader's "ssrc" is `ssrc`; logs kSsrcBound.
[[nodiscard]] Status<std::string> validate_primary_ssrc_binding(GstElement* payloader, GstElement* caps_filter,
                                                                std::uint8_t payload_type, std::uint32_t ssrc);

// webrtcbin's "sink_0" is fed by the caps filter with matching caps; its
// transceiver takes "do-nack" and keeps it. Logs kNackEnabled.
[[nodiscard]] Status<std::string> enable_video_transceiver_nack(GstElement* webrtcbin, GstElement* caps_filter,
                                                                std::uint8_t payload_type);

// Bounds the history of every "rtprtxsend" added anywhere below webrtcbin.
[[nodiscard]] Result<std::shared_ptr<RtxHistoryState>, std::string> install_rtx_history_hook(GstElement* webrtcbin);

// The hook's work for one added element: 512 packets and 2000 ms, read back.
void configure_rtx_sender(GstElement* element, RtxHistoryState& state);

struct RtxNegotiation {
  bool rtx_negotiated = false;
  bool history_configured = false;
};

// The answer's RTX outcome: when RTX was negotiated its FID group must pair
// our SSRC with a repair SSRC and no sender may have refused the bounded
// history. Logs the negotiation result line.
[[nodiscard]] Result<RtxNegotiation, std::string> check_negotiated_rtx(std::string_view answer,
                                                                       std::uint8_t payload_type, std::uint32_t ssrc,
                                                                       const RtxHistoryState& history);

}  // namespace ostrel::service::webrtc
