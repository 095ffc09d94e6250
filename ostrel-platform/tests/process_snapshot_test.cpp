#include "ostrel/platform/process_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "ostrel/platform/host_root.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint64_t kUnixEpochAs100ns = 116444736000000000ULL;

std::u16string exe_name(const ProcessEntry& entry) {
  std::u16string name(entry.exe_file.begin(), entry.exe_file.end());
  return name.substr(0, name.find(u'\0'));
}

TEST(ProcessSnapshot, FiletimeFromBootTicks) {
  struct Case {
    std::uint64_t boot, ticks, per_second, expected;
  };
  const Case cases[] = {
      {0, 0, 100, kUnixEpochAs100ns},
      {1'700'000'000, 0, 100, kUnixEpochAs100ns + 17'000'000'000'000'000ULL},
      {1'700'000'000, 150, 100, kUnixEpochAs100ns + 17'000'000'000'000'000ULL + 15'000'000ULL},
      {0, 1, 3, kUnixEpochAs100ns + 3'333'333ULL},  // rounded down, no overflow of the product
      {0, 7, 0, kUnixEpochAs100ns + 700'000ULL},     // unknown tick rate taken as 100
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filetime_from_boot_ticks(c.boot, c.ticks, c.per_second), c.expected);
  }
}

TEST(ProcessSnapshot, ProcessesOfAnotherHostRootAreLeftOut) {
  const std::string ours = "OSTREL_HOST_ROOT=" + host_root().string();
  struct Case {
    const char* label;
    std::string variable;
    bool listed;
  };
  const Case cases[] = {
      {"same root", ours, true},
      {"other root", ours + "-elsewhere", false},
      {"no root", "", true},
  };
  std::vector<pid_t> children;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  for (const Case& c : cases) {
    // Built before the fork: the child only calls execve.
    std::string variable = c.variable;
    char* with_root[] = {variable.data(), nullptr};
    char* without_root[] = {nullptr};
    char** envp = variable.empty() ? without_root : with_root;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::execve(sleep_path, argv, envp);
      ::_exit(127);
    }
    children.push_back(child);
  }
  // Each child has exec'd once its image is sleep.
  auto exec_done = [](pid_t pid) {
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string(exe).ends_with("sleep");
  };
  for (int i = 0; i < 500 && !std::all_of(children.begin(), children.end(), exec_done); ++i) ::usleep(10'000);
  auto entries = system_process_table().snapshot();
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_TRUE(entries.ok());
    const bool listed = std::any_of(entries->begin(), entries->end(),
                                    [&](const ProcessEntry& e) { return e.pid == static_cast<std::uint32_t>(children[i]); });
    EXPECT_EQ(listed, cases[i].listed);
  }
  for (pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

TEST(ProcessSnapshot, HandleOfAReapedProcessAnswersNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto handle = system_process_table().open_limited(static_cast<std::uint32_t>(child));
  ASSERT_TRUE(handle.ok());
  ASSERT_TRUE((*handle)->times().ok());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The handle keeps naming the process that ended, never a reused pid.
  auto times = (*handle)->times();
  ASSERT_FALSE(times.ok());
  EXPECT_EQ(times.error().code, kProcessErrorInvalidParameter);
  EXPECT_FALSE((*handle)->image_path().ok());
}

TEST(FakeProcessTable, AnswersAsConfigured) {
  FakeProcessTable table;
  table.add(4, 0, u"System", {.times = ProcessTimes{1, 0, 0, 0}, .image_path = std::nullopt, .session_id = 0u})
      .add(8, 4, u"locked.exe", {.openable = false});
  ProcessEntry full;
  full.pid = 12;
  set_exe_file(full, std::u16string(300, u'x'));
  table.add_entry(full);

  auto entries = table.snapshot();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(exe_name((*entries)[0]), u"System");
  EXPECT_EQ(exe_name((*entries)[2]).size(), kProcessExeFileUnits);  // no NUL left

  {
    auto handle = table.open_limited(4);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(table.open_handles(), 1);
    EXPECT_EQ((*handle)->times()->creation_100ns, 1u);
    EXPECT_FALSE((*handle)->image_path().ok());
  }
  EXPECT_EQ(table.open_handles(), 0);
  EXPECT_EQ(table.open_limited(8).error().code, kProcessErrorAccessDenied);
  EXPECT_EQ(table.open_limited(99).error().code, kProcessErrorInvalidParameter);
  EXPECT_EQ(table.opened(), (std::vector<std::uint32_t>{4, 8, 99}));

  table.fail_snapshot(true);
  EXPECT_FALSE(table.snapshot().ok());
}

}  // namespace
}  // namespace ostrel::platform
