#include "file_transfer/windows_fs/safe_directory.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "file_transfer/transfer_codes.hpp"
#include "file_transfer/windows_file_system.hpp"
#include "ostrel/platform/ascii.hpp"
#include "transfer_disk.hpp"

namespace ostrel::service::file_transfer::windows_fs {
namespace {

namespace fs = std::filesystem;
using file_transfer::testing::TransferDisk;

constexpr std::string_view kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

class SafeDirectoryTest : public TransferDisk {
 protected:
  void SetUp() override {
    TransferDisk::SetUp();
    fs::create_directories(d() / "Data" / "Sub");
    std::ofstream(d() / "Data" / "file.txt") << "hello";
  }
  SafeDirectory open(std::string_view path, bool writable = false) {
    WindowsFileSystem files(roots());
    auto dir = files.safe_directory_for_path(path, writable);
    EXPECT_TRUE(dir.ok()) << (dir.ok() ? "" : dir.error());
    return dir.ok() ? std::move(dir).value() : SafeDirectory();
  }
};

TEST_F(SafeDirectoryTest, LinksAndSecondHardLinksAreRefusedAtEveryLevel) {
  fs::create_directory_symlink(d() / "Data" / "Sub", d() / "Data" / "dir-link");
  fs::create_symlink(d() / "Data" / "file.txt", d() / "Data" / "file-link");
  fs::create_hard_link(d() / "Data" / "file.txt", d() / "Data" / "second");
  fs::create_directory_symlink(d(), host_.root() / "linked");
  ASSERT_TRUE(platform::drives::set_drive_table({{'D', platform::drives::DriveType::kFixed, "d"},
                                                 {'L', platform::drives::DriveType::kFixed, "linked"}})
                  .ok());
  std::vector<RemoteRoot> with_link = roots();
  with_link.push_back({"L", "L:\\", "L:"});
  WindowsFileSystem files(with_link);
  const auto never = [] { return true; };
  struct Case {
    const char* name;
    std::string path;
    bool download;
    std::string_view code;
  } cases[] = {
      {"root is a link", "L:\\", false, codes::kReparsePointNotAllowed},
      {"folder level is a link", "D:\\Data\\dir-link", false, codes::kReparsePointNotAllowed},
      {"below a linked level", "D:\\Data\\dir-link\\x", false, codes::kReparsePointNotAllowed},
      {"file is a link", "D:\\Data\\file-link", true, codes::kReparsePointNotAllowed},
      {"second hard link", "D:\\Data\\second", true, codes::kReparsePointNotAllowed},
      {"missing level", "D:\\Nope\\x", false, codes::kPathUnavailable},
      {"listing a file", "D:\\Data\\file.txt", false, codes::kPathUnavailable},
      {"downloading a folder", "D:\\Data\\Sub", true, codes::kPathUnavailable},
      {"missing file", "D:\\Data\\none.txt", true, codes::kFileUnavailable},
      {"no root", "Q:\\x", false, codes::kRootUnavailable},
  };
  for (const auto& c : cases) {
    std::string error;
    if (c.download) {
      auto r = files.open_download(c.path, 0, never);
      error = r.ok() ? "" : r.error();
    } else {
      auto r = files.list_directory(c.path, std::nullopt, 256, kMaxMessageBytes);
      error = r.ok() ? "" : r.error();
    }
    EXPECT_EQ(error, c.code) << c.name;
  }
  SafeDirectory data = open("D:\\Data");
  EXPECT_EQ(open_relative(data.handle(), "Sub\\x", kReadAccess, df::kShareRead, df::kFileOpen, kFileOptions, 0)
                .error()
                .code,
            codes::kInvalidPath);
  EXPECT_FALSE(data.try_open_regular("none.txt", false)->has_value());
  EXPECT_FALSE(*data.target_exists("none.txt"));
  EXPECT_TRUE(*data.target_exists("dir-link"));  // links and folders count as taken names
  std::set<std::string> listed;
  const auto entries = data.entries();
  ASSERT_TRUE(entries.ok());
  for (const auto& e : *entries) listed.insert(e.name);
  EXPECT_EQ(listed, (std::set<std::string>{"Sub", "file.txt", "second"}));
}

TEST_F(SafeDirectoryTest, AncestorsStayHeldWithoutDeleteSharing) {
  SafeDirectory sub = open("D:\\Data\\Sub");
  EXPECT_EQ(sub.depth(), 2u);  // D:\ and D:\Data
  auto data = df::create_file(u"D:\\Data", df::kDelete | df::kFileReadAttributes, df::kShareRead | df::kShareWrite | df::kShareDelete,
                              df::kOpenExisting, df::kFlagBackupSemantics);
  EXPECT_EQ(data.error(), df::kErrorSharingViolation);
}

TEST_F(SafeDirectoryTest, QuotaCountsOtherPartialUploadsAndTheFreeSpace) {
  SafeDirectory data = open("D:\\Data", true);
  const std::string mine(32, 'b');
  EXPECT_TRUE(data.check_quota(mine, kTransferLimitBytes, 0).ok());
  EXPECT_EQ(data.check_quota(mine, kTransferLimitBytes + 1, 0).error(), codes::kFileExceedsTransferLimit);
  for (int i = 0; i < 31; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    std::ofstream(d() / "Data" / (".ostrel-" + std::string(id) + ".part")) << "x";
  }
  std::ofstream(d() / "Data" / (".ostrel-" + platform::ascii_uppercase(mine) + ".part")) << "mine";
  EXPECT_TRUE(data.check_quota(mine, 10, 10).ok());
  EXPECT_EQ(data.check_quota(mine, kTransferLimitBytes, 0).error(), codes::kPartialUploadQuotaExceeded);
  std::ofstream(d() / "Data" / (".ostrel-" + std::string(32, 'f') + ".part")) << "x";
  EXPECT_EQ(data.check_quota(mine, 10, 10).error(), codes::kPartialUploadQuotaExceeded);
  df::testing::set_free_bytes_available(kFreeSpaceReserveBytes + 9);
  EXPECT_EQ(open("D:\\Data", true).check_quota(std::string(32, 'c'), 10, 10).error(), codes::kInsufficientDiskSpace);
}

TEST_F(SafeDirectoryTest, StalePartialFilesGoUnlessHeldOrLinked) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7 + 1);
  const std::string b(32, 'b'), c(32, 'c'), e(32, 'E');
  for (const auto& id : {b, c, e}) {
    for (const char* ext : {".part", ".meta"}) {
      std::ofstream(d() / "Data" / (".ostrel-" + id + ext)) << "x";
      fs::last_write_time(d() / "Data" / (".ostrel-" + id + ext), old);
    }
  }
  const std::string lookalike = ".ostrel-" + std::string(31, 'a') + ".part";
  std::ofstream(d() / "Data" / lookalike) << "x";
  fs::last_write_time(d() / "Data" / lookalike, old);
  fs::create_hard_link(d() / "Data" / (".ostrel-" + c + ".part"), d() / "Data" / "keeper");
  std::ofstream(d() / "Data" / (".ostrel-" + std::string(kA) + ".part")) << "fresh";

  SafeDirectory data = open("D:\\Data", true);
  auto held = data.open_regular(".ostrel-" + b + ".part", true, false);
  ASSERT_TRUE(held.ok());
  data.cleanup_stale(kStalePartialAge, core::unix_now_ms(*core::system_clocks().wall));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(d() / "Data")) left.insert(entry.path().filename().string());
  EXPECT_TRUE(left.count(".ostrel-" + b + ".part"));  // held by an upload in progress
  EXPECT_FALSE(left.count(".ostrel-" + b + ".meta"));
  EXPECT_TRUE(left.count(".ostrel-" + c + ".part"));  // a second link
  EXPECT_FALSE(left.count(".ostrel-" + c + ".meta"));
  EXPECT_FALSE(left.count(".ostrel-" + e + ".part"));  // upper-case digits count too
  EXPECT_TRUE(left.count(lookalike));
  EXPECT_TRUE(left.count(".ostrel-" + std::string(kA) + ".part"));
}

TEST_F(SafeDirectoryTest, PublishingNeverReplaces) {
  SafeDirectory data = open("D:\\Data", true);
  auto created = data.create_regular(".ostrel-" + std::string(kA) + ".part");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(data.publish_no_replace(*created, "FILE.txt").error(), codes::kDestinationPublishFailed);
  EXPECT_EQ(ostrel::testing::read_file(d() / "Data" / "file.txt"), "hello");
  EXPECT_TRUE(fs::exists(d() / "Data" / (".ostrel-" + std::string(kA) + ".part")));
  EXPECT_EQ(data.publish_no_replace(*created, "").error(), codes::kDestinationPublishFailed);
  EXPECT_TRUE(data.publish_no_replace(*created, "new.txt").ok());
  EXPECT_TRUE(fs::exists(d() / "Data" / "new.txt"));
}

TEST(ListingBuffer, MalformedRecordsAreRefused) {
  alignas(8) std::uint8_t buffer[512] = {};
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(buffer + at, &v, 4); };
  const char16_t name[] = u"ab";
  put32(0, 112);
  put32(60, 4);
  std::memcpy(buffer + 104, name, 4);
  put32(112 + 60, 4);
  std::memcpy(buffer + 112 + 104, name, 4);
  std::vector<DirEntry> out;
  ASSERT_TRUE(parse_listing_buffer(buffer, out).ok());
  EXPECT_EQ(out.size(), 2u);
  put32(112 + 60, 3);  // odd name length
  EXPECT_EQ(parse_listing_buffer(buffer, out).error(), codes::kDirectoryUnavailable);
  put32(112 + 60, 4096);  // runs past the buffer
  EXPECT_EQ(parse_listing_buffer(buffer, out).error(), codes::kDirectoryUnavailable);
  put32(112 + 60, 4);
  put32(0, 512 - 112 + 8);  // the second record starts too late
  EXPECT_EQ(parse_listing_buffer(buffer, out).error(), codes::kDirectoryUnavailable);
  EXPECT_EQ(file_time_to_unix_ms(116444736000000000), 0u);
  EXPECT_FALSE(file_time_to_unix_ms(116444735999999999).has_value());
}

}  // namespace
}  // namespace ostrel::service::file_transfer::windows_fs
