#include "frame_relay/h264/selection.hpp"

#include "base/encoding.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::service {
namespace {

Result<std::optional<std::uint32_t>, std::string> frame_count(std::optional<std::string_view> value,
                                                               std::string_view error) {
  if (!value) return std::optional<std::uint32_t>();
  if (value->empty() || value->size() > 10) return fail(std::string(error));
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return fail(std::string(error));
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < 1 || n > 10'000) return fail(std::string(error));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// The variable's value; the failure "{name} must be valid Unicode" for bytes
// that are not UTF-8.
Result<std::optional<std::string>, std::string> diagnostic_env_value(std::string_view name) {
  auto value = platform::get_env(name);
  if (value && !platform::is_valid_utf8(*value)) return fail(std::string(name) + " must be valid Unicode");
  return value;
}

}  // namespace

std::string_view preference_text(EncoderPreference preference) {
  switch (preference) {
    case EncoderPreference::kAuto:
      return "auto";
    case EncoderPreference::kCpu:
      return "cpu";
    case EncoderPreference::kHardwareRequired:
      return "hardware-required";
  }
  return "auto";
}

Result<EncoderPreference, std::string> encoder_preference_from_str(std::string_view text) {
  const std::string folded = platform::ascii_lowercase(platform::trim_unicode_white_space(text));
  for (EncoderPreference p : {EncoderPreference::kAuto, EncoderPreference::kCpu, EncoderPreference::kHardwareRequired}) {
    if (folded == preference_text(p)) return p;
  }
  return fail("OSTREL_H264_ENCODER must be auto, cpu, or hardware-required; got " +
              core::encoding::quoted_escaped(text));
}

Result<EncoderPreference, std::string> encoder_preference_from_environment() {
  const auto value = platform::get_env(kEncoderPreferenceVariable);
  if (!value) return EncoderPreference::kAuto;
  if (!platform::is_valid_utf8(*value)) return fail(std::string("OSTREL_H264_ENCODER is not valid Unicode"));
  return encoder_preference_from_str(*value);
}

bool media_diagnostics_requested() { return platform::get_env(kMediaDiagnosticsVariable) == "1"; }

bool h264_transfer_forced_to_cpu() { return platform::get_env(kH264TransferVariable) == "cpu"; }

Result<DiagnosticHardwareFault, std::string> DiagnosticHardwareFault::from_config(
    std::optional<std::string_view> fail_after_frames) {
  auto count =
      frame_count(fail_after_frames, "OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES must be an integer from 1 to 10000");
  if (!count) return fail(std::move(count).error());
  DiagnosticHardwareFault fault;
  fault.fail_after_frames = *count;
  return fault;
}

Result<DiagnosticQsvWatchdogFault, std::string> DiagnosticQsvWatchdogFault::from_config(
    std::optional<std::string_view> fail_init, std::optional<std::string_view> hang_after_frames) {
  DiagnosticQsvWatchdogFault fault;
  if (fail_init && *fail_init == "1") {
    fault.fail_init = true;
  } else if (fail_init && *fail_init != "0") {
    return fail(std::string("OSTREL_H264_DIAGNOSTIC_FAIL_INIT must be exactly 0 or 1"));
  }
  auto count =
      frame_count(hang_after_frames, "OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES must be an integer from 1 to 10000");
  if (!count) return fail(std::move(count).error());
  fault.hang_after_frames = *count;
  return fault;
}

Result<DiagnosticFaults, std::string> read_diagnostic_faults(EncoderPreference preference) {
  DiagnosticFaults faults;
  const auto diagnostics = platform::get_env(kMediaDiagnosticsVariable);
  if (!diagnostics || *diagnostics != "1") return faults;
  if (preference == EncoderPreference::kCpu) return faults;

  auto fail_after = platform::get_env(kFailAfterFramesVariable);
  if (fail_after && !platform::is_valid_utf8(*fail_after)) {
    return fail(std::string("OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES must be valid Unicode"));
  }
  auto hardware = DiagnosticHardwareFault::from_config(fail_after ? std::optional<std::string_view>(*fail_after)
                                                                  : std::nullopt);
  if (!hardware) return fail(std::move(hardware).error());
  faults.hardware = *hardware;

  if (preference == EncoderPreference::kAuto) {
    auto fail_init = diagnostic_env_value(kFailInitVariable);
    if (!fail_init) return fail(std::move(fail_init).error());
    auto hang_after = diagnostic_env_value(kHangAfterFramesVariable);
    if (!hang_after) return fail(std::move(hang_after).error());
    auto view = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    auto watchdog = DiagnosticQsvWatchdogFault::from_config(view(*fail_init), view(*hang_after));
    if (!watchdog) return fail(std::move(watchdog).error());
    faults.watchdog = *watchdog;
  }
  return faults;
}

}  // namespace ostrel::service
