#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/named_thread.hpp"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

TEST(UnixMsSaturating, ClampsBeforeEpochAndKeepsMilliseconds) {
  EXPECT_EQ(unix_ms_saturating(std::chrono::system_clock::time_point{-5ms}), 0u);
  EXPECT_EQ(unix_ms_saturating(std::chrono::system_clock::time_point{1234ms}), 1234u);
}

TEST(FakeClock, SleepAdvancesBothClocks) {
  FakeClock clock;
  Clocks c = clock.clocks();
  const auto wall0 = c.wall->now();
  const auto mono0 = c.monotonic->now();
  c.sleeper->sleep_for(300s);
  EXPECT_EQ(c.wall->now() - wall0, 300s);
  EXPECT_EQ(c.monotonic->now() - mono0, 300s);
  EXPECT_EQ(clock.sleep_calls(), 1u);
  EXPECT_EQ(clock.slept(), 300s);
}

TEST(SystemSleeperWatching, ReturnsAtOnceWhenStoppedOrNothingToWait) {
  struct Case {
    bool stopped;
    std::chrono::nanoseconds duration;
    bool ended_on_flag;
  };
  const Case cases[] = {{true, 600s, true}, {false, 0ns, false}, {false, -5s, false}, {true, 0ns, false}};
  Sleeper& sleeper = *system_clocks().sleeper;
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    std::atomic<bool> stop{c.stopped};
    EXPECT_EQ(sleeper.sleep_watching(stop, c.duration, 100ms), c.ended_on_flag) << c.duration.count();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
}

TEST(SystemSleeperWatching, RunsItsCourseWithoutAStop) {
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(system_clocks().sleeper->sleep_watching(stop, 30ms, 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

// The wake-up reaches every waiting thread; only the one whose flag was set
// ends, the other sleeps on.
TEST(SystemSleeperWatching, RequestStopEndsTheWaitOnThatFlagAtOnce) {
  std::atomic<bool> first{false};
  std::atomic<bool> second{false};
  std::atomic<int> first_result{-1};
  std::atomic<int> second_result{-1};
  Sleeper& sleeper = *system_clocks().sleeper;
  const auto start = std::chrono::steady_clock::now();
  NamedThread a("ostrel-test-first", [&] { first_result = sleeper.sleep_watching(first, 600s, 100ms) ? 1 : 0; });
  NamedThread b("ostrel-test-second", [&] { second_result = sleeper.sleep_watching(second, 600s, 100ms) ? 1 : 0; });
  request_stop(first);
  EXPECT_EQ(a.join(), ThreadEnd::kNormal);
  EXPECT_EQ(first_result.load(), 1);
  EXPECT_FALSE(b.finished());
  request_stop(second);
  EXPECT_EQ(b.join(), ThreadEnd::kNormal);
  EXPECT_EQ(second_result.load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
}

}  // namespace
}  // namespace ostrel::core
