#include "tray_runtime/tray_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "console_session.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"
#include "tray_runtime/supervisor.hpp"

namespace ostrel::service::tray_runtime {
namespace {

namespace fs = std::filesystem;
namespace sessions = platform::sessions;
namespace tokens = platform::tokens;
using namespace std::chrono_literals;

// A stand-in for the administration program: records its environment and
// waits to be ended.
fs::path fake_tray(const fs::path& folder) {
  const fs::path program = folder / "ostrel-agent-admin.exe";
  std::ofstream(program) << "#!/bin/sh\n/usr/bin/env > \"" << folder.string() << "/env-$$\"\nexec /bin/sleep 30\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

std::string env_of(const fs::path& folder, std::uint32_t pid) {
  const fs::path file = folder / ("env-" + std::to_string(pid));
  // Written once the program runs; read when the line of the last variable is whole.
  auto whole = [&] {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return !text.empty() && text.back() == '\n';
  };
  for (int i = 0; i < 500 && !whole(); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TrayLaunch, EachSessionGetsItsUsersUnelevatedTokenOrNoTray) {
  testing::ScopedHostRoot host;
  testing::TempDir folder;
  const fs::path admin = fake_tray(folder.path());
  sessions::Session limited = testing::signed_in_session(2);
  sessions::Session administrator = testing::signed_in_session(3);
  administrator.user_name = u"bob";
  administrator.user_sid = "S-1-5-21-1-2-3-1002";
  administrator.logon_id = {0x500, 0};
  administrator.user_elevation_type = tokens::ElevationType::kFull;
  sessions::Session unsplit = administrator;
  unsplit.id = 4;
  unsplit.user_elevation_type = tokens::ElevationType::kDefault;
  unsplit.user_elevated_unsplit = true;
  sessions::Session nobody = testing::signed_in_session(5);
  nobody.user_name.clear();
  nobody.user_sid.clear();
  for (const auto& s : {limited, administrator, unsplit, nobody}) ASSERT_TRUE(sessions::put_session(s).ok());
  testing::place_this_process(tokens::service_identity());
  ::setenv("OSTREL_SERVICE_ONLY_MARK", "1", 1);

  auto tray = launch_tray(2, admin);
  ASSERT_TRUE(tray) << launch_failure_line(2, tray.error());
  auto identity = tokens::process_identity((*tray)->id());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->token.user_sid, limited.user_sid);
  EXPECT_EQ(identity->token.session_id, 2u);
  EXPECT_FALSE(identity->token.elevated);
  EXPECT_EQ(identity->window_station, u"WinSta0");
  EXPECT_EQ(identity->desktop, u"Default");
  const std::string env = env_of(folder.path(), (*tray)->id());
  EXPECT_NE(env.find("USERNAME=alice\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("OSTREL_SERVICE_ONLY_MARK"), std::string::npos) << "the user's block, not the service's";
  EXPECT_FALSE((*tray)->exited());

  auto admins = launch_tray(3, admin);
  ASSERT_TRUE(admins) << launch_failure_line(3, admins.error());
  auto linked = tokens::process_identity((*admins)->id());
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->token.elevated) << "a full administrator's tray runs with the linked token";
  EXPECT_EQ(linked->token.elevation_type, tokens::ElevationType::kLimited);
  EXPECT_EQ(linked->token.logon_id.low, 0x501u);

  struct Refused {
    std::uint32_t session;
    fs::path program;
    std::string line;
  };
  const Refused refused[] = {
      {4, admin, "Tray launch failure session=4 stage=token_elevation"},
      {5, admin, "Tray launch failure session=5 stage=wts_query_user_token win32_error=1008"},
      {9, admin, "Tray launch failure session=9 stage=wts_query_user_token win32_error=2"},
      {2, folder.path() / "missing.exe", "Tray launch failure session=2 stage=create_process_as_user win32_error=2"},
  };
  for (const Refused& r : refused) {
    auto none = launch_tray(r.session, r.program);
    ASSERT_FALSE(none) << r.line;
    EXPECT_EQ(launch_failure_line(r.session, none.error()), r.line);
  }
  platform::faults::inject("GetTokenInformation(TokenLinkedToken)", 1312);
  auto no_twin = launch_tray(3, admin);
  ASSERT_FALSE(no_twin);
  EXPECT_EQ(launch_failure_line(3, no_twin.error()),
            "Tray launch failure session=3 stage=linked_user_token win32_error=1312");

  // Not in a job: the tray is not ended with the handle.
  const std::uint32_t pid = (*tray)->id();
  tray->reset();
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  (*admins)->terminate(0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::unsetenv("OSTREL_SERVICE_ONLY_MARK");
}

// A tray the supervisor holds in a test: it ends when told, or on its
// close when it listens for WM_CLOSE.
struct FakeTray {
  std::uint32_t pid = 0;
  bool ended = false;
  std::uint32_t code = 0;
  bool closes = true;
  bool terminated = false;
};

class FakeChild final : public TrayChild {
 public:
  explicit FakeChild(std::shared_ptr<FakeTray> tray) : tray_(std::move(tray)) {}
  std::uint32_t id() const override { return tray_->pid; }
  bool exited() override { return tray_->ended; }
  Result<std::uint32_t, std::uint32_t> exit_code() override { return tray_->code; }
  void terminate(std::uint32_t code) override {
    tray_->terminated = true;
    tray_->ended = true;
    tray_->code = code;
  }

 private:
  std::shared_ptr<FakeTray> tray_;
};

class SupervisorPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_real_pause(std::chrono::microseconds(0));
    hooks_.log = [this](std::string_view line) { log_.emplace_back(line); };
    hooks_.enumerate_sessions = [this]() -> Result<std::vector<sessions::SessionListEntry>, std::uint32_t> {
      if (enumeration_error_) return fail(*enumeration_error_);
      return sessions_;
    };
    hooks_.launch = [this](std::uint32_t session) -> Result<std::unique_ptr<TrayChild>, LaunchFailure> {
      ++launches_[session];
      if (auto refusal = refusals_.find(session); refusal != refusals_.end()) return fail(refusal->second);
      auto tray = std::make_shared<FakeTray>();
      tray->pid = 1000 + session * 10 + launches_[session];
      trays_[session] = tray;
      return std::unique_ptr<TrayChild>(std::make_unique<FakeChild>(tray));
    };
    hooks_.post_close = [this](std::uint32_t pid) {
      closes_.push_back(pid);
      for (auto& [session, tray] : trays_) {
        if (tray->pid == pid && tray->closes) tray->ended = true;
      }
    };
  }
  void active(std::vector<std::uint32_t> ids) {
    sessions_ = {{0, u"Services", sessions::ConnectState::kDisconnected}};
    for (auto id : ids) sessions_.push_back({id, u"Console", sessions::ConnectState::kActive});
  }
  // One pass, then the 2 s pause.
  void pass(TraySupervisor& s) {
    s.pass();
    clock_.advance(2s);
  }

  core::FakeClock clock_;
  SupervisorHooks hooks_;
  DiagnosticSlots slots_;
  std::vector<sessions::SessionListEntry> sessions_;
  std::optional<std::uint32_t> enumeration_error_;
  std::map<std::uint32_t, LaunchFailure> refusals_;
  std::map<std::uint32_t, int> launches_;
  std::map<std::uint32_t, std::shared_ptr<FakeTray>> trays_;
  std::vector<std::uint32_t> closes_;
  std::vector<std::string> log_;
};

TEST_F(SupervisorPassTest, ActiveSessionsGetATrayAndAnExitedOneComesBackAfterFiveSeconds) {
  active({2, 3});
  sessions_.push_back({6, u"RDP-Tcp#6", sessions::ConnectState::kDisconnected});
  TraySupervisor s(clock_.clocks(), hooks_, slots_);
  pass(s);
  EXPECT_EQ(s.running_sessions(), (std::vector<std::uint32_t>{2, 3}));
  pass(s);
  EXPECT_EQ(launches_[2], 1) << "one tray per session";

  trays_[2]->ended = true;
  trays_[2]->code = 7;
  pass(s);  // noticed: held back 5 s from here
  EXPECT_EQ(log_, std::vector<std::string>{"Tray child exited session=2 exit_code=7"});
  EXPECT_EQ(s.running_sessions(), (std::vector<std::uint32_t>{3}));
  pass(s);
  pass(s);
  EXPECT_EQ(launches_[2], 1) << "4 s after";
  pass(s);
  EXPECT_EQ(launches_[2], 2) << "6 s after";

  // A second exit within 30 s of the first line is not logged again.
  trays_[2]->ended = true;
  pass(s);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(SupervisorPassTest, ARefusedLaunchIsRetriedEveryFiveSecondsAndLoggedEveryThirty) {
  active({4});
  refusals_[4] = LaunchFailure{std::nullopt, LaunchStage::kTokenElevation};
  TraySupervisor s(clock_.clocks(), hooks_, slots_);
  for (int i = 0; i < 16; ++i) pass(s);  // 0 to 30 s
  EXPECT_EQ(launches_[4], 6) << "at 0, 6, 12, 18, 24 and 30 s";
  EXPECT_EQ(log_, (std::vector<std::string>(2, "Tray launch failure session=4 stage=token_elevation")));

  // A recovery within 30 s of the last line shares its slot and is silent...
  refusals_.clear();
  for (int i = 0; i < 3; ++i) pass(s);  // 32, 34, 36 s
  ASSERT_EQ(s.running_sessions(), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(log_.size(), 2u);

  // ...one 30 s after it is logged.
  active({5});
  refusals_[5] = LaunchFailure{5, LaunchStage::kCreateProcessAsUser};
  for (int i = 0; i < 15; ++i) pass(s);  // 38 to 66 s: lines at 38 s only
  refusals_.clear();
  for (int i = 0; i < 3; ++i) pass(s);  // the attempt at 68 s succeeds
  ASSERT_EQ(s.running_sessions(), (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(log_, (std::vector<std::string>{"Tray launch failure session=4 stage=token_elevation",
                                            "Tray launch failure session=4 stage=token_elevation",
                                            "Tray launch failure session=5 stage=create_process_as_user win32_error=5",
                                            "Tray launch recovered session=5"}));
}

TEST_F(SupervisorPassTest, AnEnumerationFailureStartsNothingAndIsLoggedUnderKeyZero) {
  active({2});
  enumeration_error_ = 1722;
  TraySupervisor s(clock_.clocks(), hooks_, slots_);
  pass(s);
  pass(s);
  EXPECT_TRUE(s.running_sessions().empty());
  EXPECT_EQ(log_, std::vector<std::string>{"Tray launch failure session=0 stage=wts_enumerate_sessions win32_error=1722"});
  enumeration_error_.reset();
  pass(s);
  EXPECT_EQ(s.running_sessions(), (std::vector<std::uint32_t>{2}));
}

TEST_F(SupervisorPassTest, AtStopTraysGetWmCloseAndOneThatIgnoresItIsTerminatedAfterThreeSeconds) {
  active({2, 3});
  TraySupervisor s(clock_.clocks(), hooks_, slots_);
  pass(s);
  trays_[3]->closes = false;
  const auto before = clock_.monotonic_now();
  s.close_all();
  EXPECT_EQ(closes_.size(), 2u);
  EXPECT_FALSE(trays_[2]->terminated);
  EXPECT_TRUE(trays_[3]->terminated);
  EXPECT_EQ(trays_[3]->code, 0u);
  EXPECT_GE(clock_.monotonic_now() - before, 3s);
  EXPECT_LT(clock_.monotonic_now() - before, 3s + 100ms);
  EXPECT_TRUE(s.running_sessions().empty());

  // Trays that all close are not waited for.
  SupervisorHooks hooks = hooks_;
  TraySupervisor quick(clock_.clocks(), hooks, slots_);
  active({5});
  pass(quick);
  const auto asked = clock_.monotonic_now();
  quick.close_all();
  EXPECT_LT(clock_.monotonic_now() - asked, 100ms);
  EXPECT_FALSE(trays_[5]->terminated);
}

}  // namespace
}  // namespace ostrel::service::tray_runtime
