// H264Encoder: the frame relay's one H.264 encoder. It turns tightly packed
// BGRA pixels, or a prepared Direct3D 11 surface, into one Annex B access
// unit, on Intel Quick Sync through GStreamer (QsvH264Encoder) when that can
// be proved to run on the wanted adapter, else on OpenH264 (CpuH264Encoder).
// After a hardware failure an "auto" encoder moves to OpenH264 once and for
// good; "hardware-required" returns every failure instead.
//
// Used by one thread at a time (the relay keeps it under its encoder lock)
// and starts no thread. Construction, the hardware part of each encode and
// each bitrate change run inside one MediaCallGuard each, so a hung driver
// or plug-in ends the process after 5 s. Dropping the encoder releases its
// pipeline (inside a guard) or its OpenH264 instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "frame_relay/gstreamer_ptr.hpp"
#include "frame_relay/h264/openh264.hpp"
#include "frame_relay/h264/output_checks.hpp"
#include "frame_relay/h264/qsv.hpp"
#include "frame_relay/h264/selection.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::chrono::seconds kKeyframeRefresh{2};
inline constexpr std::uint64_t kMaxHardwareBgraBytes = 134'217'728;
inline constexpr std::uint32_t kMaxQuickSyncSide = 8192;

// A prepared GPU surface for encode_d3d11; the buffer and the context are
// owned and released whatever the outcome.
struct D3d11EncodeInput {
  GstBufferPtr buffer;
  GstContextPtr context;
  std::uint64_t capture_timestamp_ns = 0;
  std::uint64_t adapter_luid = 0;
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
};

struct H264EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;
  std::uint32_t bitrate_bps = 32'000;
};

using H264EncodeResult = Result<std::optional<H264AccessUnit>, std::string>;

// Injected time source and OpenH264 table (tests); the process's clock and
// the library by default. Both must outlive the encoder.
struct H264EncoderOptions {
  const core::MonotonicClock* clock = nullptr;
  const OpenH264Api* openh264 = nullptr;
};

class H264Encoder {
 public:
  using Options = H264EncoderOptions;

  [[nodiscard]] static Result<H264Encoder, std::string> new_with_preference(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_bps,
      EncoderPreference preference, std::optional<std::uint64_t> adapter_luid, Options options = {});
  [[nodiscard]] static Result<H264Encoder, std::string> new_cpu(std::uint32_t width, std::uint32_t height,
                                                                std::uint32_t fps, std::uint32_t bitrate_bps,
                                                                Options options = {});

  H264Encoder(H264Encoder&&) noexcept = default;
  H264Encoder& operator=(H264Encoder&&) noexcept = default;

  // BGRA pixels of the configured size; nothing when the encoder made no
  // picture. A hardware failure is followed by the one switch to OpenH264,
  // which encodes the same frame.
  [[nodiscard]] H264EncodeResult encode(std::span<const std::uint8_t> bgra, bool force_keyframe);
  // A GPU surface; a hardware failure switches (when allowed) and asks for
  // the frame as CPU pixels instead.
  [[nodiscard]] H264EncodeResult encode_d3d11(D3d11EncodeInput input, bool force_keyframe);
  [[nodiscard]] Status<std::string> update_bitrate(std::uint32_t bps);
  // What the encoder reports it uses: OpenH264's verified target, or the
  // playing Quick Sync element's "bitrate" in bits per second.
  std::optional<std::uint32_t> applied_bitrate_bps() const;
  // The running hardware encoder's adapter.
  std::optional<std::uint64_t> adapter_luid() const;

  const H264EncoderConfig& config() const { return config_; }
  bool cpu_active() const { return cpu_active_; }
  bool hardware_fallback_used() const { return hardware_fallback_used_; }
  EncoderPreference preference() const { return preference_; }
  bool keyframe_pending() const { return keyframe_pending_; }
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_at() const { return last_keyframe_at_; }
  // The back-end in use (tests and diagnostics).
  const QsvH264Encoder* hardware() const { return std::get_if<QsvH264Encoder>(&backend_); }
  const CpuH264Encoder* software() const { return std::get_if<CpuH264Encoder>(&backend_); }

 private:
  H264Encoder(std::variant<QsvH264Encoder, CpuH264Encoder> backend, H264EncoderConfig config, bool cpu_active,
              bool fallback_used, EncoderPreference preference, Options options);
  std::chrono::steady_clock::time_point now() const;
  bool keyframe_needed(bool force) const;
  void note_output(const std::optional<H264AccessUnit>& unit);
  H264EncodeResult encode_software(std::span<const std::uint8_t> bgra, bool keyframe);
  H264EncodeResult encode_hardware(std::span<const std::uint8_t> bgra, bool keyframe);
  // Rule of the one switch after hardware failure `reason`.
  [[nodiscard]] Status<std::string> transition_after_hardware_failure(const std::string& reason);

  std::variant<QsvH264Encoder, CpuH264Encoder> backend_;
  std::optional<std::chrono::steady_clock::time_point> last_keyframe_at_;
  H264EncoderConfig config_;
  bool cpu_active_ = false;
  bool hardware_fallback_used_ = false;
  EncoderPreference preference_ = EncoderPreference::kAuto;
  bool keyframe_pending_ = true;
  Options options_;
};

}  // namespace ostrel::service
