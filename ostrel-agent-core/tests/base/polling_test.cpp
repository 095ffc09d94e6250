#include "base/polling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/named_thread.hpp"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using Duration = AdaptivePoll::Duration;

// Computed by tests/data/polling_golden.py, an independent model of the
// cadence; regenerate with that script when the algorithm changes.
nlohmann::json load_golden() {
  // Found from the source tree: a compiler cache may make __FILE__ relative.
  const auto path =
      std::filesystem::path(OSTREL_SOURCE_DIR) / "ostrel-agent-core" / "tests" / "data" / "polling_golden.json";
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(in);
}

PollOutcome outcome_named(const std::string& name) {
  if (name == "Work") return PollOutcome::Work;
  if (name == "Idle") return PollOutcome::Idle;
  if (name == "Failure") return PollOutcome::Failure;
  ADD_FAILURE() << "unknown outcome " << name;
  return PollOutcome::Work;
}

AdaptivePoll cadence_for(const nlohmann::json& c) {
  const std::string preset = c.at("preset");
  const std::string first = c.at("first");
  const std::string second = c.at("second");
  if (preset == "input_commands") return AdaptivePoll::input_commands(first, second);
  if (preset == "background_control") return AdaptivePoll::background_control(first, second);
  if (preset == "long_poll") return AdaptivePoll::long_poll(first, second);
  if (preset == "reconnect") return AdaptivePoll::reconnect(first, second);
  return AdaptivePoll(first, second, Duration(c.at("idle_minimum_ns").get<std::int64_t>()),
                      Duration(c.at("idle_maximum_ns").get<std::int64_t>()),
                      Duration(c.at("failure_minimum_ns").get<std::int64_t>()),
                      Duration(c.at("failure_maximum_ns").get<std::int64_t>()),
                      Duration(c.at("jitter_ns").get<std::int64_t>()));
}

TEST(AdaptivePoll, MatchesIndependentGoldenDelays) {
  const auto golden = load_golden();
  ASSERT_TRUE(golden.contains("cadences"));
  ASSERT_FALSE(golden.at("cadences").empty());
  for (const auto& c : golden.at("cadences")) {
    SCOPED_TRACE(c.at("preset").get<std::string>() + " " + c.at("second").get<std::string>());
    AdaptivePoll poll = cadence_for(c);
    EXPECT_EQ(poll.seed(), c.at("seed").get<std::uint64_t>());
    const auto& outcomes = c.at("outcomes");
    const auto& delays = c.at("delays_ns");
    ASSERT_EQ(outcomes.size(), delays.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      EXPECT_EQ(poll.record(outcome_named(outcomes[i])).count(), delays[i].get<std::int64_t>()) << "call " << i;
    }
    EXPECT_EQ(poll.draws(), c.at("draws").get<std::uint64_t>());
  }
}

TEST(AdaptivePoll, PhaseMatchesIndependentGoldenValues) {
  const auto golden = load_golden();
  ASSERT_TRUE(golden.contains("phases"));
  for (const auto& p : golden.at("phases")) {
    const std::string first = p.at("first");
    const std::string second = p.at("second");
    SCOPED_TRACE(first + " / " + second);
    const Duration maximum(p.at("maximum_ns").get<std::int64_t>());
    const Duration got = AdaptivePoll::phase(first, second, maximum);
    EXPECT_EQ(got.count(), p.at("phase_ns").get<std::int64_t>());
    EXPECT_EQ(got % 1ms, Duration::zero());
    EXPECT_LE(got, maximum);
    EXPECT_EQ(AdaptivePoll::phase(first, second, maximum), got);
  }
}

TEST(AdaptivePoll, PresetDurations) {
  struct Case {
    AdaptivePoll poll;
    Duration idle_min, idle_max, failure_min, failure_max, jitter;
  };
  const Case cases[] = {
      {AdaptivePoll::input_commands("d", "input-command"), 100ms, 2s, 1s, 30s, 250ms},
      {AdaptivePoll::background_control("d", "screenshot-poll"), 250ms, 5s, 1s, 30s, 250ms},
      {AdaptivePoll::long_poll("d", "file-transfer-grant"), 250ms, 750ms, 1s, 30s, 500ms},
      {AdaptivePoll::reconnect("d", "webrtc-signaling"), 1s, 30s, 1s, 30s, 1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.poll.idle_minimum(), c.idle_min);
    EXPECT_EQ(c.poll.idle_maximum(), c.idle_max);
    EXPECT_EQ(c.poll.failure_minimum(), c.failure_min);
    EXPECT_EQ(c.poll.failure_maximum(), c.failure_max);
    EXPECT_EQ(c.poll.jitter(), c.jitter);
    EXPECT_EQ(c.poll.draws(), 0u);
    EXPECT_EQ(c.poll.idle_streak(), 0u);
    EXPECT_EQ(c.poll.failure_streak(), 0u);
  }
}

TEST(AdaptivePoll, InputCommandsIdleSequenceStaysInItsWindows) {
  for (const char* device : {"device-0001", "3f9a1c2e-7b4d-4e21-9a6b-0c5d8e7f1a20", "", "Gerät"}) {
    SCOPED_TRACE(device);
    auto poll = AdaptivePoll::input_commands(device, "input-command");
    EXPECT_EQ(poll.record(PollOutcome::Work), Duration::zero());
    EXPECT_EQ(poll.draws(), 0u);
    const Duration bases[] = {100ms, 200ms, 400ms, 800ms, 1600ms};
    for (const Duration base : bases) {
      const Duration d = poll.record(PollOutcome::Idle);
      EXPECT_GE(d, base);
      EXPECT_LE(d, base + 250ms);
      EXPECT_EQ(d % 1ms, Duration::zero());
    }
    for (int i = 0; i < 50; ++i) {
      const Duration d = poll.record(PollOutcome::Idle);
      EXPECT_GE(d, 2000ms);
      EXPECT_LE(d, 2250ms);
    }
  }
}

// Once a streak has reached its cap, every delay lies from the cap to the cap
// plus the jitter: the jitter is added to the capped delay, never taken from
// it. Idle remote-command polls at the cap are thus 5,000 to 5,250 ms apart.
TEST(AdaptivePoll, DelaysAtBothCapsLieFromTheCapToTheCapPlusTheJitter) {
  struct Case {
    const char* loop;
    AdaptivePoll poll;
    PollOutcome outcome;
    Duration cap, jitter;
  };
  const std::string device = "3f9a1c2e-7b4d-4e21-9a6b-0c5d8e7f1a20";
  const Case cases[] = {
      {"remote-command idle", AdaptivePoll(device, "remote-command", 250ms, 5s, 1s, 30s, 250ms), PollOutcome::Idle,
       5s, 250ms},
      {"remote-command failure", AdaptivePoll(device, "remote-command", 250ms, 5s, 1s, 30s, 250ms),
       PollOutcome::Failure, 30s, 250ms},
      {"agent-lookup idle", AdaptivePoll(device, "agent-lookup", 250ms, 5s, 1s, 30s, 250ms), PollOutcome::Idle, 5s,
       250ms},
      {"input-command idle", AdaptivePoll::input_commands(device, "input-command"), PollOutcome::Idle, 2s, 250ms},
      {"input-command failure", AdaptivePoll::input_commands(device, "input-command"), PollOutcome::Failure, 30s,
       250ms},
      {"file-transfer-grant idle", AdaptivePoll::long_poll(device, "file-transfer-grant"), PollOutcome::Idle, 750ms,
       500ms},
      {"webrtc-signaling failure", AdaptivePoll::reconnect(device, "webrtc-signaling"), PollOutcome::Failure, 30s,
       1s},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.loop);
    // Up to the cap: 2^5 × the smallest minimum (100 ms) passes every cap here.
    for (int i = 0; i < 6; ++i) (void)c.poll.record(c.outcome);
    Duration lowest = Duration::max();
    Duration highest = Duration::zero();
    for (int i = 0; i < 200; ++i) {
      const Duration d = c.poll.record(c.outcome);
      EXPECT_GE(d, c.cap) << i;
      EXPECT_LE(d, c.cap + c.jitter) << i;
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    // The jitter is spread, not a constant.
    EXPECT_LT(lowest, highest);
  }
}

TEST(AdaptivePoll, ZeroJitterGivesExactBackoffWithoutDraws) {
  AdaptivePoll poll("d", "loop", 10ms, 1s, 1s, 4s, 0ms);
  const Duration idle[] = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s};
  for (const Duration want : idle) EXPECT_EQ(poll.record(PollOutcome::Idle), want);
  const Duration failure[] = {1s, 2s, 4s, 4s};
  for (const Duration want : failure) EXPECT_EQ(poll.record(PollOutcome::Failure), want);
  EXPECT_EQ(poll.draws(), 0u);
}

TEST(AdaptivePoll, ConstructionRaisesMinimumsAndMaximums) {
  struct Case {
    Duration min, max, want_min, want_max;
  };
  const Case cases[] = {
      {0ms, 0ms, 1ms, 1ms},
      {-5s, 10ms, 1ms, 10ms},
      {999us, 500us, 1ms, 1ms},
      {50ms, 20ms, 50ms, 50ms},
      {50ms, 70ms, 50ms, 70ms},
  };
  for (const auto& c : cases) {
    AdaptivePoll poll("d", "loop", c.min, c.max, c.min, c.max, 0ms);
    EXPECT_EQ(poll.idle_minimum(), c.want_min);
    EXPECT_EQ(poll.idle_maximum(), c.want_max);
    EXPECT_EQ(poll.failure_minimum(), c.want_min);
    EXPECT_EQ(poll.failure_maximum(), c.want_max);
    EXPECT_EQ(poll.record(PollOutcome::Idle), c.want_min);
    EXPECT_EQ(poll.record(PollOutcome::Failure), c.want_min);
  }
}

TEST(AdaptivePoll, StreaksResetEachOther) {
  AdaptivePoll poll("d", "loop", 10ms, 10s, 100ms, 10s, 0ms);
  for (int i = 0; i < 4; ++i) (void)poll.record(PollOutcome::Idle);
  EXPECT_EQ(poll.idle_streak(), 4u);
  EXPECT_EQ(poll.record(PollOutcome::Failure), 100ms);
  EXPECT_EQ(poll.idle_streak(), 0u);
  EXPECT_EQ(poll.record(PollOutcome::Failure), 200ms);
  // The first empty answer after failures starts again at the idle minimum.
  EXPECT_EQ(poll.record(PollOutcome::Idle), 10ms);
  EXPECT_EQ(poll.failure_streak(), 0u);
  EXPECT_EQ(poll.record(PollOutcome::Failure), 100ms);
  EXPECT_EQ(poll.record(PollOutcome::Work), Duration::zero());
  EXPECT_EQ(poll.idle_streak(), 0u);
  EXPECT_EQ(poll.failure_streak(), 0u);
}

TEST(AdaptivePoll, LongStreaksDoNotOverflow) {
  struct Case {
    Duration min, max, jitter;
  };
  // min × 2^31 leaves the nanosecond range for every case here.
  const Case cases[] = {
      {1h, Duration::max(), 0ms},
      {1h, Duration::max(), 1s},
      {Duration::max() / 2, Duration::max(), 0ms},
      {Duration::max(), Duration::max(), 5s},
  };
  for (const auto& c : cases) {
    AdaptivePoll poll("d", "loop", c.min, c.max, c.min, c.max, c.jitter);
    // The jitter on top of the cap saturates at the duration's range.
    const Duration ceiling = c.max > Duration::max() - c.jitter ? Duration::max() : c.max + c.jitter;
    Duration previous = Duration::zero();
    for (int i = 0; i < 40; ++i) {
      const Duration d = poll.record(PollOutcome::Idle);
      EXPECT_GE(d, c.min) << i;
      EXPECT_LE(d, ceiling) << i;
      if (c.jitter == Duration::zero()) {
        EXPECT_GE(d, previous) << i;
      }
      previous = d;
    }
    EXPECT_EQ(poll.idle_streak(), 40u);
    EXPECT_GE(previous, c.max);
  }
}

TEST(AdaptivePoll, SameNamesAndOutcomesGiveSameDelays) {
  auto a = AdaptivePoll::background_control("device", "screenshot-poll");
  auto b = AdaptivePoll::background_control("device", "screenshot-poll");
  auto other = AdaptivePoll::background_control("device", "screenshot-pol");
  bool any_difference = false;
  for (int i = 0; i < 20; ++i) {
    const auto outcome = i % 7 == 6 ? PollOutcome::Failure : PollOutcome::Idle;
    const Duration da = a.record(outcome);
    EXPECT_EQ(da, b.record(outcome));
    any_difference = any_difference || da != other.record(outcome);
  }
  EXPECT_TRUE(any_difference);
}

TEST(AdaptivePoll, NamePartsAreSeparated) {
  EXPECT_NE(AdaptivePoll("ab", "c", 1ms, 1ms, 1ms, 1ms, 0ms).seed(),
            AdaptivePoll("a", "bc", 1ms, 1ms, 1ms, 1ms, 0ms).seed());
  EXPECT_NE(AdaptivePoll::phase("ab", "c", 1000000s), AdaptivePoll::phase("a", "bc", 1000000s));
}

TEST(AdaptivePoll, PhaseBelowOneMillisecondIsZero) {
  for (const Duration maximum : {Duration::zero(), Duration(999'999), Duration(-1), Duration::min()}) {
    EXPECT_EQ(AdaptivePoll::phase("device", "heartbeat-initial", maximum), Duration::zero());
  }
  EXPECT_LE(AdaptivePoll::phase("device", "x", Duration::max()), Duration::max());
}

// A sleeper that sets the stop flag after a given number of slices.
class StoppingSleeper final : public Sleeper {
 public:
  StoppingSleeper(std::atomic<bool>& stop, int stop_after) : stop_(stop), stop_after_(stop_after) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    slices.push_back(d);
    if (static_cast<int>(slices.size()) == stop_after_) stop_.store(true);
  }
  std::vector<std::chrono::nanoseconds> slices;

 private:
  std::atomic<bool>& stop_;
  int stop_after_;
};

TEST(WaitInterruptible, SleepsInSlicesOfAtMost100ms) {
  std::atomic<bool> stop{false};
  StoppingSleeper sleeper(stop, -1);
  wait_interruptible(stop, 350ms, sleeper);
  const std::vector<std::chrono::nanoseconds> want{100ms, 100ms, 100ms, 50ms};
  EXPECT_EQ(sleeper.slices, want);
}

TEST(WaitInterruptible, ReturnsAtOnceWhenStoppedOrNothingToWait) {
  struct Case {
    bool stopped;
    std::chrono::nanoseconds duration;
  };
  const Case cases[] = {{true, 30s}, {false, 0ns}, {false, -5s}, {true, 0ns}};
  for (const auto& c : cases) {
    std::atomic<bool> stop{c.stopped};
    StoppingSleeper sleeper(stop, -1);
    wait_interruptible(stop, c.duration, sleeper);
    EXPECT_TRUE(sleeper.slices.empty());
  }
}

TEST(WaitInterruptible, StopDuringLongWaitEndsWithinOneSlice) {
  std::atomic<bool> stop{false};
  StoppingSleeper sleeper(stop, 3);
  wait_interruptible(stop, 30s, sleeper);
  EXPECT_EQ(sleeper.slices.size(), 3u);
}

TEST(WaitInterruptible, FakeClockAdvancesByTheWholeDuration) {
  FakeClock clock;
  std::atomic<bool> stop{false};
  wait_interruptible(stop, 1234567us, *clock.clocks().sleeper);
  EXPECT_EQ(clock.slept(), 1234567us);
  EXPECT_EQ(clock.sleep_calls(), 13u);
}

TEST(WaitInterruptible, SystemSleeperOverloadHonoursStop) {
  std::atomic<bool> stop{true};
  wait_interruptible(stop, 30s);  // returns without sleeping
  stop = false;
  wait_interruptible(stop, 1ms);
}

TEST(WaitInterruptible, RequestStopEndsASystemWaitAtOnce) {
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  NamedThread waiter("ostrel-test-waiter", [&] { wait_interruptible(stop, 600s); });
  request_stop(stop);
  EXPECT_EQ(waiter.join(), ThreadEnd::kNormal);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300s);
}

}  // namespace
}  // namespace ostrel::core
