// One computer-use worker per request: from windows::launch to the worker's
// first line back, which it writes as soon as it has read and checked its
// start line (a worker of this build answers at once). Goal: median under
// 50 ms.
#include <benchmark/benchmark.h>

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
  for (auto _ : state) {
    auto child = cua::windows::launch_program(*identity, OSTREL_SERVICE_HOST);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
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
    if (line.find('\n') == std::string::npos) state.SkipWithError("no line from the worker");
    child->terminate_and_confirm_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CuaWorkerLaunchToStartLine)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
