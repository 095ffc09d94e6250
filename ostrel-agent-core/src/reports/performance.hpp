// Performance telemetry: one sealed sample about every ten seconds to the
// selected Gateway, numbered within one worker run under a random boot
// identifier.
//
// run_performance_worker runs on the generation's thread
// "ostrel-performance-telemetry" until the generation's stop flag is set; it
// owns its sampler and publisher. The sample types are plain values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "reports/inventory/inventory.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::performance {

inline constexpr std::size_t kMaxDisks = 16;
inline constexpr std::size_t kMaxSampleBytes = 16384;
inline constexpr std::chrono::seconds kSampleInterval{10};
inline constexpr std::chrono::seconds kInitialPhaseSpan{10};
inline constexpr std::chrono::milliseconds kPeriodicPhaseSpan{250};

inline constexpr std::string_view kConfigurationRejected = "Ostrel performance telemetry configuration rejected";
inline constexpr std::string_view kSamplerUnavailable = "Ostrel performance telemetry sampler unavailable";
inline constexpr std::string_view kSampleNotAccepted = "Ostrel performance telemetry sample was not accepted";

struct PerformanceError {
  enum class Kind {
    kInvalidSample,
    kRandomnessUnavailable,
    kInvalidConfiguration,
    kCredentialUnavailable,
    kSerialization,
    kTransport,
  };
  Kind kind = Kind::kInvalidSample;
  std::string detail;  // kTransport only

  static PerformanceError of(Kind kind) { return {kind, {}}; }
  static PerformanceError transport(std::string text) { return {Kind::kTransport, std::move(text)}; }
  std::string message() const;
};

struct PerformanceDisk {
  std::string mount;  // "C:"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  friend bool operator==(const PerformanceDisk&, const PerformanceDisk&) = default;
};

// One reading before it is numbered.
struct PerformanceObservation {
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint64_t> memory_available_bytes;
  std::optional<std::vector<PerformanceDisk>> disks;
  inventory::UserState user_state = inventory::UserState::kUnknown;
  std::optional<std::string> current_user;
};

struct PerformanceSample {
  std::string boot_id;
  std::uint64_t sequence = 0;
  std::uint64_t sampled_at_ms = 0;
  inventory::UserState user_state = inventory::UserState::kUnknown;
  std::optional<std::string> current_user;
  std::optional<double> cpu_percent;
  std::optional<std::uint64_t> memory_total_bytes;
  std::optional<std::uint64_t> memory_available_bytes;
  std::optional<std::vector<PerformanceDisk>> disks;

  // The nine members in declared order; absent values are null.
  json::Value to_json() const;
  // Compact text in declared order (the size check's form).
  Result<std::string, PerformanceError> compact_text() const;
  [[nodiscard]] Status<PerformanceError> validate() const;
};

// The busy share between two GetSystemTimes readings. Belongs to one sampler.
class CpuUtilization {
 public:
  // Stores the reading; the percentage since the previous one, or nothing
  // for the first reading, counters that went backwards, or no elapsed time.
  std::optional<double> sample(std::uint64_t idle, std::uint64_t kernel, std::uint64_t user);

 private:
  bool has_previous_ = false;
  std::uint64_t idle_ = 0;
  std::uint64_t kernel_ = 0;
  std::uint64_t user_ = 0;
};

class PerformanceSequence {
 public:
  // A fresh version-4 boot identifier; next sequence 1.
  static Result<PerformanceSequence, PerformanceError> create();
  // Numbers the reading; the number stays at its largest value, never wraps.
  PerformanceSample next(const PerformanceObservation& observation, std::uint64_t sampled_at_ms);

  const std::string& boot_id() const { return boot_id_; }
  std::uint64_t next_sequence() const { return next_; }

 private:
  std::string boot_id_;
  std::uint64_t next_ = 1;
};

// 1..256 bytes, no control character, exactly one backslash with something
// on both sides.
bool valid_console_username(std::string_view text);

// Where samples go: "<origin><api route>/agents/<device>/performance".
struct PerformancePublisher {
  std::string sample_url;
  std::string device_id;
  static Result<PerformancePublisher, PerformanceError> create(std::string_view heartbeat_endpoint,
                                                               std::string_view device_id);
};

// One sampling cycle's post: seal, post, check the reply and open it.
[[nodiscard]] Status<PerformanceError> publish_sample(const PerformancePublisher& publisher,
                                                      const AgentCredentials& credentials,
                                                      PerformanceSampleTransport& transport,
                                                      const PerformanceSample& sample);

struct PerformanceWorkerOptions {
  // Empty: the shared heartbeat transport.
  std::shared_ptr<PerformanceSampleTransport> transport;
  // Null: the host layer's calls.
  const inventory::windows_inventory::HostCalls* host_calls = nullptr;
  Clocks clocks = system_clocks();
};

void run_performance_worker(std::string heartbeat_endpoint, std::string device_id,
                            AgentCredentials credentials, const std::atomic<bool>& stop);
void run_performance_worker(std::string heartbeat_endpoint, std::string device_id,
                            AgentCredentials credentials, const std::atomic<bool>& stop,
                            const PerformanceWorkerOptions& options);

}  // namespace ostrel::core::performance
