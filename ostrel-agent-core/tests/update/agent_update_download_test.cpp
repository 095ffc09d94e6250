#include "update/agent_update/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string package(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

std::string digest_of(const std::string& bytes) { return sha256_hex(encoding::as_bytes(bytes)); }

// Serves ranges of `bytes`, recording each; `bend` may change a body or fail.
class FakeFetcher final : public RangeFetcher {
 public:
  explicit FakeFetcher(std::string bytes) : bytes_(std::move(bytes)) {}
  Status<std::string> fetch(std::uint64_t first, std::uint64_t last, std::string& body) override {
    ranges.emplace_back(first, last);
    body = bytes_.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    if (bend) return bend(ranges.size(), body);
    return {};
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::function<Status<std::string>(std::size_t call, std::string& body)> bend;

 private:
  std::string bytes_;
};

class DownloadTest : public ::testing::Test {
 protected:
  fs::path part() const { return dir_.path() / "job-1.part"; }
  fs::path final_file() const { return dir_.path() / "job-1.zip"; }
  Result<fs::path, std::string> run(FakeFetcher& fetcher, const std::string& bytes, std::string digest = {}) {
    return download_verified(part(), final_file(), bytes.size(), digest.empty() ? digest_of(bytes) : digest, fetcher);
  }
  TempDir dir_;
};

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST_F(DownloadTest, FetchesInMebibyteRangesThenTakesTheFinalName) {
  const std::string bytes = package(2'500'000);
  FakeFetcher fetcher(bytes);
  auto done = run(fetcher, bytes);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, final_file());
  EXPECT_EQ(fetcher.ranges, (Ranges{{0, 1048575}, {1048576, 2097151}, {2097152, 2499999}}));
  EXPECT_EQ(read_file(final_file()), bytes);
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(DownloadTest, ResumesAfterTheRangesAlreadyFlushed) {
  const std::string bytes = package(2'500'000);
  write_file(part(), bytes.substr(0, 1'048'576));
  FakeFetcher fetcher(bytes);
  ASSERT_TRUE(run(fetcher, bytes));
  EXPECT_EQ(fetcher.ranges, (Ranges{{1048576, 2097151}, {2097152, 2499999}}));

  // A failure in the middle keeps what came before it for the next attempt.
  FakeFetcher failing(bytes);
  failing.bend = [](std::size_t call, std::string&) -> Status<std::string> {
    if (call == 2) return fail(std::string("I/O error or request timeout"));
    return {};
  };
  fs::remove(final_file());
  EXPECT_EQ(run(failing, bytes).error(), "I/O error or request timeout");
  EXPECT_EQ(fs::file_size(part()), 1'048'576u);
  FakeFetcher again(bytes);
  ASSERT_TRUE(run(again, bytes));
  EXPECT_EQ(again.ranges.front().first, 1'048'576u);
}

// The digest covers the bytes on disk, not only those fetched in this run.
TEST_F(DownloadTest, AResumedPartialWhoseFirstRangeChangedOnDiskFailsTheFinalCheck) {
  const std::string bytes = package(2'500'000);
  std::string damaged = bytes.substr(0, 1'048'576);
  damaged[4096] ^= 1;
  write_file(part(), damaged);
  FakeFetcher fetcher(bytes);
  EXPECT_EQ(run(fetcher, bytes).error(), kDigestMismatch);
  EXPECT_EQ(fetcher.ranges, (Ranges{{1048576, 2097151}, {2097152, 2499999}}));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(DownloadTest, APartialOfTheWrongSizeOrContentStartsOver) {
  const std::string bytes = package(3000);
  write_file(part(), bytes + "x");
  FakeFetcher longer(bytes);
  ASSERT_TRUE(run(longer, bytes));
  EXPECT_EQ(longer.ranges, (Ranges{{0, 2999}})) << "a longer partial is deleted";

  write_file(part(), bytes);
  FakeFetcher complete(bytes);
  ASSERT_TRUE(run(complete, bytes));
  EXPECT_TRUE(complete.ranges.empty()) << "a complete, right partial needs no request";
  EXPECT_EQ(read_file(final_file()), bytes);

  std::string wrong = bytes;
  wrong[10] ^= 1;
  write_file(part(), wrong);
  FakeFetcher refetch(bytes);
  ASSERT_TRUE(run(refetch, bytes));
  EXPECT_EQ(refetch.ranges, (Ranges{{0, 2999}}));
  EXPECT_EQ(read_file(final_file()), bytes) << "the old final file is replaced";
}

TEST_F(DownloadTest, ARangeOfTheWrongLengthOrAWrongDigestIsRefused) {
  const std::string bytes = package(1'048'576 + 100);
  for (int delta : {-1, +1}) {
    FakeFetcher bent(bytes);
    bent.bend = [delta](std::size_t call, std::string& body) -> Status<std::string> {
      if (call == 2) {
        if (delta < 0) body.pop_back();
        else body.push_back('x');
      }
      return {};
    };
    EXPECT_EQ(run(bent, bytes).error(), kIncompleteRange);
    EXPECT_EQ(fs::file_size(part()), 1'048'576u) << "the first range stays";
    fs::remove(part());
  }
  FakeFetcher fetcher(bytes);
  EXPECT_EQ(run(fetcher, bytes, std::string(64, '0')).error(), kDigestMismatch);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(final_file()));
}

TEST_F(DownloadTest, DigestsCompareIgnoringCase) {
  const std::string bytes = package(100);
  write_file(part(), bytes);
  EXPECT_TRUE(*hash_matches(part(), encoding::ascii_uppercase(digest_of(bytes))));
  EXPECT_FALSE(*hash_matches(part(), digest_of(bytes).substr(1)));
  EXPECT_FALSE(hash_matches(dir_.path() / "missing", digest_of(bytes)));
}

TEST(RangeReplyHeadTest, ReadsTheFinalHeadOnly) {
  RangeReplyHead head;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 206 Partial Content\r\n",
                           "content-range:  bytes 0-9/10 \r\n", "ETag: \"x\"\r\n", "\r\n"}) {
    head.add_line(line);
  }
  EXPECT_TRUE(head.complete());
  EXPECT_EQ(head.status(), 206);
  EXPECT_EQ(head.content_range(), "bytes 0-9/10");

  RangeReplyHead twice;
  for (const char* line : {"HTTP/2 206\r\n", "Content-Range: bytes 0-9/10\r\n", "Content-Range: bytes 0-9/10\r\n"}) {
    twice.add_line(line);
  }
  EXPECT_FALSE(twice.content_range()) << "two values are no exact answer";
  EXPECT_FALSE(twice.complete());
  EXPECT_EQ(expected_content_range(1048576, 2097151, 2500000), "bytes 1048576-2097151/2500000");
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(downloads()); }
  fs::path updates() const { return dir_.path() / "updates"; }
  fs::path downloads() const { return updates() / "downloads"; }
  TempDir dir_;
};

TEST_F(CleanupTest, RemovesTheJobsFilesAndNothingElse) {
  write_file(updates() / "ostrel-agent-provision-update.exe", "tool");
  write_file(downloads() / "job-1.zip", "zip");
  write_file(downloads() / "job-1.msi", "msi");
  write_file(downloads() / "job-1.part", "part");
  write_file(downloads() / "job-2.zip", "other job");
  fs::create_directories(downloads() / "job-1.extract" / "windows-x86_64");
  write_file(downloads() / "job-1.extract" / "windows-x86_64" / "install-ostrel-agent.ps1", "script");
  TempDir outside;
  write_file(outside.path() / "keep", "outside");
  fs::create_directory_symlink(outside.path(), downloads() / "job-1.extract" / "link");

  ASSERT_TRUE(cleanup_update_artifacts(dir_.path(), "job-1"));
  EXPECT_FALSE(fs::exists(updates() / "ostrel-agent-provision-update.exe"));
  EXPECT_FALSE(fs::exists(downloads() / "job-1.zip"));
  EXPECT_FALSE(fs::exists(downloads() / "job-1.msi"));
  EXPECT_FALSE(fs::exists(downloads() / "job-1.extract"));
  EXPECT_TRUE(fs::exists(outside.path() / "keep")) << "a link in the tree is removed, not followed";
  EXPECT_TRUE(fs::exists(downloads() / "job-1.part"));
  EXPECT_TRUE(fs::exists(downloads() / "job-2.zip"));
  ASSERT_TRUE(cleanup_update_artifacts(dir_.path(), "job-1")) << "nothing left is fine";

  ASSERT_TRUE(cleanup_failed_update_part(dir_.path(), "job-1"));
  EXPECT_FALSE(fs::exists(downloads() / "job-1.part"));
  ASSERT_TRUE(cleanup_failed_update_part(dir_.path(), "job-1"));
}

TEST_F(CleanupTest, AnUnsafeJobIdTouchesNothing) {
  write_file(updates() / "ostrel-agent-provision-update.exe", "tool");
  for (const std::string& job : {std::string(), std::string(129, 'j'), std::string("a/b"), std::string("a\\b")}) {
    EXPECT_EQ(cleanup_update_artifacts(dir_.path(), job).error(), kUnsafeCleanupJob) << job;
    EXPECT_EQ(cleanup_failed_update_part(dir_.path(), job).error(), kUnsafePartCleanupJob) << job;
  }
  EXPECT_TRUE(fs::exists(updates() / "ostrel-agent-provision-update.exe"));
}

TEST_F(CleanupTest, AFailedRemovalStopsTheCleanup) {
  fs::create_directories(downloads() / "job-1.zip" / "inside");  // a folder where a file is expected
  write_file(downloads() / "job-1.msi", "msi");
  auto cleaned = cleanup_update_artifacts(dir_.path(), "job-1");
  ASSERT_FALSE(cleaned);
  EXPECT_TRUE(fs::exists(downloads() / "job-1.msi")) << "what comes after the failure stays";
}

}  // namespace
}  // namespace ostrel::core::agent_update
