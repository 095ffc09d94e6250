#include "ostrel/platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::testing::TempDir;

constexpr const char* kChildLockVariable = "OSTREL_FILE_LOCK_TEST_CHILD_LOCK";

bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(FileLock, SeparateHandlesExcludeEachOtherInOneProcess) {
  TempDir dir;
  const fs::path path = dir.path() / "state.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::exists(path));

  auto second = FileLock::try_acquire(path);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());

  first->release();
  EXPECT_FALSE(first->held());
  auto third = FileLock::try_acquire(path);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value());
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays";
}

TEST(FileLock, AcquireWaitsForTheHolderAndMovedLocksStayHeld) {
  TempDir dir;
  const fs::path path = dir.path() / "state.lock";
  auto holder = FileLock::acquire(path);
  ASSERT_TRUE(holder.ok());
  FileLock moved = std::move(holder).value();
  EXPECT_TRUE(moved.held());

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto lock = FileLock::acquire(path);
    EXPECT_TRUE(lock.ok());
    acquired = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired.load());
  { FileLock gone = std::move(moved); }  // released by the destructor
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(FileLock, LinksAndDirectoriesAreRefused) {
  TempDir dir;
  fs::create_directory(dir.path() / "dir");
  auto on_directory = FileLock::acquire(dir.path() / "dir");
  ASSERT_FALSE(on_directory.ok());

  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  auto on_link = FileLock::acquire(dir.path() / "link");
  ASSERT_FALSE(on_link.ok());
  EXPECT_EQ(on_link.error().kind, IoErrorKind::kReparsePoint);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

// Runs only as the child of the next test: holds the lock until told to let go.
TEST(FileLockChild, HoldsTheLockUntilReleased) {
  auto path = get_env(kChildLockVariable);
  if (!path) GTEST_SKIP() << "child helper";
  auto lock = FileLock::acquire(*path);
  ASSERT_TRUE(lock.ok());
  testing::write_file(*path + ".held", "");
  ASSERT_TRUE(wait_for_file(*path + ".release", 20s));
}

TEST(FileLock, AnotherProcessHoldingTheLockExcludesThisOne) {
  TempDir dir;
  const fs::path path = dir.path() / "state.lock";
  auto self = current_executable_path();
  ASSERT_TRUE(self.ok());
  ProcessOptions options;
  options.executable = *self;
  options.arguments = {"--gtest_filter=FileLockChild.HoldsTheLockUntilReleased"};
  set_env(kChildLockVariable, path.string());
  // The child runs one case whatever shard this process is.
  const auto total_shards = get_env("GTEST_TOTAL_SHARDS");
  const auto shard_index = get_env("GTEST_SHARD_INDEX");
  unset_env("GTEST_TOTAL_SHARDS");
  unset_env("GTEST_SHARD_INDEX");
  auto child = start_process(options);
  unset_env(kChildLockVariable);
  if (total_shards) set_env("GTEST_TOTAL_SHARDS", *total_shards);
  if (shard_index) set_env("GTEST_SHARD_INDEX", *shard_index);
  ASSERT_TRUE(child.ok()) << child.error().message;
  ASSERT_TRUE(wait_for_file(fs::path(path.string() + ".held"), 20s));

  auto attempt = FileLock::try_acquire(path);
  ASSERT_TRUE(attempt.ok());
  EXPECT_FALSE(attempt->has_value());

  testing::write_file(path.string() + ".release", "");
  auto lock = FileLock::acquire(path);  // blocks until the child has ended
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(child->process.wait().code, 0u);
}

}  // namespace
}  // namespace ostrel::platform
