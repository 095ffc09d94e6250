#include "tray_runtime/session_activity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::tray_runtime {
namespace {

namespace fs = std::filesystem;

std::uint64_t now() { return core::unix_ms_saturating(std::chrono::system_clock::now()); }

class SessionActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_session_activity_for_testing(); }
  void TearDown() override { reset_session_activity_for_testing(); }
  fs::path lease() const { return dir_.path() / "tray-session.json"; }
  testing::TempDir dir_;
};

TEST_F(SessionActivityTest, NothingIsWrittenBeforeTheDirectoryIsSet) {
  record_rtc_session_activity(true);
  EXPECT_FALSE(fs::exists(lease()));
}

TEST_F(SessionActivityTest, TheDirectoryIsSetOnceAndMustBeTrusted) {
  const fs::path real = dir_.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir_.path() / "junction");
  testing::write_file(dir_.path() / "file", "");
  EXPECT_EQ(configure_session_activity(dir_.path() / "junction").error(), kUntrustedDirectory);
  EXPECT_EQ(configure_session_activity(dir_.path() / "file").error(), kUntrustedDirectory);
  auto missing = configure_session_activity(dir_.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind(kInspectFailedPrefix, 0), 0u);
  EXPECT_GT(missing.error().size(), kInspectFailedPrefix.size());

  testing::write_file(lease(), "left by a previous run");
  ASSERT_TRUE(configure_session_activity(dir_.path()).ok());
  EXPECT_FALSE(fs::exists(lease())) << "a stale lease is removed";
  record_rtc_session_activity(true);
  const std::string written = testing::read_file(lease());
  EXPECT_EQ(configure_session_activity(dir_.path()).error(), kAlreadyConfigured);
  EXPECT_EQ(testing::read_file(lease()), written) << "the second call touched nothing";
}

TEST_F(SessionActivityTest, ARenewalLastsTenSecondsAndIsWrittenExactly) {
  ASSERT_TRUE(configure_session_activity(dir_.path()).ok());
  const std::uint64_t before = now();
  record_rtc_session_activity(true);
  const std::uint64_t after = now();
  const std::string text = testing::read_file(lease());
  auto parsed = parse_lease(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_GE(parsed->active_until_ms, before + 10'000);
  EXPECT_LE(parsed->active_until_ms, after + 10'000);
  EXPECT_EQ(text, lease_text(parsed->active_until_ms));
  EXPECT_EQ(lease_text(5), R"({"active_until_ms":5,"schema_version":1})");
  EXPECT_EQ(read_session_lease(dir_.path(), after), parsed->active_until_ms);
  record_rtc_session_activity(false);
  EXPECT_FALSE(fs::exists(lease()));
}

TEST_F(SessionActivityTest, TheReaderAcceptsOnlyALeaseInItsWindow) {
  const std::uint64_t t = 1'700'000'000'000;
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ends now", lease_text(t), true},
      {"ended a moment ago", lease_text(t - 1), false},
      {"12 s ahead", lease_text(t + 12'000), true},
      {"beyond 12 s", lease_text(t + 12'001), false},
      {"members reversed, white space", " {\"schema_version\":1, \"active_until_ms\":" + std::to_string(t) + "}\n", true},
      {"schema 2", R"({"active_until_ms":)" + std::to_string(t) + R"(,"schema_version":2})", false},
      {"an extra member", R"({"active_until_ms":)" + std::to_string(t) + R"(,"schema_version":1,"note":"x"})", false},
      {"negative end", R"({"active_until_ms":-1,"schema_version":1})", false},
      {"fractional end", R"({"active_until_ms":1.5,"schema_version":1})", false},
      {"a member missing", R"({"active_until_ms":)" + std::to_string(t) + "}", false},
      {"257 bytes", lease_text(t) + std::string(257 - lease_text(t).size(), ' '), false},
      {"256 bytes", lease_text(t) + std::string(256 - lease_text(t).size(), ' '), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(lease(), c.text);
    EXPECT_EQ(read_session_lease(dir_.path(), t).has_value(), c.valid);
  }
  fs::remove(lease());
  EXPECT_FALSE(read_session_lease(dir_.path(), t));
}

TEST_F(SessionActivityTest, ConcurrentRenewalsLeaveOneWellFormedFile) {
  ASSERT_TRUE(configure_session_activity(dir_.path()).ok());
  auto renew = [] {
    for (int i = 0; i < 100; ++i) record_rtc_session_activity(true);
  };
  std::thread a(renew);
  std::thread b(renew);
  a.join();
  b.join();
  EXPECT_TRUE(parse_lease(testing::read_file(lease())).ok());
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace ostrel::service::tray_runtime
