// Reading a little of a very large folder: "files.list" with max_entries 1
// and the diagnostic bundle's update scan over a folder of 200,000 files.
// Goal: the cost of the few entries used, whatever the folder holds (no
// growth of resident memory worth a MiB; the time is reported).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.hpp"
#include "operations/agent_mutation/windows_mutation.hpp"
#include "ostrel/platform/drives.hpp"
#include "reports/device_diagnostics/local_diagnostics.hpp"
#include "reports/device_diagnostics/safe_io.hpp"
#include "resident_memory.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = ostrel::core;

constexpr int kFiles = 200'000;

// 200,000 empty files in the data directory's "updates" folder of C:.
class LargeFolder {
 public:
  LargeFolder() {
    std::filesystem::create_directories(folder());
    for (int i = 0; i < kFiles; ++i) std::ofstream(folder() / ("entry-" + std::to_string(i) + ".bin"));
  }
  fs::path folder() const { return *ostrel::platform::drives::host_path_of(kDrivePath); }
  static constexpr const char* kDataDirectory = "C:\\ProgramData\\OstrelControl\\Agent";
  static constexpr const char* kDrivePath = "C:\\ProgramData\\OstrelControl\\Agent\\updates";

 private:
  ostrel::testing::ScopedHostRoot host_;
};

LargeFolder& large_folder() {
  static LargeFolder folder;
  return folder;
}

template <typename Work>
void measure(benchmark::State& state, Work work) {
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    ostrel::benchmarks::reset_peak();
    const std::uint64_t before = ostrel::benchmarks::status_kib("VmRSS");
    if (!work()) {
      state.SkipWithError("the work failed");
      return;
    }
    const std::uint64_t peak = ostrel::benchmarks::status_kib("VmHWM");
    growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_FilesListOneEntryOf200000(benchmark::State& state) {
  large_folder();
  const core::json::Value arguments =
      core::json::Object{{"path", LargeFolder::kDrivePath}, {"max_entries", 1}};
  measure(state, [&] {
    auto listing = core::agent_mutation::windows_mutation::list(arguments, [] { return true; });
    return listing.ok() && listing->find("entries")->as_array().size() == 1;
  });
}
BENCHMARK(BM_FilesListOneEntryOf200000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UpdateScanOf200000(benchmark::State& state) {
  large_folder();
  core::device_diagnostics::safe_io::SafeSourceFiles files;
  measure(state, [&] {
    auto scanned = core::device_diagnostics::update_diagnostics(files, LargeFolder::kDataDirectory);
    return scanned.truncated;
  });
}
BENCHMARK(BM_UpdateScanOf200000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
