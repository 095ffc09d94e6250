// One computer-use worker per request: from windows::launch to the worker's
// first line back, which it writes as soon as it has read and checked its
// start line (a worker of this build answers at once). Goal: median under
// 50 ms. The counters split each launch: "start_ms" the job, the pipes and
// the suspended start, "resume_ms" the re-check and the resume (the exec),
// "worker_ms" from there to the worker's line (its loading, its start-up
// and reading the start line), each the mean per launch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "console_session.hpp"
#include "cua_process/worker_launch.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"

namespace {

namespace cua = ostrel::service::cua_process;

const std::string kStartLine =
    R"({"control_epoch":7,"kind":"start","request":{"bridge_id":"3f2c1a9e-5b7d-4c2e-9a1f-0123456789ab",)"
    R"("target":null,"context_id":null,"steps":[],"delivery_mode":"background","max_elements":128,)"
    R"("timeout_ms":10000}})"
    "\n";

void BM_CuaWorkerLaunchToStartLine(benchmark::State& state) {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1));
  ostrel::testing::place_this_process(ostrel::platform::tokens::service_identity());
  auto identity = cua::windows::active_console_user_identity();
  if (!identity) {
    state.SkipWithError("no console identity");
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  double start_ms = 0, resume_ms = 0, worker_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto child = cua::windows::start_suspended(*identity, OSTREL_SERVICE_HOST);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    const auto t1 = Clock::now();
    if (auto resumed = cua::windows::confirm_and_resume(*child); !resumed) {
      state.SkipWithError(resumed.error().c_str());
      return;
    }
    const auto t2 = Clock::now();
    auto input = child->take_input();
    auto output = child->take_output();
    if (!input.write_all(kStartLine).ok()) {
      state.SkipWithError("start line not written");
      return;
    }
    std::string line;
    char buffer[8192];
    while (line.find('\n') == std::string::npos) {
      auto n = output.read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      line.append(buffer, *n);
    }
    state.PauseTiming();
    const auto t3 = Clock::now();
    start_ms += ms(t1 - t0);
    resume_ms += ms(t2 - t1);
    worker_ms += ms(t3 - t2);
    if (line.find('\n') == std::string::npos) state.SkipWithError("no line from the worker");
    child->terminate_and_confirm_exit();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start_ms / n;
  state.counters["resume_ms"] = resume_ms / n;
  state.counters["worker_ms"] = worker_ms / n;
}
BENCHMARK(BM_CuaWorkerLaunchToStartLine)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
