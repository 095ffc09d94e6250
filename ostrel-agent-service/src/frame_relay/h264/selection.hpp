// How the H.264 encoder is chosen: the OSTREL_H264_ENCODER preference
// ("auto", "cpu", "hardware-required") and the diagnostic fault settings
// that make the hardware path fail or hang for tests of the fallback and of
// the media watchdog. The environment is read through the host layer's
// environment facility, whose readers share the writer's lock, each time a
// value is needed: nothing here caches it. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::string_view kEncoderPreferenceVariable = "OSTREL_H264_ENCODER";
inline constexpr std::string_view kMediaDiagnosticsVariable = "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS";
inline constexpr std::string_view kFailAfterFramesVariable = "OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES";
inline constexpr std::string_view kFailInitVariable = "OSTREL_H264_DIAGNOSTIC_FAIL_INIT";
inline constexpr std::string_view kHangAfterFramesVariable = "OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES";
inline constexpr std::string_view kH264TransferVariable = "OSTREL_H264_TRANSFER";

enum class EncoderPreference : std::uint8_t { kAuto, kCpu, kHardwareRequired };

// "auto", "cpu", "hardware-required".
std::string_view preference_text(EncoderPreference preference);

// Trimmed of Unicode white space and ASCII-lowercased; anything else is
// "OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got " and
// the value as given, quoted with backslash escapes.
[[nodiscard]] Result<EncoderPreference, std::string> encoder_preference_from_str(std::string_view text);
// OSTREL_H264_ENCODER now; "auto" when unset.
[[nodiscard]] Result<EncoderPreference, std::string> encoder_preference_from_environment();

// OSTREL_WEBRTC_MEDIA_DIAGNOSTICS is exactly "1", read now.
bool media_diagnostics_requested();
// OSTREL_H264_TRANSFER is exactly "cpu", read now.
bool h264_transfer_forced_to_cpu();

struct DiagnosticHardwareFault {
  std::optional<std::uint32_t> fail_after_frames;
  std::uint32_t successes = 0;

  // Unset is none; else ASCII digits only, 1 to 10000.
  [[nodiscard]] static Result<DiagnosticHardwareFault, std::string> from_config(
      std::optional<std::string_view> fail_after_frames);
  // Reached: every later submission fails.
  bool tripped() const { return fail_after_frames && successes >= *fail_after_frames; }
};

struct DiagnosticQsvWatchdogFault {
  std::optional<std::uint32_t> hang_after_frames;
  std::uint32_t successes = 0;
  bool fail_init = false;
  bool hang_injected = false;

  // FAIL_INIT unset or "0" is false, "1" true; HANG_AFTER_FRAMES as the
  // hardware fault's count.
  [[nodiscard]] static Result<DiagnosticQsvWatchdogFault, std::string> from_config(
      std::optional<std::string_view> fail_init, std::optional<std::string_view> hang_after_frames);
  bool hang_due() const { return !hang_injected && hang_after_frames && successes >= *hang_after_frames; }
};

struct DiagnosticFaults {
  DiagnosticHardwareFault hardware;
  DiagnosticQsvWatchdogFault watchdog;
};

// The settings in force for a hardware construction with `preference`:
// none unless diagnostics are on; FAIL_INIT and HANG_AFTER_FRAMES with
// "auto" only. An unreadable or invalid value is the failure text.
[[nodiscard]] Result<DiagnosticFaults, std::string> read_diagnostic_faults(EncoderPreference preference);

}  // namespace ostrel::service
