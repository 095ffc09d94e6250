#include "frame_relay/frame_preparation.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "trust/digest.hpp"

namespace ostrel::service {
namespace {

std::uint32_t round_side(double value) {
  const double r = std::round(value);  // halves away from zero
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

double fit_scale(std::uint32_t width, std::uint32_t height, std::uint32_t bound_width, std::uint32_t bound_height) {
  const double sw = static_cast<double>(bound_width) / static_cast<double>(width);
  const double sh = static_cast<double>(bound_height) / static_cast<double>(height);
  return std::min({sw, sh, 1.0});
}

std::uint32_t even_video_side(std::uint32_t rounded, std::uint32_t source) {
  std::uint32_t v = rounded < 3 ? 2 : rounded;
  v &= ~1u;
  const std::uint32_t limit = source < 3 ? 2 : source;
  return std::min(v, limit);
}

Status<FrameError> check_profile_and_frame(const Frame& frame, const StreamProfile& profile) {
  if (!profile.valid()) return fail(FrameError{FrameErrorKind::kInvalidStreamProfile});
  return check_frame_layout(frame.width(), frame.height(), frame.bgra().size());
}

// One pass of the filter: for each output index the first tap and the
// normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // into weights
  std::vector<float> weights;
};

Taps filter_taps(std::uint32_t source, std::uint32_t output) {
  Taps taps;
  taps.first.resize(output);
  taps.count.resize(output);
  taps.offset.resize(output);
  const float r = static_cast<float>(source) / static_cast<float>(output);
  const float t = std::max(r, 1.0f);
  const auto last_index = static_cast<std::int64_t>(source) - 1;
  for (std::uint32_t o = 0; o < output; ++o) {
    const float c = (static_cast<float>(o) + 0.5f) * r;
    const std::int64_t lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(c - t)), 0, last_index);
    const std::int64_t hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(c + t)), lo + 1,
                                                     static_cast<std::int64_t>(source));
    taps.first[o] = static_cast<std::uint32_t>(lo);
    taps.count[o] = static_cast<std::uint32_t>(hi - lo);
    taps.offset[o] = static_cast<std::uint32_t>(taps.weights.size());
    float sum = 0.0f;
    const float centre = c - 0.5f;
    for (std::int64_t i = lo; i < hi; ++i) {
      const float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - centre) / t));
      taps.weights.push_back(w);
      sum += w;
    }
    float* w = taps.weights.data() + taps.offset[o];
    if (sum > 0.0f) {
      for (std::uint32_t k = 0; k < taps.count[o]; ++k) w[k] /= sum;
    } else {
      // Cannot happen for positive sizes; keep the nearest tap.
      std::fill(w, w + taps.count[o], 0.0f);
      w[0] = 1.0f;
    }
  }
  return taps;
}

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Baseline JPEG of packed RGB rows; the encoder's message on failure. Kept
// free of objects with destructors: the error path leaves by longjmp.
bool encode_rgb_jpeg(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, unsigned char** out,
                     unsigned long* out_size, char* error_text, std::size_t error_capacity) {
  jpeg_compress_struct info{};
  JpegErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_jpeg_error;
  if (setjmp(errors.jump) != 0) {
    std::snprintf(error_text, error_capacity, "%s", errors.message);
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

PreparedBgraFrame PreparedBgraFrame::borrow(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height) {
  PreparedBgraFrame p;
  p.view_ = bgra;
  p.width_ = width;
  p.height_ = height;
  return p;
}

PreparedBgraFrame PreparedBgraFrame::own(PixelBuffer bgra, std::uint32_t width, std::uint32_t height) {
  PreparedBgraFrame p;
  p.owned_ = std::move(bgra);
  p.view_ = p.owned_;
  p.width_ = width;
  p.height_ = height;
  return p;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return core::sha256_hex(bytes); }

std::chrono::nanoseconds cadence_remaining(std::chrono::nanoseconds interval,
                                           std::chrono::steady_clock::time_point anchor,
                                           std::chrono::steady_clock::time_point now) {
  const auto elapsed = now > anchor ? now - anchor : std::chrono::steady_clock::duration::zero();
  if (elapsed >= interval) return std::chrono::nanoseconds::zero();
  return interval - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

std::pair<std::uint32_t, std::uint32_t> fitted_dimensions(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t bound_width, std::uint32_t bound_height) {
  const double s = fit_scale(width, height, bound_width, bound_height);
  std::uint32_t w = round_side(static_cast<double>(width) * s);
  std::uint32_t h = round_side(static_cast<double>(height) * s);
  return {w == 0 ? 1 : w, h == 0 ? 1 : h};
}

std::pair<std::uint32_t, std::uint32_t> fitted_video_dimensions(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t bound_width,
                                                                std::uint32_t bound_height) {
  const double s = fit_scale(width, height, bound_width, bound_height);
  return {even_video_side(round_side(static_cast<double>(width) * s), width),
          even_video_side(round_side(static_cast<double>(height) * s), height)};
}

std::uint32_t effective_h264_fps(std::uint32_t fps, std::uint32_t current_bps, std::uint32_t target_bps) {
  const std::uint64_t rate = fps == 0 ? 1 : fps;
  const std::uint64_t target = target_bps < 32'001 ? 32'000 : target_bps;
  const std::uint64_t current = std::clamp<std::uint64_t>(current_bps, 32'000, target);
  const std::uint64_t e = (rate * current + target / 2) / target;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(e, std::min<std::uint64_t>(2, rate), rate));
}

namespace {

// Four lanes of floats: one BGRA pixel. Each lane's arithmetic is the
// scalar one, so the result is bit for bit the same.
typedef float Float4 __attribute__((vector_size(16)));

// The horizontal pass of one row of vertically filtered BGRA values, rounded.
void horizontal_row_bgra(const float* __restrict src, const Taps& taps, std::uint32_t out_width,
                         std::uint8_t* __restrict dst) {
  for (std::uint32_t x = 0; x < out_width; ++x) {
    Float4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
    const float* w = taps.weights.data() + taps.offset[x];
    const float* p = src + static_cast<std::size_t>(taps.first[x]) * 4;
    for (std::uint32_t k = 0; k < taps.count[x]; ++k) {
      Float4 pixel;
      std::memcpy(&pixel, p + static_cast<std::size_t>(k) * 4, sizeof pixel);
      acc += pixel * w[k];
    }
    for (int c = 0; c < 4; ++c) {
      const float v = std::clamp(acc[c], 0.0f, 255.0f);
      // v + 0.5 is not negative: truncation is the floor.
      dst[static_cast<std::size_t>(x) * 4 + c] = static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
    }
  }
}

void horizontal_row_any(const float* src, const Taps& taps, std::uint32_t out_width, std::uint32_t channels,
                        std::uint8_t* dst) {
  std::vector<float> acc(channels);
  for (std::uint32_t x = 0; x < out_width; ++x) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = taps.weights.data() + taps.offset[x];
    for (std::uint32_t k = 0; k < taps.count[x]; ++k) {
      const float* p = src + static_cast<std::size_t>(taps.first[x] + k) * channels;
      for (std::uint32_t c = 0; c < channels; ++c) acc[c] += p[c] * w[k];
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
      const float v = std::clamp(acc[c], 0.0f, 255.0f);
      dst[static_cast<std::size_t>(x) * channels + c] = static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
    }
  }
}

// One vertical tap added to a row of accumulators.
void add_weighted_row(const std::uint8_t* __restrict src, float weight, std::size_t n, float* __restrict acc) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += static_cast<float>(src[i]) * weight;
}

}  // namespace

std::vector<std::uint8_t> resize_linear(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t channels, std::uint32_t out_width,
                                        std::uint32_t out_height) {
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  const Taps vertical = filter_taps(height, out_height);
  const Taps horizontal = filter_taps(width, out_width);
  const std::size_t out_row = static_cast<std::size_t>(out_width) * channels;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_height) * out_row);
  // Each output row: its vertical pass into one row of floats (kept
  // unrounded), then its horizontal pass; the same arithmetic as two whole
  // passes, with one row in the cache instead of a whole picture.
  std::vector<float> middle(row);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    std::fill(middle.begin(), middle.end(), 0.0f);
    const float* w = vertical.weights.data() + vertical.offset[y];
    for (std::uint32_t k = 0; k < vertical.count[y]; ++k) {
      add_weighted_row(pixels.data() + static_cast<std::size_t>(vertical.first[y] + k) * row, w[k], row,
                       middle.data());
    }
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * out_row;
    if (channels == 4) {
      horizontal_row_bgra(middle.data(), horizontal, out_width, dst);
    } else {
      horizontal_row_any(middle.data(), horizontal, out_width, channels, dst);
    }
  }
  return out;
}

Result<EncodedFrame, FrameError> transform_frame_with_sequence(const Frame& frame, std::uint64_t sequence,
                                                               const StreamProfile& profile) {
  if (auto s = check_profile_and_frame(frame, profile); !s) return fail(s.error());
  const auto [width, height] =
      profile.codec == StreamCodec::kH264
          ? fitted_video_dimensions(frame.width(), frame.height(), profile.max_width, profile.max_height)
          : fitted_dimensions(frame.width(), frame.height(), profile.max_width, profile.max_height);

  const std::size_t pixels = static_cast<std::size_t>(frame.width()) * frame.height();
  std::vector<std::uint8_t> rgb(pixels * 3);
  const std::uint8_t* bgra = frame.bgra().data();
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = bgra[i * 4 + 2];
    rgb[i * 3 + 1] = bgra[i * 4 + 1];
    rgb[i * 3 + 2] = bgra[i * 4];
  }
  if (width != frame.width() || height != frame.height()) {
    rgb = resize_linear(rgb, frame.width(), frame.height(), 3, width, height);
  }

  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  char error_text[JMSG_LENGTH_MAX] = {};
  const bool encoded = encode_rgb_jpeg(rgb.data(), width, height, &jpeg, &jpeg_size, error_text, sizeof error_text);
  EncodedFrame out;
  if (encoded && jpeg != nullptr) out.payload.assign(jpeg, jpeg + jpeg_size);
  std::free(jpeg);
  if (!encoded) return fail(FrameError::jpeg_encoding(error_text));
  out.payload_sha256 = sha256_hex(out.payload);
  out.sequence = sequence;
  out.width = width;
  out.height = height;
  return out;
}

Result<PreparedBgraFrame, FrameError> prepare_bgra_frame_with_spatial_scale(const Frame& frame,
                                                                            const StreamProfile& profile,
                                                                            std::uint32_t spatial_scale_permille) {
  if (auto s = check_profile_and_frame(frame, profile); !s) return fail(s.error());
  std::uint32_t bound_width = profile.max_width;
  std::uint32_t bound_height = profile.max_height;
  if (profile.codec == StreamCodec::kH264 && spatial_scale_permille < 1000) {
    auto scaled = [spatial_scale_permille](std::uint32_t b) {
      if (b == 1) return b;
      std::uint32_t s = static_cast<std::uint32_t>(std::uint64_t{b} * spatial_scale_permille / 1000);
      if (s < 3) s = 2;
      s = std::min(s, b);
      return s & ~1u;
    };
    bound_width = scaled(bound_width);
    bound_height = scaled(bound_height);
  }
  const auto [width, height] = fitted_video_dimensions(frame.width(), frame.height(), bound_width, bound_height);
  if (width == frame.width() && height == frame.height()) {
    return PreparedBgraFrame::borrow(frame.bgra(), width, height);
  }
  return PreparedBgraFrame::own(resize_linear(frame.bgra(), frame.width(), frame.height(), 4, width, height), width,
                                height);
}

Result<FrameEncodingChoice, FrameError> choose_frame_encoding(const Frame& frame, std::uint64_t sequence,
                                                              const StreamProfile& profile, H264Attempt attempt) {
  FrameEncodingChoice choice;
  if (attempt.ok()) {
    if (attempt->has_value()) {
      choice.h264_frame = std::move(*std::move(attempt).value());
    } else {
      choice.nothing_to_send = true;
    }
    return choice;
  }
  auto jpeg = transform_frame_with_sequence(frame, sequence, profile);
  if (!jpeg) return fail(std::move(jpeg).error());
  choice.jpeg_frame = std::move(jpeg).value();
  choice.fallback_reason = std::move(attempt).error();
  return choice;
}

}  // namespace ostrel::service
