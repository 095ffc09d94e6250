// The process table as both hosts give it, in the Linux and the Windows test
// programs. What only the procfs stand-in can show (host roots, a handle of
// a reaped process) is in process_snapshot_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/system_info.hpp"
#include "eventually.hpp"
#include "under_wine.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kUnixEpochAs100ns = 116444736000000000ULL;
constexpr std::uint64_t kDayAs100ns = 864'000'000'000ULL;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;

std::u16string exe_name(const ProcessEntry& entry) {
  std::u16string name(entry.exe_file.begin(), entry.exe_file.end());
  return name.substr(0, name.find(u'\0'));
}

std::uint64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochAs100ns +
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100);
}

const ProcessEntry* find_entry(const std::vector<ProcessEntry>& entries, std::uint32_t pid) {
  for (const ProcessEntry& e : entries) {
    if (e.pid == pid) return &e;
  }
  return nullptr;
}

TEST(ProcessSnapshotContract, SnapshotHoldsThisProcess) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.ok());
  auto entries = system_process_table().snapshot();
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  const ProcessEntry* mine = find_entry(*entries, current_process_id());
  ASSERT_NE(mine, nullptr);
  // Under Wine a program started from a Unix process has no parent.
  if (!testing::under_wine()) {
    EXPECT_NE(mine->parent_pid, 0u);
  }
  EXPECT_NE(mine->parent_pid, mine->pid);
  EXPECT_GE(mine->thread_count, 1u);
  // The full executable file name, not a short command name.
  EXPECT_EQ(exe_name(*mine), exe->filename().u16string());
}

TEST(ProcessSnapshotContract, QueriesOnThisProcess) {
  const std::uint64_t before = filetime_now();
  auto handle = system_process_table().open_limited(current_process_id());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  auto times = (*handle)->times();
  ASSERT_TRUE(times.ok()) << times.error().message();
  // Started before now (a boot time may have whole seconds), within the last day.
  EXPECT_LE(times->creation_100ns, before + 10'000'000ULL);
  EXPECT_GT(times->creation_100ns, before - kDayAs100ns);
  EXPECT_EQ(times->exit_100ns, 0u) << "still running";

  auto exe = current_executable_path();
  ASSERT_TRUE(exe.ok());
  auto path = (*handle)->image_path();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(*path, exe->u16string());

  auto session = system_process_table().session_id(current_process_id());
  EXPECT_TRUE(session.ok()) << session.error().message();
}

TEST(ProcessSnapshotContract, MissingProcessesAreInvalidParameters) {
  // No process has id 0, and the largest ids are beyond both systems' ranges.
  for (std::uint32_t pid : {0u, 4'294'967'292u, 4'294'967'295u}) {
    SCOPED_TRACE(pid);
    auto limited = system_process_table().open_limited(pid);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().code, kProcessErrorInvalidParameter);
    auto synchronized = system_process_table().open_synchronize(pid);
    ASSERT_FALSE(synchronized.ok());
    EXPECT_EQ(synchronized.error().code, kProcessErrorInvalidParameter);
    auto session = system_process_table().session_id(pid);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().code, kProcessErrorInvalidParameter);
  }
}

// A child in the table, waited on through a synchronize handle of its own:
// the wait times out while it runs and returns once it has ended; when it
// has gone, its id opens nothing.
TEST(ProcessSnapshotContract, SynchronizeHandleWaitsForAnotherProcess) {
  ProcessOptions options;
  options.executable = kChild;
  options.arguments = {"sleep", "120000"};
  auto started = start_process(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  const std::uint32_t pid = started->process.id();

  // Listed under its own name once it runs its program (here a child may
  // still be its start helper for a moment).
  EXPECT_TRUE(ostrel::testing::eventually([&] {
    auto entries = system_process_table().snapshot();
    const ProcessEntry* child = entries.ok() ? find_entry(*entries, pid) : nullptr;
    return child != nullptr && exe_name(*child) == kChild.filename().u16string();
  }));

  {
    auto handle = system_process_table().open_synchronize(pid);
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    auto path = (*handle)->image_path();
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(std::filesystem::path(*path).filename(), kChild.filename());
    EXPECT_EQ((*handle)->wait(0ms).value_or(true), false);
    EXPECT_EQ((*handle)->wait(50ms).value_or(true), false);

    ASSERT_TRUE(started->process.terminate(7).ok());
    auto ended = (*handle)->wait(20s);
    ASSERT_TRUE(ended.ok()) << ended.error().message();
    EXPECT_TRUE(*ended);
    EXPECT_TRUE((*handle)->wait(0ms).value_or(false)) << "and stays ended";
  }
  EXPECT_EQ(started->process.wait().code, 7u);
  started->process = Process();

  // With its last handle closed the id names nothing (Windows at once; Wine
  // once its Unix process has been reaped, some hundred milliseconds on).
  EXPECT_TRUE(ostrel::testing::eventually([&] { return !system_process_table().open_synchronize(pid).ok(); }, 20s));
  auto gone = system_process_table().open_synchronize(pid);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, kProcessErrorInvalidParameter);
}

}  // namespace
}  // namespace ostrel::platform
