#include "capture/frame_diagnostics.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/environment.hpp"

namespace ostrel::service::frame_diagnostics {
namespace {

constexpr std::array<std::string_view, kStageCount> kStageNames = {
    "dxgi_acquire",       "dxgi_copy_map", "transform_jpeg",         "https_upload",
    "h264_prepare",       "h264_encode",   "h264_color_convert",     "webrtc_queue",
    "capture_ipc_write",  "capture_ipc_read", "raw_hash",            "capture_frame_age",
    "gpu_prepare_submission", "hardware_convert_encode_wait", "host_publish", "gdi_setup",
    "gdi_bit_blt",        "gdi_readback",  "gdi_cleanup",            "capture_exact_compare",
};

constexpr std::array<std::string_view, kFlowCount> kFlowNames = {
    "capture_attempt",        "capture_some",           "capture_none",           "capture_error",
    "capture_ipc_arrival",    "capture_latest_overwrite", "capture_wake_enqueued", "capture_wake_coalesced",
    "capture_demand_enabled", "capture_demand_disabled", "host_wake_signaled",    "host_wake_timeout",
    "host_wake_disconnected", "host_frame_taken",       "host_context_accepted",  "host_context_rejected",
    "host_stream_due",        "host_credit_ready",      "host_no_credit",         "host_publish_started",
    "host_publish_returned",  "host_publish_succeeded", "host_publish_failed",    "capture_duplicate",
    "capture_demand_superseded", "capture_forwarded",   "capture_gdi_legacy",     "capture_gdi_dib",
    "capture_dxgi",           "host_screenshot_only",   "helper_pace_start",      "helper_pace_post_encode",
};

constexpr std::array<std::string_view, kBucketCount> kBucketLabels = {
    "1.0", "2.0", "4.0", "8.0", "16.0", "33.3", "66.7", "100.0", "250.0", "500.0", "1000.0", ">1000"};

struct StageCounters {
  std::array<std::atomic<std::uint64_t>, kBucketCount> buckets{};
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> sum_us{0};
  std::atomic<std::uint64_t> max_us{0};
};

std::array<StageCounters, kStageCount> g_stages;
std::array<std::atomic<std::uint64_t>, kFlowCount> g_flows{};

std::atomic<std::uint64_t> g_fps_updates{0};
std::atomic<std::uint64_t> g_fps_min{std::numeric_limits<std::uint64_t>::max()};
std::atomic<std::uint64_t> g_fps_max{0};
std::atomic<std::uint64_t> g_fps_last{0};

struct TimedCapture {
  std::mutex mu;
  std::optional<std::pair<std::uint64_t, CaptureTimingTag>> waiting;
};
TimedCapture& timed_capture() {
  static TimedCapture slot;
  return slot;
}

void raise_to(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load();
  while (value > seen && !target.compare_exchange_weak(seen, value)) {
  }
}

void lower_to(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load();
  while (value < seen && !target.compare_exchange_weak(seen, value)) {
  }
}

std::string one_decimal(double value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

std::string_view stage_name(Stage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }
std::string_view flow_name(Flow flow) { return kFlowNames[static_cast<std::size_t>(flow)]; }

std::size_t bucket_of(std::uint64_t micros) {
  for (std::size_t i = 0; i < kBucketBoundsUs.size(); ++i) {
    if (micros <= kBucketBoundsUs[i]) return i;
  }
  return kBucketCount - 1;
}

void record(Stage stage, std::chrono::nanoseconds duration) {
  StageCounters& c = g_stages[static_cast<std::size_t>(stage)];
  c.count.fetch_add(1);
  const std::uint64_t micros = duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count()) / 1000;
  c.sum_us.fetch_add(micros);
  raise_to(c.max_us, micros);
  c.buckets[bucket_of(micros)].fetch_add(1);
}

void count(Flow flow) { g_flows[static_cast<std::size_t>(flow)].fetch_add(1); }

void record_capture_demand_fps(std::uint64_t fps) {
  g_fps_updates.fetch_add(1);
  lower_to(g_fps_min, fps);
  raise_to(g_fps_max, fps);
  g_fps_last.store(fps);
}

std::string take_summary() {
  std::string stages;
  for (std::size_t s = 0; s < kStageCount; ++s) {
    StageCounters& c = g_stages[s];
    const std::uint64_t n = c.count.exchange(0);
    const std::uint64_t sum = c.sum_us.exchange(0);
    const std::uint64_t max = c.max_us.exchange(0);
    std::array<std::uint64_t, kBucketCount> buckets{};
    std::uint64_t in_buckets = 0;
    for (std::size_t b = 0; b < kBucketCount; ++b) {
      buckets[b] = c.buckets[b].exchange(0);
      in_buckets = core::saturating_add(in_buckets, buckets[b]);
    }
    if (n == 0) continue;
    std::string_view p95 = "unavailable";
    if (in_buckets != 0) {
      // ceil(95 n / 100) without overflow.
      const std::uint64_t rank = in_buckets - (in_buckets / 100) * 5 - (in_buckets % 100) * 5 / 100;
      std::uint64_t running = 0;
      for (std::size_t b = 0; b < kBucketCount; ++b) {
        running += buckets[b];
        if (running >= rank) {
          p95 = kBucketLabels[b];
          break;
        }
      }
    }
    if (!stages.empty()) stages += "; ";
    stages += std::string(kStageNames[s]) + " n=" + std::to_string(n) +
              " avg_ms=" + one_decimal(static_cast<double>(sum) / static_cast<double>(n) / 1000.0) +
              " max_ms=" + one_decimal(static_cast<double>(max) / 1000.0) + " p95_bucket_ms=" + std::string(p95);
  }

  std::string flows;
  for (std::size_t f = 0; f < kFlowCount; ++f) {
    const std::uint64_t v = g_flows[f].exchange(0);
    if (v == 0) continue;
    if (!flows.empty()) flows += ' ';
    flows += std::string(kFlowNames[f]) + "=" + std::to_string(v);
  }
  if (const std::uint64_t updates = g_fps_updates.exchange(0); updates != 0) {
    const std::uint64_t min = g_fps_min.exchange(std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t max = g_fps_max.exchange(0);
    const std::uint64_t last = g_fps_last.load();
    if (!flows.empty()) flows += ' ';
    flows += "capture_demand_fps_updates=" + std::to_string(updates) + " capture_demand_fps_min=" +
             std::to_string(min) + " capture_demand_fps_max=" + std::to_string(max) +
             " capture_demand_fps_last=" + std::to_string(last);
  }

  if (flows.empty()) return stages;
  return stages + (stages.empty() ? "" : "; ") + "flow " + flows;
}

bool breakdown_switch_on(std::optional<std::string_view> value) { return value && *value == "1"; }

bool capture_breakdown_enabled() {
  static const bool enabled = [] {
    const auto value = platform::get_env("OSTREL_WEBRTC_MEDIA_DIAGNOSTICS");
    return breakdown_switch_on(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return enabled;
}

void set_timed_capture(std::uint64_t sequence, const CaptureTimingTag& tag) {
  TimedCapture& slot = timed_capture();
  std::lock_guard lock(slot.mu);
  slot.waiting.emplace(sequence, tag);
}

std::optional<CaptureTimingTag> take_timed_capture(std::uint64_t sequence) {
  TimedCapture& slot = timed_capture();
  std::lock_guard lock(slot.mu);
  if (!slot.waiting || slot.waiting->first != sequence) return std::nullopt;
  const CaptureTimingTag tag = slot.waiting->second;
  slot.waiting.reset();
  return tag;
}

std::optional<std::string> capture_timing_line(std::uint64_t sequence, std::string_view stage,
                                               const CaptureTimingTag& tag, std::uint64_t qpc_now,
                                               std::optional<std::uint64_t> lateness_us) {
  if (qpc_now == 0 || tag.qpf == 0) return std::nullopt;
  const std::uint64_t ticks = qpc_now > tag.capture_start_qpc ? qpc_now - tag.capture_start_qpc : 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(ticks, std::uint64_t{1'000'000}, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t elapsed_us = product / tag.qpf;
  std::string line = "CAPTURE_TIMING v=1 seq=" + std::to_string(sequence) + " stage=" + std::string(stage) +
                     " qpc=" + std::to_string(qpc_now) + " qpf=" + std::to_string(tag.qpf) +
                     " scheduled_qpc=" + std::to_string(tag.scheduled_qpc) +
                     " elapsed_us=" + std::to_string(elapsed_us);
  if (lateness_us) line += " lateness_us=" + std::to_string(*lateness_us);
  return line;
}

void log_capture_timing(std::uint64_t sequence, std::string_view stage, const CaptureTimingTag& tag,
                        std::uint64_t qpc_now, std::optional<std::uint64_t> lateness_us) {
  if (auto line = capture_timing_line(sequence, stage, tag, qpc_now, lateness_us)) core::log_agent_event(*line);
}

}  // namespace ostrel::service::frame_diagnostics

namespace ostrel::service {

void record_capture_frame_age(std::chrono::nanoseconds duration) {
  frame_diagnostics::record(frame_diagnostics::Stage::kCaptureFrameAge, duration);
}
void record_host_publish_duration(std::chrono::nanoseconds duration) {
  frame_diagnostics::record(frame_diagnostics::Stage::kHostPublish, duration);
}
void record_capture_exact_compare(std::chrono::nanoseconds duration) {
  frame_diagnostics::record(frame_diagnostics::Stage::kCaptureExactCompare, duration);
}

}  // namespace ostrel::service
