// Process-wide, lock-free timing and flow counters of the capture and media
// path, the one-line summary that reads and resets them, the timed-capture
// slot and the "CAPTURE_TIMING" lines.
//
// Any thread may record at any time; recording never allocates, locks or
// logs. take_summary exchanges the values one at a time, so a duration
// recorded meanwhile may land partly in this summary and partly in the next;
// nothing is lost or counted twice. The timed-capture slot is the one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/media_watchdog.hpp"

namespace ostrel::service {

// The performance-counter values a capture carries for timing: ticks per
// second and the counter at the scheduled capture time, at its start and
// when it returned.
struct CaptureTimingTag {
  std::uint64_t qpf = 0;
  std::uint64_t scheduled_qpc = 0;
  std::uint64_t capture_start_qpc = 0;
  std::uint64_t capture_ready_qpc = 0;
  friend bool operator==(const CaptureTimingTag&, const CaptureTimingTag&) = default;
};

namespace frame_diagnostics {

// In the order they are kept and summarised.
enum class Stage : std::uint8_t {
  kDxgiAcquire,
  kDxgiCopyMap,
  kTransformJpeg,
  kHttpsUpload,
  kH264Prepare,
  kH264Encode,
  kH264ColorConvert,
  kWebrtcQueue,
  kCaptureIpcWrite,
  kCaptureIpcRead,
  kRawHash,
  kCaptureFrameAge,
  kGpuPrepareSubmission,
  kHardwareConvertEncodeWait,
  kHostPublish,
  kGdiSetup,
  kGdiBitBlt,
  kGdiReadback,
  kGdiCleanup,
  kCaptureExactCompare,
};
inline constexpr std::size_t kStageCount = 20;
std::string_view stage_name(Stage stage);

enum class Flow : std::uint8_t {
  kCaptureAttempt,
  kCaptureSome,
  kCaptureNone,
  kCaptureError,
  kCaptureIpcArrival,
  kCaptureLatestOverwrite,
  kCaptureWakeEnqueued,
  kCaptureWakeCoalesced,
  kCaptureDemandEnabled,
  kCaptureDemandDisabled,
  kHostWakeSignaled,
  kHostWakeTimeout,
  kHostWakeDisconnected,
  kHostFrameTaken,
  kHostContextAccepted,
  kHostContextRejected,
  kHostStreamDue,
  kHostCreditReady,
  kHostNoCredit,
  kHostPublishStarted,
  kHostPublishReturned,
  kHostPublishSucceeded,
  kHostPublishFailed,
  kCaptureDuplicate,
  kCaptureDemandSuperseded,
  kCaptureForwarded,
  kCaptureGdiLegacy,
  kCaptureGdiDib,
  kCaptureDxgi,
  kHostScreenshotOnly,
  kHelperPaceStart,
  kHelperPacePostEncode,
};
inline constexpr std::size_t kFlowCount = 32;
std::string_view flow_name(Flow flow);

// Upper bounds (inclusive, microseconds) of histogram buckets 0 to 10;
// bucket 11 holds everything above.
inline constexpr std::array<std::uint64_t, 11> kBucketBoundsUs = {
    1000, 2000, 4000, 8000, 16000, 33334, 66667, 100000, 250000, 500000, 1000000};
inline constexpr std::size_t kBucketCount = 12;
std::size_t bucket_of(std::uint64_t micros);

// One duration of a stage (a negative one counts as 0).
void record(Stage stage, std::chrono::nanoseconds duration);
// One event of a flow counter.
void count(Flow flow);
// One update of the capture demand's frame rate.
void record_capture_demand_fps(std::uint64_t fps);

// The summary of everything recorded since the last one, which it resets;
// empty when nothing was recorded.
std::string take_summary();

// OSTREL_WEBRTC_MEDIA_DIAGNOSTICS is exactly "1"; read once per process.
bool capture_breakdown_enabled();
// The rule itself, for a value of the variable (nothing: not set).
bool breakdown_switch_on(std::optional<std::string_view> value);

// The timed-capture slot: one waiting timing tag, replaced by a newer one.
void set_timed_capture(std::uint64_t sequence, const CaptureTimingTag& tag);
// The tag when the waiting one belongs to `sequence` (the slot is emptied),
// else nothing (the slot is left alone).
std::optional<CaptureTimingTag> take_timed_capture(std::uint64_t sequence);

// The "CAPTURE_TIMING v=1" line, nothing when `qpc_now` or the tag's qpf is 0.
std::optional<std::string> capture_timing_line(std::uint64_t sequence, std::string_view stage,
                                               const CaptureTimingTag& tag, std::uint64_t qpc_now,
                                               std::optional<std::uint64_t> lateness_us);
// Writes that line to the event log.
void log_capture_timing(std::uint64_t sequence, std::string_view stage, const CaptureTimingTag& tag,
                        std::uint64_t qpc_now, std::optional<std::uint64_t> lateness_us);

inline std::optional<PerformanceCounterSample> performance_counter() { return media_performance_counter(); }

}  // namespace frame_diagnostics

// Library-root forms.
void record_capture_frame_age(std::chrono::nanoseconds duration);
void record_host_publish_duration(std::chrono::nanoseconds duration);
void record_capture_exact_compare(std::chrono::nanoseconds duration);
using frame_diagnostics::log_capture_timing;
using frame_diagnostics::record_capture_demand_fps;
using frame_diagnostics::set_timed_capture;
using frame_diagnostics::take_timed_capture;
inline std::string frame_diagnostics_summary() { return frame_diagnostics::take_summary(); }

}  // namespace ostrel::service
