#include "operations/agent_lookup/performance_lookup.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/saturating.hpp"
#include "operations/agent_lookup/lookup_arguments.hpp"
#include "operations/authorization_recheck.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

using PerfResult = Result<json::Value, PerformanceLookupError>;

constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr std::uint64_t kDefaultSamples = 1;

constexpr std::string_view kCpuDefinition =
    "system busy percentage computed from GetSystemTimes deltas (kernel includes idle, user excludes idle)";
constexpr std::string_view kMemoryDefinition = "physical bytes from GlobalMemoryStatusEx";
constexpr std::string_view kDiskDefinition = "logical drive total and free bytes at sample time";
constexpr std::string_view kNetworkDefinition = "interface cumulative ingress/egress octets from GetIfTable2";
constexpr std::string_view kCpuSampleDefinition =
    "system busy percentage computed from GetSystemTimes deltas over the requested interval";
constexpr std::string_view kDiskSampleDefinition =
    "capacity and free bytes for local fixed logical drives only; remote, removable, optical, and unmounted "
    "volumes are skipped";
constexpr std::string_view kNetworkSampleDefinition =
    "cumulative interface octet counters; counters may reset when interfaces restart; totals sum the first 64 "
    "interfaces";

std::uint64_t forward_difference(std::uint64_t before, std::uint64_t after) {
  return after >= before ? after - before : 0;
}

// Objects are written in ascending order of their member names.
json::Value sorted(json::Object object) {
  json::sort_by_key(object);
  return json::Value(std::move(object));
}

// Waits one interval in 100 ms slices; may overshoot by one slice.
Status<PerformanceLookupError> wait_interval(const OperationWatch& watch, std::chrono::milliseconds interval) {
  const auto deadline = watch.clocks.monotonic->now() + interval;
  while (watch.clocks.monotonic->now() < deadline) {
    if (watch.stop_requested() || watch.expired()) return fail(PerformanceLookupError::kCancelledOrExpired);
    watch.clocks.sleeper->sleep_for(kWaitSlice);
  }
  return {};
}

Result<json::Value, PerformanceLookupError> measure_cpu(const OperationWatch& watch,
                                                        std::chrono::milliseconds interval,
                                                        PerformanceSources& sources) {
  const json::Value unavailable = sorted({{"status", "unavailable"}, {"unit", "percent"}});
  const auto first = sources.system_times();
  if (!first) return unavailable;
  if (auto waited = wait_interval(watch, interval); !waited) return fail(waited.error());
  if (!watch.still_authorized()) return fail(PerformanceLookupError::kAuthorizationExpiredOrRevoked);
  const auto second = sources.system_times();
  if (!second) return unavailable;
  return sorted({{"definition", kCpuSampleDefinition},
                 {"status", "available"},
                 {"unit", "percent"},
                 {"value", cpu_busy_percent(*first, *second)}});
}

json::Value measure_memory(PerformanceSources& sources) {
  const auto status = sources.memory_status();
  if (!status) return sorted({{"status", "unavailable"}});
  return sorted({{"available_physical_bytes", status->available_physical},
                 {"memory_load_percent", status->memory_load},
                 {"status", "available"},
                 {"total_physical_bytes", status->total_physical},
                 {"unit", "bytes"}});
}

json::Value measure_disk(PerformanceSources& sources) {
  json::Array drives;
  const std::uint32_t mask = sources.logical_drives();
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    const std::string root = std::string(1, static_cast<char>('A' + bit)) + ":\\";
    if (sources.drive_type(root) != platform::drives::DriveType::kFixed) continue;
    const auto space = sources.disk_free_space(root);
    if (!space) continue;  // left out silently
    drives.push_back(sorted({{"available_bytes", space->free_bytes_available},
                             {"drive", root},
                             {"free_bytes", space->total_free_bytes},
                             {"total_bytes", space->total_bytes}}));
  }
  return sorted({{"definition", kDiskSampleDefinition},
                 {"drives", std::move(drives)},
                 {"status", "available"},
                 {"unit", "bytes"}});
}

json::Value measure_network(PerformanceSources& sources) {
  const auto rows = sources.interface_table();
  if (!rows) return sorted({{"status", "unavailable"}});
  const std::size_t counted = std::min(rows->size(), kMaxSummedInterfaces);
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
  for (std::size_t i = 0; i < counted; ++i) {
    in_octets = saturating_add(in_octets, (*rows)[i].in_octets);
    out_octets = saturating_add(out_octets, (*rows)[i].out_octets);
  }
  return sorted({{"definition", kNetworkSampleDefinition},
                 {"in_octets", in_octets},
                 {"interface_count", counted},
                 {"out_octets", out_octets},
                 {"status", "available"},
                 {"truncated", rows->size() > kMaxSummedInterfaces},
                 {"unit", "cumulative_bytes"}});
}

// Stores under `name`; a name measured twice keeps the later object.
void put_metric(json::Object& metrics, const std::string& name, json::Value value) {
  for (json::Member& member : metrics) {
    if (member.key == name) {
      member.value = std::move(value);
      return;
    }
  }
  metrics.push_back({name, std::move(value)});
}

}  // namespace

std::string_view message(PerformanceLookupError error) {
  switch (error) {
    case PerformanceLookupError::kInvalidArguments:
      return "invalid_arguments";
    case PerformanceLookupError::kCancelled:
      return "cancelled";
    case PerformanceLookupError::kAuthorizationExpiredOrRevoked:
      return kAuthorizationLost;
    case PerformanceLookupError::kCancelledOrExpired:
      return "cancelled_or_expired";
    case PerformanceLookupError::kUnsupportedMetric:
      return "unsupported_metric";
  }
  return "invalid_arguments";
}

double cpu_busy_percent(const platform::SystemTimes& first, const platform::SystemTimes& second) {
  const std::uint64_t idle = forward_difference(first.idle, second.idle);
  const std::uint64_t total =
      saturating_add(forward_difference(first.kernel, second.kernel), forward_difference(first.user, second.user));
  if (total == 0) return 0.0;
  const std::uint64_t busy = total > idle ? total - idle : 0;
  return static_cast<double>(busy) * 100.0 / static_cast<double>(total);
}

Result<json::Value, PerformanceLookupError> performance(const json::Value& arguments,
                                                        const OperationWatch& watch,
                                                        PerformanceSources& sources) {
  const json::Value* metrics = arguments.find("metrics");
  if (metrics == nullptr || !metrics->is_array()) return fail(PerformanceLookupError::kInvalidArguments);

  const std::uint64_t samples = std::clamp<std::uint64_t>(
      non_negative_integer(arguments.find("samples")).value_or(kDefaultSamples), 1, kMaxPerformanceSamples);
  const std::uint64_t interval_ms =
      std::clamp<std::uint64_t>(non_negative_integer(arguments.find("interval_ms")).value_or(kMinSampleIntervalMs),
                                kMinSampleIntervalMs, kMaxSampleIntervalMs);
  const std::chrono::milliseconds interval{interval_ms};

  bool cpu_requested = false;
  for (const json::Value& name : metrics->as_array()) {
    if (name.is_string() && name.as_string() == "cpu") cpu_requested = true;
  }

  json::Array taken;
  for (std::uint64_t index = 0; index < samples; ++index) {
    if (watch.stop_requested()) return fail(PerformanceLookupError::kCancelled);
    if (watch.expired()) return fail(PerformanceLookupError::kAuthorizationExpiredOrRevoked);
    if (!watch.still_authorized()) return fail(PerformanceLookupError::kAuthorizationExpiredOrRevoked);

    json::Object measured;
    for (const json::Value& element : metrics->as_array()) {
      if (!element.is_string()) continue;
      const std::string& name = element.as_string();
      if (name == "cpu") {
        auto cpu = measure_cpu(watch, interval, sources);
        if (!cpu) return fail(cpu.error());
        put_metric(measured, name, std::move(*cpu));
      } else if (name == "memory") {
        put_metric(measured, name, measure_memory(sources));
      } else if (name == "disk") {
        put_metric(measured, name, measure_disk(sources));
      } else if (name == "network") {
        put_metric(measured, name, measure_network(sources));
      } else {
        return fail(PerformanceLookupError::kUnsupportedMetric);
      }
    }
    taken.push_back(sorted({{"metrics", sorted(std::move(measured))}, {"timestamp_ms", watch.now_ms()}}));

    // A processor reading has already spent one interval inside the sample.
    if (index + 1 < samples && !cpu_requested) {
      if (auto waited = wait_interval(watch, interval); !waited) return fail(waited.error());
    }
  }

  json::Object definitions = {{"cpu", kCpuDefinition},
                              {"disk", kDiskDefinition},
                              {"memory", kMemoryDefinition},
                              {"network", kNetworkDefinition}};
  json::Object units = {{"cpu", "percent"}, {"disk", "bytes"}, {"memory", "bytes"}, {"network", "bytes"}};
  return sorted({{"definitions", sorted(std::move(definitions))},
                 {"sample_interval_ms", interval_ms},
                 {"samples", std::move(taken)},
                 {"status", "available"},
                 {"units", sorted(std::move(units))}});
}

}  // namespace ostrel::core::agent_lookup::windows_collect
