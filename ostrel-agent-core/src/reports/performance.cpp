#include "reports/performance.hpp"

#include <cmath>
#include <limits>

#include "base/agent_logging.hpp"
#include "base/json_writer.hpp"
#include "base/polling.hpp"
#include "base/saturating.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/gateway_policy.hpp"
#include "reports/inventory/performance_collector.hpp"

namespace ostrel::core::performance {
namespace {

bool valid_boot_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!platform::is_hex_digit(id[i])) {
      return false;
    }
  }
  return true;
}

bool valid_device_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

json::Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

std::string PerformanceError::message() const {
  switch (kind) {
    case Kind::kInvalidSample: return "performance sample is invalid or exceeds protocol bounds";
    case Kind::kRandomnessUnavailable: return "secure randomness is unavailable";
    case Kind::kInvalidConfiguration: return "performance endpoint or device id is invalid";
    case Kind::kCredentialUnavailable: return "agent credential is not available yet";
    case Kind::kSerialization: return "performance serialization failed";
    case Kind::kTransport: return "performance transport failed: " + detail;
  }
  return {};
}

json::Value PerformanceSample::to_json() const {
  json::Value disk_list;
  if (disks) {
    json::Array list;
    for (const PerformanceDisk& d : *disks) {
      list.push_back(json::Object{{"mount", d.mount}, {"total_bytes", d.total_bytes}, {"free_bytes", d.free_bytes}});
    }
    disk_list = std::move(list);
  }
  return json::Object{
      {"boot_id", boot_id},
      {"sequence", sequence},
      {"sampled_at_ms", sampled_at_ms},
      {"user_state", inventory::user_state_text(user_state)},
      {"current_user", current_user ? json::Value(*current_user) : json::Value()},
      {"cpu_percent", cpu_percent ? json::Value(*cpu_percent) : json::Value()},
      {"memory_total_bytes", optional_u64(memory_total_bytes)},
      {"memory_available_bytes", optional_u64(memory_available_bytes)},
      {"disks", std::move(disk_list)},
  };
}

Result<std::string, PerformanceError> PerformanceSample::compact_text() const {
  auto text = json::write_compact(to_json());
  if (!text) return fail(PerformanceError::of(PerformanceError::Kind::kSerialization));
  return std::move(text).value();
}

Status<PerformanceError> PerformanceSample::validate() const {
  const auto invalid = fail(PerformanceError::of(PerformanceError::Kind::kInvalidSample));
  if (!valid_boot_id(boot_id) || sequence == 0) return invalid;
  if (cpu_percent && (!std::isfinite(*cpu_percent) || *cpu_percent < 0.0 || *cpu_percent > 100.0)) return invalid;
  if (memory_total_bytes && memory_available_bytes && *memory_available_bytes > *memory_total_bytes) return invalid;
  if (disks) {
    if (disks->size() > kMaxDisks) return invalid;
    for (const PerformanceDisk& d : *disks) {
      if (d.mount.empty() || d.mount.size() > 64 || platform::has_control_character(d.mount) || d.free_bytes > d.total_bytes) {
        return invalid;
      }
    }
  }
  if (current_user &&
      (user_state != inventory::UserState::kInteractiveUser || !valid_console_username(*current_user))) {
    return invalid;
  }
  auto text = json::write_compact(to_json());
  if (!text || text->size() > kMaxSampleBytes) return invalid;
  return {};
}

std::optional<double> CpuUtilization::sample(std::uint64_t idle, std::uint64_t kernel, std::uint64_t user) {
  const bool had = has_previous_;
  const std::uint64_t prev_idle = idle_, prev_kernel = kernel_, prev_user = user_;
  has_previous_ = true;
  idle_ = idle;
  kernel_ = kernel;
  user_ = user;
  if (!had || idle < prev_idle || kernel < prev_kernel || user < prev_user) return std::nullopt;
  const std::uint64_t idle_delta = idle - prev_idle;
  const std::uint64_t kernel_delta = kernel - prev_kernel;
  const std::uint64_t user_delta = user - prev_user;
  if (kernel_delta > std::numeric_limits<std::uint64_t>::max() - user_delta) return std::nullopt;
  const std::uint64_t elapsed = kernel_delta + user_delta;  // kernel time includes idle time
  if (elapsed == 0 || elapsed < idle_delta) return std::nullopt;
  const double percent =
      static_cast<double>(elapsed - idle_delta) * 100.0 / static_cast<double>(elapsed);
  if (!std::isfinite(percent)) return std::nullopt;
  return std::min(percent, 100.0);
}

Result<PerformanceSequence, PerformanceError> PerformanceSequence::create() {
  auto id = identity::random_uuid_v4();
  if (!id) return fail(PerformanceError::of(PerformanceError::Kind::kRandomnessUnavailable));
  PerformanceSequence sequence;
  sequence.boot_id_ = std::move(*id);
  return sequence;
}

PerformanceSample PerformanceSequence::next(const PerformanceObservation& observation, std::uint64_t sampled_at_ms) {
  PerformanceSample sample;
  sample.boot_id = boot_id_;
  sample.sequence = next_;
  next_ = saturating_add(next_, 1);
  sample.sampled_at_ms = sampled_at_ms;
  sample.user_state = observation.user_state;
  sample.current_user = observation.current_user;
  sample.cpu_percent = observation.cpu_percent;
  sample.memory_total_bytes = observation.memory_total_bytes;
  sample.memory_available_bytes = observation.memory_available_bytes;
  sample.disks = observation.disks;
  return sample;
}

bool valid_console_username(std::string_view text) {
  if (text.empty() || text.size() > 256 || platform::has_control_character(text)) return false;
  const std::size_t slash = text.find('\\');
  if (slash == std::string_view::npos || text.find('\\', slash + 1) != std::string_view::npos) return false;
  return slash > 0 && slash + 1 < text.size();
}

Result<PerformancePublisher, PerformanceError> PerformancePublisher::create(std::string_view heartbeat_endpoint,
                                                                          std::string_view device_id) {
  auto parts = gateway_policy::heartbeat_endpoint_parts(heartbeat_endpoint);
  if (!parts || !valid_device_id(device_id)) {
    return fail(PerformanceError::of(PerformanceError::Kind::kInvalidConfiguration));
  }
  PerformancePublisher publisher;
  publisher.sample_url = parts->origin + std::string(parts->api_route) + "/agents/" + std::string(device_id) +
                         "/performance";
  publisher.device_id = std::string(device_id);
  return publisher;
}

Status<PerformanceError> publish_sample(const PerformancePublisher& publisher, const AgentCredentials& credentials,
                                        PerformanceSampleTransport& transport, const PerformanceSample& sample) {
  if (auto valid = sample.validate(); !valid) return valid;
  const auto token = credentials.agent_token();
  if (!token) return fail(PerformanceError::of(PerformanceError::Kind::kCredentialUnavailable));
  json::Value payload = sample.to_json();
  json::make_document(payload);  // the sealing's generic value: keys in byte order
  auto sealed = credentials.seal_http_request_with_id("POST", publisher.sample_url, publisher.device_id,
                                                      std::move(payload));
  if (!sealed) return fail(PerformanceError::transport(sealed.error()));
  auto reply = transport.post_json(publisher.sample_url, sealed->body, *token);
  if (!reply) return fail(PerformanceError::transport(reply.error()));
  if (reply->status != 200 || reply->body.empty()) {
    return fail(PerformanceError::transport("unexpected encrypted performance response"));
  }
  auto opened = credentials.open_http_response("POST", publisher.sample_url, reply->body);
  if (!opened) return fail(PerformanceError::transport(opened.error()));
  if (opened->status != 200) return fail(PerformanceError::transport("performance response status mismatch"));
  return {};
}

void run_performance_worker(std::string heartbeat_endpoint, std::string device_id, AgentCredentials credentials,
                            const std::atomic<bool>& stop) {
  run_performance_worker(std::move(heartbeat_endpoint), std::move(device_id), std::move(credentials), stop, {});
}

void run_performance_worker(std::string heartbeat_endpoint, std::string device_id, AgentCredentials credentials,
                            const std::atomic<bool>& stop, const PerformanceWorkerOptions& options) {
  auto publisher = PerformancePublisher::create(heartbeat_endpoint, device_id);
  if (!publisher) {
    log_agent_event(kConfigurationRejected);
    return;
  }
  const auto& host = options.host_calls ? *options.host_calls : inventory::windows_inventory::system_host_calls();
  auto collector = inventory::windows_inventory::PerformanceCollector::create(host, *options.clocks.wall);
  if (!collector) {
    log_agent_event(kSamplerUnavailable);
    return;
  }
  std::shared_ptr<PerformanceSampleTransport> transport = options.transport;
  if (!transport) transport = std::make_shared<HttpHeartbeatTransport>();
  Sleeper& sleeper = *options.clocks.sleeper;

  wait_interruptible(stop, AdaptivePoll::phase(publisher->device_id, "performance-initial", kInitialPhaseSpan),
                     sleeper);
  std::uint64_t cycle = 0;
  while (!stop.load()) {
    const PerformanceSample sample = collector->sample();
    if (auto posted = publish_sample(*publisher, credentials, *transport, sample); !posted) {
      log_agent_event(kSampleNotAccepted);
    }
    const std::string name = "performance-periodic-" + std::to_string(cycle);
    const auto offset = AdaptivePoll::phase(publisher->device_id, name, kPeriodicPhaseSpan);
    ++cycle;
    wait_interruptible(stop, std::chrono::nanoseconds(kSampleInterval) + offset, sleeper);
  }
}

}  // namespace ostrel::core::performance
