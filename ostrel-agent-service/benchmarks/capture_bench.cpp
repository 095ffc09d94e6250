// Desktop capture at 1920 x 1080 under Xvfb: one capture_next_raw through
// the Desktop Duplication stand-in (MIT-SHM and XDamage) after a small
// change of the screen, the same through GDI (XGetImage), and an unchanged
// screen through Desktop Duplication, which must yield nothing. Then frame
// packets a second from a real capture worker (the service executable,
// launched as this process's helper) to the launcher's reader, with the
// screen changing all the time and with a still screen.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "capture/capture_worker_launch.hpp"
#include "capture/desktop_duplication.hpp"
#include "capture/gdi_capture.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One host root and one 1920 x 1080 console screen for the whole run.
class Screen {
 public:
  static Screen& get() {
    static Screen instance;
    return instance;
  }
  testing::XPainter& painter() { return *painter_; }
  // A small change of the screen's pixels: each of 64 squares takes the
  // other of two colours on every round.
  void touch() {
    ++touches_;
    const int i = static_cast<int>(touches_ % 64);
    painter_->fill(20 * i, 500, 16, 16, ((touches_ / 64) & 1) != 0 ? 0xFF8000 : 0x0080FF);
  }

 private:
  Screen() {
    testing::XvfbServer::Options options;
    options.width = 1920;
    options.height = 1080;
    auto started = testing::XvfbServer::start(options);
    check(started.ok(), "Xvfb");
    xvfb_ = std::move(started).value();
    auto painter = testing::XPainter::open(xvfb_->display());
    check(painter.ok(), "painter");
    painter_ = std::move(painter).value();
    painter_->quadrants(0, 0, 1920, 1080);
    platform::sessions::Session s;
    s.id = 1;
    s.user_name = u"alice";
    s.input_desktop = u"Default";
    s.x_display = xvfb_->display();
    check(platform::sessions::put_session(s).ok(), "session");
    platform::tokens::ProcessIdentity id;
    id.token = platform::tokens::local_system_token(1);
    check(platform::tokens::record_process_identity(platform::current_process_id(), id).ok(), "identity");
    check(platform::dxgi::set_adapters({{"Bench GPU", 0x8086, 0x3e92, {0x7100, 0}, 0}}).ok(), "adapters");
  }
  testing::ScopedHostRoot host_;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<testing::XPainter> painter_;
  std::uint64_t touches_ = 0;
};

void BM_DesktopDuplicationCaptureNextRaw1080p(benchmark::State& state) {
  Screen& screen = Screen::get();
  auto capture = DesktopDuplicationCapture::open_primary_output();
  check(capture.ok(), "duplication");
  check(capture->capture_next_raw().ok(), "first frame");
  std::int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    screen.touch();
    state.ResumeTiming();
    auto frame = capture->capture_next_raw();
    check(frame.ok(), "capture");
    frames += frame->has_value() ? 1 : 0;
    benchmark::DoNotOptimize(frame);
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames));
}
BENCHMARK(BM_DesktopDuplicationCaptureNextRaw1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GdiCaptureNextRaw1080p(benchmark::State& state) {
  Screen::get();
  auto capture = GdiCapture::open();
  check(capture.ok(), "gdi");
  for (auto _ : state) {
    auto frame = capture->capture_next_raw();
    check(frame.ok(), "capture");
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_GdiCaptureNextRaw1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each call waits the full second of an unchanged desktop.
void BM_DesktopDuplicationUnchangedScreen(benchmark::State& state) {
  Screen::get();
  auto capture = DesktopDuplicationCapture::open_primary_output();
  check(capture.ok(), "duplication");
  check(capture->capture_next_raw().ok(), "first frame");
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto frame = capture->capture_next_raw();
    check(frame.ok(), "capture");
    frames += frame->has_value() ? 1 : 0;
  }
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames));
}
BENCHMARK(BM_DesktopDuplicationUnchangedScreen)->Unit(benchmark::kMillisecond)->Iterations(2);

// Packets a second from a worker at 60 frames a second; arg 0: Desktop
// Duplication, 1: GDI; arg 2: 1 when the screen keeps changing.
void BM_WorkerFramePackets(benchmark::State& state) {
  Screen& screen = Screen::get();
  const bool gdi = state.range(0) == 1;
  const bool changing = state.range(1) == 1;
  if (gdi) {
    platform::set_env("OSTREL_CAPTURE_BACKEND", "gdi");
  } else {
    platform::unset_env("OSTREL_CAPTURE_BACKEND");
  }
  static std::uint64_t generation = 0;
  std::atomic<std::int64_t> packets{0};
  CaptureWorkerLaunchRequest request;
  request.desktop_name = "Default";
  request.generation = ++generation;
  CaptureWorkerLaunchOptions options;
  options.executable = OSTREL_SERVICE_HOST;
  auto worker = launch_desktop_capture_process(request, [&packets] {
    ++packets;
    return WakeOffer::kTaken;
  }, options);
  check(worker.ok(), "worker");
  CaptureWorkerDemand demand;
  demand.generation = request.generation;
  demand.epoch = 1;
  demand.capture_revision = 1;
  demand.fps = 60;
  demand.enabled = true;
  check(write_capture_worker_demand(worker->control, demand).ok(), "demand");
  const auto first_deadline = Clock::now() + 20s;
  while (packets.load() == 0 && Clock::now() < first_deadline) std::this_thread::sleep_for(5ms);
  check(packets.load() > 0, "first frame");

  double seconds = 0;
  std::int64_t counted = 0;
  for (auto _ : state) {
    const std::int64_t before = packets.load();
    const auto start = Clock::now();
    while (Clock::now() - start < 2s) {
      if (changing) screen.touch();
      std::this_thread::sleep_for(5ms);
    }
    counted += packets.load() - before;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(counted) / seconds);
  worker->control.close();
  (void)worker->process.wait_for(10s);
  worker->latest->take();
  platform::unset_env("OSTREL_CAPTURE_BACKEND");
}
BENCHMARK(BM_WorkerFramePackets)
    ->ArgNames({"gdi", "changing"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
