// One 1 GiB update package downloaded from the test control plane on
// loopback, as the update worker fetches it: 1 MiB ranges over HTTPS, each
// flushed to disk before the next, then the SHA-256 of the whole file and
// the move to its final name. Goals: at least 300 Mbit/s, and resident
// memory growing by less than 4 MiB while it runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_signer.hpp"
#include "control_plane.hpp"
#include "resident_memory.hpp"
#include "temp_dir.hpp"
#include "update/agent_update/download.hpp"

namespace {

namespace fs = std::filesystem;
namespace au = ostrel::core::agent_update;
using ostrel::benchmarks::check;

constexpr std::uint64_t kPackageBytes = 1ull << 30;

using ostrel::benchmarks::reset_peak;
using ostrel::benchmarks::status_kib;

void write_package(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t written = 0; written < kPackageBytes; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&block[i], &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  check(static_cast<bool>(out));
}

void BM_DownloadOneGibibyte(benchmark::State& state) {
  auto started = ostrel::testing::ControlPlane::start();
  check(started.ok());
  auto plane = std::move(started).value();
  ostrel::testing::TempDir files("ostrel-download-bench");
  const fs::path source = files.path() / "package.zip";
  write_package(source);
  auto registered = plane->control(
      "POST", "/__test/updates/artifacts", nlohmann::json{{"path", source.string()}, {"extension", "zip"}}.dump());
  check(registered.ok());
  const auto artifact = nlohmann::json::parse(*registered);
  const std::string sha256 = artifact["sha256"];
  const std::string url = plane->origin() + "/api/v2" + artifact["url"].get<std::string>();
  au::RangeRequestOptions options;
  options.extra_ca_file = plane->ca_file();
  const fs::path partial = files.path() / "job-bench.part";
  const fs::path final_path = files.path() / "job-bench.zip";

  double seconds = 0;
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    fs::remove(partial);
    fs::remove(final_path);
    const std::uint64_t before = status_kib("VmRSS");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    auto fetcher = au::http_range_fetcher(url, sha256, kPackageBytes, options);
    auto done = au::download_verified(partial, final_path, kPackageBytes, sha256, *fetcher);
    fetcher.reset();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    check(done.ok());
    const std::uint64_t peak = status_kib("VmHWM");
    growth_kib = peak > before ? peak - before : 0;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kPackageBytes) * state.iterations());
  state.counters["Mbit_per_s"] = static_cast<double>(kPackageBytes) * 8 / 1e6 / seconds;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  fs::remove(final_path);
}
BENCHMARK(BM_DownloadOneGibibyte)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
