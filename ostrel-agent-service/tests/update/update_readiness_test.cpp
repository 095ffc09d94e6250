#include "update/update_readiness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;

struct FixedClock final : core::WallClock {
  explicit FixedClock(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point now() const override { return t_; }
  std::chrono::system_clock::time_point t_;
};

FixedClock at_ms(std::int64_t ms) {
  return FixedClock(std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}});
}

constexpr std::string_view kSha = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(UpdateReadiness, MarkerBytesAreCompactInFixedKeyOrder) {
  UpdateReadiness readiness{"12345678-1234-5678-9abc-def001234567", std::string(kSha), 1'700'000'000'123, "0.2.132"};
  EXPECT_EQ(serialize_update_readiness(readiness),
            R"({"boot_id":"12345678-1234-5678-9abc-def001234567","executable_sha256":")" + std::string(kSha) +
                R"(","heartbeat_at_ms":1700000000123,"version":"0.2.132"})");
  readiness.boot_id.reset();
  readiness.heartbeat_at_ms = UINT64_MAX;
  EXPECT_EQ(serialize_update_readiness(readiness),
            R"({"boot_id":null,"executable_sha256":")" + std::string(kSha) +
                R"(","heartbeat_at_ms":18446744073709551615,"version":"0.2.132"})");
}

TEST(UpdateReadiness, BootIdIsFormattedFromGuidMemoryLayout) {
  const pf::GuidBytes guid = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                              0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67};
  EXPECT_EQ(format_boot_id(guid), std::optional<std::string>("12345678-1234-5678-9abc-def001234567"));
  const pf::GuidBytes high = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                              0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  EXPECT_EQ(format_boot_id(high), std::optional<std::string>("ccddeeff-aabb-8899-7766-554433221100"));
  pf::GuidBytes zero{};
  EXPECT_EQ(format_boot_id(zero), std::nullopt);
  zero[15] = 1;
  EXPECT_EQ(format_boot_id(zero), std::optional<std::string>("00000000-0000-0000-0000-000000000001"));
  // The host's own boot id survives the round trip through its text.
  if (auto text = current_boot_id()) {
    auto bytes = pf::guid_bytes_from_text(*text);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(format_boot_id(*bytes), text);
  }
}

TEST(UpdateReadiness, HashFileReadsPastTheFirstBlock) {
  ostrel::testing::TempDir dir;
  struct Case {
    std::string contents;
    std::string_view sha256;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1'000'000, 'a'), kSha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents.size());
    const fs::path path = dir.path() / "blob";
    ostrel::testing::write_file(path, c.contents);
    auto digest = hash_file(path);
    ASSERT_TRUE(digest.ok()) << digest.error();
    EXPECT_EQ(digest.value(), c.sha256);
  }
  auto missing = hash_file(dir.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().empty());
  auto directory = hash_file(dir.path());
  EXPECT_FALSE(directory.ok());
}

TEST(UpdateReadiness, TheRememberedDigestFollowsTheFileAtThePath) {
  ostrel::testing::TempDir dir;
  const fs::path path = dir.path() / "service.exe";
  const fs::path other = dir.path() / "other.exe";
  constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  constexpr std::string_view kAbd = "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";
  ostrel::testing::write_file(path, "abc");
  EXPECT_EQ(remembered_file_digest(path).value(), kAbc);
  EXPECT_EQ(remembered_file_digest(path).value(), kAbc);
  ostrel::testing::write_file(path, "abd");
  EXPECT_EQ(remembered_file_digest(path).value(), kAbd) << "written in place, same size";
  ostrel::testing::write_file(other, "abc");
  fs::rename(other, path);
  EXPECT_EQ(remembered_file_digest(path).value(), kAbc) << "another file under the name";
  fs::remove(path);
  EXPECT_FALSE(remembered_file_digest(path).ok());
}

TEST(UpdateReadiness, UnixTimeIsSaturated) {
  EXPECT_EQ(unix_time_ms_portable(at_ms(1'700'000'000'123)), 1'700'000'000'123u);
  EXPECT_EQ(unix_time_ms_portable(at_ms(-5)), 0u);
  EXPECT_GT(unix_time_ms_portable(), 1'600'000'000'000u);
}

TEST(UpdateReadiness, WritesMarkerForRunningExecutableAndCreatesFolder) {
  ostrel::testing::TempDir data;
  const FixedClock clock = at_ms(1'765'000'000'000);
  auto written = write_update_readiness(data.path(), clock);
  ASSERT_TRUE(written.ok()) << written.error();

  auto executable = pf::current_executable_path();
  ASSERT_TRUE(executable.ok());
  auto digest = hash_file(executable.value());
  ASSERT_TRUE(digest.ok());
  const UpdateReadiness expected{current_boot_id(), digest.value(), 1'765'000'000'000, std::string(kServiceVersion)};
  const fs::path marker = data.path() / "updates" / "ready.json";
  EXPECT_EQ(ostrel::testing::read_file(marker), serialize_update_readiness(expected));
  // Nothing but the marker is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(marker.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(UpdateReadiness, ReadersAlwaysSeeAWholeMarker) {
  ostrel::testing::TempDir data;
  UpdateReadiness first{std::nullopt, std::string(kSha), 1, "0.2.132"};
  UpdateReadiness second{"12345678-1234-5678-9abc-def001234567", std::string(kSha), 2, "0.2.132"};
  const std::string first_bytes = serialize_update_readiness(first);
  const std::string second_bytes = serialize_update_readiness(second);
  ASSERT_TRUE(write_update_readiness_marker(data.path(), first).ok());
  const fs::path marker = data.path() / "updates" / "ready.json";

  // A delete-then-rename writer leaves a moment without a marker; replacing
  // in one step never does.
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto bytes = pf::read_file_bounded(marker, 4096);
      if (!bytes || (bytes.value() != first_bytes && bytes.value() != second_bytes)) ++bad_reads;
    }
  });
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(write_update_readiness_marker(data.path(), i % 2 ? first : second).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);

  // A leftover temporary of this process is simply overwritten.
  const fs::path temporary = marker.parent_path() / ("ready." + std::to_string(pf::current_process_id()) + ".tmp");
  ostrel::testing::write_file(temporary, "leftover from a failed write");
  ASSERT_TRUE(write_update_readiness_marker(data.path(), second).ok());
  EXPECT_EQ(ostrel::testing::read_file(marker), second_bytes);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(UpdateReadiness, FailuresAreReportedAsText) {
  ostrel::testing::TempDir data;
  // "updates" is a file: the folder cannot be created.
  ostrel::testing::write_file(data.path() / "updates", "x");
  auto written = write_update_readiness_marker(data.path(), UpdateReadiness{});
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  fs::remove(data.path() / "updates");

  // The target is a directory: the move fails and nothing is lost.
  fs::create_directories(data.path() / "updates" / "ready.json" / "keep");
  written = write_update_readiness_marker(data.path(), UpdateReadiness{});
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(fs::exists(data.path() / "updates" / "ready.json" / "keep"));
}

TEST(UpdateReadiness, LinkInPlaceOfTheFolderIsRefusedAndNothingIsWrittenThroughIt) {
  ostrel::testing::TempDir data;
  ostrel::testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), data.path() / "updates");
  const FixedClock clock = at_ms(1'765'000'000'000);
  auto written = write_update_readiness(data.path(), clock);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "the path is a symbolic link or reparse point");
  written = write_update_readiness_marker(data.path(), UpdateReadiness{});
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "the path is a symbolic link or reparse point");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  EXPECT_TRUE(fs::is_symlink(data.path() / "updates"));
}

TEST(UpdateReadiness, MissingDataDirectoryIsCreatedProtected) {
  ostrel::testing::TempDir root;
  const fs::path data = root.path() / "Agent";
  ASSERT_TRUE(write_update_readiness_marker(data, UpdateReadiness{}).ok());
  EXPECT_EQ(pf::read_sddl(data).value_or(""), pf::kSddlSystemAdministratorsFullControlFolder);
  EXPECT_EQ(pf::read_sddl(data / "updates" / "ready.json").value_or(""), "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
}

}  // namespace
}  // namespace ostrel::service
