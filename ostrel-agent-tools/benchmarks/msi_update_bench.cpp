// The MSI update's local work: a contract-2 inspection of a package built
// with wixl (38 database opens), and hashing and copying 100 MiB the way the
// recovery copy does (64 KiB blocks, created new, flushed to disk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "agent_msi.hpp"
#include "msi_contract.hpp"
#include "recovery_msi.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pv = ostrel::provision;

constexpr std::size_t kBigFileBytes = 100u << 20;

ostrel::testing::TempDir& folder() {
  static ostrel::testing::TempDir dir;
  return dir;
}

const fs::path& package() {
  static const fs::path built = [] {
    auto p = ostrel::testing::build_agent_msi(folder().path(), "bench-agent", {});
    return p ? *p : fs::path();
  }();
  return built;
}

const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = folder().path() / "big.msi";
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(8192);
    for (std::size_t written = 0; written < kBigFileBytes; written += block.size() * 8) {
      for (auto& v : block) v = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

void BM_InspectContractTwoPackage(benchmark::State& state) {
  if (package().empty()) {
    state.SkipWithError("wixl could not build the package");
    return;
  }
  for (auto _ : state) {
    auto identity = pv::inspect_agent_msi(package());
    if (!identity) state.SkipWithError(identity.error().c_str());
    benchmark::DoNotOptimize(identity);
  }
  state.counters["opens"] = 38;
}
BENCHMARK(BM_InspectContractTwoPackage)->Unit(benchmark::kMillisecond);

void BM_HashRecoveryMsi100MiB(benchmark::State& state) {
  const fs::path& file = big_file();
  for (auto _ : state) {
    auto digest = pv::hash_recovery_msi(file);
    if (!digest) state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFileBytes));
}
BENCHMARK(BM_HashRecoveryMsi100MiB)->Unit(benchmark::kMillisecond);

void BM_CopyRecoveryMsi100MiB(benchmark::State& state) {
  const fs::path& file = big_file();
  const fs::path copy = folder().path() / "copy.msi";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
    auto copied = pv::copy_to_new_recovery_file(file, copy);
    if (!copied) state.SkipWithError(copied.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBigFileBytes));
}
BENCHMARK(BM_CopyRecoveryMsi100MiB)->Unit(benchmark::kMillisecond);

}  // namespace
