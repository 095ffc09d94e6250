#include "frame_relay/h264/output_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::service {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One NAL unit after a 4-byte start code: header byte, then payload.
Bytes nal(std::uint8_t header, Bytes payload = {0x88, 0x80}) {
  Bytes out{0, 0, 0, 1, header};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSps66 = nal(0x67, {66, 0xC0, 0x1E});
const Bytes kSps100 = nal(0x67, {100, 0x00, 0x1F});
const Bytes kPps = nal(0x68, {0xCE, 0x3C, 0x80});
const Bytes kIdr = nal(0x65);
const Bytes kSlice = nal(0x41);

TEST(H264OutputChecks, ValidateOutputOnCraftedAccessUnits) {
  const std::string missing = "H.264 IDR access unit is missing SPS or PPS";
  const std::string not_baseline = "H.264 output does not use the negotiated Baseline profile";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"empty", {}, ""},
      {"P-frame without parameter sets", kSlice, ""},
      {"only parameter sets, no slice", cat({kSps100, kPps}), ""},
      {"IDR with Baseline SPS and PPS", cat({kSps66, kPps, kIdr}), ""},
      {"IDR with 3-byte start codes", Bytes{0, 0, 1, 0x67, 66, 0xC0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88}, ""},
      {"IDR without PPS", cat({kSps66, kIdr}), missing},
      {"IDR without SPS", cat({kPps, kIdr}), missing},
      {"IDR with High profile SPS", cat({kSps100, kPps, kIdr}), not_baseline},
      {"first SPS decides", cat({kSps100, kSps66, kPps, kIdr}), not_baseline},
      // The next start code's zero is the cut SPS's first byte.
      {"SPS cut after its header, then a Baseline one", cat({Bytes{0, 0, 0, 1, 0x67}, kSps66, kPps, kIdr}),
       not_baseline},
      {"IDR whose only SPS has no profile byte", cat({kPps, kIdr, Bytes{0, 0, 0, 1, 0x67}}), not_baseline},
  };
  for (const Case& c : cases) {
    auto s = validate_output(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
}

TEST(H264OutputChecks, NalScanning) {
  EXPECT_TRUE(has_idr_nal(cat({kSps66, kPps, kIdr})));
  EXPECT_FALSE(has_idr_nal(kSlice));
  EXPECT_TRUE(has_vcl_nal(kSlice));
  EXPECT_FALSE(has_vcl_nal(cat({kSps66, kPps})));
  EXPECT_FALSE(has_vcl_nal(Bytes{0, 0, 1}));
  EXPECT_TRUE(has_vcl_nal(Bytes{0, 0, 1, 0x65}));
  EXPECT_FALSE(has_vcl_nal(Bytes{0, 0, 0, 1}));
  EXPECT_TRUE(has_nal_type(Bytes{0xFF, 0, 0, 1, 0x06, 0}, 6));
  // A start code inside a NAL header's payload is scanned from the header on.
  EXPECT_TRUE(has_nal_type(Bytes{0, 0, 1, 0x00, 0, 1, 0x68, 0}, 8));
}

TEST(H264OutputChecks, ValidateDimensions) {
  const std::string even = "H.264 encoder dimensions must be positive, even values";
  const std::string bound = "H.264 frame exceeds the encoder's bounded input size";
  struct Case {
    std::uint32_t w, h;
    std::string error;
  } cases[] = {{2, 2, ""}, {8192, 8192, ""}, {1920, 1080, ""}, {1, 2, even}, {3, 4, even},
               {0, 0, even}, {8194, 8192, bound}, {4'294'967'294u, 4'294'967'294u, "H.264 frame size overflow"}};
  for (const Case& c : cases) {
    auto s = validate_dimensions(c.w, c.h);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(s.ok()) << c.w << "x" << c.h;
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(H264OutputChecks, SafeReasonKeepsOnlyPlainCharacters) {
  EXPECT_EQ(safe_reason("Gerät \"qsv\" failed! path/x\nline_2: (code 0x8-7.1)"),
            "Gert qsv failed pathxline_2: (code 0x8-7.1)");
  EXPECT_EQ(safe_reason(std::string(200, 'a')), std::string(160, 'a'));
  EXPECT_EQ(safe_reason(""), "");
}

TEST(H264OutputChecks, OutputDimensions) {
  struct Case {
    std::uint32_t sw, sh, mw, mh;
    std::uint16_t scale;
    std::uint32_t w, h;
  } cases[] = {
      {1920, 1080, 1280, 800, 1000, 1280, 720}, {1920, 1080, 1280, 800, 500, 640, 360},
      {1279, 719, 1280, 800, 1000, 1278, 718},  {1, 1, 1920, 1080, 1000, 2, 2},
      {1366, 768, 1280, 800, 1000, 1280, 720},  {1920, 1080, 1920, 1080, 1500, 1920, 1080},
      {1920, 1080, 1, 1, 500, 2, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h264_output_dimensions(c.sw, c.sh, c.mw, c.mh, c.scale), std::make_pair(c.w, c.h))
        << c.sw << "x" << c.sh << " into " << c.mw << "x" << c.mh << " at " << c.scale;
  }
}

TEST(H264OutputChecks, NominalBitrateAndPresentationTime) {
  EXPECT_EQ(h264_nominal_encoder_bitrate(1'000'000, 30, 2'000'000, 15, true), 2'000'000u);
  EXPECT_EQ(h264_nominal_encoder_bitrate(1'000'000, 30, 2'000'000, 20, true), 1'500'000u);
  EXPECT_EQ(h264_nominal_encoder_bitrate(1'000'000, 30, 2'000'000, 15, false), 1'000'000u);
  EXPECT_EQ(h264_nominal_encoder_bitrate(10'000, 30, 2'000'000, 30, true), 32'000u);  // base floor
  EXPECT_EQ(h264_nominal_encoder_bitrate(1'000'001, 30, 2'000'000, 7, true), 2'000'000u);  // capped at target

  EXPECT_EQ(stream_pts_ns(3, 30), 99'999'999u);
  EXPECT_EQ(stream_pts_ns(5, 0), 5'000'000'000u);
  EXPECT_EQ(stream_pts_ns(0, 60), 0u);
  EXPECT_EQ(stream_pts_ns(~std::uint64_t{0}, 1), ~std::uint64_t{0});
}

}  // namespace
}  // namespace ostrel::service
