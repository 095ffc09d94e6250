#include "base/clock.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel::core
