#include "ostrel/platform/performance_counter.hpp"

#include <windows.h>

namespace ostrel::platform {

std::optional<std::int64_t> query_performance_counter() {
  LARGE_INTEGER now{};
  if (!::QueryPerformanceCounter(&now)) return std::nullopt;
  return now.QuadPart;
}

std::optional<std::int64_t> query_performance_frequency() {
  LARGE_INTEGER frequency{};
  if (!::QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return std::nullopt;
  return frequency.QuadPart;
}

}  // namespace ostrel::platform
