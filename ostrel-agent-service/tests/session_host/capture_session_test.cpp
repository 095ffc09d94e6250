// The capture helper's session loop, pass by pass, over a scripted world:
// stand-in workers (child processes that run or end with a code), the
// demands they are sent, frames put into their slot, and the frame relay
// over a fake transport; times come from a fake clock.
#include "session_host/capture_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "eventually.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "scoped_environment.hpp"
#include "support/fake_frame_transport.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

constexpr DisplayBounds kScreen{0, 0, 64, 48};
constexpr std::uint32_t kSession = 1;

struct StandInWorker {
  CaptureWorkerLaunchRequest request;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<LatestCaptureFrame> latest;
  std::shared_ptr<std::vector<CaptureWorkerDemand>> demands;  // what arrived on its control pipe
  std::shared_ptr<std::atomic<bool>> ended;                     // its reader saw the pipe close
};

class HelperSession : public ::testing::Test {
 protected:
  HelperSession() {
    relay_ = make_relay();
    world_.input_desktop = [this] { return desktop_; };
    world_.displays = [this]() -> Result<std::vector<DisplayInfo>, std::string> { return displays_; };
    world_.virtual_screen = [] { return std::optional<DisplayBounds>(kScreen); };
    world_.console_session = [] { return kSession; };
    world_.own_session = [] { return std::optional<std::uint32_t>(kSession); };
    world_.env = [](std::string_view) { return std::optional<std::string>(); };
    world_.import_device = [](const platform::dxgi::Luid&) -> Result<platform::d3d11::Device, std::string> {
      return fail(std::string("no adapter"));
    };
    world_.log = [this](std::string_view line) { lines_.emplace_back(line); };
    world_.clock = clock_.clocks().monotonic;
    world_.launch_worker = [this](const CaptureWorkerLaunchRequest& request,
                                  WakeSignal) -> Result<LaunchedCaptureWorker, std::string> {
      const auto [code, after_ms] = next_worker_;
      auto control = platform::create_pipe();
      auto frames = platform::create_pipe();
      if (!control || !frames) return fail(std::string("pipe"));
      platform::ProcessOptions options;
      options.executable = OSTREL_MEDIA_TEST_PEER;
      options.arguments = {"exit-code", std::to_string(code), std::to_string(after_ms)};
      options.inherited_handles = {frames->write.native()};
      auto started = platform::start_process(options);
      if (!started) return fail(started.error().text());
      if (hold_frame_pipes_) {
        held_frame_pipes_.push_back(std::move(frames->write));
      } else {
        frames->write.close();
      }
      LaunchedCaptureWorker w;
      w.process = std::move(started->process);
      w.control = std::move(control->write);
      w.latest = std::make_shared<LatestCaptureFrame>();
      // Like the real reader, it ends with the worker's end of the frame pipe.
      auto ended = std::make_shared<std::atomic<bool>>(false);
      w.reader = core::NamedThread("ostrel-capture-ipc",
                                   [pipe = std::make_shared<platform::PipeHandle>(std::move(frames->read)), ended] {
                                     char b[16];
                                     while (true) {
                                       auto got = pipe->read(b, sizeof b);
                                       if (!got || *got == 0) break;
                                     }
                                     ended->store(true);
                                   });
      auto received = std::make_shared<std::vector<CaptureWorkerDemand>>();
      if (refuse_demands_) {
        control->read.close();
      } else {
        // Reads the demands until the helper closes its end.
        collectors_.emplace_back([this, received, pipe = std::make_shared<platform::PipeHandle>(std::move(control->read))] {
          CaptureDemandBytes bytes{};
          while (read_exact(*pipe, bytes.data(), bytes.size())) {
            auto d = decode_capture_worker_demand(bytes);
            std::lock_guard lock(mu_);
            if (d) received->push_back(*d);
          }
        });
      }
      workers_.push_back({request, clock_.monotonic_now(), w.latest, received, ended});
      return w;
    };
  }

  std::shared_ptr<FrameRelay> make_relay() {
    auto relay = FrameRelay::create("https://gw.example.com", "device-1",
                                    std::make_unique<testing::FakeFrameTransport>(transport_));
    EXPECT_TRUE(relay);
    return relay ? std::shared_ptr<FrameRelay>(std::move(relay).value()) : nullptr;
  }

  // The host layer lists an Intel adapter, which a relay made again prefers:
  // without CPU-safe mode or a quarantine, workers are asked for GPU frames.
  void use_intel_adapter() {
    ASSERT_TRUE(platform::dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, platform::dxgi::Luid{0x4242, 0}, 0}}).ok());
    relay_ = make_relay();
    ASSERT_TRUE(relay_ && relay_->wants_gpu_frames());
  }

  std::unique_ptr<CaptureSession> make(bool cpu_safe = false, bool diagnostics = false) {
    auto [tx, rx] = make_wake_channel(1);
    wake_.emplace(tx);
    return std::make_unique<CaptureSession>(
        CaptureSessionShared{bounds_, snapshot_, DisplayViewState("primary-device-1"), relay_,
                             std::make_shared<std::atomic<bool>>(false)},
        world_, std::move(rx), tx, cpu_safe, diagnostics);
  }

  // One pass that does not sit in its wait.
  void pass(CaptureSession& s, std::chrono::milliseconds advance = 100ms) {
    (void)wake_->try_send();
    ASSERT_TRUE(s.run_pass());
    clock_.advance(advance);
  }

  ~HelperSession() override {
    for (auto& t : collectors_) t.join();
  }

  // The demands worker `i` has received since the last look, once the
  // helper's writes have arrived.
  std::vector<CaptureWorkerDemand> demands(std::size_t i) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu_);
    auto out = std::move(*workers_.at(i).demands);
    workers_.at(i).demands->clear();
    return out;
  }

  // A frame of the current worker and demand that shows the whole screen.
  CaptureFrame current_frame(const CaptureSession& s, std::uint64_t sequence) {
    CaptureFrame f;
    auto pixels = SharedFrame::from_bgra(sequence, 64, 48, PixelBuffer(64 * 48 * 4, 0x80));
    EXPECT_TRUE(pixels);
    f.payload = *pixels;
    f.desktop_name = "Default";
    f.source_rect = kScreen;
    f.desktop_bounds = kScreen;
    f.session_id = kSession;
    f.generation = s.capture_generation();
    f.epoch = s.last_demand()->epoch;
    f.capture_revision = s.last_demand()->capture_revision;
    f.sequence = sequence;
    f.width = 64;
    f.height = 48;
    f.backend = CaptureBackend::kDesktopDuplication;
    return f;
  }

  bool logged(std::string_view prefix) const {
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  // Its own host root, for the adapter list, and no encoder or transfer
  // choice from the environment.
  ostrel::testing::ScopedHostRoot host_;
  ostrel::testing::ScopedEnvironment env_{{{"OSTREL_HOST_ROOT", host_.root().string()},
                                           {"OSTREL_H264_ENCODER", std::nullopt},
                                           {"OSTREL_H264_TRANSFER", std::nullopt},
                                           {"OSTREL_CAPTURE_BACKEND", std::nullopt}}};
  core::FakeClock clock_;
  std::shared_ptr<testing::FakeTransportState> transport_ = std::make_shared<testing::FakeTransportState>();
  std::shared_ptr<FrameRelay> relay_;
  std::shared_ptr<core::input_broker::SharedCaptureBounds> bounds_ =
      std::make_shared<core::input_broker::SharedCaptureBounds>();
  std::shared_ptr<desktop_dispatch::DesktopStreamSnapshotLock> snapshot_ =
      std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
  CaptureSessionWorld world_;
  std::optional<WakeSender> wake_;
  std::optional<std::string> desktop_ = "Default";
  std::vector<DisplayInfo> displays_{{"display-1", "Display 1", true, kScreen, true}};
  std::pair<std::uint32_t, long> next_worker_{0, 60'000};  // exit code, after ms
  std::vector<StandInWorker> workers_;
  std::vector<std::string> lines_;
  bool refuse_demands_ = false;
  // The workers' ends of their frame pipes, kept open as by a worker that
  // could not be ended.
  bool hold_frame_pipes_ = false;
  std::vector<platform::PipeHandle> held_frame_pipes_;
  std::mutex mu_;
  std::vector<std::thread> collectors_;
};

TEST_F(HelperSession, TheFirstPassLaunchesAWorkerAndSendsItsDemand) {
  auto s = make();
  pass(*s);
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_EQ(workers_[0].request.desktop_name, "Default");
  EXPECT_EQ(workers_[0].request.generation, 1u);
  EXPECT_EQ(workers_[0].request.sequence_floor, 0u);
  EXPECT_FALSE(workers_[0].request.cpu_safe);
  EXPECT_TRUE(logged("desktop transition generation 1: capture worker attached to Default"));
  const auto sent = demands(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].generation, 1u);
  EXPECT_TRUE(sent[0].enabled) << "the peer is ready and the topology known";
  EXPECT_EQ(sent[0].fps, 30u);
  EXPECT_FALSE(sent[0].gpu_output);
  EXPECT_EQ(sent[0].view_mode, kViewModePrimary);
  EXPECT_EQ(snapshot_->read().generation, 1u);
  // Unchanged, it is not sent again.
  pass(*s);
  EXPECT_TRUE(demands(0).empty());
}

TEST_F(HelperSession, ADesktopSwitchRelaunchesWithANewGenerationButLetterCaseDoesNot) {
  auto s = make();
  pass(*s);
  desktop_ = "DEFAULT";
  pass(*s);
  EXPECT_EQ(workers_.size(), 1u);
  desktop_ = "Winlogon";
  pass(*s);
  ASSERT_EQ(workers_.size(), 2u);
  EXPECT_EQ(workers_[1].request.desktop_name, "Winlogon");
  EXPECT_EQ(workers_[1].request.generation, 2u);
  EXPECT_EQ(s->consecutive_failures(), 0u);
  EXPECT_EQ(s->worker_desktop(), "Winlogon");
}

TEST_F(HelperSession, WorkersThatKeepEndingAreRelaunchedWithABackoff) {
  next_worker_ = {0, 0};
  auto s = make();
  for (int i = 0; i < 250 && workers_.size() < 7; ++i) {
    const std::size_t before = workers_.size();
    pass(*s);
    // Passes at the same instant until the new worker's end is seen.
    for (int j = 0; j < 1000 && workers_.size() != before && s->has_worker(); ++j) {
      std::this_thread::sleep_for(10ms);
      pass(*s, 0ms);
    }
  }
  ASSERT_EQ(workers_.size(), 7u);
  const std::chrono::milliseconds gaps[] = {500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto gap = workers_[i + 1].at - workers_[i].at;
    EXPECT_EQ(gap, gaps[i]) << i;
  }
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    EXPECT_GE(workers_[i].request.sequence_floor, workers_[i - 1].request.sequence_floor);
  }
}

TEST_F(HelperSession, AWorkerEndedByTheMediaWatchdogMakesTheNextOneCpuSafe) {
  ASSERT_NO_FATAL_FAILURE(use_intel_adapter());
  next_worker_ = {platform::kMediaWatchdogExitCode, 0};
  auto s = make();
  pass(*s);
  const auto first = demands(0);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].gpu_output) << "the Intel adapter's frames were asked for";
  // A slow start must not look like a stall (passes move the fake clock).
  ASSERT_TRUE(ostrel::testing::eventually([&] { return workers_[0].ended->load(); }, 60s));
  const auto epoch = s->capture_epoch();
  next_worker_ = {0, 60'000};
  for (int i = 0; i < 500 && workers_.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    pass(*s);
  }
  ASSERT_EQ(workers_.size(), 2u);
  EXPECT_TRUE(workers_[1].request.cpu_safe);
  EXPECT_TRUE(s->cpu_safe());
  EXPECT_GT(s->capture_epoch(), epoch);
  EXPECT_TRUE(relay_->hardware_quarantined());
  EXPECT_TRUE(logged(kWorkerWatchdogLine));
  for (const auto& d : demands(1)) EXPECT_FALSE(d.gpu_output);
}

// A worker that cannot be ended keeps its end of the frame pipe open, so its
// reader never finishes: the loop drops it without waiting for the reader
// and starts the next worker.
TEST_F(HelperSession, AWorkerWhoseFramePipeStaysOpenIsReplacedWithoutWaitingForItsReader) {
  hold_frame_pipes_ = true;
  next_worker_ = {0, 0};
  auto s = make();
  pass(*s);
  auto passes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 500 && workers_.size() < 2; ++i) {
      std::this_thread::sleep_for(20ms);
      pass(*s);
    }
  });
  const bool returned = passes.wait_for(60s) == std::future_status::ready;
  held_frame_pipes_.clear();  // lets the readers end
  passes.get();
  ASSERT_TRUE(returned) << "the loop waited for the reader of the dropped worker";
  EXPECT_EQ(workers_.size(), 2u);
}

TEST_F(HelperSession, AViewOfAllDisplaysAsksForEachInTopologyOrderAtTenFramesASecond) {
  displays_ = {{"display-1", "Display 1", true, {0, 0, 64, 48}, true},
               {"display-3", "Display 3", false, {128, 0, 192, 48}, true},
               {"display-2", "Display 2", false, {64, 0, 128, 48}, true}};
  DisplayViewState view("primary-device-1");
  auto [tx, rx] = make_wake_channel(1);
  wake_.emplace(tx);
  CaptureSession s(CaptureSessionShared{bounds_, snapshot_, view, relay_, std::make_shared<std::atomic<bool>>(false)},
                   world_, std::move(rx), tx, false, false);
  pass(s);
  const auto epoch = s.capture_epoch();
  const auto topology = view.topology();
  ASSERT_EQ(topology.displays.size(), 3u);
  auto begun = view.begin(DisplayViewRequest{1, "view-1", DisplayViewMode::kAll, topology.topology_revision, std::nullopt}, 1);
  ASSERT_TRUE(begun) << message(begun.error());
  (void)demands(0);
  pass(s);
  const auto sent = demands(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(sent[0].epoch, epoch) << "the view change advanced the epoch before the demand went out";
  EXPECT_EQ(sent[0].view_mode, kViewModeComposite);
  EXPECT_EQ(sent[0].fps, 10u);
  ASSERT_EQ(sent[0].bounds_count, 3u) << display_view_status_text(view.snapshot()->status);
  EXPECT_EQ(sent[0].bounds[0], (DisplayBounds{0, 0, 64, 48}));
  EXPECT_EQ(sent[0].bounds[1], (DisplayBounds{128, 0, 192, 48}));
  EXPECT_EQ(sent[0].bounds[2], (DisplayBounds{64, 0, 128, 48}));
  EXPECT_TRUE(sent[0].region_present);
  EXPECT_NE(sent[0].view_revision, 0u);
}

TEST_F(HelperSession, ACpuSafeStartGivesTheFirstWorkerTheFlag) {
  ASSERT_NO_FATAL_FAILURE(use_intel_adapter());
  auto s = make(true);
  pass(*s);
  ASSERT_EQ(workers_.size(), 1u);
  EXPECT_TRUE(workers_[0].request.cpu_safe);
  EXPECT_FALSE(s->gpu_frames());
  const auto sent = demands(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].gpu_output) << "despite the Intel adapter";
}

TEST_F(HelperSession, CurrentFramesArePublishedAndStaleOnesDropped) {
  auto s = make();
  pass(*s);
  ASSERT_TRUE(s->last_demand());
  // An older epoch: dropped without a word.
  CaptureFrame stale = current_frame(*s, 5);
  stale.epoch = s->last_demand()->epoch - 1;
  workers_[0].latest->put(stale);
  pass(*s);
  EXPECT_EQ(s->frames_published(), 0u);
  EXPECT_EQ(s->last_frame_sequence(), 5u) << "the sequence floor still rises";
  // Another desktop name by letter case only: refused by the byte check.
  CaptureFrame cased = current_frame(*s, 6);
  cased.desktop_name = "default";
  workers_[0].latest->put(cased);
  pass(*s);
  EXPECT_EQ(s->frames_published(), 0u);

  workers_[0].latest->put(current_frame(*s, 7));
  pass(*s);
  EXPECT_EQ(s->frames_published(), 1u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(bounds_->get(), std::optional<DisplayBounds>(kScreen));
  const auto snap = snapshot_->read();
  EXPECT_TRUE(snap.live_media);
  EXPECT_EQ(snap.desktop_name, "Default");
  EXPECT_EQ(snap.capture_backend, "dxgi");
  std::lock_guard lock(transport_->mu);
  EXPECT_EQ(transport_->sent.size(), 1u);
}

TEST_F(HelperSession, ATimedFrameCarriesItsCaptureTimingIntoTheEncodedUnitWithDiagnosticsOn) {
  for (const bool diagnostics : {true, false}) {
    SCOPED_TRACE(diagnostics);
    auto s = make(false, diagnostics);
    pass(*s);
    ASSERT_TRUE(s->last_demand());
    const std::uint64_t base = diagnostics ? 10 : 20;
    CaptureFrame timed = current_frame(*s, base);
    timed.timing = CaptureTimingTag{1'000'000, 90, 100, 150};
    std::this_thread::sleep_for(100ms);  // past the relay's frame interval, on its own clock
    workers_.back().latest->put(timed);
    pass(*s);
    // A different picture, so that the relay encodes it too.
    CaptureFrame plain = current_frame(*s, base + 1);
    plain.payload = *SharedFrame::from_bgra(base + 1, 64, 48, PixelBuffer(64 * 48 * 4, 0x40));
    std::this_thread::sleep_for(100ms);
    workers_.back().latest->put(plain);
    pass(*s);
    ASSERT_EQ(s->frames_published(), 2u) << ::testing::PrintToString(lines_);
    std::lock_guard lock(transport_->mu);
    ASSERT_GE(transport_->sent.size(), 2u);
    const auto& first = transport_->sent[transport_->sent.size() - 2];
    const auto& second = transport_->sent.back();
    if (diagnostics) {
      ASSERT_TRUE(first.capture_timing);
      EXPECT_EQ(first.capture_timing->sequence, base);
      EXPECT_EQ(first.capture_timing->tag, *timed.timing);
    } else {
      EXPECT_FALSE(first.capture_timing);
    }
    EXPECT_FALSE(second.capture_timing);
  }
}

TEST_F(HelperSession, WithoutAReadyPeerNoFrameIsTakenAndTheDemandIsDisabled) {
  transport_->ready = false;
  auto s = make();
  pass(*s);
  ASSERT_TRUE(s->last_demand());
  EXPECT_FALSE(s->last_demand()->enabled);
  workers_[0].latest->put(current_frame(*s, 3));
  pass(*s);
  EXPECT_EQ(s->frames_published(), 0u);
  EXPECT_FALSE(snapshot_->read().live_media);
}

TEST_F(HelperSession, AControlPipeThatCannotBeWrittenDropsTheWorker) {
  refuse_demands_ = true;
  auto s = make();
  pass(*s);
  EXPECT_TRUE(logged("capture demand update failed: ")) << ::testing::PrintToString(lines_);
  EXPECT_FALSE(s->has_worker());
  refuse_demands_ = false;
  pass(*s, 600ms);
  pass(*s);
  EXPECT_EQ(workers_.size(), 2u) << "relaunched once the launch time has come";
}

// Screenshots: the session takes an order from the slot while the primary
// view is active and hands the first CPU frame captured after it to a
// result thread, whether or not a viewer is connected.
class HelperScreenshot : public HelperSession {
 protected:
  void SetUp() override {
    auto creds = core::AgentCredentials::open(host_.root() / "data");
    ASSERT_TRUE(creds.ok());
    auto control = screenshot_control::ScreenshotControl::create("https://gw.example.com", "device-1", *creds, nullptr);
    ASSERT_TRUE(control.ok());
    control_ = std::move(control).value();
    world_.unix_ms = [this] { return clock_.wall_ms(); };
    world_.submit_screenshot = [this](std::shared_ptr<const screenshot_control::ScreenshotControl>,
                                      screenshot_control::ScreenshotCaptureRequest request, SharedFrame frame) {
      submitted_.emplace_back(request.request_id, frame->sequence());
      return true;
    };
  }

  std::unique_ptr<CaptureSession> make_with_screenshots(DisplayViewState view = DisplayViewState("primary-device-1")) {
    auto [tx, rx] = make_wake_channel(1);
    wake_.emplace(tx);
    return std::make_unique<CaptureSession>(
        CaptureSessionShared{bounds_, snapshot_, std::move(view), relay_, std::make_shared<std::atomic<bool>>(false),
                             slot_, control_},
        world_, std::move(rx), tx, false, false);
  }

  void order(std::string id, std::uint64_t ttl_ms = 60'000) {
    slot_->put(screenshot_control::ScreenshotCaptureRequest{std::move(id), "device-1", clock_.wall_ms(),
                                                            clock_.wall_ms() + ttl_ms, 1920, 1080, ""});
  }
  std::size_t count(std::string_view line) const {
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), std::string(line)));
  }

  std::shared_ptr<const screenshot_control::ScreenshotControl> control_;
  std::shared_ptr<screenshot_control::PendingSlot> slot_ = std::make_shared<screenshot_control::PendingSlot>();
  std::vector<std::pair<std::string, std::uint64_t>> submitted_;
};

TEST_F(HelperScreenshot, WithoutAViewerTheOrderEnablesCaptureAndTakesOnlyAFrameCapturedAfterIt) {
  transport_->ready = false;
  auto s = make_with_screenshots();
  pass(*s);
  pass(*s);
  ASSERT_EQ(workers_.size(), 1u);
  for (const auto& d : demands(0)) EXPECT_FALSE(d.enabled) << "nobody watches and nothing is asked";
  const CaptureFrame before = current_frame(*s, 5);

  order("shot-1");
  pass(*s);
  EXPECT_TRUE(s->screenshot_pending());
  EXPECT_FALSE(slot_->holds());
  EXPECT_EQ(count("Screenshot grant entered the capture lifecycle"), 1u);
  const auto sent = demands(0);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().enabled);
  EXPECT_FALSE(sent.back().gpu_output);
  EXPECT_EQ(sent.back().capture_revision, s->demand_serial());
  EXPECT_NE(before.capture_revision, s->demand_serial()) << "the order moves the demand serial";

  // Captured under the demand before the order: never the screenshot.
  workers_[0].latest->put(before);
  pass(*s);
  EXPECT_TRUE(submitted_.empty());
  workers_[0].latest->put(current_frame(*s, 6));
  pass(*s);
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0], std::pair(std::string("shot-1"), std::uint64_t{6}));
  EXPECT_FALSE(s->screenshot_pending());
  EXPECT_EQ(count("Screenshot fresh CPU frame captured"), 1u);
  EXPECT_EQ(s->frames_published(), 0u) << "no stream was due";
}

TEST_F(HelperScreenshot, OrdersThatExpireAreDroppedBeforeOrWhileWaitingForTheirFrame) {
  auto s = make_with_screenshots();
  pass(*s);
  order("late", 50);
  clock_.advance(100ms);
  pass(*s);
  EXPECT_FALSE(s->screenshot_pending());
  EXPECT_EQ(count("Screenshot grant expired before capture started"), 1u);

  order("slow", 1'000);
  pass(*s);
  EXPECT_TRUE(s->screenshot_pending());
  clock_.advance(1s);
  pass(*s);
  EXPECT_FALSE(s->screenshot_pending());
  EXPECT_EQ(count("Screenshot grant expired while waiting for a fresh frame"), 1u);
  EXPECT_TRUE(submitted_.empty());
}

TEST_F(HelperScreenshot, AViewOfAllDisplaysDefersTheOrderWithALineEveryFiveSeconds) {
  displays_ = {{"display-1", "Display 1", true, {0, 0, 64, 48}, true},
               {"display-2", "Display 2", false, {64, 0, 128, 48}, true}};
  DisplayViewState view("primary-device-1");
  auto s = make_with_screenshots(view);
  pass(*s);
  const auto topology = view.topology();
  ASSERT_TRUE(view.begin(DisplayViewRequest{1, "view-1", DisplayViewMode::kAll, topology.topology_revision, std::nullopt}, 1));
  order("deferred");
  for (int i = 0; i < 100; ++i) pass(*s, 100ms);  // ten seconds
  EXPECT_TRUE(slot_->holds());
  EXPECT_FALSE(s->screenshot_pending());
  const std::size_t lines = count(kScreenshotDeferredLine);
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 3u);
}

}  // namespace
}  // namespace ostrel::service
