// An upload whose process is killed at random points resumes where the disk
// stands and publishes the exact file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "file_transfer/windows_file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "base/encoding.hpp"
#include "transfer_disk.hpp"

namespace ostrel::service::file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::TransferDisk;

TEST_F(TransferDisk, AnUploadKilledAtRandomPointsResumesAtTheDataFilesLength) {
  constexpr std::size_t kSize = 64u << 20;
  constexpr std::uint64_t kSeed = 45;
  const std::string file_id = "00112233445566778899aabbccddeeff";
  const fs::path part = d() / (".ostrel-" + file_id + ".part");
  const fs::path meta = d() / (".ostrel-" + file_id + ".meta");
  const auto bytes = testing::content(kSize, kSeed);
  WindowsFileSystem files(roots());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uint64_t last = 0;
  for (int round = 0; round < 4; ++round) {
    auto job = platform::Job::create();
    ASSERT_TRUE(job.ok());
    platform::ProcessOptions o;
    o.executable = OSTREL_TRANSFER_TEST_PEER;
    o.arguments = {"D:\\big.bin", file_id, std::to_string(kSize), std::to_string(kSeed)};
    o.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + host_.root().string()};
    o.standard_error = platform::StdioSpec::parent();
    auto started = platform::start_process(o, &*job);
    ASSERT_TRUE(started.ok()) << started.error().message;
    const std::uint64_t threshold = std::uniform_int_distribution<std::uint64_t>(last, kSize)(rng);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && !started->process.exit_status()) {
      const auto now_size = fs::file_size(part, ec);
      if (!ec && now_size >= threshold) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(started->process.exit_status().has_value()) << "the peer ended by itself";
    ASSERT_TRUE(started->process.terminate(9).ok());
    ASSERT_EQ(started->process.wait_for(std::chrono::seconds(30)), platform::WaitOutcome::kExited);

    const bool both = fs::exists(part) && fs::exists(meta);
    const std::uint64_t on_disk = both ? fs::file_size(part) : 0;
    auto up = files.begin_upload("D:\\big.bin", file_id, kSize, testing::digest(bytes), 0, std::nullopt);
    ASSERT_TRUE(up.ok()) << up.error();
    EXPECT_EQ(up->resume_offset(), on_disk) << "round " << round;
    last = up->resume_offset();
  }

  auto up = files.begin_upload("D:\\big.bin", file_id, kSize, testing::digest(bytes), 0, std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error();
  for (std::uint64_t at = up->resume_offset(); at < kSize;) {
    const std::size_t n = std::min<std::size_t>(kMaxChunkPayload, kSize - at);
    ASSERT_TRUE(up->write_chunk(testing::chunk_of(file_id, bytes, at, n)).ok());
    at += n;
  }
  PublishAuthorization a;
  a.keep_going = [] { return true; };
  auto done = std::move(*up).finish(std::nullopt, a);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->sha256, testing::digest(bytes));
  EXPECT_EQ(core::sha256_hex(core::encoding::as_bytes(ostrel::testing::read_file(d() / "big.bin"))),
            testing::digest(bytes));
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace ostrel::service::file_transfer
