// The PowerShell process runner against the PowerShell stand-in, installed
// below the system directory of a fresh host root. The stand-in runs any
// script that is not one of the agent's fixed ones with /bin/sh, so the
// scripts here are shell text.
#include "operations/windows_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::windows_process {
namespace {

namespace platform = ostrel::platform;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Real time sped up, so that whole-second time-outs pass in a fraction of a
// second while the child still runs for real.
class FastClock final : public MonotonicClock {
 public:
  explicit FastClock(int factor) : factor_(factor), start_(Steady::now()) {}
  Steady::time_point now() const override { return start_ + (Steady::now() - start_) * factor_; }

 private:
  int factor_;
  Steady::time_point start_;
};

CommandGrant grant_for(std::string script, std::uint64_t timeout_seconds = 30) {
  CommandGrant g;
  g.id = "cmd-1";
  g.device_id = "dev-1";
  g.command = std::move(script);
  g.timeout_seconds = timeout_seconds;
  return g;
}

class WindowsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = platform::install_system_program(platform::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
  }
  std::string marker() const { return (host_.root() / "marker").string(); }
  void wait_for_marker() const {
    for (int i = 0; i < 500 && !std::filesystem::exists(marker()); ++i) std::this_thread::sleep_for(10ms);
  }

  testing::ScopedHostRoot host_;
  std::atomic<bool> stop_{false};
};

TEST_F(WindowsProcess, ExitStatusAndOutput) {
  struct Case {
    const char* script;
    const char* status;
    std::int32_t exit_code;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf hello", "completed", 0, "hello", ""},
      {"echo oops >&2; exit 3", "failed", 3, "", "oops\n"},
      // Exit codes are 32 bits wide and travel as signed numbers.
      {"exit 4294967295", "failed", -1, "", ""},
      // Text that would break a command line or a line protocol arrives whole.
      {"printf '%s|' \"a \\\"quoted\\\" word\" 'two\nlines'", "completed", 0, "a \"quoted\" word|two\nlines|", ""},
      // UTF-8 passes through; an invalid byte becomes U+FFFD.
      {"printf 'Gr\\303\\274\\303\\237e \\377'", "completed", 0, "Grüße \xEF\xBF\xBD", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (bool stdin_form : {false, true}) {
      SCOPED_TRACE(stdin_form ? "standard-input form" : "command-line form");
      auto result = stdin_form ? execute_authorized_inner(grant_for("unused"), stop_, [] { return true; },
                                                          std::string(c.script))
                               : execute(grant_for(c.script), stop_);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->status, c.status);
      EXPECT_EQ(result->exit_code, c.exit_code);
      EXPECT_EQ(result->standard_output, c.out);
      EXPECT_EQ(result->standard_error, c.err);
      EXPECT_FALSE(result->output_truncated);
    }
  }
}

TEST_F(WindowsProcess, EveryChildReturnsWithinItsTimeOut) {
  struct Case {
    const char* name;
    const char* script;
    const char* status;
  } cases[] = {
      {"prints and exits", "echo hello", "completed"},
      {"exits leaving a background child on the pipes", "sleep 60 & echo started", "completed"},
      {"never exits", "echo begun; exec sleep 60", "timed_out"},
      {"floods the pipe", "head -c 5000000 /dev/zero | tr '\\000' a", "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Steady::now();
    auto result = execute(grant_for(c.script, 8), stop_);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, c.status);
    EXPECT_LT(Steady::now() - start, 25s);
  }
}

TEST_F(WindowsProcess, LargeOutputIsCutAndNeverBlocksTheChild) {
  auto result = execute(grant_for("head -c 100000 /dev/zero | tr '\\000' a; echo done >&2"), stop_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "completed");
  EXPECT_EQ(result->standard_output, std::string(65536, 'a'));
  EXPECT_EQ(result->standard_error, "done\n");
  EXPECT_TRUE(result->output_truncated);
}

TEST_F(WindowsProcess, BackgroundChildDiesWithTheRun) {
  auto result = execute(grant_for("sleep 30 & echo $!"), stop_);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->status, "completed");
  const std::string pid = result->standard_output.substr(0, result->standard_output.find('\n'));
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "the job took the sleeper with it";
}

TEST_F(WindowsProcess, TimeOutInWholeSeconds) {
  // Time-out 0 ends the run at the first look.
  auto start = Steady::now();
  auto result = execute(grant_for("echo begun; sleep 5", 0), stop_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "timed_out");
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_LT(Steady::now() - start, 4s);

  // Two seconds on a clock four times as fast: not before 500 ms of real
  // time, and well before the script's own end.
  FastClock fast(4);
  start = Steady::now();
  result = execute(grant_for("echo begun; sleep 5", 2), stop_, fast);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "timed_out");
  EXPECT_GE(Steady::now() - start, 500ms);
  EXPECT_LT(Steady::now() - start, 4s);
}

TEST_F(WindowsProcess, StopFlag) {
  // Set before the start: nothing runs.
  core::request_stop(stop_);
  auto result = execute(grant_for("touch '" + marker() + "'"), stop_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, cancelled_result());
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // Set during the run, once the script has written: the tree is killed,
  // the output so far kept.
  stop_ = false;
  Steady::time_point stopped_at;
  std::thread stopper([&] {
    wait_for_marker();
    stopped_at = Steady::now();
    core::request_stop(stop_);
  });
  result = execute(grant_for("echo begun; touch '" + marker() + "'; sleep 5"), stop_);
  const auto ended_at = Steady::now();
  stopper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "cancelled");
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_EQ(result->standard_output, "begun\n");
  EXPECT_LT(ended_at - stopped_at, 1s);
}

TEST_F(WindowsProcess, AuthorizationRefusedBeforeTheStart) {
  int calls = 0;
  auto result = execute_authorized_inner(grant_for("unused"), stop_, [&] {
    ++calls;
    return false;
  }, "touch '" + marker() + "'");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, cancelled_result());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(std::filesystem::exists(marker())) << "the script never ran";
}

TEST_F(WindowsProcess, AuthorizationLostDuringTheRun) {
  // Refused from the first question after the script has written.
  std::vector<Steady::time_point> calls;
  Steady::time_point refused_at;
  auto result = execute_authorized_inner(grant_for("echo begun; touch '" + marker() + "'; sleep 5"), stop_, [&] {
    calls.push_back(Steady::now());
    if (!std::filesystem::exists(marker())) return true;
    refused_at = Steady::now();
    return false;
  }, std::nullopt);
  const auto ended_at = Steady::now();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "cancelled");
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_EQ(result->standard_output, "begun\n");
  EXPECT_LT(ended_at - refused_at, 1s);
  // Before the start, then at least 250 ms apart during the run.
  ASSERT_GE(calls.size(), 2u);
  for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], 250ms) << i;
}

TEST_F(WindowsProcess, AuthorizationAskedOnceMoreAtTheEnd) {
  // Holds until the script's last step: the question after the exit decides.
  int calls = 0;
  auto result = execute_authorized_inner(grant_for("unused"), stop_, [&] {
    ++calls;
    return !std::filesystem::exists(marker());
  }, "printf done; touch '" + marker() + "'");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, "cancelled");
  EXPECT_EQ(result->exit_code, std::nullopt);
  EXPECT_EQ(result->standard_output, "done");
  EXPECT_GE(calls, 2);
}

TEST_F(WindowsProcess, StartFailureWithoutPowerShell) {
  std::filesystem::remove(platform::system_program_path(platform::SystemProgram::kPowerShell));
  EXPECT_EQ(execute(grant_for("printf hello"), stop_), std::nullopt);
  EXPECT_EQ(execute_authorized_inner(grant_for("printf hello"), stop_, [] { return true; }, std::nullopt),
            std::nullopt);
}

TEST_F(WindowsProcess, PowerShellIsNeverFoundThroughThePath) {
  // A planted powershell.exe first in PATH is not what runs.
  const auto planted = host_.root() / "planted";
  std::filesystem::create_directories(planted);
  testing::write_file(planted / "powershell.exe", "#!/bin/sh\necho planted\n");
  std::filesystem::permissions(planted / "powershell.exe", std::filesystem::perms::owner_all);
  std::filesystem::remove(platform::system_program_path(platform::SystemProgram::kPowerShell));
  const std::string saved = platform::get_env("PATH").value_or("");
  platform::set_env("PATH", planted.string() + ":" + saved);
  auto result = execute(grant_for("printf hello"), stop_);
  platform::set_env("PATH", saved);
  EXPECT_EQ(result, std::nullopt);
}

}  // namespace
}  // namespace ostrel::core::windows_process
