// CpuH264Encoder: the software back-end of H264Encoder, H.264 Baseline on
// the OpenH264 library, tuned for real-time screen content at a constant
// bitrate whose applied value is read back after the first picture and after
// every change, applied in an order that keeps the target at or below the
// maximum, and rolled back when it cannot be verified. An encoder whose rates
// can no longer be trusted refuses to encode.
//
// Used by one thread at a time through H264Encoder; every OpenH264 option
// call runs inside a MediaCallGuard. OpenH264 may start threads of its own.
#pragma once

#include <wels/codec_api.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service {

// The two library entry points; a fake table in tests wraps or replaces the
// encoder instance to reach the failure paths.
struct OpenH264Api {
  std::function<int(ISVCEncoder**)> create;
  std::function<void(ISVCEncoder*)> destroy;
};
// WelsCreateSVCEncoder and WelsDestroySVCEncoder.
const OpenH264Api& openh264_library();

inline constexpr std::uint32_t kMaxOpenH264Bitrate = 2'147'483'647;

// The steps named in readback mismatch texts.
inline constexpr std::string_view kStepMaximumBitrate = "maximum bitrate";
inline constexpr std::string_view kStepTargetBitrate = "target bitrate";
inline constexpr std::string_view kStepFinalTarget = "final target";
inline constexpr std::string_view kStepFinalMaximum = "final maximum";
inline constexpr std::string_view kStepRollbackMaximum = "rollback maximum";
inline constexpr std::string_view kStepRollbackTarget = "rollback target";

// BGRA to I420 with the BT.601 limited-range integer matrix (Y = 66 R +
// 129 G + 25 B over 256 plus 16; U, V from each 2 x 2 block's average; the
// last bit may round either way). `width` and `height` are even; `y`, `u`,
// `v` hold width x height, and a quarter of that each.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* y,
                  std::uint8_t* u, std::uint8_t* v);

// "OpenH264 {step} readback mismatch (requested {requested}, applied {applied})".
[[nodiscard]] Status<std::string> ensure_bitrate(std::string_view step, std::uint32_t applied,
                                                 std::uint32_t requested);

class CpuH264Encoder {
 public:
  // A new encoder instance with the screen-content parameters for this size,
  // not yet initialised (the first picture does that). `api` defaults to the
  // library; it must outlive the encoder.
  static Result<CpuH264Encoder, std::string> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                    std::uint32_t bitrate, const OpenH264Api* api = nullptr);

  CpuH264Encoder(CpuH264Encoder&&) noexcept;
  CpuH264Encoder& operator=(CpuH264Encoder&&) noexcept;
  ~CpuH264Encoder();

  // A new encoder with `create`, taking this one's place; on failure this
  // one stays.
  [[nodiscard]] Status<std::string> reconfigure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                std::uint32_t bitrate);
  [[nodiscard]] Status<std::string> update_bitrate(std::uint32_t bps);

  // Option calls of the bitrate protocol: the value read back after setting,
  // the value read, and the restore of a target and a maximum.
  [[nodiscard]] Result<std::uint32_t, std::string> set_openh264_bitrate_option(ENCODER_OPTION option, LAYER_NUM layer,
                                                                               std::uint32_t value);
  [[nodiscard]] Result<std::uint32_t, std::string> read_openh264_bitrate_option(ENCODER_OPTION option,
                                                                                LAYER_NUM layer);
  [[nodiscard]] Status<std::string> restore_openh264_rates(std::uint32_t target, std::uint32_t maximum);

  // --- The steps of one encode, driven by H264Encoder::encode. ---

  // Converts the frame into the encoder's own picture buffer.
  void convert_bgra(std::span<const std::uint8_t> bgra);
  // Initialises on the first picture; an error before the bitrate was
  // verified marks it unverified.
  [[nodiscard]] Status<std::string> ensure_initialised();
  // ForceIntraFrame (inside a media guard).
  [[nodiscard]] Status<std::string> force_intra_frame();
  // Encodes the converted picture with timestamp 0 (inside a media guard):
  // the Annex B bytes of all layers. An error before the bitrate was
  // verified marks it unverified.
  [[nodiscard]] Result<std::vector<std::uint8_t>, std::string> encode_picture();
  // The readback after the first successful picture: verified, or marked
  // unverified with the error.
  [[nodiscard]] Status<std::string> verify_initial_bitrate();

  bool verified() const { return verified_; }
  bool unverified() const { return unverified_; }
  bool initialised() const { return instance_ != nullptr && instance_->initialised; }
  std::optional<std::uint32_t> applied_target() const { return applied_target_; }
  std::optional<std::uint32_t> applied_maximum() const { return applied_maximum_; }
  std::optional<std::chrono::steady_clock::time_point> last_idr_at() const { return last_idr_at_; }
  void set_last_idr_at(std::chrono::steady_clock::time_point at) { last_idr_at_ = at; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t requested_bitrate() const { return requested_bitrate_; }
  // The parameters the instance was (or will be) initialised with (tests).
  const SEncParamExt& parameters() const { return parameters_; }

 private:
  struct Instance {
    const OpenH264Api* api = nullptr;
    ISVCEncoder* encoder = nullptr;
    bool initialised = false;
    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();
  };
  CpuH264Encoder() = default;
  static Result<std::unique_ptr<Instance>, std::string> new_instance(const OpenH264Api& api, std::uint32_t width,
                                                                     std::uint32_t height, std::uint32_t fps,
                                                                     std::uint32_t bitrate, SEncParamExt& params);
  Status<std::string> initialise();

  std::vector<std::uint8_t> picture_;
  const OpenH264Api* api_ = nullptr;
  std::unique_ptr<Instance> instance_;
  SEncParamExt parameters_{};
  std::optional<std::uint32_t> applied_target_;
  std::optional<std::uint32_t> applied_maximum_;
  std::optional<std::chrono::steady_clock::time_point> last_idr_at_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t requested_bitrate_ = 0;
  bool verified_ = false;
  bool unverified_ = false;
};

}  // namespace ostrel::service
