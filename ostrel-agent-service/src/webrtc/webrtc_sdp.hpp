// Plain text scanners over SDP: the H.264 payload type of a browser's offer
// and the RTX pairing of the agent's answer. No SDP library: the rules are
// few and exact, and a malformed line never fails a scan (unreadable
// numbers, lines without the separating blank and parameters without "="
// are skipped).
//
// Common rules: lines end at "\n" (a "\r" before it is dropped) and are
// trimmed of Unicode white space; tokens are separated by runs of white
// space; attribute prefixes are matched exactly; encoding and parameter
// names ignore ASCII case and must have the expected length. Payload types
// are "+"? digits up to 255. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::webrtc_sdp {

inline constexpr std::string_view kNoH264PacketizationMode1 =
    "browser offer has no H.264 packetization-mode=1 video payload";

// The first Unicode white-space character at or after `from`: its position
// and length in bytes.
std::optional<std::pair<std::size_t, std::size_t>> find_white_space(std::string_view text, std::size_t from = 0);
// The tokens of a text between runs of Unicode white space.
std::vector<std::string_view> white_space_tokens(std::string_view text);
// The lines of an SDP text, each without its "\r" and trimmed.
std::vector<std::string_view> sdp_lines(std::string_view sdp);

// "+"? then decimal digits, at most 255 (a payload type) or 2^32 - 1 (an SSRC).
std::optional<std::uint8_t> read_payload_type(std::string_view token);
std::optional<std::uint32_t> read_ssrc(std::string_view token);

// The offer's RTP payload type for H.264 with packetization-mode 1: the
// first format of the video "m=" lines (all of them, in order) that an
// "a=rtpmap:" of a video section maps to "h264/90000" and whose last
// "a=fmtp:" there records packetization-mode exactly "1".
[[nodiscard]] Result<std::uint8_t, std::string> h264_offer_payload_type(std::string_view sdp);

// True when a video section of the answer with a port other than 0 carries
// `payload_type` and some format of it is both "rtx/90000" and a repair
// format ("apt") of `payload_type`.
bool video_answer_negotiated_rtx(std::string_view answer, std::uint8_t payload_type);
// The first section that negotiated RTX holds exactly one
// "a=ssrc-group:FID " line and fid_group_matches_primary accepts it.
bool video_answer_fid_matches_primary(std::string_view answer, std::uint8_t payload_type, std::uint32_t ssrc);
// Exactly two SSRCs: the first `ssrc`, the second neither 0 nor the first.
bool fid_group_matches_primary(std::string_view group, std::uint32_t ssrc);

}  // namespace ostrel::service::webrtc_sdp
