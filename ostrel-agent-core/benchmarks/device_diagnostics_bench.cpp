// Log redaction over realistic event-log lines (goal: at least 100 MB/s),
// and the local export of a 100 MB event log (goal: resident memory growing
// by less than 16 MiB; the time is reported).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reports/device_diagnostics/archive.hpp"
#include "reports/device_diagnostics/redaction.hpp"
#include "resident_memory.hpp"
#include "reports/device_diagnostics/safe_io.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "temp_dir.hpp"

namespace {

namespace dd = ostrel::core::device_diagnostics;

const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = {
      "1734270000123 heartbeat accepted status=200 next_in_ms=30000",
      "1734270000456 agent operation 4f2c9a1e-7b3d-4c8e-9f10-2a6b5c7d8e9f dispatched to diagnostics.bundle",
      "1734270000789 gateway selection chose https://gw-eu-2.example.net/api/v2 after 2 candidates",
      "1734270001012 capture worker started in session 1 with backend desktop_duplication",
      "1734270001345 token refresh scheduled in 3600 s",
      "1734270001678 ICE candidate turn:relay.example.net:3478 gathered for peer 17",
      "1734270001901 update report 00000000000000000042 queued, phase=verify_target_hash",
      "1734270002234 webrtc stats: fps=29.97 bitrate_kbps=2450 rtt_ms=38 packets_lost=0",
  };
  return lines;
}

void BM_SanitizeLine(benchmark::State& state) {
  const auto& lines = sample_lines();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto clean = dd::sanitize_line(line);
      benchmark::DoNotOptimize(clean);
      bytes += line.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SanitizeLine);

// The local export of a 100 MB event log through the safe file access.
void BM_ExportOf100MbLog(benchmark::State& state) {
  ostrel::testing::ScopedHostRoot host;
  const auto log = ostrel::platform::program_data_directory() / "Ostrel" / "agent.log";
  std::filesystem::create_directories(log.parent_path());
  {
    std::ofstream out(log, std::ios::binary);
    const auto& lines = sample_lines();
    std::uint64_t written = 0;
    for (std::size_t i = 0; written < 100'000'000; ++i) {
      const std::string& line = lines[i % lines.size()];
      out << line << '\n';
      written += line.size() + 1;
    }
  }
  dd::safe_io::SafeSourceFiles files;
  ostrel::core::FakeClock clock;
  std::uint64_t growth_kib = 0;
  std::uint64_t archive_bytes = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string target = "C:\\bundle-" + std::to_string(run++) + ".zip";
    ostrel::benchmarks::reset_peak();
    const std::uint64_t before = ostrel::benchmarks::status_kib("VmRSS");
    auto outcome = dd::export_bundle(target, dd::ArchiveSources{files, *clock.clocks().wall});
    const std::uint64_t peak = ostrel::benchmarks::status_kib("VmHWM");
    if (!outcome) {
      state.SkipWithError(outcome.error().c_str());
      return;
    }
    growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
    archive_bytes = std::filesystem::file_size(*ostrel::platform::drives::host_path_of(target));
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.counters["archive_MB"] = static_cast<double>(archive_bytes) / 1e6;
}
BENCHMARK(BM_ExportOf100MbLog)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
