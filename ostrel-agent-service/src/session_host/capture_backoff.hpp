// The relaunch back-off of the capture helper (kept by the service's
// supervisor) and of the capture worker (kept by the helper's session loop).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ostrel::service {

inline constexpr std::chrono::milliseconds kRelaunchBackoffFirst{500};
inline constexpr std::chrono::milliseconds kRelaunchBackoffCeiling{5000};

// The wait before the next launch after `failures` consecutive failures (0
// counts as 1): 500 ms after the first, doubled after each further one, at
// most 5 s.
constexpr std::chrono::milliseconds relaunch_backoff(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::min<std::chrono::milliseconds>(kRelaunchBackoffFirst * (1u << doublings), kRelaunchBackoffCeiling);
}

}  // namespace ostrel::service
