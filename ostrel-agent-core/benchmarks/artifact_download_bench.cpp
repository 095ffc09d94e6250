// One 1 GiB update package downloaded from the test control plane on
// loopback, as the update worker fetches it: 1 MiB ranges over HTTPS, each
// flushed to disk before the next is asked for, hashed as it is written,
// then the move to its final name. In the same run, rounds alternating with
// the agent's, the curl program fetches the same ranges from the same
// server over one connection into a file (no flush, no digest). Goals: at
// least 0.8 of curl's rate, and resident memory growing by less than 4 MiB
// while the agent downloads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <algorithm>

#include "bench_signer.hpp"
#include "control_plane.hpp"
#include "resident_memory.hpp"
#include "temp_dir.hpp"
#include "ostrel/platform/file_system.hpp"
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

  // curl's operations, one per range, with the agent's two headers; stdout
  // (every body in order) goes to one file.
  const fs::path curl_config = files.path() / "ranges.curlrc";
  const fs::path curl_out = files.path() / "curl.out";
  {
    std::ofstream config(curl_config);
    for (std::uint64_t first = 0; first < kPackageBytes; first += au::kRangeBytes) {
      const std::uint64_t last = std::min(first + au::kRangeBytes, kPackageBytes) - 1;
      if (first != 0) config << "next\n";
      config << "url = \"" << url << "\"\nrange = " << first << "-" << last << "\nheader = \"If-Range: \\\"" << sha256
             << "\\\"\"\ncacert = \"" << plane->ca_file() << "\"\nsilent\nfail\n";
    }
    check(static_cast<bool>(config));
  }
  const std::string curl_command =
      "curl --config '" + curl_config.string() + "' > '" + curl_out.string() + "'";

  std::vector<double> agent_seconds;
  std::vector<double> curl_seconds;
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      fs::remove(curl_out);
      const auto c0 = std::chrono::steady_clock::now();
      check(std::system(curl_command.c_str()) == 0);
      curl_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
      check(fs::file_size(curl_out) == kPackageBytes);
      fs::remove(curl_out);

      fs::remove(partial);
      fs::remove(final_path);
      const std::uint64_t before = status_kib("VmRSS");
      reset_peak();
      const auto t0 = std::chrono::steady_clock::now();
      auto fetcher = au::http_range_fetcher(url, sha256, kPackageBytes, options);
      auto done = au::download_verified(partial, final_path, kPackageBytes, sha256, *fetcher);
      fetcher.reset();
      agent_seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      check(done.ok());
      const std::uint64_t peak = status_kib("VmHWM");
      growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
    }
    state.SetIterationTime(*std::min_element(agent_seconds.begin(), agent_seconds.end()));
  }
  // What the per-range flush costs on this disk now: 64 ranges appended and
  // flushed as the download does, without a network. Appending and flushing
  // every range before the next is asked for bounds the download, whatever
  // the network.
  double flush_ms = 0;
  double write_ms = 0;
  {
    const fs::path probe = files.path() / "flush-probe";
    auto file = ostrel::platform::open_file(
        probe, {ostrel::platform::FileAccess::kReadWrite, ostrel::platform::FileDisposition::kCreateAlways});
    check(file.ok());
    const std::string range(au::kRangeBytes, 'x');
    std::chrono::steady_clock::duration flushing{};
    std::chrono::steady_clock::duration writing{};
    for (int i = 0; i < 64; ++i) {
      const auto w0 = std::chrono::steady_clock::now();
      check(file->write_all(range).ok());
      const auto f0 = std::chrono::steady_clock::now();
      check(file->flush_to_disk().ok());
      flushing += std::chrono::steady_clock::now() - f0;
      writing += f0 - w0;
    }
    flush_ms = std::chrono::duration<double, std::milli>(flushing).count() / 64;
    write_ms = std::chrono::duration<double, std::milli>(writing).count() / 64;
    (void)file->close();
    fs::remove(probe);
  }
  const auto mbit = [](double seconds) { return static_cast<double>(kPackageBytes) * 8 / 1e6 / seconds; };
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.SetBytesProcessed(static_cast<std::int64_t>(kPackageBytes) * state.iterations());
  state.counters["Mbit_per_s"] = mbit(median(agent_seconds));
  state.counters["curl_Mbit_per_s"] = mbit(median(curl_seconds));
  state.counters["ratio_to_curl"] = median(curl_seconds) / median(agent_seconds);
  state.counters["flush_ms_per_range"] = flush_ms;
  state.counters["write_ms_per_range"] = write_ms;
  // The disk's bound: 1 MiB appended and flushed in write_ms + flush_ms.
  const double disk_mbit = static_cast<double>(au::kRangeBytes) * 8 / 1e6 / ((write_ms + flush_ms) / 1000);
  state.counters["disk_bound_Mbit_per_s"] = disk_mbit;
  // A range must be on disk before the next is asked for, so the best such
  // download pays curl's fetch and the disk's append and flush one after the
  // other.
  const double serial_bound = 1 / (1 / disk_mbit + 1 / mbit(median(curl_seconds)));
  state.counters["serial_bound_Mbit_per_s"] = serial_bound;
  state.counters["ratio_to_serial_bound"] = mbit(median(agent_seconds)) / serial_bound;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  fs::remove(final_path);
}
BENCHMARK(BM_DownloadOneGibibyte)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
