// The host-independent part of the file facility: Windows file times.
#include <limits>

#include "ostrel/platform/file_system.hpp"

namespace ostrel::platform {
namespace {

constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

}  // namespace

std::uint64_t windows_file_time(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  if (unix_seconds < -kSecondsFrom1601To1970) return 0;
  const auto since_1601 = static_cast<std::uint64_t>(unix_seconds + kSecondsFrom1601To1970);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (since_1601 > (kMax - nanoseconds / 100) / 10'000'000ULL) return kMax;
  return since_1601 * 10'000'000ULL + nanoseconds / 100;
}

static_assert(kUnixEpochAsFileTime == 11644473600ULL * 10'000'000ULL);

std::optional<std::uint64_t> unix_ms_of_file_time(std::uint64_t file_time) {
  if (file_time < kUnixEpochAsFileTime) return std::nullopt;
  return (file_time - kUnixEpochAsFileTime) / 10'000;
}

}  // namespace ostrel::platform
