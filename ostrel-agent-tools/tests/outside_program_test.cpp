// The provisioning tool's outside programs, with a shell script standing in
// for sc.exe: plain children waited for up to their time limit, whose
// descendants run on without holding the tool.
#include "outside_program.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "installer_run.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
using platform::SystemProgram;

TEST(OutsideProgram, EveryProgramReturnsOnceItHasExited) {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::TempDir scratch;
  struct Case {
    const char* name;
    const char* body;
    std::uint32_t exit_code;
    std::string output;  // what the output starts with
  };
  const Case cases[] = {
      {"prints and exits", "echo \"$1\"; echo warn >&2; exit 3", 3, "query\n"},
      // A service or daemon it started may keep the pipes for ever.
      {"exits leaving a background child on the pipes", "sleep 60 & echo $!", 0, ""},
      {"floods the pipe", "head -c 3000000 /dev/zero | tr '\\0' x", 0, std::string(1000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = scratch.path() / "sc.sh";
    ostrel::testing::write_file(script, std::string("#!/bin/sh\n") + c.body + "\n");
    ASSERT_TRUE(platform::install_system_program(SystemProgram::kSc, script).ok());
    const auto started = std::chrono::steady_clock::now();
    auto run = run_system_program(SystemProgram::kSc, {"query"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->standard_output.substr(0, c.output.size()), c.output);
    EXPECT_LE(run->standard_output.size(), kOutsideProgramOutputLimit);
    if (c.exit_code == 3) {
      EXPECT_EQ(run->standard_error, "warn\n");
    }
    if (std::string(c.name).starts_with("exits leaving")) {
      const int sleeper = std::stoi(run->standard_output);
      EXPECT_EQ(::kill(sleeper, 0), 0) << "a plain child's descendants run on";
      ::kill(sleeper, SIGKILL);
    }
  }
}

TEST(OutsideProgram, OneThatNeverExitsIsEndedAtItsTimeLimitAndFails) {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::TempDir scratch;
  const fs::path script = scratch.path() / "sc.sh";
  ostrel::testing::write_file(script, "#!/bin/sh\necho started >&2\nexec sleep 600\n");
  ASSERT_TRUE(platform::install_system_program(SystemProgram::kSc, script).ok());
  const auto started = std::chrono::steady_clock::now();
  auto run = run_system_program(SystemProgram::kSc, {"query"}, std::nullopt, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_NE(run->exit_code, 0u);
  EXPECT_EQ(run->standard_error, "started\nended: still running at its time limit\n");
}

// The installer's client is ended too; the journal shows it was started
// and never completed.
TEST(OutsideProgram, AWindowsInstallerThatNeverExitsIsAWaitFailureAtItsTimeLimit) {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::TempDir scratch;
  const fs::path script = scratch.path() / "msiexec.sh";
  ostrel::testing::write_file(script, "#!/bin/sh\nexec sleep 600\n");
  ASSERT_TRUE(platform::install_system_program(SystemProgram::kMsiexec, script).ok());
  std::vector<std::string> phases;
  const auto started = std::chrono::steady_clock::now();
  auto run = run_msiexec_command({{"/i", "x.msi", "/qn"}, std::chrono::seconds(1)},
                                 [&](std::string_view phase) { phases.emplace_back(phase); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "could not wait for Windows Installer");
  EXPECT_EQ(phases, (std::vector<std::string>{std::string(kPhaseSpawnPending), std::string(kPhaseSpawned)}));
}

}  // namespace
}  // namespace ostrel::provision
