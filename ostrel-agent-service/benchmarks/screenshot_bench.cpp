// One-shot screenshot of a 1920x1080 desktop: the JPEG encoding alone; from
// a taken order (the poll has answered and the order is verified) to the
// accepted result (the JPEG, sealing and posting the picture, opening the
// answer); and the whole round from an order waiting at the test control
// plane (the sealed poll and opening and verifying the order as well).
// Goal: under 150 ms from a taken order to a posted result on two cores, as
// under `taskset -c 0,1`. The control plane stands for a server elsewhere:
// it is started on every core of the machine, not on the agent's two.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control_plane.hpp"
#include "frame_relay/frame_preparation.hpp"
#include "frame_relay/screenshot_control.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"
#include "support/plane_agent.hpp"

namespace {

namespace sc = ostrel::service::screenshot_control;
using ostrel::service::Frame;
using ostrel::service::PixelBuffer;
using Json = nlohmann::json;

constexpr const char* kDevice = "dev-shot-bench";

// A desktop-like picture: flat panels, a gradient and fine stripes of text.
Frame desktop() {
  PixelBuffer bgra(1920 * 1080 * 4);
  for (std::uint32_t y = 0; y < 1080; ++y) {
    for (std::uint32_t x = 0; x < 1920; ++x) {
      std::uint8_t* p = &bgra[(y * 1920 + x) * 4];
      const bool panel = x > 200 && x < 1400 && y > 100 && y < 900;
      const bool text = panel && (y % 18) < 12 && ((x * 7 + y) % 11) < 5;
      p[0] = panel ? (text ? 30 : 245) : static_cast<std::uint8_t>(x / 8);
      p[1] = panel ? (text ? 30 : 245) : static_cast<std::uint8_t>(y / 5);
      p[2] = panel ? (text ? 30 : 245) : 90;
      p[3] = 255;
    }
  }
  return std::move(Frame::from_bgra(1, 1920, 1080, std::move(bgra))).value();
}

void BM_ScreenshotJpeg1080p(benchmark::State& state) {
  const Frame frame = desktop();
  const sc::ScreenshotCaptureRequest request{"shot", kDevice, 0, 0, 1920, 1080, ""};
  const auto profile = sc::candidate_profile(1920, request);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = ostrel::service::transform_frame_with_sequence(frame, 1, profile);
    bytes = jpeg->payload.size();
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScreenshotJpeg1080p)->Unit(benchmark::kMillisecond);

// The control plane, an agent's credentials and its screenshot control.
struct Round {
  std::unique_ptr<ostrel::testing::ControlPlane> plane;
  ostrel::testing::ScopedHostRoot host;
  std::optional<ostrel::testing::ScopedEnvironment> env;
  std::shared_ptr<const sc::ScreenshotControl> control;
  std::string order = Json{{"device_id", kDevice}}.dump();

  // Empty, or what went wrong.
  std::string start() {
    // The plane starts on every core and keeps them; the caller's own set
    // comes back at once.
    cpu_set_t mine;
    const bool pinned = sched_getaffinity(0, sizeof mine, &mine) == 0;
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
    if (pinned) (void)sched_setaffinity(0, sizeof all, &all);
    auto started = ostrel::testing::ControlPlane::start();
    if (pinned) (void)sched_setaffinity(0, sizeof mine, &mine);
    if (!started) return started.error();
    plane = std::move(started).value();
    env.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"SSL_CERT_FILE", plane->ca_file()}});
    auto agent = ostrel::service::testing::make_plane_agent(*plane, host.root() / "data", kDevice);
    if (!agent) return agent.error();
    control = std::move(sc::ScreenshotControl::create(plane->origin(), kDevice, agent->credentials, agent->verifier)).value();
    return {};
  }

  // An order queued at the plane.
  void queue() { (void)plane->control("POST", "/__test/screenshots/order", order); }
  // The queued order, taken through a poll.
  std::optional<sc::ScreenshotCaptureRequest> take() {
    auto polled = control->poll();
    if (!polled || !polled->has_value()) return std::nullopt;
    return std::move(**polled);
  }
};

// Rounds of order, poll and result; the poll is timed or not.
void rounds(benchmark::State& state, bool time_the_poll) {
  Round round;
  if (auto e = round.start(); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  const Frame frame = desktop();
  for (auto _ : state) {
    state.PauseTiming();
    round.queue();
    if (time_the_poll) state.ResumeTiming();
    auto taken = round.take();
    if (!taken) {
      state.SkipWithError("no order");
      return;
    }
    if (!time_the_poll) state.ResumeTiming();
    auto posted = round.control->submit_frame(*taken, frame);
    if (!posted) {
      state.SkipWithError(posted.error().text().c_str());
      return;
    }
  }
}

// The goal's span: the poll has answered and the order is verified; the
// picture is encoded, sealed, posted and its answer opened.
void BM_ScreenshotTakenOrderToResult(benchmark::State& state) { rounds(state, false); }
BENCHMARK(BM_ScreenshotTakenOrderToResult)->Unit(benchmark::kMillisecond)->Iterations(20);

// The whole round, the poll that takes the order included.
void BM_ScreenshotOrderToResult(benchmark::State& state) { rounds(state, true); }
BENCHMARK(BM_ScreenshotOrderToResult)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
