#include "frame_relay/h264/openh264.hpp"

#include <libyuv/convert.h>

#include <algorithm>
#include <utility>

#include "capture/media_watchdog.hpp"

namespace ostrel::service {
namespace {

constexpr std::uint32_t kMaxLongSide = 3840;
constexpr std::uint32_t kMaxShortSide = 2160;

std::string status_text(std::string_view call, int status) {
  return "OpenH264 " + std::string(call) + " returned status " + std::to_string(status);
}

void fill_parameters(SEncParamExt& p, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                     std::uint32_t bitrate) {
  const std::uint32_t rate = std::max<std::uint32_t>(fps, 1);
  const int target = static_cast<int>(std::min<std::uint32_t>(std::max<std::uint32_t>(bitrate, 32'000),
                                                              kMaxOpenH264Bitrate));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = static_cast<int>(width);
  p.iPicHeight = static_cast<int>(height);
  p.iTargetBitrate = target;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = static_cast<float>(rate);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = static_cast<int>(width);
  layer.iVideoHeight = static_cast<int>(height);
  layer.fFrameRate = static_cast<float>(rate);
  layer.iSpatialBitrate = target;
  layer.iMaxSpatialBitrate = target;
  layer.uiProfileIdc = PRO_BASELINE;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = LOW_COMPLEXITY;
  p.uiIntraPeriod = rate >= (1u << 31) ? 4'294'967'295u : 2 * rate;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMinQp = 0;
  p.iMaxQp = 51;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
}

}  // namespace

const OpenH264Api& openh264_library() {
  static const OpenH264Api api{[](ISVCEncoder** encoder) { return WelsCreateSVCEncoder(encoder); },
                               [](ISVCEncoder* encoder) { WelsDestroySVCEncoder(encoder); }};
  return api;
}

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* y,
                  std::uint8_t* u, std::uint8_t* v) {
  // libyuv's "ARGB" is B, G, R, A in memory; its ARGBToI420 is this matrix,
  // vectorised, with rounding of its own.
  const int w = static_cast<int>(width);
  libyuv::ARGBToI420(bgra.data(), w * 4, y, w, u, w / 2, v, w / 2, w, static_cast<int>(height));
}

Status<std::string> ensure_bitrate(std::string_view step, std::uint32_t applied, std::uint32_t requested) {
  if (applied == requested) return {};
  return fail("OpenH264 " + std::string(step) + " readback mismatch (requested " + std::to_string(requested) +
              ", applied " + std::to_string(applied) + ")");
}

CpuH264Encoder::Instance::~Instance() {
  if (encoder == nullptr) return;
  if (initialised) encoder->Uninitialize();
  api->destroy(encoder);
}

CpuH264Encoder::CpuH264Encoder(CpuH264Encoder&&) noexcept = default;
CpuH264Encoder& CpuH264Encoder::operator=(CpuH264Encoder&&) noexcept = default;
CpuH264Encoder::~CpuH264Encoder() = default;

Result<std::unique_ptr<CpuH264Encoder::Instance>, std::string> CpuH264Encoder::new_instance(
    const OpenH264Api& api, std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
    SEncParamExt& params) {
  auto instance = std::make_unique<Instance>();
  instance->api = &api;
  ISVCEncoder* encoder = nullptr;
  const int created = api.create(&encoder);
  if (created != 0 || encoder == nullptr) return fail(status_text("WelsCreateSVCEncoder", created));
  instance->encoder = encoder;
  params = SEncParamExt{};
  if (const int status = encoder->GetDefaultParams(&params); status != 0) {
    return fail(status_text("GetDefaultParams", status));
  }
  fill_parameters(params, width, height, fps, bitrate);
  return instance;
}

Result<CpuH264Encoder, std::string> CpuH264Encoder::create(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t fps, std::uint32_t bitrate,
                                                          const OpenH264Api* api) {
  CpuH264Encoder e;
  e.api_ = api != nullptr ? api : &openh264_library();
  auto instance = new_instance(*e.api_, width, height, fps, bitrate, e.parameters_);
  if (!instance) return fail(std::move(instance).error());
  e.instance_ = std::move(instance).value();
  e.picture_.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0);
  e.width_ = width;
  e.height_ = height;
  e.fps_ = fps;
  e.requested_bitrate_ = bitrate;
  return e;
}

Status<std::string> CpuH264Encoder::reconfigure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                std::uint32_t bitrate) {
  auto fresh = create(width, height, fps, bitrate, api_);
  if (!fresh) return fail(std::move(fresh).error());
  *this = std::move(fresh).value();
  return {};
}

Status<std::string> CpuH264Encoder::initialise() {
  const std::uint32_t longer = std::max(width_, height_);
  const std::uint32_t shorter = std::min(width_, height_);
  if (longer > kMaxLongSide || shorter > kMaxShortSide) {
    return fail(std::string("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
  }
  auto guard = MediaCallGuard::enter();
  if (const int status = instance_->encoder->InitializeExt(&parameters_); status != 0) {
    return fail(status_text("InitializeExt", status));
  }
  instance_->initialised = true;
  int quiet = WELS_LOG_QUIET;
  if (const int status = instance_->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet); status != 0) {
    return fail(status_text("trace level option", status));
  }
  int format = videoFormatI420;
  if (const int status = instance_->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format); status != 0) {
    return fail(status_text("data format option", status));
  }
  return {};
}

void CpuH264Encoder::convert_bgra(std::span<const std::uint8_t> bgra) {
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  bgra_to_i420(bgra, width_, height_, picture_.data(), picture_.data() + luma, picture_.data() + luma + luma / 4);
}

Status<std::string> CpuH264Encoder::force_intra_frame() {
  auto guard = MediaCallGuard::enter();
  if (const int status = instance_->encoder->ForceIntraFrame(true); status != 0) {
    return fail(status_text("ForceIntraFrame", status));
  }
  return {};
}

Status<std::string> CpuH264Encoder::ensure_initialised() {
  if (instance_->initialised) return {};
  auto s = initialise();
  if (!s && !verified_) unverified_ = true;
  return s;
}

Result<std::vector<std::uint8_t>, std::string> CpuH264Encoder::encode_picture() {
  auto failed = [this](std::string text) -> Result<std::vector<std::uint8_t>, std::string> {
    if (!verified_) unverified_ = true;
    return fail(std::move(text));
  };
  if (auto s = ensure_initialised(); !s) return fail(s.error());
  const std::size_t luma = static_cast<std::size_t>(width_) * height_;
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = static_cast<int>(width_);
  picture.iPicHeight = static_cast<int>(height_);
  picture.iStride[0] = static_cast<int>(width_);
  picture.iStride[1] = static_cast<int>(width_ / 2);
  picture.iStride[2] = static_cast<int>(width_ / 2);
  picture.pData[0] = picture_.data();
  picture.pData[1] = picture_.data() + luma;
  picture.pData[2] = picture_.data() + luma + luma / 4;
  picture.uiTimeStamp = 0;
  SFrameBSInfo info{};
  {
    auto guard = MediaCallGuard::enter();
    if (const int status = instance_->encoder->EncodeFrame(&picture, &info); status != 0) {
      return failed(status_text("EncodeFrame", status));
    }
  }
  std::vector<std::uint8_t> out;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
  std::size_t total = 0;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    for (int n = 0; n < layer.iNalCount; ++n) total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  out.reserve(total);
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  return out;
}

Status<std::string> CpuH264Encoder::verify_initial_bitrate() {
  auto target = read_openh264_bitrate_option(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL);
  auto maximum = read_openh264_bitrate_option(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0);
  if (!target || !maximum) {
    unverified_ = true;
    return fail("OpenH264 initial bitrate/maximum readback failed: " +
                (!target ? target.error() : maximum.error()));
  }
  if (*target != requested_bitrate_ || *maximum != requested_bitrate_) {
    unverified_ = true;
    return fail("OpenH264 initial bitrate readback mismatch (requested " + std::to_string(requested_bitrate_) +
                ", target " + std::to_string(*target) + ", maximum " + std::to_string(*maximum) + ")");
  }
  verified_ = true;
  applied_target_ = requested_bitrate_;
  applied_maximum_ = requested_bitrate_;
  return {};
}

Result<std::uint32_t, std::string> CpuH264Encoder::read_openh264_bitrate_option(ENCODER_OPTION option,
                                                                                LAYER_NUM layer) {
  auto guard = MediaCallGuard::enter();
  SBitrateInfo info{layer, 0};
  if (const int status = instance_->encoder->GetOption(option, &info); status != 0) {
    return fail("OpenH264 bitrate readback (option " + std::to_string(static_cast<int>(option)) +
                ") returned status " + std::to_string(status));
  }
  if (info.iLayer != layer || info.iBitrate <= 0) {
    return fail(std::string("OpenH264 bitrate readback returned an invalid layer or value"));
  }
  return static_cast<std::uint32_t>(info.iBitrate);
}

Result<std::uint32_t, std::string> CpuH264Encoder::set_openh264_bitrate_option(ENCODER_OPTION option,
                                                                               LAYER_NUM layer, std::uint32_t value) {
  if (value > kMaxOpenH264Bitrate) return fail(std::string("OpenH264 bitrate exceeds its signed 32-bit API range"));
  {
    auto guard = MediaCallGuard::enter();
    SBitrateInfo info{layer, static_cast<int>(value)};
    if (const int status = instance_->encoder->SetOption(option, &info); status != 0) {
      return fail("OpenH264 bitrate setter (option " + std::to_string(static_cast<int>(option)) +
                  ") returned status " + std::to_string(status));
    }
  }
  return read_openh264_bitrate_option(option, layer);
}

Status<std::string> CpuH264Encoder::restore_openh264_rates(std::uint32_t target, std::uint32_t maximum) {
  auto current_target = read_openh264_bitrate_option(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL);
  if (!current_target) return fail(std::move(current_target).error());
  auto current_maximum = read_openh264_bitrate_option(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0);
  if (!current_maximum) return fail(std::move(current_maximum).error());
  auto set_checked = [this](ENCODER_OPTION option, LAYER_NUM layer, std::uint32_t value,
                            std::string_view step) -> Status<std::string> {
    auto read = set_openh264_bitrate_option(option, layer, value);
    if (!read) return fail(std::move(read).error());
    return ensure_bitrate(step, *read, value);
  };
  const std::uint32_t headroom = std::max(*current_target, target);
  if (*current_maximum < headroom) {
    if (auto s = set_checked(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0, headroom, kStepRollbackMaximum); !s) return s;
  }
  if (auto s = set_checked(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL, target, kStepRollbackTarget); !s) return s;
  if (auto s = set_checked(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0, maximum, kStepRollbackMaximum); !s) return s;
  auto final_target = read_openh264_bitrate_option(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL);
  if (!final_target) return fail(std::move(final_target).error());
  auto final_maximum = read_openh264_bitrate_option(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0);
  if (!final_maximum) return fail(std::move(final_maximum).error());
  if (*final_target != target || *final_maximum != maximum) {
    return fail("rollback final readback mismatch (target " + std::to_string(*final_target) + "/" +
                std::to_string(target) + ", maximum " + std::to_string(*final_maximum) + "/" +
                std::to_string(maximum) + ")");
  }
  return {};
}

Status<std::string> CpuH264Encoder::update_bitrate(std::uint32_t bps) {
  if (bps > kMaxOpenH264Bitrate) return fail(std::string("OpenH264 bitrate exceeds its signed 32-bit API range"));
  if (unverified_) return fail(std::string("OpenH264 bitrate state is unverified after a failed rollback"));
  if (bps == requested_bitrate_) {
    if (verified_ && applied_target_ != bps) return fail(std::string("OpenH264 bitrate state is not verified"));
    return {};
  }
  if (!verified_) {
    SEncParamExt params{};
    auto fresh = new_instance(*api_, width_, height_, fps_, bps, params);
    if (!fresh) return fail(std::move(fresh).error());
    instance_ = std::move(fresh).value();
    parameters_ = params;
    requested_bitrate_ = bps;
    return {};
  }
  if (!applied_target_) {
    unverified_ = true;
    return fail(std::string("started OpenH264 encoder has no verified bitrate"));
  }
  if (!applied_maximum_) {
    unverified_ = true;
    return fail(std::string("started OpenH264 encoder has no verified maximum bitrate"));
  }
  if (bps == *applied_target_) return {};

  const std::uint32_t old_target = *applied_target_;
  const std::uint32_t old_maximum = *applied_maximum_;
  auto set_checked = [this, bps](ENCODER_OPTION option, LAYER_NUM layer, std::string_view step) -> Status<std::string> {
    auto read = set_openh264_bitrate_option(option, layer, bps);
    if (!read) return fail(std::move(read).error());
    return ensure_bitrate(step, *read, bps);
  };
  auto apply = [&]() -> Status<std::string> {
    if (bps > old_maximum) {
      if (auto s = set_checked(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0, kStepMaximumBitrate); !s) return s;
      if (auto s = set_checked(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL, kStepTargetBitrate); !s) return s;
    } else if (bps < old_maximum) {
      if (auto s = set_checked(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL, kStepTargetBitrate); !s) return s;
      if (auto s = set_checked(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0, kStepMaximumBitrate); !s) return s;
    } else {
      if (auto s = set_checked(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL, kStepTargetBitrate); !s) return s;
    }
    auto final_target = read_openh264_bitrate_option(ENCODER_OPTION_BITRATE, SPATIAL_LAYER_ALL);
    if (!final_target) return fail(std::move(final_target).error());
    if (auto s = ensure_bitrate(kStepFinalTarget, *final_target, bps); !s) return s;
    auto final_maximum = read_openh264_bitrate_option(ENCODER_OPTION_MAX_BITRATE, SPATIAL_LAYER_0);
    if (!final_maximum) return fail(std::move(final_maximum).error());
    return ensure_bitrate(kStepFinalMaximum, *final_maximum, bps);
  };
  auto applied = apply();
  if (applied) {
    requested_bitrate_ = bps;
    applied_target_ = bps;
    applied_maximum_ = bps;
    return {};
  }
  auto restored = restore_openh264_rates(old_target, old_maximum);
  if (restored) {
    return fail("OpenH264 bitrate update failed; previous target and maximum restored: " + applied.error());
  }
  applied_target_.reset();
  applied_maximum_.reset();
  unverified_ = true;
  return fail("OpenH264 bitrate update failed (" + applied.error() + "); target/maximum rollback failed: " +
              restored.error());
}

}  // namespace ostrel::service
