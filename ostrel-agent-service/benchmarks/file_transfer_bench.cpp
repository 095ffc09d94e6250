// The file-transfer back end on 1 GiB. An upload (begin_upload, chunks of
// 65,455 bytes, finish with its re-hash and publish) against the same bytes
// written through the host layer with a flush every MiB, then read back and
// hashed once; and open_download (which hashes the whole file) against a
// plain SHA-256 read of it. Each pair runs in the same process, alternating
// for three rounds, and the best of each is compared. Goals: the upload at least 0.8 of the plain write
// (upload_vs_plain), the download at least 0.9 of the plain hash
// (download_vs_plain), resident memory growing by less than 4 MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "file_transfer/transfer_disk.hpp"
#include "file_transfer/windows_file_system.hpp"
#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "resident_memory.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace ft = ostrel::service::file_transfer;
namespace df = ostrel::platform::drive_files;
using ostrel::benchmarks::reset_peak;
using ostrel::benchmarks::status_kib;

constexpr std::uint64_t kBytes = 1ull << 30;
constexpr std::size_t kChunk = ft::kMaxChunkPayload;
const std::string kFileId = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kSeed = 7;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "file transfer benchmark: %s\n", what);
    std::abort();
  }
}

std::string content_digest() {
  ostrel::service::file_transfer::testing::ContentStream c(kSeed);
  ostrel::core::Sha256Stream s;
  std::vector<std::uint8_t> block;
  for (std::uint64_t at = 0; at < kBytes; at += kChunk) {
    c.next(block, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kBytes - at)));
    s.update(block);
  }
  return s.finish_hex();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Disk {
  ostrel::testing::ScopedHostRoot host;
  Disk() {
    fs::create_directories(host.root() / "d");
    check(ostrel::platform::drives::set_drive_table({{'D', ostrel::platform::drives::DriveType::kFixed, "d"}}).ok(),
          "drive table");
  }
  std::vector<ft::RemoteRoot> roots() const { return {{"D", "D:\\", "D:"}}; }
};

// The plain way: write with a flush every MiB, read back and hash once.
double plain_write(const std::string& expected) {
  const auto t0 = std::chrono::steady_clock::now();
  auto file = df::create_file(u"D:\\plain.bin", df::kFileReadData | df::kFileWriteData, df::kShareRead,
                              df::kCreateNew, 0);
  check(file.ok(), "plain create");
  ostrel::service::file_transfer::testing::ContentStream c(kSeed);
  std::vector<std::uint8_t> block;
  std::uint64_t unflushed = 0;
  for (std::uint64_t at = 0; at < kBytes; at += kChunk) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kBytes - at));
    c.next(block, n);
    check(df::write_file(*file, block).ok(), "plain write");
    unflushed += n;
    if (unflushed >= (1u << 20) || at + n == kBytes) {
      check(df::flush_file_buffers(*file).ok(), "plain flush");
      unflushed = 0;
    }
  }
  check(df::set_file_pointer(*file, 0).ok(), "plain seek");
  ostrel::core::Sha256Stream s;
  std::vector<std::uint8_t> read(kChunk);
  for (;;) {
    auto n = df::read_file(*file, read);
    check(n.ok(), "plain read");
    if (*n == 0) break;
    s.update({read.data(), *n});
  }
  check(s.finish_hex() == expected, "plain digest");
  return seconds_since(t0);
}

double upload(const ft::WindowsFileSystem& files, const std::string& expected) {
  const auto t0 = std::chrono::steady_clock::now();
  auto up = files.begin_upload("D:\\upload.bin", kFileId, kBytes, expected, 0, std::nullopt);
  check(up.ok(), "begin_upload");
  ostrel::service::file_transfer::testing::ContentStream c(kSeed);
  ft::TransferChunk chunk;
  chunk.file_id = kFileId;
  for (std::uint64_t at = 0; at < kBytes; at += kChunk) {
    c.next(chunk.payload, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kBytes - at)));
    chunk.offset = at;
    check(up->write_chunk(chunk).ok(), "write_chunk");
  }
  ft::PublishAuthorization a;
  a.keep_going = [] { return true; };
  auto done = std::move(*up).finish(std::nullopt, a);
  check(done.ok() && done->sha256 == expected, "finish");
  return seconds_since(t0);
}

// `ours` against the plain way `plain`, alternating, three rounds: the best
// time of each (a shared disk's other writers only ever slow a round down),
// and the growth of resident memory while ours runs. `ratio` names plain
// time over ours.
template <typename Plain, typename Ours>
void compare(benchmark::State& state, const char* ratio, Plain&& plain, Ours&& ours) {
  constexpr int kRounds = 3;
  double ours_s = 0, plain_s = 0;
  std::uint64_t growth_kib = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double p = plain();
      const std::uint64_t before = status_kib("VmRSS");
      reset_peak();
      const double o = ours();
      const std::uint64_t peak = status_kib("VmHWM");
      growth_kib = std::max(growth_kib, peak > before ? peak - before : 0);
      plain_s = round == 0 ? p : std::min(plain_s, p);
      ours_s = round == 0 ? o : std::min(ours_s, o);
    }
    state.SetIterationTime(ours_s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes) * state.iterations());
  state.counters["plain_s"] = plain_s;
  state.counters[ratio] = plain_s / ours_s;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_UploadOneGibibyte(benchmark::State& state) {
  Disk disk;
  ft::WindowsFileSystem files(disk.roots());
  const std::string expected = content_digest();
  compare(
      state, "upload_vs_plain",
      [&] {
        fs::remove(disk.host.root() / "d" / "plain.bin");
        fs::remove(disk.host.root() / "d" / "upload.bin");
        return plain_write(expected);
      },
      [&] { return upload(files, expected); });
}
BENCHMARK(BM_UploadOneGibibyte)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DownloadOneGibibyte(benchmark::State& state) {
  Disk disk;
  ft::WindowsFileSystem files(disk.roots());
  const std::string expected = content_digest();
  (void)plain_write(expected);
  compare(
      state, "download_vs_plain",
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto plain = ostrel::core::sha256_file_hex(disk.host.root() / "d" / "plain.bin", kChunk);
        check(plain.ok() && *plain == expected, "plain hash");
        return seconds_since(t0);
      },
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto dl = files.open_download("D:\\plain.bin", 0, [] { return true; });
        check(dl.ok() && dl->sha256 == expected, "open_download");
        return seconds_since(t0);
      });
}
BENCHMARK(BM_DownloadOneGibibyte)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
