// Publish-to-display latency of the synthetic stream in headless Chromium on
// loopback, at 1280x800 and 30 frames a second: from the source's
// publish_shared of a frame (through the real frame relay, OpenH264 and the
// agent's webrtcbin session) to the operator page's requestVideoFrameCallback
// that shows it, both read on the wall clock. Frames are matched by the
// counter drawn into their top row. The goal is a median under 60 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "scoped_environment.hpp"
#include "support/browser_world.hpp"
#include "temp_dir.hpp"

namespace {

using namespace ostrel::service;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void BM_PublishToDisplay(benchmark::State& state) {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::ScopedEnvironment env(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"OSTREL_HOST_ROOT", host.root().string()}});
  auto started = testing::BrowserWorld::start(host.root());
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto& world = **started;
  if (auto agent = world.start_agent(); !agent) {
    state.SkipWithError(agent.error().c_str());
    return;
  }
  world.open_operator("op", Json::object());
  if (!world.page_true("op", "window.session.frames.length > 30")) {
    state.SkipWithError("no picture reached the page");
    return;
  }
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto from = world.eval("op", "window.session.frames.length").get<std::size_t>();
    std::this_thread::sleep_for(10s);
    const Json frames = world.eval("op", "window.session.frames.slice(" + std::to_string(from) + ")");
    for (const auto& f : frames) {
      const auto published = world.published_at(f["counter"].get<std::uint32_t>());
      if (published) latencies.push_back(f["at"].get<double>() - *published);
    }
  }
  if (latencies.empty()) {
    state.SkipWithError("no frame matched a published counter");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["min_ms"] = latencies.front();
  state.counters["median_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_PublishToDisplay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
