#include "frame_relay/h264.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "frame_relay/gpu_video.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "scoped_environment.hpp"
#include "support/event_log.hpp"
#include "support/gst_standins.hpp"
#include "support/h264_test_media.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
using ostrel::testing::ScopedEnvironment;
using testing::qsv_stats;
using testing::QsvStandinBehaviour;
using testing::set_qsv_behaviour;
using testing::test_picture;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr dxgi::Luid kIntel{0x4242, 0};
constexpr std::uint64_t kIntelLuid = 0x4242;
constexpr std::uint32_t kW = 320;
constexpr std::uint32_t kH = 240;

bool logged(const std::filesystem::path& program_data, const std::string& line) {
  for (const std::string& l : testing::event_log_messages(program_data)) {
    if (l == line) return true;
  }
  return false;
}

// An Intel adapter in the host layer, the stand-in elements registered, no
// encoder setting in the environment.
class EncoderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_gst_standins();
    testing::reset_qsv_standins();
    ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, kIntel, 0}}).ok());
  }
  void TearDown() override { testing::reset_qsv_standins(); }

  H264Encoder make(EncoderPreference preference, std::optional<std::uint64_t> luid = kIntelLuid,
                   std::uint32_t bitrate = 1'000'000) {
    auto e = H264Encoder::new_with_preference(kW, kH, 30, bitrate, preference, luid, {clock_.clocks().monotonic, nullptr});
    EXPECT_TRUE(e.ok()) << e.error();
    return std::move(e).value();
  }
  std::filesystem::path program_data() const { return root_.program_data(); }

  ostrel::testing::ScopedHostRoot root_;
  ScopedEnvironment env_{Env{{"OSTREL_H264_ENCODER", std::nullopt},
                             {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", std::nullopt},
                             {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", std::nullopt},
                             {"OSTREL_H264_DIAGNOSTIC_FAIL_INIT", std::nullopt},
                             {"OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES", std::nullopt}}};
  core::FakeClock clock_;
};

std::optional<H264AccessUnit> encode_ok(H264Encoder& e, std::uint32_t seed, bool force = false) {
  auto unit = e.encode(test_picture(kW, kH, seed), force);
  EXPECT_TRUE(unit.ok()) << unit.error();
  return unit.ok() ? std::move(unit).value() : std::nullopt;
}

TEST_F(EncoderFixture, FactoriesAreRankedAndOnlySafeHardwareEncodersListed) {
  ScopedEnvironment env(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}});
  auto names = qsv_h264_factories();
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"qsvh264enc", "qsvh264lpenc", "qsvh264noluidenc"}));
  bool registry_line = false;
  for (const auto& l : testing::event_log_messages(program_data())) {
    registry_line = registry_line || (l.rfind("QSV registry loaded=true version=", 0) == 0 &&
                                      l.ends_with(" features=6 element_factories=6 h264_encoders=5 "
                                                  "hardware_h264_encoders=4"));
  }
  EXPECT_TRUE(registry_line);
  testing::HiddenFactories hidden({"qsvh264enc", "qsvh264lpenc", "qsvh264noluidenc"});
  auto none = qsv_h264_factories();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "QSV plugin exposes no hardware H.264 factory");
}

TEST(QsvPipelineText, BothModesAsWritten) {
  EXPECT_EQ(qsv_pipeline_text("qsvh264enc", false, 1280, 720, 1280, 720, 30, 2'000'001),
            "appsrc name=ostrel_src is-live=true format=time block=false max-buffers=1 "
            "caps=video/x-raw,format=BGRA,width=1280,height=720,framerate=30/1 ! videoconvert ! "
            "video/x-raw,format=NV12,width=1280,height=720 ! qsvh264enc name=ostrel_encoder bitrate=2001 gop-size=60 "
            "b-frames=0 idr-interval=0 low-latency=true rate-control=cbr ! h264parse config-interval=-1 ! "
            "video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline ! appsink name=ostrel_sink "
            "sync=false async=false max-buffers=1 drop=false");
  EXPECT_EQ(qsv_pipeline_text("qsvh264lpenc", true, 1920, 1080, 1280, 720, 15, 4'294'967'295u),
            "appsrc name=ostrel_src is-live=true format=time block=false max-buffers=1 "
            "caps=video/x-raw(memory:D3D11Memory),format=BGRA,width=1920,height=1080,framerate=15/1 ! d3d11convert ! "
            "video/x-raw(memory:D3D11Memory),format=NV12,width=1280,height=720 ! qsvh264lpenc name=ostrel_encoder "
            "bitrate=4294967 gop-size=30 b-frames=0 idr-interval=0 low-latency=true rate-control=cbr ! h264parse "
            "config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline ! appsink "
            "name=ostrel_sink sync=false async=false max-buffers=1 drop=false");
  EXPECT_EQ(luid_hex(0x4242), "0x4242");
  EXPECT_EQ(luid_hex(0), "0x0");
  EXPECT_EQ(join_first_failures({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}), "a; b; c; d; e; f; g; h");
}

TEST_F(EncoderFixture, CpuEncoderStartsWithABaselineIdrAndRefreshesEveryTwoSeconds) {
  H264Encoder e = make(EncoderPreference::kCpu);
  EXPECT_TRUE(e.cpu_active());
  EXPECT_FALSE(e.hardware_fallback_used());
  EXPECT_TRUE(e.keyframe_pending());
  auto first = encode_ok(e, 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  EXPECT_TRUE(validate_output(first->annex_b).ok());
  EXPECT_TRUE(has_nal_type(first->annex_b, kNalSps));
  EXPECT_FALSE(e.keyframe_pending());
  EXPECT_EQ(e.applied_bitrate_bps(), 1'000'000u);

  clock_.advance(1999ms);
  auto second = encode_ok(e, 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->keyframe);
  clock_.advance(1ms);
  auto refresh = encode_ok(e, 3);
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->keyframe);
  auto forced = encode_ok(e, 4, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->keyframe);
}

TEST_F(EncoderFixture, CpuEncoderChecksBufferAndClampsBitrate) {
  H264Encoder e = make(EncoderPreference::kCpu);
  std::vector<std::uint8_t> short_buffer(std::size_t{4} * kW * kH - 1);
  auto unit = e.encode(short_buffer, false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(), "H.264 BGRA buffer length does not match encoder dimensions");
  ASSERT_TRUE(e.update_bitrate(10'000).ok());
  EXPECT_EQ(e.config().bitrate_bps, 32'000u);
  ASSERT_TRUE(encode_ok(e, 1));
  EXPECT_EQ(e.applied_bitrate_bps(), 32'000u);
}

TEST_F(EncoderFixture, ConstructionRefusesBadDimensionsFirst) {
  auto e = H264Encoder::new_with_preference(321, 240, 30, 1'000'000, EncoderPreference::kHardwareRequired,
                                            std::nullopt);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "H.264 encoder dimensions must be positive, even values");
}

TEST_F(EncoderFixture, AutoEncodesCpuPixelsOnTheHardwareElement) {
  H264Encoder e = make(EncoderPreference::kAuto);
  ASSERT_NE(e.hardware(), nullptr);
  EXPECT_FALSE(e.cpu_active());
  EXPECT_EQ(e.hardware()->candidates(), (std::vector<std::string>{"qsvh264enc", "qsvh264lpenc"}));
  EXPECT_FALSE(e.hardware()->pipeline());  // the first frame builds it
  auto first = encode_ok(e, 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  EXPECT_TRUE(validate_output(first->annex_b).ok());
  EXPECT_EQ(qsv_stats("qsvh264enc").last_force_count, 0u);
  EXPECT_EQ(e.adapter_luid(), kIntelLuid);
  EXPECT_EQ(e.applied_bitrate_bps(), 1'000'000u);
  auto second = encode_ok(e, 2);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->keyframe);
  auto forced = encode_ok(e, 3, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->keyframe);
  // The force-key-unit count is the submission's frame index.
  EXPECT_EQ(qsv_stats("qsvh264enc").last_force_count, 2u);
  EXPECT_EQ(qsv_stats("qsvh264enc").frames, 3u);
}

TEST_F(EncoderFixture, AutoWithoutAdapterUsesOpenH264Silently) {
  H264Encoder e = make(EncoderPreference::kAuto, std::nullopt);
  EXPECT_TRUE(e.cpu_active());
  EXPECT_TRUE(e.hardware_fallback_used());
  EXPECT_TRUE(testing::event_log_messages(program_data()).empty());
}

TEST_F(EncoderFixture, AutoWithZeroLuidLogsTheFallback) {
  H264Encoder e = make(EncoderPreference::kAuto, 0);
  EXPECT_TRUE(e.cpu_active());
  EXPECT_TRUE(logged(program_data(),
                     "H.264 hardware encoder unavailable; using CPU fallback (Quick Sync requires a known nonzero "
                     "capture adapter LUID)"));
}

TEST_F(EncoderFixture, HardwareRequiredFailsWithoutAUsableEncoder) {
  auto no_luid = H264Encoder::new_with_preference(kW, kH, 30, 1'000'000, EncoderPreference::kHardwareRequired,
                                                  std::nullopt);
  ASSERT_FALSE(no_luid.ok());
  EXPECT_EQ(no_luid.error(), "hardware-required H.264 mode needs a verified capture adapter LUID");

  testing::HiddenFactories hidden({"qsvh264enc", "qsvh264lpenc"});
  auto none = H264Encoder::new_with_preference(kW, kH, 30, 1'000'000, EncoderPreference::kHardwareRequired,
                                               kIntelLuid);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "required H.264 hardware encoder failed: no usable Intel Quick Sync hardware encoder: "
            "qsvh264noluidenc: encoder cannot prove its adapter identity");
}

TEST_F(EncoderFixture, DiagnosticInitRejectionMakesAutoUseOpenH264) {
  ScopedEnvironment env(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}, {"OSTREL_H264_DIAGNOSTIC_FAIL_INIT", "1"}});
  H264Encoder e = make(EncoderPreference::kAuto);
  EXPECT_TRUE(e.cpu_active());
  EXPECT_TRUE(logged(program_data(),
                     "diagnostic QSV initialization rejection requested; auto mode will use CPU fallback"));
  EXPECT_TRUE(logged(program_data(),
                     "H.264 hardware encoder unavailable; using CPU fallback (diagnostic QSV initialization "
                     "rejection)"));
}

TEST_F(EncoderFixture, AutoSwitchesOnceToOpenH264AndEncodesTheSameFrame) {
  ScopedEnvironment env(
      Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}, {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", "2"}});
  H264Encoder e = make(EncoderPreference::kAuto);
  ASSERT_NE(e.hardware(), nullptr);
  ASSERT_TRUE(encode_ok(e, 1));
  ASSERT_TRUE(encode_ok(e, 2));
  auto switched = encode_ok(e, 3);  // the third submission fails, OpenH264 encodes it
  ASSERT_TRUE(switched);
  EXPECT_TRUE(switched->keyframe);
  EXPECT_TRUE(e.cpu_active());
  EXPECT_TRUE(e.hardware_fallback_used());
  EXPECT_EQ(e.hardware(), nullptr);
  EXPECT_TRUE(logged(program_data(), "H.264 hardware encoder failed; using CPU fallback (diagnostic hardware fault)"));
  EXPECT_EQ(qsv_stats("qsvh264enc").frames, 2u);
}

TEST_F(EncoderFixture, HardwareRequiredReturnsEveryFailureAndStaysOnHardware) {
  ScopedEnvironment env(
      Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}, {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", "1"}});
  H264Encoder e = make(EncoderPreference::kHardwareRequired);
  ASSERT_TRUE(encode_ok(e, 1));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto unit = e.encode(test_picture(kW, kH, 2), false);
    ASSERT_FALSE(unit.ok());
    EXPECT_EQ(unit.error(), "required H.264 hardware encoder failed: diagnostic hardware fault");
  }
  EXPECT_NE(e.hardware(), nullptr);
  EXPECT_FALSE(e.cpu_active());
}

TEST_F(EncoderFixture, ABufferOneByteShortFailsOnTheHardwarePathThroughTheSwitch) {
  H264Encoder e = make(EncoderPreference::kAuto);
  std::vector<std::uint8_t> short_buffer(std::size_t{4} * kW * kH - 1);
  auto unit = e.encode(short_buffer, false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(), "H.264 BGRA buffer length does not match encoder dimensions");
  EXPECT_TRUE(e.cpu_active());
  EXPECT_TRUE(logged(program_data(),
                     "H.264 hardware encoder failed; using CPU fallback (H.264 BGRA buffer length does not match "
                     "encoder dimensions)"));
}

TEST_F(EncoderFixture, AnEncoderOnAnotherAdapterIsRefusedAndTheNextFactoryTried) {
  QsvStandinBehaviour other;
  other.report_luid = 0x9999;
  set_qsv_behaviour("qsvh264enc", other);
  H264Encoder e = make(EncoderPreference::kHardwareRequired);
  ASSERT_TRUE(encode_ok(e, 1));
  EXPECT_EQ(qsv_stats("qsvh264lpenc").frames, 1u);
  EXPECT_EQ(qsv_stats("qsvh264enc").frames, 0u);

  set_qsv_behaviour("qsvh264lpenc", other);
  H264Encoder refused = make(EncoderPreference::kHardwareRequired);
  auto unit = refused.encode(test_picture(kW, kH, 1), false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(),
            "required H.264 hardware encoder failed: no Quick Sync factory initialized on the requested adapter: "
            "qsvh264enc: initialized on adapter 0x9999, expected 0x4242; qsvh264lpenc: initialized on adapter "
            "0x9999, expected 0x4242");
}

TEST_F(EncoderFixture, HardwareBitrateIsWrittenInKbitsAndRestoredWhenClamped) {
  H264Encoder e = make(EncoderPreference::kHardwareRequired);
  ASSERT_TRUE(e.update_bitrate(1'500'000).ok());  // no pipeline yet: kept for the pipeline text
  ASSERT_TRUE(encode_ok(e, 1));
  EXPECT_EQ(e.applied_bitrate_bps(), 1'500'000u);
  ASSERT_TRUE(e.update_bitrate(2'000'001).ok());
  EXPECT_EQ(qsv_stats("qsvh264enc").last_bitrate_kbps, 2001u);
  EXPECT_EQ(e.applied_bitrate_bps(), 2'001'000u);

  QsvStandinBehaviour clamp;
  clamp.clamp_bitrate_kbps = 2000;
  set_qsv_behaviour("qsvh264enc", clamp);
  auto s = e.update_bitrate(2'100'000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "required H.264 hardware encoder failed: Quick Sync bitrate property accepted 2000 kbit/s, requested "
            "2100");
  EXPECT_EQ(e.applied_bitrate_bps(), 2'000'000u);  // the old value, written back (and clamped again)
  EXPECT_EQ(e.config().bitrate_bps, 2'000'001u);
}

TEST_F(EncoderFixture, AClampedBitrateMovesAutoToOpenH264AtTheNewRate) {
  H264Encoder e = make(EncoderPreference::kAuto);
  ASSERT_TRUE(encode_ok(e, 1));
  QsvStandinBehaviour clamp;
  clamp.clamp_bitrate_kbps = 500;
  set_qsv_behaviour("qsvh264enc", clamp);
  ASSERT_TRUE(e.update_bitrate(900'000).ok());
  EXPECT_TRUE(e.cpu_active());
  EXPECT_TRUE(e.keyframe_pending());
  EXPECT_EQ(e.config().bitrate_bps, 900'000u);
  ASSERT_NE(e.software(), nullptr);
  EXPECT_EQ(e.software()->requested_bitrate(), 900'000u);
}

TEST_F(EncoderFixture, OutputThatDoesNotArriveTimesOut) {
  QsvStandinBehaviour drop;
  drop.drop_after_frames = 1;
  set_qsv_behaviour("qsvh264enc", drop);
  H264Encoder e = make(EncoderPreference::kHardwareRequired);
  ASSERT_TRUE(encode_ok(e, 1));
  auto unit = e.encode(test_picture(kW, kH, 2), false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(), "required H.264 hardware encoder failed: Quick Sync H.264 output timed out");
}

TEST_F(EncoderFixture, RunningTimeMustMatchWithinOneNinetyKilohertzTick) {
  QsvStandinBehaviour shift;
  shift.pts_offset_ns = 11'112;
  set_qsv_behaviour("qsvh264enc", shift);
  H264Encoder within = make(EncoderPreference::kHardwareRequired);
  ASSERT_TRUE(encode_ok(within, 1));

  shift.pts_offset_ns = 11'113;
  set_qsv_behaviour("qsvh264enc", shift);
  H264Encoder beyond = make(EncoderPreference::kHardwareRequired);
  auto unit = beyond.encode(test_picture(kW, kH, 1), false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(),
            "required H.264 hardware encoder failed: Quick Sync output running-time did not match submitted input "
            "(raw PTS 11113, running-time 11113, expected 0)");
}

TEST_F(EncoderFixture, AHardwareEncoderThatIgnoresKeyframeRequestsIsVisible) {
  QsvStandinBehaviour ignore;
  ignore.ignore_force_keyframe = true;
  set_qsv_behaviour("qsvh264enc", ignore);
  H264Encoder e = make(EncoderPreference::kHardwareRequired);
  ASSERT_TRUE(encode_ok(e, 1));
  auto forced = encode_ok(e, 2, true);
  ASSERT_TRUE(forced);
  EXPECT_FALSE(forced->keyframe);  // the frame relay refuses such a unit
}

// GPU frames: a device on the Intel adapter and textures prepared for the
// encoder.
class D3d11EncoderFixture : public EncoderFixture {
 protected:
  void SetUp() override {
    EncoderFixture::SetUp();
    auto factory = dxgi::Factory::create();
    ASSERT_TRUE(factory.ok());
    auto adapter = factory->enum_adapters1(0);
    ASSERT_TRUE(adapter.ok());
    auto device = d3d11::create_device(&*adapter, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport);
    ASSERT_TRUE(device.ok());
    device_ = *device;
  }

  D3d11EncodeInput input(std::uint32_t seed, std::uint64_t luid = kIntelLuid, std::uint32_t out_w = kW,
                         std::uint32_t out_h = kH) {
    auto pixels = test_picture(kW, kH, seed);
    d3d11::Texture2DDesc desc;
    desc.width = kW;
    desc.height = kH;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    auto texture = device_.create_texture2d(desc, pixels.data(), 4 * kW);
    EXPECT_TRUE(texture.ok());
    auto prepared = gpu_video::prepare_surface(device_, *texture, kW, kH, std::make_shared<int>(seed));
    EXPECT_TRUE(prepared.ok()) << prepared.error();
    return D3d11EncodeInput{std::move(prepared->buffer), std::move(prepared->context), 0, luid, kW, kH, out_w, out_h};
  }

  d3d11::Device device_;
};

TEST_F(D3d11EncoderFixture, TexturesAreEncodedAndModeSwitchesRebuildThePipeline) {
  H264Encoder e = make(EncoderPreference::kAuto);
  const std::uint32_t probed = qsv_stats("qsvh264enc").instances;
  auto gpu = e.encode_d3d11(input(1, kIntelLuid, 160, 120), false);
  ASSERT_TRUE(gpu.ok()) << gpu.error();
  ASSERT_TRUE(gpu->has_value());
  EXPECT_TRUE((*gpu)->keyframe);
  EXPECT_EQ(qsv_stats("qsvh264enc").d3d11_frames, 1u);
  ASSERT_TRUE(e.hardware()->pipeline());
  EXPECT_TRUE(e.hardware()->pipeline()->d3d11_mode());

  // The decoded picture has the output size the converter scaled to.
  auto decoded = testing::decode_h264({(*gpu)->annex_b});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].width, 160u);
  EXPECT_EQ((*decoded)[0].height, 120u);

  ASSERT_TRUE(encode_ok(e, 2));
  ASSERT_TRUE(e.hardware() && e.hardware()->pipeline()) << "the CPU frame left the hardware encoder";
  EXPECT_FALSE(e.hardware()->pipeline()->d3d11_mode());
  auto again = e.encode_d3d11(input(3, kIntelLuid, 160, 120), false);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(e.hardware()->pipeline()->d3d11_mode());
  EXPECT_EQ(qsv_stats("qsvh264enc").instances - probed, 3u);
}

TEST_F(D3d11EncoderFixture, AFrameOfAnotherAdapterAsksForCpuPixels) {
  H264Encoder e = make(EncoderPreference::kAuto);
  auto unit = e.encode_d3d11(input(1, 0x1111), false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(),
            "H.264 D3D11 backend failed; request CPU BGRA frame: D3D11 frame adapter does not match the selected "
            "encoder adapter");
  EXPECT_TRUE(e.cpu_active());
  auto late = e.encode_d3d11(input(2), false);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "D3D11 frame arrived after H.264 selected CPU fallback");
}

TEST_F(D3d11EncoderFixture, SurfacesAboveTheQuickSyncCapsAreRefused) {
  H264Encoder e = make(EncoderPreference::kHardwareRequired);
  D3d11EncodeInput big = input(1);
  big.output_width = 8194;
  auto unit = e.encode_d3d11(std::move(big), false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(), "required H.264 hardware encoder failed: D3D11 H.264 dimensions exceed Quick Sync caps");
}

}  // namespace
}  // namespace ostrel::service
