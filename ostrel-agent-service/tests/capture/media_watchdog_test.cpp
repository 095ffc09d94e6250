#include "capture/media_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "ostrel/platform/process.hpp"
#include "support/media_peer.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MediaCalls, IdsFollowEachOtherAndEveryCallMustLeave) {
  MediaCalls calls;
  const Clock::time_point t0{};
  const std::uint64_t a = calls.enter(t0);
  const std::uint64_t b = calls.enter(t0 + 1s);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(calls.in_flight(), 2u);
  calls.leave(a);
  EXPECT_EQ(calls.in_flight(), 1u);
  EXPECT_FALSE(calls.stalled(t0 + 5s));  // only b is left, 4 s in
  EXPECT_TRUE(calls.stalled(t0 + 6s));
  calls.leave(b);
  EXPECT_EQ(calls.in_flight(), 0u);
  EXPECT_FALSE(calls.stalled(t0 + 100s));
}

TEST(MediaCalls, StalledAtFiveSecondsExactly) {
  MediaCalls calls;
  const Clock::time_point t0{};
  (void)calls.enter(t0);
  EXPECT_FALSE(calls.stalled(t0 + 4900ms));
  EXPECT_FALSE(calls.stalled(t0 + 4999ms));
  EXPECT_TRUE(calls.stalled(t0 + 5000ms));
}

TEST(MediaPerformanceCounter, PresentOnlyForPositiveValues) {
  EXPECT_EQ(performance_counter_sample(10, 1'000'000'000), (PerformanceCounterSample{10, 1'000'000'000}));
  EXPECT_EQ(performance_counter_sample(std::nullopt, 1'000'000'000), std::nullopt);
  EXPECT_EQ(performance_counter_sample(10, std::nullopt), std::nullopt);
  EXPECT_EQ(performance_counter_sample(0, 1), std::nullopt);
  EXPECT_EQ(performance_counter_sample(10, -1), std::nullopt);
  auto now = media_performance_counter();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->frequency, 1'000'000'000u);
}

// Two children at once, so the pair costs one five-second wait.
TEST(MediaWatchdog, EndsAProcessWhoseCallHangsFiveSeconds) {
  ostrel::testing::TempDir root;
  auto lives = testing::MediaPeer::start({"guarded-call", "4900"}, root.path());
  auto hangs = testing::MediaPeer::start({"guarded-call", "20000"}, root.path());
  ASSERT_TRUE(lives && hangs);
  // The hanging call's wait is timed from its own line: on a loaded machine
  // the other child may enter a second or more later.
  ASSERT_EQ(hangs->read_line(), "entered");
  const auto entered = Clock::now();
  ASSERT_EQ(lives->read_line(), "entered");

  const platform::ExitStatus ended = hangs->wait();
  const auto after = Clock::now() - entered;
  EXPECT_EQ(ended.code, platform::kMediaWatchdogExitCode);
  EXPECT_EQ(ended.code, 44096u);
  EXPECT_FALSE(ended.signal);
  EXPECT_GE(after, 4800ms);
  // One check period late at most, with room for a loaded machine.
  EXPECT_LE(after, 5600ms) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count();

  EXPECT_EQ(lives->read_line(), "left");
  EXPECT_EQ(lives->wait().code, 0u);
}

TEST(MediaWatchdog, StartsWithTheFirstGuardOnly) {
  ostrel::testing::TempDir root;
  auto peer = testing::MediaPeer::start({"watchdog-state"}, root.path());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_line(), "started=0");
  EXPECT_EQ(peer->read_line(), "started=1");
  EXPECT_EQ(peer->wait().code, 0u);
}

TEST(MediaWatchdog, GuardsInThisProcessNestAndLeave) {
  auto outer = MediaCallGuard::enter();
  {
    auto inner = MediaCallGuard::enter();
    EXPECT_GT(inner.id(), outer.id());
  }
  EXPECT_TRUE(media_watchdog_started());
}

}  // namespace
}  // namespace ostrel::service
