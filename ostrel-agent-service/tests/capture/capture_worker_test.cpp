// The capture worker end to end: the real service executable started as
// "--capture-worker" on the console session's desktop (an Xvfb display),
// with this test process as its capture helper (LocalSystem on
// WinSta0\Default of that session): demands go in, frame packets come out,
// and every change of context ends the worker.
#include "capture/capture_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture/capture_worker_launch.hpp"
#include "capture/gpu_surface.hpp"
#include "console_session.hpp"
#include "delay_loaded.hpp"
#include "eventually.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace dxgi = platform::dxgi;
namespace d3d11 = platform::d3d11;
namespace sessions = platform::sessions;
using Clock = std::chrono::steady_clock;
using ostrel::testing::XPainter;
using ostrel::testing::XvfbServer;

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
constexpr dxgi::Luid kGpu{0x7100, 0};
constexpr std::uint64_t kGeneration = 7;

// The frame loop's wake channel: one pending wake-up at most, closed when
// the reader drops its signal.
class TestWake {
 public:
  WakeSignal signal() {
    struct Token {
      explicit Token(std::shared_ptr<State> s) : state(std::move(s)) {}
      Token(const Token&) = delete;
      std::shared_ptr<State> state;
      ~Token() {
        std::lock_guard lock(state->mu);
        state->closed = true;
        state->cv.notify_all();
      }
    };
    auto token = std::make_shared<Token>(state_);
    return [token] {
      std::lock_guard lock(token->state->mu);
      if (token->state->pending) return WakeOffer::kCoalesced;
      token->state->pending = true;
      token->state->cv.notify_all();
      return WakeOffer::kTaken;
    };
  }
  // True on a wake-up, false on a time-out or once closed.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return state_->pending || state_->closed; });
    const bool woken = state_->pending;
    state_->pending = false;
    return woken;
  }
  bool closed() {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool pending = false;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::uint32_t rgb_at(const CaptureFrame& f, std::uint32_t x, std::uint32_t y) {
  const auto& pixels = std::get<SharedFrame>(f.payload)->bgra();
  const std::size_t i = (std::size_t{y} * f.width + x) * 4;
  return (std::uint32_t{pixels[i + 2]} << 16) | (std::uint32_t{pixels[i + 1]} << 8) | pixels[i];
}

CaptureWorkerDemand demand(std::uint64_t generation = kGeneration) {
  CaptureWorkerDemand d;
  d.generation = generation;
  d.epoch = 1;
  d.capture_revision = 1;
  d.fps = 30;
  d.enabled = true;
  return d;
}

std::string event_log() {
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  return std::filesystem::exists(path) ? ostrel::testing::read_file(path) : std::string();
}

std::string last_log_line() {
  std::string log = event_log();
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const std::size_t nl = log.rfind('\n');
  const std::string line = nl == std::string::npos ? log : log.substr(nl + 1);
  const std::size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

class CaptureWorkerRun : public ::testing::Test {
 protected:
  void SetUp() override { platform::unset_env("OSTREL_CAPTURE_BACKEND"); }
  void TearDown() override {
    platform::unset_env("OSTREL_CAPTURE_BACKEND");
    if (worker_ && !worker_->process.exit_status()) {
      (void)worker_->process.terminate(9);
      worker_->process.wait();
    }
  }

  void start_screen(XvfbServer::Options options) {
    auto started = XvfbServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    auto painter = XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter.ok()) << painter.error();
    painter_ = std::move(painter).value();
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  }
  void start_screen() {
    XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    start_screen(options);
  }
  static void use_gpu() { ASSERT_TRUE(dxgi::set_adapters({{"Test GPU", 0x8086, 0x3e92, kGpu, 0}}).ok()); }

  void launch(std::filesystem::path executable = OSTREL_SERVICE_HOST, std::uint64_t floor = 0) {
    CaptureWorkerLaunchRequest request;
    request.desktop_name = "Default";
    request.generation = kGeneration;
    request.sequence_floor = floor;
    CaptureWorkerLaunchOptions options;
    options.executable = std::move(executable);
    wake_ = TestWake();
    auto launched = launch_desktop_capture_process(request, wake_.signal(), options);
    ASSERT_TRUE(launched.ok()) << launched.error();
    worker_.emplace(std::move(launched).value());
  }
  void send(const CaptureWorkerDemand& d) { ASSERT_TRUE(write_capture_worker_demand(worker_->control, d).ok()); }

  // The next frame the reader accepted, or nothing within `timeout`.
  std::optional<CaptureFrame> next_frame(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (auto f = worker_->latest->take()) return f;
      if (!wake_.wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) &&
          wake_.closed()) {
        return worker_->latest->take();
      }
    }
    return worker_->latest->take();
  }

  // A worker that sees its reason to end (it looks every 250 ms) is gone
  // well before this; nothing else would end it before `ended`'s limit. The
  // margin is for a sanitized child's exit, which alone takes seconds on a
  // loaded two-core machine.
  static constexpr auto kEndsByItself = 6s;

  // The worker's exit code once it has ended, and how long that took.
  std::pair<std::optional<std::uint32_t>, Clock::duration> ended(Clock::time_point since,
                                                                 std::chrono::milliseconds limit = 10s) {
    if (worker_->process.wait_for(limit) != platform::WaitOutcome::kExited) return {std::nullopt, limit};
    const auto took = Clock::now() - since;
    return {worker_->process.exit_status()->code, took};
  }

  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XPainter> painter_;
  TestWake wake_;
  std::optional<LaunchedCaptureWorker> worker_;
};

TEST_F(CaptureWorkerRun, SendsWhatIsOnTheScreenOnlyWhenItChanges) {
  start_screen();
  painter_->fill(0, 0, 640, 480, 0);
  painter_->quadrants(100, 100, 200, 100);
  launch();
  ASSERT_FALSE(next_frame(400ms)) << "nothing before the first demand";
  send(demand());
  auto first = next_frame();
  ASSERT_TRUE(first) << event_log();
  EXPECT_EQ(first->backend, CaptureBackend::kGdi) << "no DXGI adapter on this machine";
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 480u);
  EXPECT_EQ(first->desktop_bounds, (DisplayBounds{0, 0, 640, 480}));
  EXPECT_EQ(first->source_rect, (DisplayBounds{0, 0, 640, 480}));
  EXPECT_EQ(first->desktop_name, "Default");
  EXPECT_EQ(first->generation, kGeneration);
  EXPECT_EQ(first->session_id, 1u);
  EXPECT_EQ(rgb_at(*first, 100, 100), kRed);
  EXPECT_EQ(rgb_at(*first, 299, 100), kGreen);
  EXPECT_EQ(rgb_at(*first, 299, 199), kBlue);
  EXPECT_EQ(rgb_at(*first, 100, 199), kWhite);
  EXPECT_EQ(rgb_at(*first, 99, 99), 0u);
  // The X library the copy went through was delay-loaded at the first use.
  EXPECT_EQ(ostrel::testing::mapped_libraries(worker_->process.id(), {"libX11.so.6"}),
            std::vector<std::string>{"libX11.so.6"});

  EXPECT_FALSE(next_frame(500ms)) << "an unchanged screen sends no packet";
  painter_->fill(400, 300, 20, 20, kGreen);
  auto second = next_frame();
  ASSERT_TRUE(second);
  EXPECT_GT(second->sequence, first->sequence);
  EXPECT_EQ(rgb_at(*second, 410, 310), kGreen);

  // The helper closes its end of the control pipe.
  const auto closed_at = Clock::now();
  worker_->control.close();
  const auto [code, took] = ended(closed_at);
  EXPECT_EQ(code, 0u);
  EXPECT_LT(took, kEndsByItself);
}

TEST_F(CaptureWorkerRun, DesktopDuplicationFramesAndGpuLeases) {
  use_gpu();
  start_screen();
  painter_->fill(0, 0, 640, 480, 0);
  painter_->quadrants(20, 20, 100, 100);
  launch();
  send(demand());
  auto first = next_frame();
  ASSERT_TRUE(first) << event_log();
  EXPECT_EQ(first->backend, CaptureBackend::kDesktopDuplication);
  EXPECT_EQ(rgb_at(*first, 20, 20), kRed);
  EXPECT_EQ(rgb_at(*first, 119, 119), kBlue);
  EXPECT_FALSE(next_frame(400ms));

  // GPU output: a lease of a shared texture, imported here.
  CaptureWorkerDemand gpu = demand();
  gpu.gpu_output = true;
  send(gpu);
  auto leased = next_frame();
  ASSERT_TRUE(leased) << event_log();
  ASSERT_TRUE(std::holds_alternative<GpuSurfaceLeaseDescriptor>(leased->payload));
  EXPECT_GT(leased->sequence, first->sequence);
  auto device = create_import_device(kGpu);
  ASSERT_TRUE(device.ok()) << device.error();
  {
  auto surface = ImportedGpuSurface::import(*device, std::get<GpuSurfaceLeaseDescriptor>(leased->payload),
                                            leased->width, leased->height);
  ASSERT_TRUE(surface.ok()) << surface.error().message();
  d3d11::Texture2DDesc desc = (*surface)->texture().desc();
  desc.usage = d3d11::kUsageStaging;
  desc.bind_flags = 0;
  desc.misc_flags = 0;
  desc.cpu_access_flags = d3d11::kCpuAccessRead;
  auto staging = device->create_texture2d(desc).value();
  auto context = device->immediate_context();
  context.copy_resource(staging, (*surface)->texture());
  auto mapped = context.map(staging, 0, d3d11::kMapRead, 0).value();
  const std::uint8_t* p = mapped.data + 20 * mapped.row_pitch + 20 * 4;
  EXPECT_EQ((std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0], kRed);
  context.unmap(staging, 0);
  }

  // A desktop switch ends it.
  sessions::Session locked = ostrel::testing::signed_in_session(1, xvfb_->display());
  locked.input_desktop = u"Winlogon";
  const auto switched_at = Clock::now();
  ostrel::testing::use_console_session(locked);
  const auto [code, took] = ended(switched_at);
  EXPECT_EQ(code, 0u);
  EXPECT_LT(took, kEndsByItself);
}

TEST_F(CaptureWorkerRun, EndsOnADesktopSwitchADemandOfAnotherGenerationAndAClosedPipe) {
  start_screen();
  struct Case {
    const char* what;
    bool enabled;
    std::function<void()> act;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"desktop switch while idle", false,
       [&] {
         sessions::Session s = ostrel::testing::signed_in_session(1, xvfb_->display());
         s.input_desktop = u"Winlogon";
         ostrel::testing::use_console_session(s);
       },
       nullptr},
      {"another generation", true, [&] { send(demand(kGeneration + 1)); },
       "capture worker rejected control for a different generation"},
      {"closed control pipe", false, [&] { worker_->control.close(); }, nullptr},
  };
  for (const Case& c : cases) {
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    launch();
    CaptureWorkerDemand d = demand();
    d.enabled = c.enabled;
    send(d);
    if (c.enabled) {
      ASSERT_TRUE(next_frame()) << c.what;
    }
    std::this_thread::sleep_for(100ms);
    const auto at = Clock::now();
    c.act();
    const auto [code, took] = ended(at);
    EXPECT_EQ(code, 0u) << c.what;
    EXPECT_LT(took, kEndsByItself) << c.what;
    if (c.logged != nullptr) {
      EXPECT_EQ(last_log_line(), c.logged) << c.what;
    }
    worker_.reset();
  }
}

// Started directly, without the launcher's reader: the pipes are the test's.
class DirectWorker : public CaptureWorkerRun {
 protected:
  void start(const std::filesystem::path& executable, std::uint32_t helper_pid) {
    auto frame = platform::create_pipe();
    auto control = platform::create_pipe();
    ASSERT_TRUE(frame.ok() && control.ok());
    CaptureWorkerArguments a;
    a.desktop = "Default";
    a.helper_pid = helper_pid;
    a.generation = kGeneration;
    a.control_read_handle = static_cast<std::uint64_t>(control->read.native());
    a.frame_write_handle = static_cast<std::uint64_t>(frame->write.native());
    platform::ProcessOptions o;
    o.executable = executable;
    o.arguments = build_capture_worker_arguments(a);
    o.environment = platform::child_environment({"ProgramData=" + ostrel::testing::drive_path(host_.program_data())});
    o.inherited_handles = {frame->write.native(), control->read.native()};
    o.identity = ostrel::testing::console_system_identity(1);
    auto started = platform::start_process(o);
    ASSERT_TRUE(started.ok()) << started.error().message;
    process_.emplace(std::move(started->process));
    frame_ = std::move(frame->read);
    control_ = std::move(control->write);
  }
  void TearDown() override {
    if (process_ && !process_->exit_status()) {
      (void)process_->terminate(9);
      process_->wait();
    }
    CaptureWorkerRun::TearDown();
  }
  std::optional<platform::Process> process_;
  platform::PipeHandle frame_;
  platform::PipeHandle control_;
};

TEST_F(DirectWorker, EndsWhenItsHelperHasExited) {
  start_screen();
  platform::ProcessOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"60"};
  auto helper = platform::start_process(sleeper);
  ASSERT_TRUE(helper.ok());
  start(OSTREL_SERVICE_HOST, helper->process.id());
  EXPECT_EQ(process_->wait_for(600ms), platform::WaitOutcome::kTimedOut) << "its helper still runs";
  const auto at = Clock::now();
  ASSERT_TRUE(helper->process.terminate(1).ok());
  helper->process.wait();
  ASSERT_EQ(process_->wait_for(10s), platform::WaitOutcome::kExited);
  EXPECT_EQ(process_->exit_status()->code, 0u);
  // Noticed by its regular check, well before the helper's own minute.
  EXPECT_LT(Clock::now() - at, kEndsByItself);
}

TEST_F(DirectWorker, AHelperThatStopsReadingMakesItEndWithExitCodeOneAfterTheStallLimit) {
  start_screen();
  ostrel::testing::write_file(host_.root() / "capture-worker-peer", "stall-limit-ms 1500\n");
  start(OSTREL_MEDIA_TEST_PEER, platform::current_process_id());
  ASSERT_TRUE(write_capture_worker_demand(control_, demand()).ok());
  // A 640 x 480 frame does not fit the pipe: the write blocks for good.
  ASSERT_EQ(process_->wait_for(20s), platform::WaitOutcome::kExited);
  EXPECT_EQ(process_->exit_status()->code, 1u);
  EXPECT_EQ(last_log_line(), "desktop capture worker stalled; restarting source");
}

TEST_F(CaptureWorkerRun, CompositeAndSingleDisplayViewsCaptureTheirTiles) {
  XvfbServer::Options options;
  options.width = 960;
  options.height = 480;
  options.monitors = {{0, 0, 640, 480}, {640, 0, 320, 240}};
  start_screen(options);
  painter_->fill(0, 0, 960, 480, 0);
  painter_->quadrants(0, 0, 640, 480);
  painter_->fill(640, 0, 320, 240, 0x808000);
  painter_->fill(640, 240, 320, 240, kWhite);  // outside every display
  launch();

  // All displays, at half size.
  CaptureWorkerDemand all = demand();
  all.region_present = true;
  all.region = {0, 0, 960, 480};
  all.region_output_width = 480;
  all.region_output_height = 240;
  all.view_mode = kViewModeComposite;
  all.view_revision = 1;
  all.bounds_count = 2;
  all.bounds[0] = {0, 0, 640, 480};
  all.bounds[1] = {640, 0, 960, 240};
  send(all);
  auto composite = next_frame();
  ASSERT_TRUE(composite) << event_log();
  EXPECT_EQ(composite->width, 480u);
  EXPECT_EQ(composite->desktop_bounds, (DisplayBounds{0, 0, 960, 480}));
  EXPECT_EQ(rgb_at(*composite, 10, 10), kRed);
  EXPECT_EQ(rgb_at(*composite, 310, 10), kGreen);
  EXPECT_EQ(rgb_at(*composite, 310, 230), kBlue);
  EXPECT_EQ(rgb_at(*composite, 10, 230), kWhite);
  EXPECT_EQ(rgb_at(*composite, 400, 50), 0x808000u) << "the second display";
  EXPECT_EQ(rgb_at(*composite, 400, 200), 0u) << "beyond every display stays black";

  // The second display alone.
  CaptureWorkerDemand single = all;
  single.region = {640, 0, 960, 240};
  single.region_output_width = 320;
  single.region_output_height = 240;
  single.view_mode = kViewModeSingle;
  single.view_revision = 2;
  single.bounds_count = 1;
  single.bounds[0] = single.region;
  single.bounds[1] = {};
  send(single);
  auto one = next_frame();
  ASSERT_TRUE(one) << event_log();
  EXPECT_EQ(one->view_revision, 2u);
  EXPECT_EQ(one->width, 320u);
  EXPECT_EQ(one->desktop_bounds, (DisplayBounds{640, 0, 960, 240}));
  EXPECT_EQ(rgb_at(*one, 0, 0), 0x808000u);
  EXPECT_EQ(rgb_at(*one, 319, 239), 0x808000u);
  worker_->control.close();
  EXPECT_EQ(ended(Clock::now()).first, 0u);
  worker_.reset();

  // An explicit DXGI preference cannot compose.
  platform::set_env("OSTREL_CAPTURE_BACKEND", " DXGI\n");
  launch();
  send(all);
  EXPECT_EQ(ended(Clock::now()).first, 0u);
  EXPECT_EQ(last_log_line(), "desktop capture unavailable: explicit DXGI preference cannot compose all displays");
}

TEST_F(CaptureWorkerRun, TheAutoPreferenceFallsBackToGdiAndReturnsToDxgiWithinFiveSeconds) {
  use_gpu();
  start_screen();
  // The worker's first two attempts at Desktop Duplication fail.
  ostrel::testing::write_file(host_.root() / "capture-worker-peer",
                              "fault CreateDXGIFactory1 " +
                                  std::to_string(static_cast<std::uint32_t>(platform::hresult::kFail)) + " 2\n");
  launch(OSTREL_MEDIA_TEST_PEER);
  send(demand());
  auto first = next_frame();
  ASSERT_TRUE(first) << event_log();
  EXPECT_EQ(first->backend, CaptureBackend::kGdi);
  const auto fell_back_at = Clock::now();
  std::optional<CaptureFrame> dxgi;
  while (Clock::now() - fell_back_at < 10s && !dxgi) {
    auto f = next_frame(1s);
    if (f && f->backend == CaptureBackend::kDesktopDuplication) dxgi = std::move(f);
  }
  ASSERT_TRUE(dxgi) << event_log();
  const auto took = Clock::now() - fell_back_at;
  EXPECT_GT(took, 3s) << "not before the retry period";
  EXPECT_LT(took, 7s);
  EXPECT_GT(dxgi->sequence, first->sequence);
}

}  // namespace
}  // namespace ostrel::service
