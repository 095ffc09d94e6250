#include "webrtc/webrtc_sdp.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::service::webrtc_sdp {
namespace {

constexpr std::string_view kRtpmap = "a=rtpmap:";
constexpr std::string_view kFmtp = "a=fmtp:";
constexpr std::string_view kFidGroup = "a=ssrc-group:FID ";

// The code point at `pos` and its length; an ill-formed byte is one unit
// that is not white space.
char32_t code_point_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  length = 1;
  if (b0 < 0x80) return b0;
  const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (need == 0 || pos + need > s.size()) return 0xFFFD;
  char32_t c = b0 & (0xFF >> (need + 1));
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  length = need;
  return c;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool names_equal(std::string_view text, std::string_view expected) {
  const std::string_view trimmed = platform::trim_unicode_white_space(text);
  return trimmed.size() == expected.size() && core::encoding::equals_ignoring_ascii_case(trimmed, expected);
}

// An "a=rtpmap:" or "a=fmtp:" line after its prefix: the payload type text
// up to the first white space and the value part after it; none without
// that white space.
struct Attribute {
  std::string_view payload_type;
  std::string_view value;
};
std::optional<Attribute> attribute(std::string_view rest) {
  const auto space = find_white_space(rest);
  if (!space) return std::nullopt;
  return Attribute{rest.substr(0, space->first), rest.substr(space->first + space->second)};
}

// The fmtp parameters of a value part: name and value of each ";" piece
// that holds "=", both trimmed.
std::vector<std::pair<std::string_view, std::string_view>> fmtp_parameters(std::string_view value) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = platform::trim_unicode_white_space(value.substr(start, end - start));
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out.emplace_back(platform::trim_unicode_white_space(piece.substr(0, eq)),
                       platform::trim_unicode_white_space(piece.substr(eq + 1)));
    }
    if (end == value.size()) break;
    start = end + 1;
  }
  return out;
}

// One section of the answer, as the RTX scan keeps it.
struct AnswerSection {
  bool video = false;
  std::set<std::uint8_t> formats;
  std::set<std::uint8_t> rtx;
  std::set<std::uint8_t> repair;
  std::vector<std::string_view> fid_groups;

  bool negotiated(std::uint8_t primary) const {
    if (!video || !formats.contains(primary)) return false;
    return std::any_of(formats.begin(), formats.end(),
                       [&](std::uint8_t pt) { return rtx.contains(pt) && repair.contains(pt); });
  }
};

// Walks the answer's sections; `done` sees each finished one and ends the
// walk by returning true.
template <typename F>
void walk_answer(std::string_view answer, std::uint8_t primary, F&& done) {
  std::optional<AnswerSection> section;
  for (const std::string_view line : sdp_lines(answer)) {
    if (starts_with(line, "m=")) {
      if (section && done(*section)) return;
      section.emplace();
      const auto tokens = white_space_tokens(line.substr(2));
      if (tokens.size() >= 2 && tokens[0] == "video") {
        const std::string_view port = tokens[1].substr(0, tokens[1].find('/'));
        const auto value = core::encoding::parse_unsigned(port, 65535);
        section->video = value && *value != 0;
      }
      for (std::size_t i = 3; section->video && i < tokens.size(); ++i) {
        if (auto pt = read_payload_type(tokens[i])) section->formats.insert(*pt);
      }
      continue;
    }
    if (!section || !section->video) continue;
    if (starts_with(line, kRtpmap)) {
      const auto a = attribute(line.substr(kRtpmap.size()));
      if (!a) continue;
      const auto pt = read_payload_type(a->payload_type);
      if (pt && names_equal(a->value, "rtx/90000")) section->rtx.insert(*pt);
    } else if (starts_with(line, kFmtp)) {
      const auto a = attribute(line.substr(kFmtp.size()));
      if (!a) continue;
      const auto pt = read_payload_type(a->payload_type);
      if (!pt) continue;
      for (const auto& [name, value] : fmtp_parameters(a->value)) {
        if (!names_equal(name, "apt")) continue;
        const auto apt = read_payload_type(value);
        if (!apt) continue;
        if (*apt == primary) section->repair.insert(*pt);
        break;
      }
    } else if (starts_with(line, kFidGroup)) {
      section->fid_groups.push_back(line.substr(kFidGroup.size()));
    }
  }
  if (section) done(*section);
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_white_space(std::string_view text, std::size_t from) {
  for (std::size_t pos = from; pos < text.size();) {
    std::size_t length = 1;
    if (platform::is_unicode_white_space(code_point_at(text, pos, length))) return std::pair{pos, length};
    pos += length;
  }
  return std::nullopt;
}

std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto space = find_white_space(text, start);
    const std::size_t end = space ? space->first : text.size();
    if (end > start) tokens.push_back(text.substr(start, end - start));
    if (!space) break;
    start = space->first + space->second;
  }
  return tokens;
}

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = sdp.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(platform::trim_unicode_white_space(line));
    if (last) break;
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint8_t> read_payload_type(std::string_view token) {
  const auto value = core::encoding::parse_unsigned(token, 255);
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint32_t> read_ssrc(std::string_view token) {
  const auto value = core::encoding::parse_unsigned(token, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

Result<std::uint8_t, std::string> h264_offer_payload_type(std::string_view sdp) {
  std::vector<std::uint8_t> candidates;
  std::set<std::uint8_t> h264;
  std::map<std::uint8_t, std::string_view> packetization_mode;
  bool in_video = false;
  for (const std::string_view line : sdp_lines(sdp)) {
    if (starts_with(line, "m=")) {
      const auto tokens = white_space_tokens(line.substr(2));
      in_video = !tokens.empty() && tokens[0] == "video";
      for (std::size_t i = 3; in_video && i < tokens.size(); ++i) {
        if (auto pt = read_payload_type(tokens[i])) candidates.push_back(*pt);
      }
      continue;
    }
    if (!in_video) continue;
    if (starts_with(line, kRtpmap)) {
      const auto a = attribute(line.substr(kRtpmap.size()));
      if (!a) continue;
      const auto pt = read_payload_type(a->payload_type);
      if (pt && names_equal(a->value, "h264/90000")) h264.insert(*pt);
    } else if (starts_with(line, kFmtp)) {
      const auto a = attribute(line.substr(kFmtp.size()));
      if (!a) continue;
      const auto pt = read_payload_type(a->payload_type);
      if (!pt) continue;
      for (const auto& [name, value] : fmtp_parameters(a->value)) {
        if (names_equal(name, "packetization-mode")) {
          packetization_mode[*pt] = value;
          break;
        }
      }
    }
  }
  for (const std::uint8_t pt : candidates) {
    if (!h264.contains(pt)) continue;
    const auto mode = packetization_mode.find(pt);
    if (mode != packetization_mode.end() && mode->second == "1") return pt;
  }
  return fail(std::string(kNoH264PacketizationMode1));
}

bool video_answer_negotiated_rtx(std::string_view answer, std::uint8_t payload_type) {
  bool negotiated = false;
  walk_answer(answer, payload_type, [&](const AnswerSection& section) {
    negotiated = section.negotiated(payload_type);
    return negotiated;
  });
  return negotiated;
}

bool video_answer_fid_matches_primary(std::string_view answer, std::uint8_t payload_type, std::uint32_t ssrc) {
  bool matches = false;
  walk_answer(answer, payload_type, [&](const AnswerSection& section) {
    if (!section.negotiated(payload_type)) return false;
    matches = section.fid_groups.size() == 1 && fid_group_matches_primary(section.fid_groups.front(), ssrc);
    return true;
  });
  return matches;
}

bool fid_group_matches_primary(std::string_view group, std::uint32_t ssrc) {
  const auto tokens = white_space_tokens(group);
  if (tokens.size() != 2) return false;
  const auto primary = read_ssrc(tokens[0]);
  const auto repair = read_ssrc(tokens[1]);
  return primary && repair && *primary == ssrc && *repair != 0 && *repair != *primary;
}

}  // namespace ostrel::service::webrtc_sdp
