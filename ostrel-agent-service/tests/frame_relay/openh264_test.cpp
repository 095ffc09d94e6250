#include "frame_relay/h264/openh264.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame_relay/h264.hpp"
#include "support/h264_test_media.hpp"

namespace ostrel::service {
namespace {

// The real encoder behind a script for the bitrate options: every SetOption
// and GetOption of the two bitrate options is logged and may be answered by
// the test instead of the library.
class ScriptedEncoder final : public ISVCEncoder {
 public:
  explicit ScriptedEncoder(ISVCEncoder* real) : real_(real) {}
  ~ScriptedEncoder() override { WelsDestroySVCEncoder(real_); }

  int Initialize(const SEncParamBase* p) override { return real_->Initialize(p); }
  int InitializeExt(const SEncParamExt* p) override { return real_->InitializeExt(p); }
  int GetDefaultParams(SEncParamExt* p) override { return real_->GetDefaultParams(p); }
  int Uninitialize() override { return real_->Uninitialize(); }
  int EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override { return real_->EncodeFrame(pic, info); }
  int EncodeParameterSets(SFrameBSInfo* info) override { return real_->EncodeParameterSets(info); }
  int ForceIntraFrame(bool idr, int layer) override { return real_->ForceIntraFrame(idr, layer); }
  int SetOption(ENCODER_OPTION option, void* value) override {
    if (is_bitrate(option)) {
      auto* info = static_cast<SBitrateInfo*>(value);
      calls.push_back("set " + std::to_string(option) + " " + std::to_string(info->iBitrate));
      if (on_set) {
        if (auto status = on_set(option, *info)) return *status;
      }
    }
    return real_->SetOption(option, value);
  }
  int GetOption(ENCODER_OPTION option, void* value) override {
    const int status = real_->GetOption(option, value);
    if (is_bitrate(option)) {
      auto* info = static_cast<SBitrateInfo*>(value);
      calls.push_back("get " + std::to_string(option));
      if (on_get) {
        if (auto answer = on_get(option, *info)) return *answer;
      }
    }
    return status;
  }

  static bool is_bitrate(ENCODER_OPTION o) { return o == ENCODER_OPTION_BITRATE || o == ENCODER_OPTION_MAX_BITRATE; }

  // Optional answers in place of the library's (a status to return).
  std::function<std::optional<int>(ENCODER_OPTION, SBitrateInfo&)> on_set;
  std::function<std::optional<int>(ENCODER_OPTION, SBitrateInfo&)> on_get;
  std::vector<std::string> calls;

 private:
  ISVCEncoder* real_;
};

// A table that wraps every instance it creates; the last one is at hand.
struct ScriptedLibrary {
  OpenH264Api api;
  std::vector<ScriptedEncoder*> made;
  ScriptedLibrary() {
    api.create = [this](ISVCEncoder** out) {
      ISVCEncoder* real = nullptr;
      const int status = WelsCreateSVCEncoder(&real);
      if (status != 0) return status;
      auto* scripted = new ScriptedEncoder(real);
      made.push_back(scripted);
      *out = scripted;
      return 0;
    };
    api.destroy = [this](ISVCEncoder* e) {
      std::erase(made, static_cast<ScriptedEncoder*>(e));
      delete static_cast<ScriptedEncoder*>(e);
    };
  }
  ScriptedEncoder& last() { return *made.back(); }
};

constexpr std::uint32_t kW = 160;
constexpr std::uint32_t kH = 96;

// A started encoder: one picture encoded and its bitrate verified.
Result<CpuH264Encoder, std::string> started(ScriptedLibrary& lib, std::uint32_t bitrate) {
  auto e = CpuH264Encoder::create(kW, kH, 30, bitrate, &lib.api);
  if (!e) return e;
  e->convert_bgra(testing::test_picture(kW, kH, 1));
  auto bytes = e->encode_picture();
  if (!bytes) return fail(bytes.error());
  if (auto s = e->verify_initial_bitrate(); !s) return fail(s.error());
  lib.last().calls.clear();
  return e;
}

TEST(CpuH264Encoder, ParametersAreTheScreenContentSettings) {
  auto e = CpuH264Encoder::create(1280, 720, 30, 10'000);
  ASSERT_TRUE(e.ok()) << e.error();
  const SEncParamExt& p = e->parameters();
  EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_EQ(p.iPicWidth, 1280);
  EXPECT_EQ(p.iPicHeight, 720);
  EXPECT_EQ(p.iTargetBitrate, 32'000);
  EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
  EXPECT_EQ(p.fMaxFrameRate, 30.0f);
  EXPECT_EQ(p.iTemporalLayerNum, 1);
  EXPECT_EQ(p.iSpatialLayerNum, 1);
  EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 32'000);
  EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 32'000);
  EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PRO_BASELINE);
  EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
  EXPECT_EQ(p.iComplexityMode, LOW_COMPLEXITY);
  EXPECT_EQ(p.uiIntraPeriod, 60u);
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_FALSE(p.bEnableLongTermReference);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_FALSE(p.bEnableBackgroundDetection);
  EXPECT_FALSE(p.bEnableAdaptiveQuant);
  EXPECT_TRUE(p.bEnableSceneChangeDetect);
  EXPECT_EQ(p.iMultipleThreadIdc, 0);
  EXPECT_FALSE(e->initialised());

  auto zero_fps = CpuH264Encoder::create(64, 64, 0, 100'000);
  ASSERT_TRUE(zero_fps.ok());
  EXPECT_EQ(zero_fps->parameters().uiIntraPeriod, 2u);
}

// The matrix with plain integer arithmetic; the conversion may round the
// last bit otherwise.
TEST(CpuH264Encoder, ConvertsWithTheBt601IntegerMatrix) {
  struct Rgb {
    int r, g, b;
  };
  const Rgb colours[] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}, {12, 200, 99}};
  for (const Rgb& c : colours) {
    std::vector<std::uint8_t> bgra;
    for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {static_cast<std::uint8_t>(c.b), static_cast<std::uint8_t>(c.g),
                                                         static_cast<std::uint8_t>(c.r), 0});
    std::uint8_t y[4], u[1], v[1];
    bgra_to_i420(bgra, 2, 2, y, u, v);
    const int want_y = ((66 * c.r + 129 * c.g + 25 * c.b) >> 8) + 16;
    const int want_u = ((-38 * c.r - 74 * c.g + 112 * c.b) >> 8) + 128;
    const int want_v = ((112 * c.r - 94 * c.g - 18 * c.b) >> 8) + 128;
    EXPECT_NEAR(y[0], want_y, 1) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(u[0], want_u, 1) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(v[0], want_v, 1) << c.r << "," << c.g << "," << c.b;
  }
  // Chroma comes from the block's average: white and black pixels make grey.
  const std::vector<std::uint8_t> mixed = {255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0};
  std::uint8_t y[4], u[1], v[1];
  bgra_to_i420(mixed, 2, 2, y, u, v);
  EXPECT_NEAR(y[0], 235, 1);
  EXPECT_NEAR(y[1], 16, 1);
  EXPECT_NEAR(u[0], 128, 1);
  EXPECT_NEAR(v[0], 128, 1);
}

TEST(CpuH264Encoder, ABitrateChangeBeforeTheFirstPictureRebuildsTheInstance) {
  ScriptedLibrary lib;
  auto e = CpuH264Encoder::create(kW, kH, 30, 1'000'000, &lib.api);
  ASSERT_TRUE(e.ok());
  ScriptedEncoder* first = &lib.last();
  ASSERT_TRUE(e->update_bitrate(2'000'000).ok());
  ASSERT_EQ(lib.made.size(), 1u);
  EXPECT_NE(&lib.last(), first);
  EXPECT_TRUE(lib.last().calls.empty());
  EXPECT_EQ(e->requested_bitrate(), 2'000'000u);
  EXPECT_EQ(e->parameters().iTargetBitrate, 2'000'000);
}

TEST(CpuH264Encoder, ChangesKeepTheTargetAtOrBelowTheMaximum) {
  ScriptedLibrary lib;
  auto e = started(lib, 1'000'000);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->verified());
  ASSERT_TRUE(e->update_bitrate(2'000'000).ok());
  EXPECT_EQ(lib.last().calls, (std::vector<std::string>{"set 6 2000000", "get 6", "set 5 2000000", "get 5", "get 5",
                                                        "get 6"}));
  lib.last().calls.clear();
  ASSERT_TRUE(e->update_bitrate(1'500'000).ok());
  EXPECT_EQ(lib.last().calls, (std::vector<std::string>{"set 5 1500000", "get 5", "set 6 1500000", "get 6", "get 5",
                                                        "get 6"}));
  EXPECT_EQ(e->applied_target(), 1'500'000u);
  EXPECT_EQ(e->applied_maximum(), 1'500'000u);

  lib.last().calls.clear();
  ASSERT_TRUE(e->update_bitrate(1'500'000).ok());  // the applied rate: no option call
  EXPECT_TRUE(lib.last().calls.empty());
}

TEST(CpuH264Encoder, AMismatchedReadbackIsRolledBack) {
  ScriptedLibrary lib;
  auto e = started(lib, 1'000'000);
  ASSERT_TRUE(e.ok());
  // The library takes a new target but reports another one once.
  bool lied = false;
  lib.last().on_get = [&lied](ENCODER_OPTION option, SBitrateInfo& info) -> std::optional<int> {
    if (option == ENCODER_OPTION_BITRATE && info.iBitrate == 2'000'000 && !lied) {
      lied = true;
      info.iBitrate = 1'999'000;
    }
    return std::nullopt;
  };
  auto s = e->update_bitrate(2'000'000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "OpenH264 bitrate update failed; previous target and maximum restored: OpenH264 target bitrate readback "
            "mismatch (requested 2000000, applied 1999000)");
  EXPECT_EQ(e->applied_target(), 1'000'000u);
  EXPECT_EQ(e->applied_maximum(), 1'000'000u);
  EXPECT_FALSE(e->unverified());
  SBitrateInfo t{SPATIAL_LAYER_ALL, 0};
  lib.last().GetOption(ENCODER_OPTION_BITRATE, &t);
  EXPECT_EQ(t.iBitrate, 1'000'000);
}

TEST(CpuH264Encoder, AFailedRollbackPoisonsTheEncoder) {
  ScriptedLibrary lib;
  auto e = started(lib, 1'000'000);
  ASSERT_TRUE(e.ok());
  // Every target write after the first is refused, so the rollback cannot finish.
  int target_sets = 0;
  lib.last().on_set = [&target_sets](ENCODER_OPTION option, SBitrateInfo&) -> std::optional<int> {
    if (option == ENCODER_OPTION_BITRATE && ++target_sets > 1) return 7;
    return std::nullopt;
  };
  lib.last().on_get = [](ENCODER_OPTION option, SBitrateInfo& info) -> std::optional<int> {
    if (option == ENCODER_OPTION_BITRATE && info.iBitrate == 3'000'000) info.iBitrate = 2'999'999;
    return std::nullopt;
  };
  auto s = e->update_bitrate(3'000'000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "OpenH264 bitrate update failed (OpenH264 target bitrate readback mismatch (requested 3000000, applied "
            "2999999)); target/maximum rollback failed: OpenH264 bitrate setter (option 5) returned status 7");
  EXPECT_TRUE(e->unverified());
  EXPECT_FALSE(e->applied_target());
  auto again = e->update_bitrate(1'000'000);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "OpenH264 bitrate state is unverified after a failed rollback");
}

TEST(CpuH264Encoder, ARollbackWhoseFinalReadbackDiffersLeavesAnEncoderThatRefusesToEncode) {
  ScriptedLibrary lib;
  auto encoder = H264Encoder::new_cpu(kW, kH, 30, 1'000'000, {nullptr, &lib.api});
  ASSERT_TRUE(encoder.ok());
  ASSERT_TRUE(encoder->encode(testing::test_picture(kW, kH, 1), false).ok());
  // The new target is misread once; the maximum, after the rollback, is misread always.
  bool misread_target = false;
  bool rolling_back = false;
  lib.last().on_get = [&](ENCODER_OPTION option, SBitrateInfo& info) -> std::optional<int> {
    if (option == ENCODER_OPTION_BITRATE && info.iBitrate == 2'000'000 && !misread_target) {
      misread_target = true;
      rolling_back = true;
      info.iBitrate = 1'234'567;
    } else if (rolling_back && option == ENCODER_OPTION_MAX_BITRATE && info.iBitrate == 1'000'000) {
      info.iBitrate = 1'000'001;
    }
    return std::nullopt;
  };
  lib.last().on_set = [](ENCODER_OPTION, SBitrateInfo&) { return std::optional<int>(); };
  auto s = encoder->update_bitrate(2'000'000);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("target/maximum rollback failed: OpenH264 rollback maximum readback mismatch"),
            std::string::npos)
      << s.error();
  auto unit = encoder->encode(testing::test_picture(kW, kH, 2), false);
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error(), "OpenH264 bitrate state is unverified; refusing to encode");
}

TEST(CpuH264Encoder, RangeAndReadbackFaultsBeforeAnyEffect) {
  ScriptedLibrary lib;
  auto e = started(lib, 1'000'000);
  ASSERT_TRUE(e.ok());
  auto big = e->update_bitrate(2'147'483'648u);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "OpenH264 bitrate exceeds its signed 32-bit API range");
  EXPECT_TRUE(lib.last().calls.empty());

  lib.last().on_get = [](ENCODER_OPTION, SBitrateInfo& info) -> std::optional<int> {
    info.iLayer = SPATIAL_LAYER_1;
    return std::nullopt;
  };
  auto layer = e->read_openh264_bitrate_option(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL);
  ASSERT_FALSE(layer.ok());
  EXPECT_EQ(layer.error(), "OpenH264 bitrate readback returned an invalid layer or value");
  lib.last().on_get = [](ENCODER_OPTION, SBitrateInfo&) -> std::optional<int> { return 3; };
  auto status = e->read_openh264_bitrate_option(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "OpenH264 bitrate readback (option 6) returned status 3");
}

TEST(CpuH264Encoder, TheFirstReadbackVerifiesOrPoisons) {
  {
    ScriptedLibrary lib;
    auto e = CpuH264Encoder::create(kW, kH, 30, 1'000'000, &lib.api);
    ASSERT_TRUE(e.ok());
    e->convert_bgra(testing::test_picture(kW, kH, 1));
    ASSERT_TRUE(e->encode_picture().ok());
    lib.last().on_get = [](ENCODER_OPTION option, SBitrateInfo& info) -> std::optional<int> {
      if (option == ENCODER_OPTION_BITRATE) info.iBitrate = 999'000;
      return std::nullopt;
    };
    auto s = e->verify_initial_bitrate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "OpenH264 initial bitrate readback mismatch (requested 1000000, target 999000, maximum 1000000)");
    EXPECT_TRUE(e->unverified());
  }
  {
    ScriptedLibrary lib;
    auto e = CpuH264Encoder::create(kW, kH, 30, 1'000'000, &lib.api);
    ASSERT_TRUE(e.ok());
    e->convert_bgra(testing::test_picture(kW, kH, 1));
    ASSERT_TRUE(e->encode_picture().ok());
    lib.last().on_get = [](ENCODER_OPTION option, SBitrateInfo&) -> std::optional<int> {
      return option == ENCODER_OPTION_MAX_BITRATE ? std::optional<int>(4) : std::nullopt;
    };
    auto s = e->verify_initial_bitrate();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(),
              "OpenH264 initial bitrate/maximum readback failed: OpenH264 bitrate readback (option 6) returned status 4");
  }
}

TEST(CpuH264Encoder, PicturesBeyondTheLibraryLimitAreRefusedAtTheFirstPicture) {
  auto hd = CpuH264Encoder::create(1920, 1080, 30, 2'000'000);
  ASSERT_TRUE(hd.ok());
  hd->convert_bgra(testing::test_picture(1920, 1080, 1));
  EXPECT_TRUE(hd->encode_picture().ok());

  auto wide = CpuH264Encoder::create(4096, 2160, 30, 2'000'000);
  ASSERT_TRUE(wide.ok());
  auto bytes = wide->encode_picture();
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
}

TEST(CpuH264Encoder, EnsureBitrateText) {
  EXPECT_TRUE(ensure_bitrate(kStepFinalTarget, 5, 5).ok());
  auto s = ensure_bitrate(kStepRollbackTarget, 4, 5);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "OpenH264 rollback target readback mismatch (requested 5, applied 4)");
}

}  // namespace
}  // namespace ostrel::service
