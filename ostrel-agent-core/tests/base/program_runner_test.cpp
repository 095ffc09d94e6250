// The one runner for outside programs, with /bin/sh children that misbehave
// the ways outside programs do: a background child left holding the pipes,
// no end at all, a flood of output; and the stop flag, the caller's checks
// and the containments.
#include "base/program_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace ostrel::core::program_runner {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

Program shell(const std::string& script) {
  Program p;
  p.executable = "/bin/sh";
  p.arguments = {"-c", script};
  p.output_limit = 1 << 20;
  p.error_limit = 65536;
  return p;
}

bool alive(long pid) { return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid)); }

long first_number(const std::string& text) {
  try {
    return std::stol(text);
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(ProgramRunner, EveryChildEndsWithinItsTimeLimit) {
  struct Case {
    const char* name;
    std::string script;
    Ending ending;
    std::string output;  // what the output starts with
    bool truncated;
  };
  const Case cases[] = {
      {"prints and exits", "echo hello; echo oops >&2; exit 3", Ending::kExited, "hello\n", false},
      // The background child still holds both pipes: the job's close ends it.
      {"exits leaving a background child", "sleep 60 & echo $!", Ending::kExited, "", false},
      {"never exits", "echo begun; exec sleep 60", Ending::kTimedOut, "begun\n", false},
      {"floods the pipe", "head -c 5000000 /dev/zero; echo done >&2", Ending::kExited, std::string(1000, '\0'),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    watch.time_limit = 5s;
    const auto began = Steady::now();
    auto run = program_runner::run(shell(c.script), watch);
    const auto took = Steady::now() - began;
    ASSERT_TRUE(run.ok()) << run.error().error.text();
    EXPECT_EQ(run->ending, c.ending);
    EXPECT_LT(took, 5s + kDrainBound + 15s);
    EXPECT_EQ(run->output.bytes.substr(0, c.output.size()), c.output);
    EXPECT_EQ(run->output.truncated, c.truncated);
    EXPECT_FALSE(run->output.cut_off);
    EXPECT_EQ(run->exit_code.has_value(), c.ending == Ending::kExited);
    if (c.ending == Ending::kTimedOut) {
      EXPECT_GE(took, 5s);
    }
  }
}

TEST(ProgramRunner, WhatAChildLeavesRunningEndsWithTheRun) {
  auto run = program_runner::run(shell("sleep 30 & echo $!; exit 7"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 7u);
  const long sleeper = first_number(run->output.bytes);
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(alive(sleeper));

  // A plain child's descendants run on; what holds its pipes is read only
  // for the drain bound.
  Program plain = shell("sleep 30 & echo $!");
  plain.containment = Containment::kPlainChild;
  Watch watch;
  watch.drain_bound = 300ms;
  const auto began = Steady::now();
  run = program_runner::run(plain, watch);
  ASSERT_TRUE(run.ok());
  EXPECT_LT(Steady::now() - began, 10s);
  EXPECT_EQ(run->ending, Ending::kExited);
  EXPECT_TRUE(run->output.cut_off);
  const long survivor = first_number(run->output.bytes);
  ASSERT_GT(survivor, 0);
  EXPECT_TRUE(alive(survivor));
  (void)program_runner::run(shell("kill " + std::to_string(survivor)));
}

TEST(ProgramRunner, TheStopFlagEndsALongWaitPromptly) {
  std::atomic<bool> stop{false};
  Watch watch;
  watch.time_limit = 15s;
  watch.stop = &stop;
  Steady::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(1s);
    stopped_at = Steady::now();
    core::request_stop(stop);
  });
  auto run = program_runner::run(shell("sleep 15 & echo begun; exec sleep 15"), watch);
  const auto ended_at = Steady::now();
  stopper.join();
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->ending, Ending::kStopped);
  EXPECT_EQ(run->output.bytes, "begun\n");
  EXPECT_LT(ended_at - stopped_at, 8s);
}

TEST(ProgramRunner, InputAndTheCallersChecks) {
  Program cat = shell("cat; echo end");
  cat.input = "line one\nline two\n";
  auto run = program_runner::run(cat);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output.bytes, "line one\nline two\nend\n");

  // A program that never reads a large input still ends, and so does the feeder.
  Program deaf = shell("exec sleep 60");
  deaf.input = std::string(4 << 20, 'x');
  Watch watch;
  watch.time_limit = 1s;
  run = program_runner::run(deaf, watch);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->ending, Ending::kTimedOut);

  testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  int asked = 0;
  watch = {};
  watch.may_run = [&] {
    ++asked;
    return false;
  };
  run = program_runner::run(shell("touch '" + marker.string() + "'"), watch);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->ending, Ending::kRefused);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "refused before it ran";

  watch = {};
  watch.interval = 20ms;
  watch.still_wanted = [&] { return !std::filesystem::exists(marker); };
  run = program_runner::run(shell("touch '" + marker.string() + "'; exec sleep 60"), watch);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->ending, Ending::kRefused);
}

TEST(ProgramRunner, StartFailures) {
  Program missing = shell("");
  missing.executable = "/nonexistent/program";
  auto run = program_runner::run(missing);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().stage, RunError::Stage::kStart);
  missing.executable = "sh";
  EXPECT_FALSE(program_runner::run(missing).ok()) << "never searched for";
}

TEST(ProgramRunner, FakeClocksDriveTheTimeLimit) {
  FakeClock clock;
  clock.set_real_pause(100us);
  Watch watch;
  watch.clocks = clock.clocks();
  watch.time_limit = 45s;
  watch.interval = 25ms;
  const auto began = clock.monotonic_now();
  auto run = program_runner::run(shell("exec sleep 60"), watch);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->ending, Ending::kTimedOut);
  EXPECT_GE(clock.monotonic_now() - began, 45s);
}

}  // namespace
}  // namespace ostrel::core::program_runner
