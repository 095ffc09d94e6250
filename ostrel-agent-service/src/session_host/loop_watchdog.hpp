// A stall watchdog for a loop that must never hang: the loop marks progress
// once per pass, and the watchdog's thread ends the whole process with exit
// code 1 (after logging the loop's stall message) once the mark has not
// moved for the limit (30 s); the process's supervisor then starts a new one.
// Dropping the watchdog disarms it: its thread is stopped and joined, so the
// loop's owner drops it when the loop has ended, before the process exits.
//
// The mark may be written and read from any thread; the watchdog looks at
// it once a second, so a stall is seen between the limit and one second
// after it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/named_thread.hpp"

namespace ostrel::service {

inline constexpr std::chrono::seconds kLoopStallLimit{30};
inline constexpr std::chrono::seconds kLoopWatchdogPeriod{1};
inline constexpr const char* kLoopWatchdogStartFailed = "failed to start capture loop watchdog";

class LoopProgress {
 public:
  explicit LoopProgress(std::chrono::steady_clock::time_point start) : mark_(start) {}
  void mark() {
    std::lock_guard lock(mu_);
    mark_ = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point last() const {
    std::lock_guard lock(mu_);
    return mark_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point mark_;
};

class LoopWatchdog {
 public:
  // Starts the thread `thread_name`; throws std::runtime_error with
  // kLoopWatchdogStartFailed when it cannot (the process then aborts).
  LoopWatchdog(std::string thread_name, std::string message, std::chrono::milliseconds limit);
  LoopWatchdog(const LoopWatchdog&) = delete;
  LoopWatchdog& operator=(const LoopWatchdog&) = delete;
  ~LoopWatchdog();

  void mark() { progress_->mark(); }
  LoopProgress& progress() { return *progress_; }

 private:
  std::shared_ptr<LoopProgress> progress_;
  std::shared_ptr<std::atomic<bool>> stop_;
  core::NamedThread thread_;
};

std::unique_ptr<LoopWatchdog> start_loop_watchdog(std::string thread_name, std::string message,
                                                  std::chrono::milliseconds limit = kLoopStallLimit);

}  // namespace ostrel::service
