// Self-kill of a process whose media call hangs: every call into the GPU
// driver, desktop duplication, GStreamer or an encoder that could hang runs
// inside a MediaCallGuard, and the thread "ostrel-gpu-watchdog" ends the whole
// process with platform::kMediaWatchdogExitCode once any guarded call has been
// in flight for 5 s. Such a hang cannot be cancelled; the parent reads the
// code and restarts in CPU-safe mode. Also the performance-counter sample of
// the media timing diagnostics.
//
// Any thread may create and drop guards, nested or at once; a guard costs one
// mutex round trip. The watchdog thread starts with the first guard and runs
// for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace ostrel::service {

inline constexpr std::chrono::milliseconds kMediaWatchdogPeriod{100};
inline constexpr std::chrono::seconds kMediaCallStallLimit{5};

// The table of guarded calls in flight: id -> start instant.
class MediaCalls {
 public:
  // A new id (one more than the last) started at `now`; ends the calling
  // thread (throws) with "media watchdog operation ID exhausted" after the
  // largest id.
  std::uint64_t enter(std::chrono::steady_clock::time_point now);
  void leave(std::uint64_t id);
  // Whether a call started kMediaCallStallLimit or more before `now`.
  bool stalled(std::chrono::steady_clock::time_point now) const;
  std::size_t in_flight() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::chrono::steady_clock::time_point> calls_;
};

// RAII: registered while it lives. Not copyable or movable.
class MediaCallGuard {
 public:
  // Starts the watchdog on first use; throws std::runtime_error("could not
  // start native media watchdog") when its thread cannot start.
  static MediaCallGuard enter();
  ~MediaCallGuard();
  MediaCallGuard(const MediaCallGuard&) = delete;
  MediaCallGuard& operator=(const MediaCallGuard&) = delete;
  MediaCallGuard(MediaCallGuard&&) = delete;
  MediaCallGuard& operator=(MediaCallGuard&&) = delete;

  std::uint64_t id() const { return id_; }

 private:
  explicit MediaCallGuard(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;
};

// Whether this process's watchdog thread has started (tests).
bool media_watchdog_started();

// The performance counter (QueryPerformanceCounter) and its frequency
// (QueryPerformanceFrequency).
struct PerformanceCounterSample {
  std::uint64_t counter = 0;
  std::uint64_t frequency = 0;
  friend bool operator==(const PerformanceCounterSample&, const PerformanceCounterSample&) = default;
};

// Present only when both queries succeed and both values are above 0.
std::optional<PerformanceCounterSample> media_performance_counter();
std::optional<PerformanceCounterSample> performance_counter_sample(std::optional<std::int64_t> counter,
                                                                   std::optional<std::int64_t> frequency);

}  // namespace ostrel::service
