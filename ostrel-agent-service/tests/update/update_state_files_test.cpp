#include "update/update_state_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class FixedClock final : public core::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{1'765'000'000'123}};
  }
};

class StateFilesTest : public ::testing::Test {
 protected:
  fs::path gate() const { return dir_.path() / "installer-launch-gate.json"; }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    return n;
  }
  TempDir dir_;
  FixedClock clock_;
};

TEST_F(StateFilesTest, TemporaryNamesCarryProcessAndTime) {
  const std::string pid = std::to_string(platform::current_process_id());
  EXPECT_EQ(state_file_temporary_path(gate(), 77, ".tmp").filename(), "installer-launch-gate." + pid + ".77.tmp");
  EXPECT_EQ(state_file_temporary_path(dir_.path() / "installer-result.json", 0, ".new").filename(),
            "installer-result." + pid + ".0.new");
}

TEST_F(StateFilesTest, ReplaceWritesSortedCompactJson) {
  write_file(gate(), "old");
  const json::Value value = json::Object{{"status", "launching"}, {"job_id", "j"}, {"child", json::Object{{"b", 1}, {"a", 2}}}};
  ASSERT_TRUE(write_atomic_json(gate(), value, clock_));
  EXPECT_EQ(read_file(gate()), R"({"child":{"a":2,"b":1},"job_id":"j","status":"launching"})");
  EXPECT_EQ(entries(), 1u);
  auto unmade = write_atomic_json(dir_.path() / "missing" / "x.json", value, clock_);
  ASSERT_FALSE(unmade);
  EXPECT_NE(unmade.error().find("os error"), std::string::npos) << unmade.error();
  EXPECT_FALSE(fs::exists(dir_.path() / "missing")) << "folders are not created";
}

TEST_F(StateFilesTest, NoReplaceHasOneWinnerAndLeavesTheTargetAlone) {
  write_file(gate(), "existing");
  auto refused = write_atomic_json_no_replace(gate(), json::Object{{"a", 1}}, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kPublishFailed);
  EXPECT_EQ(read_file(gate()), "existing");
  EXPECT_EQ(entries(), 1u) << "no temporary is left";

  fs::remove(gate());
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each its own millisecond, so the temporaries differ as in separate processes.
      class At final : public core::WallClock {
       public:
        explicit At(int ms) : ms_(ms) {}
        std::chrono::system_clock::time_point now() const override {
          return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms_}};
        }
        int ms_;
      } at(1000 + i);
      if (write_atomic_json_no_replace(gate(), json::Object{{"writer", i}}, at)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(StateFilesTest, AValueTheWriterRefusesCreatesNoFile) {
  auto refused = write_atomic_json(gate(), json::Value(std::nan("")), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(entries(), 0u);
  const std::string leftover = state_file_temporary_path(gate(), 1'765'000'000'123, ".tmp").string();
  write_file(leftover, "crashed writer of the same pid and ms");
  EXPECT_FALSE(write_atomic_json(gate(), json::Object{}, clock_)) << "create-new refuses the name";
  EXPECT_EQ(read_file(leftover), "crashed writer of the same pid and ms") << "a file not ours is not removed";
}

}  // namespace
}  // namespace ostrel::service
