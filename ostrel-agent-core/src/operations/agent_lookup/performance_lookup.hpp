// The performance collector of "performance.lookup": one to ten samples of
// up to four machine metrics ("cpu", "memory", "disk", "network") at an
// interval of one to ten seconds, with the definition and unit of each.
//
// Runs on the agent-operation worker's thread after the arguments passed
// validation. It re-authorizes before every sample and after every processor
// wait, and waits in 100 ms slices that watch the stop flag and the grant's
// expiry. Nothing survives the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "operations/agent_lookup/operation_watch.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/network_interfaces.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/system_metrics.hpp"

namespace ostrel::core::agent_lookup::windows_collect {

enum class PerformanceLookupError : std::uint8_t {
  kInvalidArguments,
  kCancelled,
  kAuthorizationExpiredOrRevoked,
  kCancelledOrExpired,
  kUnsupportedMetric,
};

// The code text, e.g. "cancelled_or_expired".
std::string_view message(PerformanceLookupError error);

inline constexpr std::uint64_t kMaxPerformanceSamples = 10;
inline constexpr std::uint64_t kMinSampleIntervalMs = 1000;
inline constexpr std::uint64_t kMaxSampleIntervalMs = 10000;
inline constexpr std::size_t kMaxSummedInterfaces = 64;

// The machine readings a lookup takes; nothing means the call failed.
// Called on the collector's thread only.
class PerformanceSources {
 public:
  virtual ~PerformanceSources() = default;
  virtual std::optional<platform::SystemTimes> system_times() = 0;
  virtual std::optional<platform::MemoryStatus> memory_status() = 0;
  virtual std::uint32_t logical_drives() = 0;
  virtual platform::drives::DriveType drive_type(std::string_view root_path) = 0;
  virtual std::optional<platform::drives::DiskSpace> disk_free_space(std::string_view root_path) = 0;
  virtual std::optional<std::vector<platform::InterfaceRow>> interface_table() = 0;
};

// This machine's readings through the host layer. Lives for the whole process.
PerformanceSources& system_performance_sources();

// One lookup over this machine.
Result<json::Value, PerformanceLookupError> performance(const json::Value& arguments,
                                                        const OperationWatch& watch);
// The same over the given sources (tests hand in fakes).
Result<json::Value, PerformanceLookupError> performance(const json::Value& arguments,
                                                        const OperationWatch& watch,
                                                        PerformanceSources& sources);

// Busy percentage between two processor readings: backward counters count as
// no change, the total saturates, and an interval with no time counted is 0.
double cpu_busy_percent(const platform::SystemTimes& first, const platform::SystemTimes& second);

}  // namespace ostrel::core::agent_lookup::windows_collect
