// Windows Installer runs through the msiexec.exe stand-in (its phases, its
// exit codes, a grandchild that keeps its pipes) and the health wait on
// ready.json with injected clocks.
#include "installer_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "agent_msi.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "support/provision_fixtures.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace msi = platform::msi;
using namespace std::chrono_literals;

class InstallerRunTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ostrel::testing::install_msiexec_standin()); }
  void behave(const std::string& json) { ostrel::testing::write_file(msi::standin::behaviour_file(), json); }

  std::vector<std::string> phases;
  PhaseRecorder recorder = [this](std::string_view p) { phases.emplace_back(p); };
  ostrel::testing::ScopedHostRoot root_;
};

TEST_F(InstallerRunTest, ExitCodesAndThePhasesInOrder) {
  auto package = ostrel::testing::build_agent_msi(root_.root() / "build", "agent", {});
  ASSERT_TRUE(package) << package.error();
  const std::vector<std::string> all = {"msiexec_spawn_pending", "msiexec_spawned", "msiexec_completed"};
  for (std::uint32_t code : {0u, 3010u, 1603u}) {
    SCOPED_TRACE(code);
    phases.clear();
    behave(R"({"exit_code": )" + std::to_string(code) + "}");
    auto r = run_msiexec(*package, recorder);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, code);
    EXPECT_EQ(phases, all);
  }
  EXPECT_EQ(msi::standin::registered_products().size(), 1u) << "0 and 3010 installed it";
  const std::string calls = ostrel::testing::read_file(msi::standin::call_log());
  EXPECT_NE(calls.find(R"(["/i",")" + package->string() + R"(","/qn","/norestart"])"), std::string::npos);
  behave(R"({"exit_code": 1603})");
  (void)run_msiexec_with_authorized_downgrade(*package, {});
  EXPECT_NE(ostrel::testing::read_file(msi::standin::call_log())
                .find(R"(","OSTREL_FORCE_DOWNGRADE=1","/qn","/norestart"])"),
            std::string::npos);
}

TEST_F(InstallerRunTest, ReturnsAlthoughAGrandchildHoldsThePipes) {
  behave(R"({"exit_code": 1603, "grandchild": true})");
  const auto start = std::chrono::steady_clock::now();
  auto r = run_msiexec(root_.root() / "agent.msi", recorder);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1603u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the grandchild lives for 600 s";
  const pid_t grandchild = std::stoi(ostrel::testing::read_file(msi::standin::grandchild_pid_file()));
  EXPECT_EQ(::kill(grandchild, 0), 0) << "it still runs, holding the pipes";
  ::kill(grandchild, SIGKILL);
}

TEST_F(InstallerRunTest, WithoutTheProgramNothingRuns) {
  fs::remove(platform::system_program_path(platform::SystemProgram::kMsiexec));
  auto r = run_msiexec(root_.root() / "agent.msi", recorder);
  EXPECT_EQ(r.error(), "could not run Windows Installer");
  EXPECT_EQ(phases, std::vector<std::string>{"msiexec_spawn_pending"});
}

// ---- Health wait --------------------------------------------------------------------

class HealthWait : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kInstalledAt = 1'700'000'000'000;

  void marker(const std::string& text) { ostrel::testing::write_file(ready_, text); }
  std::string marker_of(const std::string& version, std::uint64_t heartbeat) {
    return R"({"boot_id":null,"heartbeat_at_ms":)" + std::to_string(heartbeat) + R"(,"version":")" + version + "\"}";
  }
  // Waits with the fake clock; how long it waited.
  std::pair<bool, std::chrono::milliseconds> wait(std::string_view version, bool running = true) {
    const auto start = clock_.monotonic_now();
    const bool healthy =
        wait_for_health(ready_, version, kInstalledAt, clock_.clocks(), [&] { return running; });
    return {healthy, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now() - start)};
  }

  ostrel::testing::TempDir dir_;
  fs::path ready_ = dir_.path() / "ready.json";
  core::FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{kInstalledAt + 5000}}};
};

TEST_F(HealthWait, AFreshHeartbeatOfTheVersionProvesHealthAtOnce) {
  marker(marker_of("1.2.4", kInstalledAt + 1));
  EXPECT_EQ(wait("1.2.4"), std::pair(true, 0ms));
}

TEST_F(HealthWait, MarkersThatProveNothingWaitUntilTheDeadline) {
  struct Case {
    const char* name;
    std::string text;
    bool running = true;
    const char* expected = "1.2.4";
  };
  const Case cases[] = {
      {"a heartbeat at the install time", marker_of("1.2.4", kInstalledAt)},
      {"a heartbeat from the future", marker_of("1.2.4", kInstalledAt + 10'000'000)},
      {"the previous version", marker_of("1.2.3", kInstalledAt + 1)},
      {"a version of another letter case", marker_of("1.2.4-RC", kInstalledAt + 1), true, "1.2.4-rc"},
      {"not JSON", "{"},
      {"a signed heartbeat", R"({"heartbeat_at_ms":-5,"version":"1.2.4"})"},
      {"a fractional heartbeat", R"({"heartbeat_at_ms":1700000000001.5,"version":"1.2.4"})"},
      {"the service stopped", marker_of("1.2.4", kInstalledAt + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    marker(c.text);
    auto [healthy, waited] = wait(c.expected, c.running);
    EXPECT_FALSE(healthy);
    EXPECT_GE(waited, 480s);
    EXPECT_LE(waited, 482s);
  }
}

TEST_F(HealthWait, AMarkerThatAppearsLaterIsSeenOnTheNextPass) {
  int passes = 0;
  const bool healthy = wait_for_health(ready_, "1.2.4", kInstalledAt, clock_.clocks(), [&] {
    if (++passes == 3) marker(marker_of("1.2.4", kInstalledAt + 1));
    return true;
  });
  EXPECT_TRUE(healthy);
  EXPECT_EQ(passes, 4) << "missing twice, written during the third look, seen on the fourth";
}

TEST_F(HealthWait, AnUnreadableMarkerEndsTheWaitAtOnce) {
  fs::create_directories(ready_);  // not a file
  EXPECT_EQ(wait("1.2.4"), std::pair(false, 0ms));
  fs::remove(ready_);
  marker(marker_of("1.2.4", kInstalledAt + 1) + std::string(kReadyMarkerMaxBytes, ' '));
  EXPECT_EQ(wait("1.2.4"), std::pair(false, 0ms)) << "larger than 32768 bytes";
  marker(marker_of("1.2.4", kInstalledAt + 1));
  ::chmod(ready_.c_str(), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(wait("1.2.4"), std::pair(false, 0ms)) << "access denied";
  }
  ::chmod(ready_.c_str(), 0600);
}

TEST_F(HealthWait, AClockBeforeTheEpochEndsTheWait) {
  core::FakeClock early{std::chrono::system_clock::time_point{} - std::chrono::hours(1)};
  marker(marker_of("1.2.4", kInstalledAt + 1));
  EXPECT_FALSE(wait_for_health(ready_, "1.2.4", kInstalledAt, early.clocks(), [] { return true; }));
  EXPECT_EQ(early.sleep_calls(), 0u);
}

}  // namespace
}  // namespace ostrel::provision
