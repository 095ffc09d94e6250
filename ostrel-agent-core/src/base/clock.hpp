// Injectable time sources. Loops that wait 30 s to 300 s take these so that
// tests run them in milliseconds; production code uses system_clocks().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace ostrel::core {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Sleeps `duration` or until `stop` is set, whichever comes first; true
  // when it ended on the flag (never for a duration of zero or less). This
  // one looks at the flag before every sleep_for of at most `slice`; the
  // system sleeper sleeps once and wakes the moment request_stop sets it.
  virtual bool sleep_watching(const std::atomic<bool>& stop, std::chrono::nanoseconds duration,
                              std::chrono::nanoseconds slice);
};

// Sets `stop` and wakes every wait of the system sleeper that watches a flag,
// so that the one watching this flag ends at once. Every stop flag that such
// a wait may watch is set with this: a plain store is seen only when the wait
// has run its course.
void request_stop(std::atomic<bool>& stop);

// The three together, as most components take them. The pointers are never
// null and outlive the component.
struct Clocks {
  const WallClock* wall;
  const MonotonicClock* monotonic;
  Sleeper* sleeper;
};

// Process-wide real clocks.
Clocks system_clocks();

// Milliseconds since the Unix epoch of a wall-clock reading: 0 before the
// epoch, the largest value on overflow.
std::uint64_t unix_ms_saturating(std::chrono::system_clock::time_point t);
// The one "now in Unix milliseconds": the clock's reading as
// unix_ms_saturating gives it. Modules whose texts name their own helper
// (now_ms, unix_time_ms_portable) forward here.
std::uint64_t unix_now_ms(const WallClock& clock);
// The same for a caller that refuses a clock before the epoch: nothing then.
std::optional<std::uint64_t> unix_now_ms_since_epoch(const WallClock& clock);

// Manual clock for tests: a sleep advances both clocks by the slept time at
// once, so a 300 s wait costs nothing. Safe to use from several threads.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall_start =
                         std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'000}});
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  std::chrono::system_clock::time_point wall_now() const;
  std::chrono::steady_clock::time_point monotonic_now() const;
  std::uint64_t wall_ms() const { return unix_ms_saturating(wall_now()); }

  void advance(std::chrono::nanoseconds d);
  void set_wall(std::chrono::system_clock::time_point t);
  void set_wall_ms(std::uint64_t ms);
  std::uint64_t sleep_calls() const { return sleep_calls_.load(); }
  // Total time slept through sleep_for.
  std::chrono::nanoseconds slept() const;

  // A real pause per sleep call, so that threads polling a flag still yield.
  void set_real_pause(std::chrono::microseconds pause) { real_pause_us_ = pause.count(); }

  Clocks clocks() { return Clocks{&wall_view_, &mono_view_, &sleeper_view_}; }

 private:
  struct WallView final : WallClock {
    const FakeClock* owner;
    explicit WallView(const FakeClock* o) : owner(o) {}
    std::chrono::system_clock::time_point now() const override { return owner->wall_now(); }
  };
  struct MonoView final : MonotonicClock {
    const FakeClock* owner;
    explicit MonoView(const FakeClock* o) : owner(o) {}
    std::chrono::steady_clock::time_point now() const override { return owner->monotonic_now(); }
  };
  struct SleeperView final : Sleeper {
    FakeClock* owner;
    explicit SleeperView(FakeClock* o) : owner(o) {}
    void sleep_for(std::chrono::nanoseconds d) override { owner->on_sleep(d); }
  };
  void on_sleep(std::chrono::nanoseconds d);

  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  std::chrono::nanoseconds slept_{0};
  std::atomic<std::uint64_t> sleep_calls_{0};
  std::atomic<std::int64_t> real_pause_us_{0};
  WallView wall_view_{this};
  MonoView mono_view_{this};
  SleeperView sleeper_view_{this};
};

}  // namespace ostrel::core
