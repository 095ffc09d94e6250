#include "frame_relay/h264/output_checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/saturating.hpp"

namespace ostrel::service {
namespace {

// Calls `visit(header_position)` for each NAL header after a start code;
// stops when it returns true.
template <typename F>
bool scan_nal_headers(std::span<const std::uint8_t> b, F&& visit) {
  std::size_t i = 0;
  while (i + 3 < b.size()) {
    std::size_t header = 0;
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
      header = i + 4;
    } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      header = i + 3;
    } else {
      ++i;
      continue;
    }
    if (header < b.size() && visit(header)) return true;
    i = header;
  }
  return false;
}

std::uint32_t round_half_away_clamped(double value) {
  const double r = std::round(value);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

bool has_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type) {
  return scan_nal_headers(bytes, [&](std::size_t header) { return (bytes[header] & 0x1F) == type; });
}

bool has_idr_nal(std::span<const std::uint8_t> bytes) { return has_nal_type(bytes, kNalIdrSlice); }

bool has_vcl_nal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return false;
  return scan_nal_headers(bytes, [&](std::size_t header) {
    const std::uint8_t t = bytes[header] & 0x1F;
    return t >= 1 && t <= 5;
  });
}

Status<std::string> validate_output(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || !has_vcl_nal(bytes) || !has_idr_nal(bytes)) return {};
  if (!has_nal_type(bytes, kNalSps) || !has_nal_type(bytes, kNalPps)) {
    return fail(std::string("H.264 IDR access unit is missing SPS or PPS"));
  }
  std::optional<std::uint8_t> profile;
  scan_nal_headers(bytes, [&](std::size_t header) {
    if ((bytes[header] & 0x1F) != kNalSps || header + 1 >= bytes.size()) return false;
    profile = bytes[header + 1];
    return true;
  });
  if (profile != kProfileBaseline) {
    return fail(std::string("H.264 output does not use the negotiated Baseline profile"));
  }
  return {};
}

Status<std::string> validate_dimensions(std::uint32_t width, std::uint32_t height) {
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) {
    return fail(std::string("H.264 encoder dimensions must be positive, even values"));
  }
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels >= (std::uint64_t{1} << 62)) return fail(std::string("H.264 frame size overflow"));
  if (pixels > kMaxH264Pixels) return fail(std::string("H.264 frame exceeds the encoder's bounded input size"));
  return {};
}

std::string safe_reason(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (out.size() >= kSafeReasonLength) break;
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '-' || c == '_' || c == ':' || c == '.' || c == '(' || c == ')';
    if (keep) out.push_back(ch);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> h264_output_dimensions(std::uint32_t source_width,
                                                               std::uint32_t source_height,
                                                               std::uint32_t max_width, std::uint32_t max_height,
                                                               std::uint16_t scale_permille) {
  auto scaled_max = [scale_permille](std::uint32_t maximum) {
    if (maximum < 2 || scale_permille >= 1000) return maximum;
    const std::uint32_t s = static_cast<std::uint32_t>(std::uint64_t{maximum} * scale_permille / 1000);
    return std::min(maximum, std::max<std::uint32_t>(s, 2)) & ~1u;
  };
  const std::uint32_t mw = scaled_max(max_width);
  const std::uint32_t mh = scaled_max(max_height);
  const double rw = static_cast<double>(mw) / static_cast<double>(source_width);
  const double rh = static_cast<double>(mh) / static_cast<double>(source_height);
  double ratio = 1.0;
  if (std::isnan(rw) && !std::isnan(rh)) {
    ratio = rh;
  } else if (!std::isnan(rw) && std::isnan(rh)) {
    ratio = rw;
  } else if (!std::isnan(rw)) {
    ratio = std::min(rw, rh);
  }
  ratio = std::min(ratio, 1.0);
  auto side = [ratio](std::uint32_t source) {
    const std::uint32_t v = round_half_away_clamped(static_cast<double>(source) * ratio);
    return v < 3 ? 2u : (v & ~1u);
  };
  const std::uint32_t out_width = side(source_width);
  const std::uint32_t out_height = side(source_height);
  return {std::min(std::max<std::uint32_t>(source_width, 2), out_width),
          std::min(std::max<std::uint32_t>(source_height, 2), out_height)};
}

std::uint32_t h264_nominal_encoder_bitrate(std::uint32_t bitrate, std::uint32_t profile_fps,
                                           std::uint32_t profile_target_bps, std::uint32_t effective_fps,
                                           bool adaptive) {
  if (!adaptive) return bitrate;
  const std::uint64_t cap = std::max<std::uint32_t>(profile_target_bps, 32'000);
  const std::uint64_t base = std::clamp<std::uint64_t>(bitrate, 32'000, cap);
  const std::uint64_t numerator = base * std::max<std::uint32_t>(profile_fps, 1);
  const std::uint64_t denominator = std::max<std::uint32_t>(effective_fps, 1);
  const std::uint64_t nominal = std::min<std::uint64_t>((numerator + denominator - 1) / denominator, 4'294'967'295u);
  if (nominal < base) return static_cast<std::uint32_t>(base);
  return static_cast<std::uint32_t>(std::min(nominal, cap));
}

std::uint64_t stream_pts_ns(std::uint64_t frame_index, std::uint32_t fps) {
  const std::uint64_t step = 1'000'000'000ull / std::max<std::uint32_t>(fps, 1);
  return core::saturating_mul(frame_index, step);
}

}  // namespace ostrel::service
