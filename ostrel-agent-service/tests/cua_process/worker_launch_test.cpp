// The computer-use worker's launch on the session stand-in, with a probe
// program started in the worker's place, and its confirmed end.
#include "cua_process/worker_launch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "console_session.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/sessions.hpp"
#include "support/scripted_cua_worker.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::cua_process {
namespace {

using namespace std::chrono_literals;
namespace platform = ostrel::platform;
namespace sessions = platform::sessions;
namespace tokens = platform::tokens;
namespace registry = platform::registry;

TEST(WorkerEnvironment, OnlyTheAllowedNamesAsWrittenThenTheFixedEntries) {
  const std::vector<std::string> block = {"=C:=C:\\Users\\alice", "ALLUSERSPROFILE=C:\\ProgramData",
                                          "APPDATA=a",          "Path=C:\\mine",
                                          "windir=C:\\elsewhere", "temp=t",
                                          "ComSpec=x",          "PATHEXT=.PS1",
                                          "ProgramFiles(x86)=p", "UserName=alice",
                                          "OSTREL_HOST_ROOT=/h"};
  auto env = windows::filter_environment(block, "C:\\Windows");
  ASSERT_TRUE(env.ok()) << env.error();
  const std::vector<std::string> expected = {"APPDATA=a",
                                             "temp=t",
                                             "ProgramFiles(x86)=p",
                                             "UserName=alice",
                                             "SystemRoot=C:\\Windows",
                                             "WINDIR=C:\\Windows",
                                             "COMSPEC=C:\\Windows\\System32\\cmd.exe",
                                             "PATH=C:\\Windows\\System32;C:\\Windows",
                                             "PATHEXT=.COM;.EXE;.BAT;.CMD"};
  EXPECT_EQ(*env, expected);

  struct Refused {
    const char* name;
    std::vector<std::string> block;
    std::string windows;
  };
  // 32,767 units before the end entry is the most a block may have.
  const std::string at_limit = "X=" + std::string(kEnvironmentBlockUnits - 4, 'v');
  EXPECT_TRUE(windows::filter_environment({at_limit}, "C:\\Windows").ok());
  const Refused refused[] = {
      {"too long", {at_limit + "v"}, "C:\\Windows"},
      {"not valid text", {"TEMP=\xff"}, "C:\\Windows"},
      {"no Windows directory", {}, ""},
      {"a Windows directory too long", {}, std::string(32'768, 'w')},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(windows::filter_environment(r.block, r.windows).ok());
  }
}

// The service's ends of a started probe's pipes.
struct ProbeLines {
  explicit ProbeLines(Child& child) : in(child.take_input()), out(child.take_output()) {}

  // The answer line to `command` (none: the next line); "" once it has gone.
  std::string ask(const std::string& command = "") {
    if (!command.empty()) {
      EXPECT_TRUE(in.write_all(command + "\n").ok());
    }
    for (;;) {
      if (const std::size_t lf = pending.find('\n'); lf != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return line;
      }
      // A probe that hangs fails the test instead of holding it.
      pollfd ready{static_cast<int>(out.native()), POLLIN, 0};
      if (::poll(&ready, 1, 60'000) <= 0) {
        ADD_FAILURE() << "the probe gave no answer within 60 s";
        return "";
      }
      char buffer[4096];
      auto n = out.read(buffer, sizeof buffer);
      if (!n || *n == 0) return "";
      pending.append(buffer, *n);
    }
  }

  platform::PipeHandle in;
  platform::PipeHandle out;
  std::string pending;
};

class WorkerLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ostrel::testing::cua_worker_job_limits_unavailable()) {
      GTEST_SKIP() << "this host has no writable pids and memory cgroups for the worker's job limits, "
                      "so no worker can start here: "
                   << *why;
    }
    ostrel::testing::use_console_session(session_);
    ostrel::testing::place_this_process(tokens::service_identity());
  }
  void TearDown() override { platform::faults::clear(); }

  Result<Child, std::string> launch() {
    auto identity = windows::active_console_user_identity();
    EXPECT_TRUE(identity.has_value());
    if (!identity) return fail(std::string("no identity"));
    return windows::launch_program(*identity, OSTREL_CUA_LAUNCH_PROBE);
  }

  ostrel::testing::ScopedHostRoot host_;
  sessions::Session session_ = ostrel::testing::signed_in_session(1);
};

TEST_F(WorkerLaunch, TheConsoleUserUnelevatedOnTheInteractiveDesktop) {
  struct Case {
    const char* name;
    tokens::ElevationType type;
    bool unsplit;
    std::optional<std::uint32_t> logon_low;  // nothing: no worker
  };
  const Case cases[] = {
      {"standard user", tokens::ElevationType::kLimited, false, 0x0004d2a1},
      {"split administrator: the linked token", tokens::ElevationType::kFull, false, 0x0004d2a2},
      {"administrator without a split token", tokens::ElevationType::kDefault, true, std::nullopt},
      {"standard user with the default type", tokens::ElevationType::kDefault, false, 0x0004d2a1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.user_elevation_type = c.type;
    session_.user_elevated_unsplit = c.unsplit;
    ostrel::testing::use_console_session(session_);
    auto child = launch();
    ASSERT_EQ(child.ok(), c.logon_low.has_value()) << (child.ok() ? "" : child.error());
    if (!child) continue;
    ProbeLines probe(*child);
    EXPECT_EQ(probe.ask("identity"),
              std::string(ostrel::testing::kConsoleUserSid) + " " + std::to_string(*c.logon_low) + ",0 1 0 WinSta0\\Default");
    EXPECT_EQ(probe.ask("fds"), "0 1 2") << "only its standard handles";
  }
}

TEST_F(WorkerLaunch, TheEnvironmentHoldsTheAllowedNamesAndTheFixedEntries) {
  const std::string key = session_.user_sid + "\\Environment";
  for (const auto& [name, value] : {std::pair{"temp", "C:\\Users\\alice\\Temp2"}, std::pair{"Path", "C:\\mine"},
                                    std::pair{"windir", "C:\\elsewhere"}, std::pair{"EDITOR", "vi"}}) {
    ASSERT_TRUE(registry::seed::string_value(registry::RootKey::kUsers, key, name, value).ok());
  }
  auto child = launch();
  ASSERT_TRUE(child.ok()) << child.error();
  ProbeLines probe(*child);
  std::set<std::string> names;
  std::map<std::string, std::string> values;
  for (std::string line = probe.ask("env"); line != "end" && !line.empty(); line = probe.ask()) {
    const std::size_t eq = line.find('=', 1);
    names.insert(line.substr(0, eq));
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The host layer's own entries come on top, as for every child.
  for (const char* own : {"OSTREL_HOST_ROOT", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                          "OSTREL_EXIT_CODE_FILE"}) {
    names.erase(own);
  }
  const std::set<std::string> expected = {"APPDATA", "LOCALAPPDATA", "ProgramData", "temp", "TMP", "USERDOMAIN",
                                          "USERNAME", "USERPROFILE", "SystemRoot", "WINDIR", "COMSPEC", "PATH",
                                          "PATHEXT"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(values["temp"], "C:\\Users\\alice\\Temp2");
  EXPECT_EQ(values["WINDIR"], "C:\\Windows");
  EXPECT_EQ(values["PATH"], "C:\\Windows\\System32;C:\\Windows");
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST_F(WorkerLaunch, TheJobLimitsTheWorkerAndEndsItWithItsChildren) {
  auto child = launch();
  ASSERT_TRUE(child.ok()) << child.error();
  ProbeLines probe(*child);
  std::istringstream forked(probe.ask("fork 8"));
  int started = 0;
  forked >> started;
  EXPECT_EQ(started, 7) << "the worker and seven more";
  std::vector<pid_t> pids;
  for (pid_t pid; forked >> pid;) pids.push_back(pid);
  ASSERT_FALSE(pids.empty());
  EXPECT_EQ(probe.ask("commit 128"), "ok");

  const pid_t worker = static_cast<pid_t>(child->process().id());
  child->terminate_job();
  for (pid_t pid : pids) EXPECT_FALSE(process_exists(pid)) << pid;
  EXPECT_FALSE(process_exists(worker));
}

TEST_F(WorkerLaunch, TheWorkerCannotCommitMoreThan512MiB) {
  auto child = launch();
  ASSERT_TRUE(child.ok()) << child.error();
  ProbeLines probe(*child);
  EXPECT_NE(probe.ask("commit 600"), "ok");
  EXPECT_EQ(child->process().wait_for(60s), platform::WaitOutcome::kExited);
}

TEST_F(WorkerLaunch, JobLimitsThatCannotBeSetGiveNoWorker) {
  platform::faults::inject("SetInformationJobObject", 5);
  auto child = launch();
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "job limits could not be set");
}

TEST_F(WorkerLaunch, ASignOutAndInBeforeTheStartGetsNoWorker) {
  auto identity = windows::active_console_user_identity();
  ASSERT_TRUE(identity.has_value());
  session_.logon_id.low += 0x100;  // the same user, a new logon
  ostrel::testing::use_console_session(session_);
  EXPECT_FALSE(windows::launch_program(*identity, OSTREL_CUA_LAUNCH_PROBE).ok());
  EXPECT_FALSE(same_console_identity(*identity, windows::active_console_user_identity()));
  EXPECT_FALSE(with_console_identity(ConsoleIdentity{}, [](const ConsoleIdentity&) {
    return std::optional<int>(1);
  }).has_value()) << "an incomplete identity launches nothing";
}

TEST_F(WorkerLaunch, ASignOutAndInWhileSuspendedEndsTheWorkerBeforeItRuns) {
  auto identity = windows::active_console_user_identity();
  ASSERT_TRUE(identity.has_value());
  std::optional<Child> child;
  {
    auto started = windows::start_suspended(*identity, OSTREL_CUA_LAUNCH_PROBE);
    ASSERT_TRUE(started.ok()) << started.error();
    child.emplace(std::move(started).value());
  }
  session_.logon_id.low += 0x100;
  ostrel::testing::use_console_session(session_);
  EXPECT_FALSE(windows::confirm_and_resume(*child).ok());

  // A worker that had run would answer before its end.
  ProbeLines probe(*child);
  ASSERT_TRUE(probe.in.write_all("identity\n").ok());
  const pid_t pid = static_cast<pid_t>(child->process().id());
  child.reset();
  EXPECT_FALSE(process_exists(pid));
  EXPECT_EQ(probe.ask(), "") << "it never ran";
}

TEST_F(WorkerLaunch, ARefusedTerminationKeepsTheWaitGoingAndIsReportedOnce) {
  auto child = launch();
  ASSERT_TRUE(child.ok()) << child.error();
  const auto pid = child->process().id();
  platform::faults::refuse_termination(pid);

  std::mutex mu;
  std::vector<std::string> reported;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    child->terminate_job();
    wait_for_terminated_process(child->process(), [&](std::string_view line) {
      std::lock_guard lock(mu);
      reported.emplace_back(line);
    });
    returned = true;
  });
  auto lines = [&] {
    std::lock_guard lock(mu);
    return reported.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lines() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines(), 1u);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(returned.load()) << "still waiting";
  EXPECT_EQ(lines(), 1u) << "written once";
  if (lines() > 0) {
    EXPECT_EQ(reported.front(), kUnconfirmedExitLine);
  }

  platform::faults::clear();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  waiter.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace ostrel::service::cua_process
