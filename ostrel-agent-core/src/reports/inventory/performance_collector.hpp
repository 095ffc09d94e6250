// The Windows readings behind the performance samples: the console user,
// processor times, physical memory and the fixed drives, numbered into
// samples. A collector belongs to one worker run and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "ostrel/platform/sessions.hpp"
#include "reports/inventory/windows_inventory.hpp"
#include "reports/performance.hpp"

namespace ostrel::core::inventory::windows_inventory {

// WTSQuerySessionInformationW of one text class: the UTF-16 before the first
// NUL as UTF-8; nothing when the call fails, the buffer is shorter than 2 or
// odd, the text is not valid UTF-16, holds a control character or is longer
// than 256 UTF-8 bytes.
std::optional<std::string> query_wts_string(const HostCalls& host, std::uint32_t session_id,
                                            platform::sessions::InfoClass info);

class PerformanceCollector {
 public:
  // Fails with kRandomnessUnavailable when no boot identifier can be made.
  // `host` and `wall` outlive the collector.
  static Result<PerformanceCollector, performance::PerformanceError> create(const HostCalls& host,
                                                                            const WallClock& wall);

  performance::PerformanceObservation observe();
  // One reading, numbered.
  performance::PerformanceSample sample();

  const performance::PerformanceSequence& sequence() const { return sequence_; }

 private:
  PerformanceCollector(const HostCalls& host, const WallClock& wall, performance::PerformanceSequence sequence)
      : host_(&host), wall_(&wall), sequence_(std::move(sequence)) {}

  const HostCalls* host_;
  const WallClock* wall_;
  performance::CpuUtilization cpu_;
  performance::PerformanceSequence sequence_;
};

}  // namespace ostrel::core::inventory::windows_inventory
