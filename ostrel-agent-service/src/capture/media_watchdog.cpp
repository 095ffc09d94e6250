#include "capture/media_watchdog.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/named_thread.hpp"
#include "ostrel/platform/performance_counter.hpp"
#include "ostrel/platform/process.hpp"

namespace ostrel::service {
namespace {

std::atomic<bool> g_started{false};

// Created on first use and kept for the life of the process: the watchdog
// thread uses it until the process ends.
MediaCalls& calls() {
  static MediaCalls* table = [] {
    auto* t = new MediaCalls;
    // Never stopped and never joined: a hung media call may hang in any
    // exit path too, and this is what ends the process then. It holds
    // nothing exit destroys: the table is never freed, and it logs nothing.
    try {
      core::NamedThread("ostrel-gpu-watchdog", [t] {
        for (;;) {
          std::this_thread::sleep_for(kMediaWatchdogPeriod);
          // No log and no clean-up: the hung call may hold any lock.
          if (t->stalled(std::chrono::steady_clock::now())) {
            platform::exit_process_now(platform::kMediaWatchdogExitCode);
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      throw std::runtime_error("could not start native media watchdog");
    }
    g_started.store(true);
    return t;
  }();
  return *table;
}

}  // namespace

std::uint64_t MediaCalls::enter(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_id_ == UINT64_MAX) throw std::runtime_error("media watchdog operation ID exhausted");
  const std::uint64_t id = ++last_id_;
  calls_[id] = now;
  return id;
}

void MediaCalls::leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  calls_.erase(id);
}

bool MediaCalls::stalled(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, started] : calls_) {
    if (now - started >= kMediaCallStallLimit) return true;
  }
  return false;
}

std::size_t MediaCalls::in_flight() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

MediaCallGuard MediaCallGuard::enter() { return MediaCallGuard(calls().enter(std::chrono::steady_clock::now())); }

MediaCallGuard::~MediaCallGuard() { calls().leave(id_); }

bool media_watchdog_started() { return g_started.load(); }

std::optional<PerformanceCounterSample> performance_counter_sample(std::optional<std::int64_t> counter,
                                                                   std::optional<std::int64_t> frequency) {
  if (!counter || !frequency || *counter <= 0 || *frequency <= 0) return std::nullopt;
  return PerformanceCounterSample{static_cast<std::uint64_t>(*counter), static_cast<std::uint64_t>(*frequency)};
}

std::optional<PerformanceCounterSample> media_performance_counter() {
  return performance_counter_sample(platform::query_performance_counter(), platform::query_performance_frequency());
}

}  // namespace ostrel::service
