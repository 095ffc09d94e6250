// Adaptive poll cadence: how long a polling loop waits after each request.
//
// No wait after work, a doubling wait for consecutive empty answers, a
// separate doubling wait for consecutive failures, each capped, plus a jitter
// derived from the device and loop names (not from a random source) so that a
// fleet spreads out while every device stays reproducible.
//
// A cadence belongs to one loop on one thread and is not shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace ostrel::core {

class Sleeper;

enum class PollOutcome : std::uint8_t {
  Work = 0,     // the request delivered something to do
  Idle = 1,     // the request succeeded with nothing to do (e.g. HTTP 204)
  Failure = 2,  // the request or its handling failed
};

class AdaptivePoll {
 public:
  using Duration = std::chrono::nanoseconds;

  // A fresh cadence with both streaks and the draw counter at zero. Minimums
  // below 1 ms are raised to 1 ms and maximums below their minimum to it; a
  // negative jitter counts as zero. The name parts are the device id and the
  // loop name.
  AdaptivePoll(std::string_view first_name_part, std::string_view second_name_part, Duration idle_minimum,
               Duration idle_maximum, Duration failure_minimum, Duration failure_maximum, Duration jitter);

  static AdaptivePoll input_commands(std::string_view first_name_part, std::string_view second_name_part);
  static AdaptivePoll background_control(std::string_view first_name_part, std::string_view second_name_part);
  static AdaptivePoll long_poll(std::string_view first_name_part, std::string_view second_name_part);
  static AdaptivePoll reconnect(std::string_view first_name_part, std::string_view second_name_part);

  // Reports the outcome of the last request; returns the delay before the
  // next: zero after work, else the streak's doubled minimum (capped) plus
  // 0 to `jitter` of the per-device jitter, so a loop at its cap waits from
  // the cap to the cap plus the jitter.
  Duration record(PollOutcome outcome);

  // A stable offset in whole milliseconds in 0 ..= maximum, the same for the
  // same names on every start; zero when the maximum is below 1 ms.
  static Duration phase(std::string_view first_name_part, std::string_view second_name_part, Duration maximum);

  Duration idle_minimum() const { return idle_minimum_; }
  Duration idle_maximum() const { return idle_maximum_; }
  Duration failure_minimum() const { return failure_minimum_; }
  Duration failure_maximum() const { return failure_maximum_; }
  Duration jitter() const { return jitter_; }
  std::uint64_t seed() const { return seed_; }
  std::uint64_t draws() const { return draws_; }
  std::uint32_t idle_streak() const { return idle_streak_; }
  std::uint32_t failure_streak() const { return failure_streak_; }

 private:
  Duration backoff(std::uint32_t& streak, Duration minimum, Duration maximum);
  Duration jittered(Duration base);

  Duration idle_minimum_;
  Duration idle_maximum_;
  Duration failure_minimum_;
  Duration failure_maximum_;
  Duration jitter_;
  std::uint64_t seed_;
  std::uint64_t draws_ = 0;
  std::uint32_t idle_streak_ = 0;
  std::uint32_t failure_streak_ = 0;
};

// Sleeps `duration` and returns early once `stop` is set: the system sleeper
// wakes as soon as request_stop (base/clock.hpp) sets the flag, any other
// sleeper sleeps in slices of at most 100 ms and looks at the flag before
// each. Called on the loop's own thread; `stop` is only read.
void wait_interruptible(const std::atomic<bool>& stop, std::chrono::nanoseconds duration);
void wait_interruptible(const std::atomic<bool>& stop, std::chrono::nanoseconds duration, Sleeper& sleeper);

}  // namespace ostrel::core
