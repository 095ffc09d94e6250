// The high-resolution performance counter (QueryPerformanceCounter and
// QueryPerformanceFrequency). Any thread.
//
// Linux stand-in: the monotonic clock in nanoseconds, so the frequency is
// 1,000,000,000 ticks per second. Values are comparable across processes of
// one boot, as on Windows.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::platform {

// The counter now; nothing when the query fails.
std::optional<std::int64_t> query_performance_counter();
// Ticks per second; nothing when the query fails.
std::optional<std::int64_t> query_performance_frequency();

}  // namespace ostrel::platform
