#include "capture/capture_worker.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/named_thread.hpp"
#include "base/saturating.hpp"
#include "capture/capture_preference.hpp"
#include "capture/capture_source.hpp"
#include "capture/display_topology.hpp"
#include "capture/frame_diagnostics.hpp"
#include "capture/media_watchdog.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "input/input_broker/desktop_state.hpp"
#include "input/input_broker/relay.hpp"
#include "input/physical_coordinates.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "update/update_readiness.hpp"

namespace ostrel::service {
namespace {

namespace fd = frame_diagnostics;
namespace handles = platform::handles;
namespace sessions = platform::sessions;
namespace pd = platform::desktop;
namespace ib = core::input_broker;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ------------------------------------------------------------ demand channel

// Unbounded, from the control thread to the capture loop. A message without
// a demand is the control thread's end signal.
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<CaptureWorkerDemand>> queue;
  bool receiver_gone = false;
  bool sender_gone = false;
};

enum class Received : std::uint8_t { kMessage, kEmpty, kDisconnected };

class DemandSender {
 public:
  explicit DemandSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  DemandSender(DemandSender&&) noexcept = default;
  DemandSender(const DemandSender&) = delete;
  ~DemandSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->sender_gone = true;
    state_->cv.notify_all();
  }
  // False once the capture loop has gone.
  bool send(std::optional<CaptureWorkerDemand> message) {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(message));
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<ChannelState> state_;
};

class DemandReceiver {
 public:
  explicit DemandReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  DemandReceiver(const DemandReceiver&) = delete;
  ~DemandReceiver() {
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    state_->queue.clear();
  }
  Received receive_for(std::chrono::nanoseconds timeout, std::optional<CaptureWorkerDemand>& out) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->sender_gone; });
    return take(out);
  }
  Received try_receive(std::optional<CaptureWorkerDemand>& out) {
    std::lock_guard lock(state_->mu);
    return take(out);
  }

 private:
  Received take(std::optional<CaptureWorkerDemand>& out) {
    if (!state_->queue.empty()) {
      out = std::move(state_->queue.front());
      state_->queue.pop_front();
      return Received::kMessage;
    }
    return state_->sender_gone ? Received::kDisconnected : Received::kEmpty;
  }
  std::shared_ptr<ChannelState> state_;
};

// ------------------------------------------------------------------- checks

bool same_session() {
  const std::uint32_t console = sessions::active_console_session_id();
  if (console == sessions::kNoConsoleSession) return false;
  auto own = platform::tokens::process_id_to_session_id(platform::current_process_id());
  return own && *own == console;
}

bool helper_alive(std::uint32_t pid) {
  auto process = handles::open_process(handles::kSynchronize, pid);
  if (!process) return false;
  const bool running = handles::wait_for_single_object(*process, 0) == handles::kWaitTimeout;
  (void)handles::close_handle(*process);
  return running;
}

bool context_holds(const std::string& desktop, std::uint32_t helper_pid) {
  return same_session() && helper_alive(helper_pid) &&
         capture_worker_matches_active_desktop(desktop, active_input_desktop_name());
}

// ------------------------------------------------------------ control thread

void run_control_thread(platform::PipeHandle control, std::uint64_t generation, DemandSender sender) {
  for (;;) {
    std::array<std::uint8_t, kCaptureDemandBytes> bytes{};
    auto read = read_exact(control, bytes.data(), bytes.size());
    if (!read) {
      if (read.error().kind != CaptureIpcErrorKind::kTruncated) {
        core::log_agent_event("capture worker control channel closed: " + read.error().message());
      }
      break;
    }
    auto demand = decode_capture_worker_demand(bytes);
    if (!demand) {
      core::log_agent_event("capture worker control channel closed: " + demand.error().message());
      break;
    }
    if (demand->generation != generation) {
      core::log_agent_event("capture worker rejected control for a different generation");
      break;
    }
    if (!sender.send(std::move(demand).value())) {
      control.close();
      return;
    }
  }
  (void)sender.send(std::nullopt);
  control.close();
}

// -------------------------------------------------------------- capture loop

CaptureBackendPreference worker_preference(bool cpu_safe) {
  if (cpu_safe) return CaptureBackendPreference::kGdi;
  auto parsed = parse_capture_backend_preference(platform::get_env(kCaptureBackendVariable));
  return parsed ? *parsed : CaptureBackendPreference::kAuto;
}

std::optional<PictureSize> size_of(const DisplayBounds& b) {
  auto w = b.width();
  auto h = b.height();
  if (!w || !h) return std::nullopt;
  return PictureSize{*w, *h};
}

class CaptureLoop {
 public:
  CaptureLoop(const std::string& desktop, std::uint32_t helper_pid, std::uint64_t generation, bool cpu_safe,
              platform::PipeHandle& frame_pipe, DemandReceiver& demands, const CaptureWorkerSettings& settings)
      : desktop_(desktop), helper_pid_(helper_pid), generation_(generation), frame_pipe_(frame_pipe),
        demands_(demands), preference_(worker_preference(cpu_safe)), settings_(settings) {}

  ~CaptureLoop() {
    pool_.reset();
    source_.reset();
    if (helper_process_) (void)handles::close_handle(*helper_process_);
  }

  void run();

 private:
  void run_loop();
  enum class Step : std::uint8_t { kContinue, kEnd };

  void drop_source() {
    pool_.reset();
    source_.reset();
    last_cpu_frame_.reset();
  }
  std::chrono::microseconds interval() const {
    return capture_frame_interval(demand_ ? demand_->fps : kDefaultDemandFps);
  }
  bool enabled() const { return demand_ && demand_->enabled; }

  // Applies a demand that differs from the current one; false when it ends
  // the worker (another generation).
  bool apply(const CaptureWorkerDemand& next, bool drained, bool& changed);
  // Takes every waiting message without waiting; false when the worker ends.
  bool drain(bool& changed);
  // Waits for one message; false when the worker ends.
  bool wait(std::chrono::nanoseconds timeout);
  Step capture();
  Result<CaptureSource, std::string> open_source();
  void maybe_return_to_dxgi();

  const std::string& desktop_;
  const std::uint32_t helper_pid_;
  const std::uint64_t generation_;
  platform::PipeHandle& frame_pipe_;
  DemandReceiver& demands_;
  const CaptureBackendPreference preference_;
  const CaptureWorkerSettings& settings_;

  std::shared_ptr<ib::SharedCaptureBounds> bounds_ = std::make_shared<ib::SharedCaptureBounds>();
  std::unique_ptr<LoopWatchdog> progress_;
  std::optional<CaptureWorkerDemand> demand_;
  std::optional<CaptureSource> source_;
  std::optional<GpuCapturePool> pool_;
  std::optional<handles::HandleValue> helper_process_;
  struct LastFrame {
    RawBgraFrame frame;
    DisplayBounds bounds;
  };
  std::optional<LastFrame> last_cpu_frame_;
  std::optional<CaptureBackend> last_backend_;
  Clock::time_point deadline_ = Clock::now();
  Clock::time_point tag_deadline_ = Clock::now();
  Clock::time_point summary_deadline_ = Clock::now();
  std::optional<Clock::time_point> last_dxgi_attempt_;
  Clock::time_point open_failure_reference_ = Clock::now();
  bool diagnostics_ = false;
};

bool CaptureLoop::apply(const CaptureWorkerDemand& next, bool drained, bool& changed) {
  if (next.generation != generation_) return false;
  const DemandTransition t = capture_demand_transition(demand_, next, drained);
  if (!t.changed) return true;
  changed = true;
  const auto now = Clock::now();
  if (t.new_interval) deadline_ = now + capture_frame_interval(next.fps);
  if (t.reopen) drop_source();
  if (t.capture_now) deadline_ = now;
  demand_ = next;
  return true;
}

bool CaptureLoop::drain(bool& changed) {
  for (;;) {
    std::optional<CaptureWorkerDemand> message;
    const Received r = demands_.try_receive(message);
    if (r == Received::kEmpty) return true;
    if (r == Received::kDisconnected || !message) return false;
    if (!apply(*message, true, changed)) return false;
  }
}

bool CaptureLoop::wait(std::chrono::nanoseconds timeout) {
  std::optional<CaptureWorkerDemand> message;
  const Received r = demands_.receive_for(timeout, message);
  if (r == Received::kEmpty) return true;
  if (r == Received::kDisconnected || !message) return false;
  bool changed = false;
  return apply(*message, false, changed);
}

void CaptureLoop::run() {
  display_topology::log_active_display_topology_once();
  // The broker serves while the loop runs; it sees its stop within about
  // 100 ms while it waits for a client, and is joined before the worker ends.
  auto broker_stop = std::make_shared<std::atomic<bool>>(false);
  core::NamedThread broker;
  try {
    broker = core::NamedThread(std::string(kLocalInputBrokerThread), [bounds = bounds_, broker_stop] {
      ib::RelayServerEnvironment environment;
      environment.stop = broker_stop.get();
      ib::serve_input_broker(ib::DesktopTarget::kActiveInputDesktop, *bounds, environment);
    });
  } catch (const std::system_error&) {
    // The worker captures on without local input.
  }
  run_loop();
  core::request_stop(*broker_stop);
  (void)broker.join();
  progress_.reset();
}

void CaptureLoop::run_loop() {
  progress_ = start_loop_watchdog(std::string(kCaptureWorkerWatchdogThread), std::string(kCaptureWorkerStalled),
                                  settings_.stall_limit);
  diagnostics_ = fd::capture_breakdown_enabled();
  const auto start = Clock::now();
  summary_deadline_ = start + kDiagnosticsSummaryPeriod;
  open_failure_reference_ = start - 60s;

  for (;;) {
    progress_->mark();
    if (diagnostics_ && Clock::now() >= summary_deadline_) {
      const std::string summary = fd::take_summary();
      if (!summary.empty()) core::log_agent_event("capture worker media diagnostics: " + summary);
      summary_deadline_ = Clock::now() + kDiagnosticsSummaryPeriod;
    }
    if (!context_holds(desktop_, helper_pid_)) return;
    bool changed = false;
    if (!drain(changed)) return;
    if (!enabled()) {
      drop_source();
      if (!wait(kCaptureWorkerMaxWait)) return;
      continue;
    }
    const auto now = Clock::now();
    if (now < deadline_) {
      if (!wait(std::min<Clock::duration>(deadline_ - now, kCaptureWorkerMaxWait))) return;
      continue;
    }
    if (capture() == Step::kEnd) return;
  }
}

Result<CaptureSource, std::string> CaptureLoop::open_source() {
  auto guard = MediaCallGuard::enter();
  const CaptureWorkerDemand& d = *demand_;
  auto text = [](Result<CaptureSource, DesktopCaptureError> r) -> Result<CaptureSource, std::string> {
    if (!r) return fail(r.error().message());
    return std::move(r).value();
  };
  if (!d.region_present) return text(CaptureSource::open(preference_));
  if (d.view_mode == kViewModeComposite) {
    if (preference_ == CaptureBackendPreference::kDxgi) {
      return fail(std::string("explicit DXGI preference cannot compose all displays"));
    }
    const std::size_t count = std::min<std::size_t>(d.bounds_count, d.bounds.size());
    return text(CaptureSource::open_composite_view(d.region, d.region_output_width, d.region_output_height,
                                                   std::span<const DisplayBounds>(d.bounds.data(), count)));
  }
  if (d.view_mode != kViewModeSingle) return fail(std::string("invalid display-view capture demand"));
  bool primary_fits = false;
  if (auto displays = enumerate_windows_displays()) {
    const auto region_size = size_of(d.region);
    for (const DisplayInfo& display : *displays) {
      if (display.primary && display.bounds == d.region && region_size &&
          region_size->width == d.region_output_width && region_size->height == d.region_output_height) {
        primary_fits = true;
      }
    }
  }
  if (primary_fits) {
    if (preference_ == CaptureBackendPreference::kGdi) {
      return text(CaptureSource::open_view(d.region, d.region_output_width, d.region_output_height));
    }
    auto source = text(CaptureSource::open(preference_));
    if (!source) return source;
    if (source->source_bounds() != d.region || source->width() != d.region_output_width ||
        source->height() != d.region_output_height) {
      return fail(std::string("primary backend geometry did not match the selected view"));
    }
    return source;
  }
  if (preference_ == CaptureBackendPreference::kDxgi) {
    return fail(std::string("explicit DXGI preference cannot capture the selected display with this geometry"));
  }
  return text(CaptureSource::open_view(d.region, d.region_output_width, d.region_output_height));
}

void CaptureLoop::maybe_return_to_dxgi() {
  if (preference_ != CaptureBackendPreference::kAuto || demand_->region_present || !source_ ||
      source_->backend() != CaptureBackend::kGdi) {
    return;
  }
  const auto now = Clock::now();
  if (last_dxgi_attempt_ && now - *last_dxgi_attempt_ < kDxgiRetryPeriod) return;
  last_dxgi_attempt_ = now;
  auto guard = MediaCallGuard::enter();
  auto dxgi = CaptureSource::open(CaptureBackendPreference::kDxgi);
  if (!dxgi) return;
  source_ = std::move(dxgi).value();
  last_cpu_frame_.reset();
}

CaptureLoop::Step CaptureLoop::capture() {
  const auto start = Clock::now();
  // Set in a statement of its own: GCC 12 takes the conditional-expression
  // form for a read of an unset value.
  std::optional<PerformanceCounterSample> start_sample;
  if (diagnostics_) start_sample = media_performance_counter();
  auto count = [&](fd::Flow flow) {
    if (diagnostics_) fd::count(flow);
  };
  count(fd::Flow::kCaptureAttempt);

  if (!source_) {
    auto opened = open_source();
    if (!opened) {
      if (Clock::now() - open_failure_reference_ >= 5s) {
        core::log_agent_event("desktop capture unavailable: " + opened.error());
      }
      return Step::kEnd;
    }
    source_ = std::move(opened).value();
    bounds_->set(source_->source_bounds());
  }
  maybe_return_to_dxgi();

  // The result: a CPU frame, a lease, nothing or the error text.
  std::optional<RawBgraFrame> cpu;
  std::optional<GpuSurfaceLeaseDescriptor> lease;
  std::optional<std::string> error;
  auto capture_cpu = [&]() -> std::optional<std::string> {
    auto guard = MediaCallGuard::enter();
    auto r = source_->capture_next_raw();
    if (!r) return r.error().message();
    cpu = std::move(r).value();
    return std::nullopt;
  };
  if (!demand_->gpu_output) {
    error = capture_cpu();
  } else {
    if (!helper_process_) {
      auto opened = handles::open_process(handles::kSynchronize | handles::kProcessDupHandle, helper_pid_);
      if (!opened) {
        core::log_agent_event("GPU capture could not open its exact helper process for private handle transfer");
        return Step::kEnd;
      }
      helper_process_ = *opened;
    }
    bool cpu_this_time = false;
    if (!pool_) {
      auto guard = MediaCallGuard::enter();
      auto created = source_->create_gpu_capture_pool(helper_pid_, *helper_process_);
      if (!created) {
        core::log_agent_event("GPU capture pool unavailable; requesting CPU fallback: " + created.error().message());
        cpu_this_time = true;
      } else if (*created) {
        pool_ = std::move(**created);
      } else {
        cpu_this_time = true;
      }
    }
    if (cpu_this_time) {
      error = capture_cpu();
    } else {
      std::optional<std::string> gpu_error;
      {
        auto guard = MediaCallGuard::enter();
        auto r = source_->capture_next_gpu(*pool_);
        if (r) {
          lease = std::move(r).value();
        } else {
          gpu_error = r.error().message();
        }
      }
      if (gpu_error) {
        pool_.reset();
        if (auto cpu_error = capture_cpu()) {
          error = "GPU capture failed (" + *gpu_error + "); CPU fallback failed (" + *cpu_error + ")";
        }
      }
    }
  }
  const bool some = cpu || lease;
  count(error ? fd::Flow::kCaptureError : some ? fd::Flow::kCaptureSome : fd::Flow::kCaptureNone);

  bool changed = false;
  if (!drain(changed)) return Step::kEnd;
  if (changed) {
    if (some) count(fd::Flow::kCaptureDemandSuperseded);
    return Step::kContinue;
  }
  if (error) {
    core::log_agent_event("desktop capture source lost: " + *error);
    return Step::kEnd;
  }
  if (!some) {
    deadline_ = start + interval();
    return Step::kContinue;
  }

  if (!capture_worker_matches_active_desktop(desktop_, active_input_desktop_name())) return Step::kEnd;
  const CaptureBackend backend = source_->backend();
  const DisplayBounds desktop_bounds = source_->source_bounds();
  count(backend == CaptureBackend::kDesktopDuplication ? fd::Flow::kCaptureDxgi : fd::Flow::kCaptureGdiLegacy);

  if (cpu && last_backend_ == backend && last_cpu_frame_ && last_cpu_frame_->bounds == desktop_bounds) {
    const auto compare_start = Clock::now();
    const bool same = cpu->same_pixels(last_cpu_frame_->frame);
    if (diagnostics_) record_capture_exact_compare(Clock::now() - compare_start);
    if (same) {
      count(fd::Flow::kCaptureDuplicate);
      deadline_ = start + interval();
      return Step::kContinue;
    }
  }
  bounds_->set(desktop_bounds);

  CaptureFrame frame;
  if (cpu) {
    frame.sequence = cpu->sequence();
    frame.width = cpu->width();
    frame.height = cpu->height();
    frame.payload = *cpu;
  } else {
    frame.sequence = next_sequence();
    frame.width = desktop_bounds.width().value_or(0);
    frame.height = desktop_bounds.height().value_or(0);
    frame.payload = *lease;
  }
  frame.generation = generation_;
  frame.epoch = demand_->epoch;
  frame.capture_revision = demand_->capture_revision;
  frame.view_revision = demand_->view_revision;
  frame.session_id = sessions::active_console_session_id();
  frame.captured_at_us = core::saturating_mul(unix_time_ms_portable(), 1000);
  frame.desktop_name = desktop_;
  frame.backend = backend;
  frame.desktop_bounds = desktop_bounds;
  frame.source_rect = active_capture_bounds().value_or(desktop_bounds);

  if (diagnostics_ && Clock::now() >= tag_deadline_) {
    tag_deadline_ = Clock::now() + kTimingTagPeriod;
    const auto ready_sample = media_performance_counter();
    if (start_sample && ready_sample && start_sample->frequency == ready_sample->frequency) {
      const auto late = start > deadline_ ? std::chrono::duration_cast<std::chrono::microseconds>(start - deadline_)
                                          : std::chrono::microseconds(0);
      const long double ticks = static_cast<long double>(late.count()) * start_sample->frequency / 1e6L;
      const std::uint64_t late_ticks =
          ticks >= static_cast<long double>(start_sample->counter) ? start_sample->counter : static_cast<std::uint64_t>(ticks);
      CaptureTimingTag tag;
      tag.qpf = start_sample->frequency;
      tag.capture_start_qpc = start_sample->counter;
      tag.capture_ready_qpc = ready_sample->counter;
      tag.scheduled_qpc = start_sample->counter > late_ticks ? start_sample->counter - late_ticks : 1;
      if (tag.scheduled_qpc == 0) tag.scheduled_qpc = 1;
      frame.timing = tag;
    }
  }
  const std::optional<PerformanceCounterSample> write_start =
      frame.timing ? media_performance_counter() : std::nullopt;
  if (!write_capture_frame(frame_pipe_, frame)) return Step::kEnd;
  const std::optional<PerformanceCounterSample> write_end = frame.timing ? media_performance_counter() : std::nullopt;
  count(fd::Flow::kCaptureForwarded);
  if (frame.timing && write_start && write_end) {
    const CaptureTimingTag& tag = *frame.timing;
    const bool gdi = backend == CaptureBackend::kGdi;
    core::log_agent_event("CAPTURE_TIMING v=1 seq=" + std::to_string(frame.sequence) +
                          " stage=capture_details backend=" + (gdi ? "gdi" : "dxgi") +
                          " gdi_variant=" + (gdi ? "legacy" : "none"));
    const auto late_us = start > deadline_
                             ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::microseconds>(start - deadline_).count())
                             : 0;
    log_capture_timing(frame.sequence, "capture_start", tag, tag.capture_start_qpc, late_us);
    log_capture_timing(frame.sequence, "capture_ready", tag, tag.capture_ready_qpc, std::nullopt);
    log_capture_timing(frame.sequence, "ipc_write_start", tag, write_start->counter, std::nullopt);
    log_capture_timing(frame.sequence, "ipc_write_end", tag, write_end->counter, std::nullopt);
  }
  if (cpu) {
    last_cpu_frame_ = LastFrame{*cpu, desktop_bounds};
  } else {
    last_cpu_frame_.reset();
  }
  last_backend_ = backend;
  deadline_ = start + interval();
  return Step::kContinue;
}

}  // namespace

std::chrono::microseconds capture_frame_interval(std::uint32_t fps) {
  const std::uint32_t f = fps == 0 ? 1 : std::min<std::uint32_t>(fps, kMaxDemandFps);
  return std::chrono::microseconds(1'000'000 / f);
}

DemandTransition capture_demand_transition(const std::optional<CaptureWorkerDemand>& current,
                                           const CaptureWorkerDemand& next, bool drained) {
  DemandTransition t;
  if (current && *current == next) return t;
  t.changed = true;
  const bool was_on = current && current->enabled;
  if (was_on && next.enabled && current->fps != next.fps) t.new_interval = true;
  const bool turned_on = !was_on && next.enabled;
  const bool turned_off = was_on && !next.enabled;
  const bool revision = current && current->capture_revision != next.capture_revision;
  const bool other = current && (current->epoch != next.epoch || current->gpu_output != next.gpu_output ||
                                 current->view_revision != next.view_revision);
  // Before the first demand the worker counts as disabled.
  t.reopen = turned_on || turned_off || revision || other;
  if (t.reopen) t.capture_now = drained ? (turned_on || revision) : true;
  return t;
}

std::optional<std::string> active_input_desktop_name() {
  const auto station = ib::get_user_object_name(pd::process_window_station());
  if (!station || station->size() != 7 || !core::encoding::equals_ignoring_ascii_case(*station, "winsta0")) return std::nullopt;
  auto opened = pd::open_input_desktop(pd::kDesktopReadObjects);
  if (!opened.first.valid()) return std::nullopt;
  auto name = ib::get_user_object_name(opened.first);
  if (!name || !ib::valid_input_desktop_name(*name)) return std::nullopt;
  return name;
}

bool capture_worker_matches_active_desktop(std::string_view expected, const std::optional<std::string>& active) {
  return active && ib::valid_input_desktop_name(*active) && active->size() == expected.size() &&
         core::encoding::equals_ignoring_ascii_case(*active, expected);
}

std::optional<DisplayBounds> active_capture_bounds() {
  auto physical = core::PhysicalDpiContext::enter();
  if (!physical) return std::nullopt;
  namespace m = platform::monitors;
  const std::int64_t x = m::get_system_metrics(m::kSmXVirtualScreen);
  const std::int64_t y = m::get_system_metrics(m::kSmYVirtualScreen);
  const std::int64_t cx = m::get_system_metrics(m::kSmCxVirtualScreen);
  const std::int64_t cy = m::get_system_metrics(m::kSmCyVirtualScreen);
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (cx <= 0 || cy <= 0 || x + cx > kMax || y + cy > kMax) return std::nullopt;
  return DisplayBounds{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(x + cx),
                       static_cast<std::int32_t>(y + cy)};
}

void run_capture_worker(const CaptureWorkerArguments& a, const CaptureWorkerSettings& settings) {
  if (a.generation == 0 || a.frame_write_handle == 0 || a.control_read_handle == 0 ||
      a.frame_write_handle == a.control_read_handle) {
    return;
  }
  constexpr std::uint64_t kMaxHandle = static_cast<std::uint64_t>(std::numeric_limits<platform::NativeHandle>::max());
  if (a.frame_write_handle > kMaxHandle || a.control_read_handle > kMaxHandle) return;
  if (!context_holds(a.desktop, a.helper_pid)) return;
  raise_sequence_floor(a.sequence_floor);

  platform::PipeHandle frame_pipe =
      platform::PipeHandle::adopt(static_cast<platform::NativeHandle>(a.frame_write_handle));
  platform::PipeHandle control =
      platform::PipeHandle::adopt(static_cast<platform::NativeHandle>(a.control_read_handle));
  auto channel = std::make_shared<ChannelState>();
  DemandReceiver receiver(channel);
  {
    auto body = [pipe = std::make_shared<platform::PipeHandle>(std::move(control)),
                 sender = std::make_shared<DemandSender>(channel), generation = a.generation]() mutable {
      run_control_thread(std::move(*pipe), generation, std::move(*sender));
      sender.reset();
    };
    // Left to run, not joined: it may sit in a read of a pipe the helper
    // holds open. The worker ends with exit_process right after this
    // function, which runs no exit handlers and destroys nothing under it,
    // and the thread owns all it uses.
    try {
      core::NamedThread(std::string(kCaptureControlThread), std::move(body)).detach();
    } catch (const std::system_error&) {
      return;
    }
  }
  {
    CaptureLoop loop(a.desktop, a.helper_pid, a.generation, a.cpu_safe, frame_pipe, receiver, settings);
    loop.run();
  }
  frame_pipe.close();
}

}  // namespace ostrel::service
