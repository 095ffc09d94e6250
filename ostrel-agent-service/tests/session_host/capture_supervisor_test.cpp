// The capture helper supervisor over a scripted console session and helper
// launcher, on a fake clock: which helpers run, when they are relaunched,
// CPU-safe mode per session, the back-off and the lines it writes.
#include "session_host/capture_supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/tokens.hpp"
#include "scoped_environment.hpp"
#include "session_host/capture_backoff.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

TEST(CaptureSupervisor, EndpointNormalisation) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"https://gw.example.com/", "https://gw.example.com"},
      {"https://gw.example.com/api/v2/", "https://gw.example.com/api/v2"},
      {"https://gw.example.com/api/v2", "https://gw.example.com/api/v2"},
      {"https://gw.example.com//", std::nullopt},
      {"/api/v2", std::nullopt},
      {"ftp://gw.example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_capture_control_endpoint(c.in), c.out) << c.in;
}

TEST(CaptureSupervisor, CommandLineAndBackoff) {
  EXPECT_EQ(capture_helper_command_line("/opt/agent.exe", "https://gw", false),
            "\"/opt/agent.exe\" --capture-helper active \"https://gw\"");
  EXPECT_EQ(capture_helper_command_line("/opt/agent.exe", "https://gw", true),
            "\"/opt/agent.exe\" --capture-helper active \"https://gw\" --cpu-safe-mode");
  const std::chrono::milliseconds expected[] = {500ms, 500ms, 1000ms, 2000ms, 4000ms, 5000ms, 5000ms};
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(relaunch_backoff(n), expected[n]) << n;
  EXPECT_EQ(relaunch_backoff(UINT32_MAX), 5000ms);
}

// A helper the test ends with an exit code, or that runs on; a stubborn one
// does not end when its job is closed, and each wait for it takes its whole
// limit of fake time.
struct FakeHelper final : CaptureHelperProcess {
  FakeHelper(core::FakeClock& c, bool s) : clock(c), stubborn(s) {}
  core::FakeClock& clock;
  const bool stubborn;
  std::shared_ptr<std::optional<std::uint32_t>> code = std::make_shared<std::optional<std::uint32_t>>();
  std::shared_ptr<bool> job_closed = std::make_shared<bool>(false);
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::optional<std::uint32_t> exit_code() override {
    if (*job_closed && !*code && !stubborn) *code = 137;
    return *code;
  }
  void close_job() override { *job_closed = true; }
  void wait_for(std::chrono::milliseconds limit) override {
    waits->push_back(limit);
    if (!exit_code()) clock.advance(limit);
  }
};

struct Launch {
  std::uint32_t session;
  bool cpu_safe;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<std::optional<std::uint32_t>> code;
  std::shared_ptr<bool> job_closed;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits;
};

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    world_.active_console_session = [this] { return session_; };
    world_.launch = [this](std::uint32_t session, const std::string& endpoint,
                           bool cpu_safe) -> Result<std::unique_ptr<CaptureHelperProcess>, CaptureLaunchError> {
      EXPECT_EQ(endpoint, "https://gw.example.com/api/v2");
      if (fail_launches_ > 0) {
        --fail_launches_;
        return fail(CaptureLaunchError{"CreateProcessAsUserW failed: 2", 2});
      }
      auto helper = std::make_unique<FakeHelper>(clock_, stubborn_);
      launches_.push_back({session, cpu_safe, clock_.monotonic_now(), helper->code, helper->job_closed, helper->waits});
      return std::unique_ptr<CaptureHelperProcess>(std::move(helper));
    };
    world_.log = [this](std::string_view line) { lines_.emplace_back(line); };
    world_.clocks = clock_.clocks();
  }

  // Runs passes until `done` holds (checked before every sleep) or `limit`
  // of fake time has passed.
  void run(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
    const auto start = clock_.monotonic_now();
    std::atomic<bool> stop{false};
    world_.clocks = clock_.clocks();
    // The script runs inside the sleeper, between passes.
    struct Script final : core::Sleeper {
      core::FakeClock* clock;
      std::function<bool()> done;
      std::atomic<bool>* stop;
      std::chrono::steady_clock::time_point until;
      void sleep_for(std::chrono::nanoseconds d) override {
        clock->clocks().sleeper->sleep_for(d);
        if (done() || clock->monotonic_now() >= until) core::request_stop(*stop);
      }
    } script;
    script.clock = &clock_;
    script.done = done;
    script.stop = &stop;
    script.until = start + limit;
    world_.clocks.sleeper = &script;
    supervise_capture_helpers(stop, "https://gw.example.com/api/v2/", world_);
  }

  int count(std::string_view line) const {
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

  core::FakeClock clock_;
  CaptureSupervisorWorld world_;
  std::uint32_t session_ = 1;
  int fail_launches_ = 0;
  bool stubborn_ = false;
  std::vector<Launch> launches_;
  std::vector<std::string> lines_;
};

TEST_F(Supervisor, RefusedEndpointEndsAtOnce) {
  std::atomic<bool> stop{false};
  supervise_capture_helpers(stop, "http://gw.example.com", world_);
  EXPECT_EQ(lines_, std::vector<std::string>{std::string(kSupervisorBadEndpoint)});
  EXPECT_TRUE(launches_.empty());
}

TEST_F(Supervisor, WatchdogExitRelaunchesCpuSafeUntilTheSessionChanges) {
  run([&] {
    if (launches_.size() == 1 && !*launches_[0].code) *launches_[0].code = 44096;
    if (launches_.size() == 2 && !*launches_[1].code) *launches_[1].code = 1;
    if (launches_.size() == 3 && session_ == 1) session_ = 2;
    return launches_.size() == 4;
  });
  ASSERT_EQ(launches_.size(), 4u);
  EXPECT_FALSE(launches_[0].cpu_safe);
  EXPECT_TRUE(launches_[1].cpu_safe) << "after 44096";
  EXPECT_EQ(launches_[1].at, launches_[0].at + 250ms) << "relaunched in the pass that saw the exit";
  EXPECT_TRUE(launches_[2].cpu_safe) << "an exit with 1 keeps the mode";
  EXPECT_GE(launches_[2].at - launches_[1].at, 500ms) << "an early exit backs off";
  EXPECT_EQ(launches_[3].session, 2u);
  EXPECT_FALSE(launches_[3].cpu_safe) << "a new console session starts without it";
  EXPECT_TRUE(*launches_[2].job_closed) << "the old session's helper was ended through its job";
  EXPECT_EQ(count(kHelperWatchdogExit), 1);
  EXPECT_EQ(count("desktop capture helper started in console session 1 on Active desktop (active desktop; DXGI "
                  "primary with GDI fallback, cpu-safe=true)"),
            2);
}

TEST_F(Supervisor, HelpersThatEndAtOnceAreRetriedWithABackoffThatALongLifeResets) {
  run([&] {
    for (auto& l : launches_) {
      if (!*l.code && clock_.monotonic_now() - l.at >= (launches_.size() == 7 ? 31s : 0s)) *l.code = 0;
    }
    return launches_.size() == 8;
  });
  ASSERT_EQ(launches_.size(), 8u);
  // The exit is seen one pass (250 ms) after the start.
  const std::chrono::milliseconds gaps[] = {750ms, 1250ms, 2250ms, 4250ms, 5250ms, 5250ms};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(launches_[i + 1].at - launches_[i].at, gaps[i]) << i;
  }
  EXPECT_LE(launches_[7].at - launches_[6].at, 31s + 250ms) << "a helper that lived 30 s is replaced at once";
}

// A helper of an old console session that does not end when its job is
// closed holds the supervisor for one wait of 5 s, and the new session's
// helper starts in that same pass.
TEST_F(Supervisor, AHelperThatDoesNotEndIsWaitedForOnceForFiveSeconds) {
  stubborn_ = true;
  run([&] {
    if (launches_.size() == 1) session_ = 2;
    return launches_.size() == 2;
  });
  ASSERT_EQ(launches_.size(), 2u);
  EXPECT_TRUE(*launches_[0].job_closed);
  EXPECT_FALSE(launches_[0].code->has_value()) << "it never ended";
  EXPECT_EQ(*launches_[0].waits, std::vector<std::chrono::milliseconds>{5000ms});
  EXPECT_EQ(launches_[1].session, 2u);
  EXPECT_EQ(launches_[1].at - launches_[0].at, 250ms + 5000ms);
}

TEST_F(Supervisor, FailedLaunchesBackOffAndTheirLineIsNotRepeatedWithinAMinute) {
  fail_launches_ = 1000;
  run([] { return false; }, 125s);
  EXPECT_TRUE(launches_.empty());
  const std::string line =
      "DXGI capture helper launch failed for session 1 on Active desktop: CreateProcessAsUserW failed: 2 (win32=2)";
  EXPECT_EQ(count(line), 3) << "at the start, after one and after two minutes";
  // 500 ms, 1, 2, 4 s and then every 5 s: about 28 attempts in 125 s, not 500.
  EXPECT_LT(1000 - fail_launches_, 32);
  EXPECT_GT(1000 - fail_launches_, 24);
}

TEST_F(Supervisor, WithoutAConsoleSessionItPausesAndSaysSoOnceAMinute) {
  session_ = 0xFFFFFFFF;
  run([] { return false; }, 61s);
  EXPECT_EQ(count(kHelperPaused), 2);
  EXPECT_TRUE(launches_.empty());
  session_ = 0;
  lines_.clear();
  run([&] {
    if (clock_.monotonic_now().time_since_epoch() > 0s && launches_.empty()) session_ = 3;
    return launches_.size() == 1;
  });
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].session, 3u);
}

// The real launcher and supervisor over a stand-in helper program: the
// helper runs as LocalSystem moved into the console session on
// "WinSta0\Default", and its exit code 44096 arrives whole, so the next
// helper starts with "--cpu-safe-mode".
TEST(CaptureSupervisorLaunch, AHelperEndedByItsMediaWatchdogComesBackCpuSafe) {
  ostrel::testing::ScopedHostRoot host;
  // The helper inherits this process's environment.
  ostrel::testing::ScopedEnvironment env({{"OSTREL_HOST_ROOT", host.root().string()}});
  ostrel::testing::use_console_session(ostrel::testing::signed_in_session(4));
  ostrel::testing::place_this_process(platform::tokens::service_identity());
  ostrel::testing::write_file(host.root() / "capture-helper-peer", "44096\n");
  std::vector<std::string> lines;
  std::mutex mu;
  CaptureSupervisorWorld world = real_capture_supervisor_world();
  world.launch = [](std::uint32_t session, const std::string& endpoint, bool cpu_safe) {
    return launch_capture_helper(session, endpoint, cpu_safe, OSTREL_MEDIA_TEST_PEER);
  };
  world.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  std::atomic<bool> stop{false};
  std::thread supervisor([&] { supervise_capture_helpers(stop, "https://gw.example.com/api/v2", world); });
  const auto log = [&] {
    const auto file = host.root() / "capture-helper-peer.log";
    return std::filesystem::exists(file) ? ostrel::testing::read_file(file) : std::string();
  };
  const bool relaunched = ostrel::testing::eventually([&] { return log().find("--cpu-safe-mode") != std::string::npos; },
                                                      std::chrono::seconds(30));
  core::request_stop(stop);
  supervisor.join();
  ASSERT_TRUE(relaunched) << log() << ::testing::PrintToString(lines);
  EXPECT_EQ(log(),
            "--capture-helper active https://gw.example.com/api/v2 | S-1-5-18 session 4 WinSta0\\Default\n"
            "--capture-helper active https://gw.example.com/api/v2 --cpu-safe-mode | S-1-5-18 session 4 "
            "WinSta0\\Default\n");
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(kHelperWatchdogExit)), lines.end());
}

}  // namespace
}  // namespace ostrel::service
