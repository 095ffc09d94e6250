#include "frame_relay/stream_profile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::service {
namespace {

TEST(StreamProfileReader, ReadsDefaultsAndAllKeys) {
  auto minimal = read_agent_stream_profile(R"({"max_width":1920,"max_height":1080,"max_fps":60})");
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  EXPECT_EQ(minimal->profile, (StreamProfile{1920, 1080, 60, StreamCodec::kJpeg, 512'000, false}));
  EXPECT_EQ(minimal->keyframe_request_id, 0u);
  EXPECT_TRUE(minimal->profile.valid());

  auto full = read_agent_stream_profile(
      R"( {"keyframe_request_id":18446744073709551615,"codec":"vp9","adaptive_bitrate":true,
           "target_bitrate_bps":4000000,"max_fps":30,"max_height":720,"max_width":1280,
           "extra":{"nested":[1,2,{"a":null}]},"more":[]} )");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->profile, (StreamProfile{1280, 720, 30, StreamCodec::kVp9, 4'000'000, true}));
  EXPECT_EQ(full->keyframe_request_id, 18446744073709551615u);

  auto h264 = read_agent_stream_profile(R"({"max_width":0,"max_height":1,"max_fps":1,"codec":"h264"})");
  ASSERT_TRUE(h264.ok());
  EXPECT_EQ(h264->profile.codec, StreamCodec::kH264);
  auto invalid = h264->profile.validate();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "stream profile dimensions or FPS are outside supported limits");
}

TEST(StreamProfileReader, RefusesEverythingButTheStrictForm) {
  const char* base = R"("max_width":1,"max_height":1,"max_fps":1)";
  auto with = [&](const std::string& extra) { return "{" + std::string(base) + extra + "}"; };
  const std::string cases[] = {
      with(R"(,"codec":"H264")"),
      with(R"(,"codec":null)"),
      with(R"(,"codec":1)"),
      with(R"(,"target_bitrate_bps":null)"),
      with(R"(,"keyframe_request_id":null)"),
      with(R"(,"adaptive_bitrate":"true")"),
      with(R"(,"adaptive_bitrate":null)"),
      with(R"(,"max_width":2)"),
      with(R"(,"target_bitrate_bps":4294967296)"),
      with(R"(,"keyframe_request_id":18446744073709551616)"),
      with(R"(,"keyframe_request_id":-1)"),
      R"({"max_width":1,"max_height":1,"max_fps":30.0})",
      R"({"max_width":1,"max_height":1,"max_fps":"30"})",
      R"({"max_width":-1,"max_height":1,"max_fps":1})",
      R"({"max_width":1,"max_height":1,"max_fps":3e1})",
      R"({"max_width":1,"max_fps":1})",
      R"({"max_width":1,"max_height":1,"max_fps":1} x)",
      R"({"max_width":1,"max_height":1,"max_fps":1}{})",
      R"([1,1,1])",
      R"(30)",
      R"(null)",
      R"()",
  };
  for (const std::string& text : cases) EXPECT_FALSE(read_agent_stream_profile(text).ok()) << text;
}

TEST(StreamProfile, ValidatesEachRangeInclusively) {
  const StreamProfile edge{1920, 1080, 60, StreamCodec::kH264, 20'000'000, false};
  EXPECT_TRUE(edge.valid());
  EXPECT_TRUE((StreamProfile{1, 1, 1, StreamCodec::kJpeg, 32'000, true}).valid());
  auto broken = [&](auto change) {
    StreamProfile p = edge;
    change(p);
    return p.valid();
  };
  EXPECT_FALSE(broken([](StreamProfile& p) { p.max_width = 1921; }));
  EXPECT_FALSE(broken([](StreamProfile& p) { p.max_height = 1081; }));
  EXPECT_FALSE(broken([](StreamProfile& p) { p.max_fps = 0; }));
  EXPECT_FALSE(broken([](StreamProfile& p) { p.max_fps = 61; }));
  EXPECT_FALSE(broken([](StreamProfile& p) { p.target_bitrate_bps = 31'999; }));
  EXPECT_FALSE(broken([](StreamProfile& p) { p.target_bitrate_bps = 20'000'001; }));
  EXPECT_FALSE(broken([](StreamProfile& p) { p.max_width = 0; }));
  EXPECT_EQ(log_form(StreamCodec::kH264), "H264");
  EXPECT_EQ(json_spelling(StreamCodec::kVp9), "vp9");
}

}  // namespace
}  // namespace ostrel::service
