#include "ostrel/platform/performance_counter.hpp"

#include <time.h>

namespace ostrel::platform {

std::optional<std::int64_t> query_performance_counter() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<std::int64_t> query_performance_frequency() { return 1'000'000'000; }

}  // namespace ostrel::platform
