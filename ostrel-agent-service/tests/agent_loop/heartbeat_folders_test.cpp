// What a healthy pass of the agent loop does to the disk, pass after pass:
// two event-log lines and two readiness markers. The folders they need are
// made when missing, not made again on every write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/agent_logging.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "temp_dir.hpp"
#include "update/update_readiness.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace faults = platform::faults;

// The folder creations of the stand-ins, by the Windows call they stand for.
constexpr const char* kCreateDirectory = "CreateDirectoryW";
constexpr const char* kOpenOrCreate = "NtCreateFile(FILE_OPEN_IF)";

class HeartbeatFolders : public ::testing::Test {
 protected:
  void TearDown() override { faults::clear(); }

  // One healthy pass: the attempt's two lines, the markers of the generation
  // heartbeat and of the attempt.
  void pass() {
    core::log_agent_event("Ostrel heartbeat attempt started");
    ASSERT_TRUE(write_update_readiness(data_).ok());
    core::log_agent_event("Ostrel heartbeat succeeded in 5ms");
    ASSERT_TRUE(write_update_readiness(data_).ok());
  }
  void count() {
    faults::count(kCreateDirectory);
    faults::count(kOpenOrCreate);
  }
  std::uint64_t creations() const { return faults::counted(kCreateDirectory) + faults::counted(kOpenOrCreate); }

  ostrel::testing::ScopedHostRoot host_;
  const fs::path data_ = host_.program_data() / "OstrelControl" / "Agent";
};

TEST_F(HeartbeatFolders, APassMakesNoFolderThatIsThere) {
  count();
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_GT(creations(), 0u) << "the first pass makes the event log's and the marker's folders";
  ASSERT_TRUE(fs::exists(host_.program_data() / "Ostrel" / "agent.log"));
  ASSERT_TRUE(fs::exists(data_ / "updates" / "ready.json"));

  count();
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_EQ(faults::counted(kCreateDirectory), 0u);
  EXPECT_EQ(faults::counted(kOpenOrCreate), 0u);
}

TEST_F(HeartbeatFolders, AFolderRemovedBetweenPassesIsMadeOnceAtTheNextWrite) {
  ASSERT_NO_FATAL_FAILURE(pass());
  fs::remove_all(host_.program_data() / "Ostrel");
  fs::remove_all(data_ / "updates");
  count();
  ASSERT_NO_FATAL_FAILURE(pass());
  // Each folder below an existing one: one open-or-create each, nothing above.
  EXPECT_EQ(faults::counted(kOpenOrCreate), 2u);
  EXPECT_EQ(faults::counted(kCreateDirectory), 0u);
  EXPECT_TRUE(fs::exists(host_.program_data() / "Ostrel" / "agent.log"));
  EXPECT_TRUE(fs::exists(data_ / "updates" / "ready.json"));
}

// A creation that fails shows where one is still made: with folders in
// place the writes go through.
TEST_F(HeartbeatFolders, WritesGoThroughWhileFolderCreationFails) {
  ASSERT_NO_FATAL_FAILURE(pass());
  const auto lines_before = ostrel::testing::read_file(host_.program_data() / "Ostrel" / "agent.log").size();
  faults::inject(kCreateDirectory, 5 /* ERROR_ACCESS_DENIED */, 100);
  faults::inject(kOpenOrCreate, 5, 100);
  ASSERT_NO_FATAL_FAILURE(pass());
  EXPECT_GT(ostrel::testing::read_file(host_.program_data() / "Ostrel" / "agent.log").size(), lines_before);

  fs::remove_all(data_ / "updates");
  EXPECT_FALSE(write_update_readiness(data_).ok()) << "a missing folder is made, and that fails";
}

}  // namespace
}  // namespace ostrel::service
