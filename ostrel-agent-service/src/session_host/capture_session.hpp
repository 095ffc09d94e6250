// The capture helper's session loop: one pass keeps exactly one capture
// worker on the session's input desktop (launch, liveness, teardown and
// back-off), computes and sends its capture demand, keeps the display
// topology current, follows display-view changes, services network
// control and keyframe replay, takes the newest frame, checks it against
// the demand, desktop, session and virtual screen, publishes it through the
// frame relay (GPU leases imported inside a media guard) and waits on the
// media wake-up channel, never longer than 250 ms.
//
// Everything here runs on the one thread that calls run() (or run_pass() in
// tests); the shared objects it writes (capture bounds, stream snapshot,
// display view state) are read by the WebRTC side under their own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/agent_logging.hpp"
#include "capture/capture_ipc.hpp"
#include "base/clock.hpp"
#include "capture/capture_worker_launch.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "capture/display_view_state.hpp"
#include "frame_relay/frame_relay.hpp"
#include "frame_relay/screenshot_control.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "session_host/loop_watchdog.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/result.hpp"
#include "session_host/wake_channel.hpp"

namespace ostrel::service {

inline constexpr std::chrono::milliseconds kTopologyRefreshEvery{500};
inline constexpr std::chrono::seconds kDiagnosticsSummaryEvery{10};
inline constexpr std::chrono::seconds kThrottledMessageEvery{5};
inline constexpr std::chrono::seconds kWorkerStallAfter{5};
inline constexpr std::chrono::milliseconds kWorkerEndWait{5000};
inline constexpr std::chrono::milliseconds kMaxLoopWait{250};
inline constexpr std::chrono::milliseconds kPublishFailureWait{50};
inline constexpr std::uint32_t kCompositeDemandMaxFps = 10;

inline constexpr std::string_view kWorkerWatchdogLine =
    "capture worker hit the native media watchdog; switching capture to CPU-safe mode (hardware-required H.264 "
    "may fail closed; CPU H.264 is not guaranteed)";
inline constexpr std::string_view kOutputMismatchLine =
    "capture backend returned a different tagged output; advancing to CPU-safe mode epoch";

// Desktops are the same when both are absent, or both present and equal
// ignoring ASCII case.
bool same_desktop(const std::optional<std::string>& a, const std::optional<std::string>& b);

// What the loop reads of the world; the real facilities by default.
struct CaptureSessionWorld {
  std::function<std::optional<std::string>()> input_desktop;
  std::function<Result<std::vector<DisplayInfo>, std::string>()> displays;
  std::function<std::optional<DisplayBounds>()> virtual_screen;
  std::function<std::uint32_t()> console_session;
  std::function<std::optional<std::uint32_t>()> own_session;
  std::function<Result<LaunchedCaptureWorker, std::string>(const CaptureWorkerLaunchRequest&, WakeSignal)>
      launch_worker;
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::function<Result<platform::d3d11::Device, std::string>(const platform::dxgi::Luid&)> import_device;
  std::function<void(std::string_view)> log;
  // Unix milliseconds now (screenshot expiries).
  std::function<std::uint64_t()> unix_ms;
  // Hands a screenshot's fresh frame to a result thread of its own; false
  // when that thread could not start.
  std::function<bool(std::shared_ptr<const screenshot_control::ScreenshotControl>,
                     screenshot_control::ScreenshotCaptureRequest, SharedFrame)>
      submit_screenshot;
  // Back-off, stall and refresh times; the waits on the wake-up channel
  // are real.
  const core::MonotonicClock* clock = nullptr;
};
CaptureSessionWorld real_capture_session_world();

// The objects the loop shares with the WebRTC side.
struct CaptureSessionShared {
  std::shared_ptr<core::input_broker::SharedCaptureBounds> bounds;
  std::shared_ptr<desktop_dispatch::DesktopStreamSnapshotLock> snapshot;
  DisplayViewState view;
  std::shared_ptr<FrameRelay> relay;
  std::shared_ptr<std::atomic<bool>> stop;
  // Absent without screenshots: the poll thread's slot and the control the
  // result threads post with.
  std::shared_ptr<screenshot_control::PendingSlot> screenshot_slot;
  std::shared_ptr<const screenshot_control::ScreenshotControl> screenshots;
};

inline constexpr std::string_view kScreenshotDeferredLine =
    "one-shot screenshot is deferred until the primary display view is active";

class CaptureSession {
 public:
  // `wakeup` is the receiving end of the media wake-up channel whose
  // sender the relay and the WebRTC peers hold; `wake_sender` is handed to
  // every frame reader.
  CaptureSession(CaptureSessionShared shared, CaptureSessionWorld world, WakeReceiver wakeup, WakeSender wake_sender,
                 bool cpu_safe, bool diagnostics);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Passes until the capture generation is exhausted; marks `progress`
  // first thing in every pass.
  void run(LoopProgress* progress);
  // One pass; false when the loop must end.
  bool run_pass();

  // Inspection (tests).
  std::uint64_t capture_generation() const { return generation_; }
  std::uint64_t capture_epoch() const { return epoch_; }
  std::uint64_t demand_serial() const { return demand_serial_; }
  std::uint64_t last_frame_sequence() const { return last_frame_sequence_; }
  std::uint32_t consecutive_failures() const { return failures_; }
  const std::optional<CaptureWorkerDemand>& last_demand() const { return last_demand_; }
  bool cpu_safe() const { return cpu_safe_; }
  bool gpu_frames() const { return gpu_frames_; }
  bool gpu_block() const { return gpu_block_; }
  bool has_worker() const { return worker_.has_value(); }
  const std::optional<std::string>& worker_desktop() const { return worker_desktop_; }
  std::uint64_t frames_published() const { return frames_published_; }
  bool topology_known() const { return topology_known_; }
  bool screenshot_pending() const { return screenshot_.has_value(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Worker {
    LaunchedCaptureWorker launched;
    bool ended = false;  // terminated and waited for
  };

  // The capture worker: watched, dropped and launched again.
  void supervise_worker(Clock::time_point now, bool& end_loop);
  bool worker_alive(Clock::time_point now);
  void end_worker();
  void drop_worker();
  void launch_worker();
  // Each pass: topology, view changes, network control, frames, the wait.
  void refresh_topology(Clock::time_point now);
  void apply_view_changes();
  void capture_reset_with_remote(bool log_failure, std::string_view failure_prefix);
  void service_network_control();
  void take_and_publish(bool screen_media_ready);
  // Screenshots: taking a request from the slot, expiry and baselines, and
  // the hand-over of a fresh CPU frame.
  bool primary_view_active() const;
  void take_screenshot_request();
  bool fresh_screenshot_frame(const CaptureFrame& frame) const;
  void hand_over_screenshot(const SharedFrame& frame, bool published);
  bool accept_frame(const CaptureFrame& frame);
  Status<FrameError> publish_gpu(CaptureFrame& frame);
  void wait(bool screen_media_ready);
  // The capture demand sent to the worker, GPU frames or CPU frames.
  void compute_and_send_demand(Clock::time_point now, bool screen_media_ready);
  bool decide_gpu_frames(const std::optional<DisplayViewSnapshot>& view, const DisplayTopologySnapshot& topology);
  // Watchdog, output mismatch and the GPU path's fallback.
  void check_worker_watchdog();
  void output_mismatch();
  void turn_gpu_off_after_import_failure();

  void advance_epoch();
  void advance_epoch_wrapping();
  void advance_demand_serial();
  void invalidate_caches(std::string_view failure_prefix);
  void throttled(std::string_view prefix, const std::string& text);
  bool input_desktop_is_worker_desktop();

  CaptureSessionShared shared_;
  CaptureSessionWorld world_;
  WakeReceiver wakeup_;
  WakeSender wake_sender_;
  std::optional<desktop_dispatch::DesktopStreamSnapshotWriter> writer_;
  const bool diagnostics_;

  // Worker supervision.
  std::optional<Worker> worker_;
  std::optional<std::string> worker_desktop_;
  std::optional<std::string> desired_desktop_;
  std::uint64_t generation_ = 0;
  std::uint64_t last_frame_sequence_ = 0;
  std::uint32_t failures_ = 0;
  Clock::time_point next_launch_;
  bool launched_before_ = false;
  std::optional<Clock::time_point> stall_deadline_;
  bool no_frame_since_failure_ = false;

  // Demand.
  std::uint64_t epoch_ = 1;
  std::uint64_t demand_serial_ = 0;
  std::optional<CaptureWorkerDemand> last_demand_;
  bool resend_ = true;
  bool gpu_frames_;
  bool gpu_frames_changed_ = false;
  bool media_ready_before_ = false;

  // Media mode.
  bool cpu_safe_;
  bool gpu_quarantine_;
  bool gpu_block_ = false;
  std::optional<platform::d3d11::Device> import_device_;
  std::optional<platform::dxgi::Luid> import_luid_;

  // Frame loop.
  Clock::time_point next_topology_;
  Clock::time_point next_summary_;
  std::vector<DisplayInfo> previous_displays_;
  bool topology_known_ = false;
  std::uint64_t topology_revision_ = 0;
  bool view_present_ = false;
  std::uint64_t view_generation_seen_ = 0;
  std::optional<SharedFrame> cached_frame_;
  core::RepeatedLine throttled_{kThrottledMessageEvery};
  std::uint64_t frames_published_ = 0;

  // Screenshot.
  struct PendingScreenshot {
    screenshot_control::ScreenshotCaptureRequest request;
    std::uint64_t baseline_generation = 0;
    std::uint64_t baseline_sequence = 0;
  };
  std::optional<PendingScreenshot> screenshot_;
  bool screenshot_view_active_ = false;  // the primary view, as last seen
  bool wants_screenshot_frame_ = false;  // this pass
  core::RepeatedLine deferred_line_{kThrottledMessageEvery};
};

}  // namespace ostrel::service
