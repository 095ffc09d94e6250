#include "base/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <thread>

namespace ostrel::core {
namespace {

// The one condition every watching wait of the system sleeper sleeps on.
// Stops are rare: each wakes all of them, and every waiter looks at its own
// flag. Never destroyed: threads may still wait during static destruction.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable raised;
};

StopSignal& stop_signal() {
  static auto* const signal = new StopSignal;
  return *signal;
}

struct SystemWall final : WallClock {
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};
struct SystemMono final : MonotonicClock {
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};
struct SystemSleeper final : Sleeper {
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  bool sleep_watching(const std::atomic<bool>& stop, std::chrono::nanoseconds duration,
                      std::chrono::nanoseconds) override {
    using std::chrono::steady_clock;
    if (duration <= std::chrono::nanoseconds::zero()) return false;
    if (stop.load()) return true;
    const steady_clock::time_point now = steady_clock::now();
    const auto room = steady_clock::time_point::max() - now;
    const steady_clock::time_point deadline =
        duration >= room ? steady_clock::time_point::max()
                         : now + std::chrono::duration_cast<steady_clock::duration>(duration);
    StopSignal& signal = stop_signal();
    std::unique_lock lock(signal.mutex);
    return signal.raised.wait_until(lock, deadline, [&stop] { return stop.load(); });
  }
};

}  // namespace

bool Sleeper::sleep_watching(const std::atomic<bool>& stop, std::chrono::nanoseconds duration,
                             std::chrono::nanoseconds slice) {
  const std::chrono::nanoseconds step = std::max(slice, std::chrono::nanoseconds{1});
  while (duration > std::chrono::nanoseconds::zero()) {
    if (stop.load()) return true;
    const std::chrono::nanoseconds this_sleep = std::min(duration, step);
    sleep_for(this_sleep);
    duration -= this_sleep;
  }
  return false;
}

void request_stop(std::atomic<bool>& stop) {
  stop.store(true);
  StopSignal& signal = stop_signal();
  // Through the lock, a waiter has either seen the flag or sleeps already
  // when the wake-up comes: none misses it.
  { std::lock_guard lock(signal.mutex); }
  signal.raised.notify_all();
}

Clocks system_clocks() {
  // Never destroyed: a detached thread (a program's watch, a report
  // refresh) may still read the clocks while statics are torn down at exit.
  static const SystemWall* const wall = new SystemWall();
  static const SystemMono* const mono = new SystemMono();
  static SystemSleeper* const sleeper = new SystemSleeper();
  return Clocks{wall, mono, sleeper};
}

std::uint64_t unix_ms_saturating(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = duration_cast<milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_now_ms(const WallClock& clock) { return unix_ms_saturating(clock.now()); }

std::optional<std::uint64_t> unix_now_ms_since_epoch(const WallClock& clock) {
  const auto now = clock.now();
  if (now < std::chrono::system_clock::time_point{}) return std::nullopt;
  return unix_ms_saturating(now);
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall_start)
    : wall_(wall_start), mono_(std::chrono::steady_clock::time_point{std::chrono::hours{1000}}) {}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::set_wall_ms(std::uint64_t ms) {
  set_wall(std::chrono::system_clock::time_point{std::chrono::milliseconds{static_cast<std::int64_t>(ms)}});
}

std::chrono::nanoseconds FakeClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

void FakeClock::on_sleep(std::chrono::nanoseconds d) {
  sleep_calls_.fetch_add(1);
  if (d.count() > 0) {
    std::lock_guard lock(mu_);
    slept_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  const auto pause = real_pause_us_.load();
  if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds{pause});
}

}  // namespace ostrel::core
