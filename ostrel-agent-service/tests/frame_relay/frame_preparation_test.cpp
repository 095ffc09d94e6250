#include "frame_relay/frame_preparation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/h264_test_media.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

const StreamProfile kH264Profile{1280, 800, 30, StreamCodec::kH264, 2'000'000, true};
const StreamProfile kJpegProfile{1280, 800, 30, StreamCodec::kJpeg, 2'000'000, false};

Frame frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1, std::uint64_t sequence = 7) {
  auto f = Frame::from_bgra(sequence, w, h, testing::test_picture(w, h, seed));
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

TEST(FramePreparation, FittedDimensionsNeverEnlargeAndNeverGiveZero) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(fitted_dimensions(1920, 1080, 1280, 800), P(1280, 720));
  EXPECT_EQ(fitted_dimensions(1366, 768, 1280, 800), P(1280, 720));
  EXPECT_EQ(fitted_dimensions(800, 600, 1920, 1080), P(800, 600));
  EXPECT_EQ(fitted_dimensions(1, 1, 1920, 1080), P(1, 1));
  EXPECT_EQ(fitted_dimensions(1920, 1, 1, 1080), P(1, 1));  // 1/1920 rounds to 0, then 1
  EXPECT_EQ(fitted_dimensions(3, 3, 1, 1), P(1, 1));
  EXPECT_EQ(fitted_dimensions(1001, 10, 1000, 1000), P(1000, 10));  // 9.99 rounds half away
  EXPECT_EQ(fitted_video_dimensions(1, 1, 1920, 1080), P(2, 2));
  EXPECT_EQ(fitted_video_dimensions(1365, 767, 1920, 1080), P(1364, 766));
  EXPECT_EQ(fitted_video_dimensions(1920, 1080, 1280, 800), P(1280, 720));
  EXPECT_EQ(fitted_video_dimensions(2, 5, 1920, 1080), P(2, 4));
}

TEST(FramePreparation, EffectiveFrameRate) {
  EXPECT_EQ(effective_h264_fps(30, 1'000'000, 2'000'000), 15u);
  EXPECT_EQ(effective_h264_fps(30, 20'000, 2'000'000), 2u);
  EXPECT_EQ(effective_h264_fps(30, 3'000'000, 2'000'000), 30u);
  EXPECT_EQ(effective_h264_fps(1, 32'000, 2'000'000), 1u);
  EXPECT_EQ(effective_h264_fps(0, 32'000, 2'000'000), 1u);
  EXPECT_EQ(effective_h264_fps(60, 50'000, 10'000), 60u);  // a target below 32,001 counts as 32,000
  EXPECT_EQ(effective_h264_fps(30, 1'033'334, 2'000'000), 16u);  // 15.5 rounds half up
}

TEST(FramePreparation, CadenceRemaining) {
  const auto anchor = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(cadence_remaining(33ms, anchor, anchor), std::chrono::nanoseconds(33ms));
  EXPECT_EQ(cadence_remaining(33ms, anchor, anchor + 10ms), std::chrono::nanoseconds(23ms));
  EXPECT_EQ(cadence_remaining(33ms, anchor, anchor + 33ms), 0ns);
  EXPECT_EQ(cadence_remaining(33ms, anchor, anchor + 1s), 0ns);
  EXPECT_EQ(cadence_remaining(33ms, anchor, anchor - 5s), std::chrono::nanoseconds(33ms));
}

// Computed by tests/data/resize_golden.py, an independent model of the
// filter; regenerate with that script when the filter changes.
TEST(FramePreparation, ResizeMatchesIndependentGoldenVectors) {
  const auto path = std::filesystem::path(OSTREL_SOURCE_DIR) / "ostrel-agent-service" / "tests" / "data" /
                    "resize_golden.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const auto golden = nlohmann::json::parse(in);
  ASSERT_FALSE(golden.at("cases").empty());
  for (const auto& c : golden.at("cases")) {
    const std::uint32_t w = c.at("width"), h = c.at("height"), ch = c.at("channels");
    const std::uint32_t ow = c.at("out_width"), oh = c.at("out_height"), seed = c.at("seed");
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        for (std::uint32_t k = 0; k < ch; ++k) pixels.push_back(static_cast<std::uint8_t>((x * 37 + y * 91 + k * 53 + seed * 17) % 256));
      }
    }
    const std::vector<std::uint8_t> want = c.at("expected").get<std::vector<std::uint8_t>>();
    EXPECT_EQ(resize_linear(pixels, w, h, ch, ow, oh), want) << w << "x" << h << "x" << ch << " to " << ow << "x" << oh;
  }
}

TEST(FramePreparation, PrepareScalesOnlyWhenNeeded) {
  const Frame hd = frame(1920, 1080);
  auto full = prepare_bgra_frame_with_spatial_scale(hd, kH264Profile, 1000);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->width(), 1280u);
  EXPECT_EQ(full->height(), 720u);
  EXPECT_FALSE(full->borrowed());
  EXPECT_EQ(full->bgra().size(), std::size_t{4} * 1280 * 720);

  auto half = prepare_bgra_frame_with_spatial_scale(hd, kH264Profile, 500);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->width(), 640u);
  EXPECT_EQ(half->height(), 360u);
  auto above = prepare_bgra_frame_with_spatial_scale(hd, kH264Profile, 1500);
  ASSERT_TRUE(above.ok());
  EXPECT_EQ(above->width(), 1280u);

  const Frame fits = frame(1280, 720);
  auto same = prepare_bgra_frame_with_spatial_scale(fits, kH264Profile, 1000);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->borrowed());
  EXPECT_EQ(same->bgra().data(), fits.bgra().data());

  // The spatial scale applies to H.264 profiles only.
  auto jpeg_half = prepare_bgra_frame_with_spatial_scale(fits, kJpegProfile, 500);
  ASSERT_TRUE(jpeg_half.ok());
  EXPECT_TRUE(jpeg_half->borrowed());
}

TEST(FramePreparation, AnInvalidProfileIsRefusedFirst) {
  StreamProfile zero_fps = kH264Profile;
  zero_fps.max_fps = 0;
  const Frame f = frame(4, 4);
  auto p = prepare_bgra_frame_with_spatial_scale(f, zero_fps, 1000);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "stream profile dimensions or FPS are outside supported limits");
  auto j = transform_frame_with_sequence(f, 1, zero_fps);
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().message(), "stream profile dimensions or FPS are outside supported limits");
}

TEST(FramePreparation, JpegAtTheFittedSize) {
  const Frame hd = frame(1920, 1080, 3, 99);
  auto jpeg = transform_frame_with_sequence(hd, 1234, kJpegProfile);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
  EXPECT_EQ(jpeg->sequence, 1234u);
  EXPECT_EQ(jpeg->width, 1280u);
  EXPECT_EQ(jpeg->height, 720u);
  ASSERT_GT(jpeg->payload.size(), 4u);
  EXPECT_EQ(jpeg->payload[0], 0xFF);
  EXPECT_EQ(jpeg->payload[1], 0xD8);
  EXPECT_EQ(jpeg->payload_sha256, sha256_hex(jpeg->payload));
  // Baseline: a SOF0 marker, no progressive SOF2.
  bool sof0 = false;
  for (std::size_t i = 0; i + 1 < jpeg->payload.size(); ++i) {
    if (jpeg->payload[i] == 0xFF && jpeg->payload[i + 1] == 0xC0) sof0 = true;
  }
  EXPECT_TRUE(sof0);

  const Frame odd = frame(1365, 767);
  auto h264_sized = transform_frame_with_sequence(odd, 1, StreamProfile{1920, 1080, 30, StreamCodec::kH264, 2'000'000, false});
  ASSERT_TRUE(h264_sized.ok());
  EXPECT_EQ(h264_sized->width, 1364u);
  EXPECT_EQ(h264_sized->height, 766u);
  auto as_is = transform_frame_with_sequence(odd, 1, StreamProfile{1920, 1080, 30, StreamCodec::kJpeg, 2'000'000, false});
  ASSERT_TRUE(as_is.ok());
  EXPECT_EQ(as_is->width, 1365u);
}

TEST(FramePreparation, ChoiceFollowsTheEncoderResult) {
  const Frame f = frame(64, 48);
  EncodedH264Frame unit;
  unit.sequence = 5;
  unit.annex_b = {0, 0, 0, 1, 0x65};
  auto h264 = choose_frame_encoding(f, 5, kH264Profile, std::optional<EncodedH264Frame>(unit));
  ASSERT_TRUE(h264.ok());
  ASSERT_TRUE(h264->h264_frame);
  EXPECT_EQ(h264->h264_frame->annex_b, unit.annex_b);
  EXPECT_FALSE(h264->jpeg_frame);

  auto none = choose_frame_encoding(f, 5, kH264Profile, std::optional<EncodedH264Frame>());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->nothing_to_send);
  EXPECT_FALSE(none->jpeg_frame);
  EXPECT_FALSE(none->h264_frame);

  auto fallback = choose_frame_encoding(f, 5, kH264Profile, H264Attempt(fail(std::string("encoder broke"))));
  ASSERT_TRUE(fallback.ok());
  ASSERT_TRUE(fallback->jpeg_frame);
  EXPECT_EQ(fallback->fallback_reason, "encoder broke");
  EXPECT_EQ(fallback->jpeg_frame->sequence, 5u);
}

TEST(FramePreparation, Sha256HexIsLowercase) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ostrel::service
