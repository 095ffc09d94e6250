// A remote command that writes 1 GiB to standard output, drained by the
// PowerShell runner (the stand-in runs it under /bin/sh). Goals: the
// resident memory of the process running the drain grows by less than
// 1 MiB while it runs (only 64 KiB per stream is kept), and the drain runs
// at 200 MB/s or more. rss_growth_kib is the largest resident size sampled
// during a run less the size before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"
#include "operations/windows_process.hpp"
#include "resident_memory.hpp"

namespace ostrel::core::windows_process {
namespace {

constexpr std::uint64_t kBytes = 1ull << 30;

std::uint64_t resident_kib() { return ::ostrel::benchmarks::status_kib("VmRSS"); }

void BM_DrainOneGibibyteOfStandardOutput(benchmark::State& state) {
  testing::ScopedHostRoot host;
  auto installed = platform::install_system_program(platform::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
  if (!installed.ok()) {
    state.SkipWithError("the PowerShell stand-in could not be installed");
    return;
  }
  CommandGrant grant;
  grant.command = "head -c " + std::to_string(kBytes) + " /dev/zero";
  grant.timeout_seconds = 600;
  std::atomic<bool> stop{false};
  std::uint64_t worst_growth = 0;
  for (auto _ : state) {
    const std::uint64_t before = resident_kib();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{before};
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak.load(), resident_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto result = execute(grant, stop);
    done = true;
    sampler.join();
    if (!result || result->status != "completed" || result->standard_output.size() != 65536 ||
        !result->output_truncated) {
      state.SkipWithError("the command did not complete with its output cut");
      return;
    }
    worst_growth = std::max(worst_growth, peak.load() - std::min(before, peak.load()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["rss_growth_kib"] = static_cast<double>(worst_growth);
}
BENCHMARK(BM_DrainOneGibibyteOfStandardOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ostrel::core::windows_process
