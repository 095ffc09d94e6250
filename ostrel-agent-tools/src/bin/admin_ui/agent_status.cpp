#include "admin_ui/agent_status.hpp"

#include <algorithm>
#include <mutex>

#include "admin_ui/control_ids.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/https_get.hpp"
#include "base/saturating.hpp"
#include "base/json_reader.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/sessions.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/digest.hpp"
#include "update/agent_version.hpp"

namespace ostrel::admin_ui {


namespace scm = platform::service_control;

namespace {

constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;
constexpr std::uint64_t kDefaultThresholdSeconds = 90;

std::mutex g_state_mutex;
std::optional<UiState> g_state;

bool regular_file_at(const std::filesystem::path& path) {
  auto entry = platform::query_entry(path);
  return entry && entry->kind == platform::EntryKind::kRegularFile;
}

std::optional<std::uint64_t> modified_ms(const std::filesystem::path& path) {
  auto entry = platform::query_entry(path);
  if (!entry || !entry->exists()) return std::nullopt;
  return platform::unix_ms_of_file_time(entry->last_write_time);
}

std::uint64_t clamped_interval(std::uint64_t interval) { return std::clamp<std::uint64_t>(interval, 5, 300); }

std::string age_text(std::string_view prefix, std::uint64_t age) {
  return std::string(prefix) + ", last success " + std::to_string(age) + "s ago";
}

}  // namespace

Result<UiState, std::string> state_from_environment(const EnvironmentList& list) {
  const auto endpoint = env_value(list, "OSTREL_CONTROL_ENDPOINT");
  if (!endpoint) return fail(std::string(kNotProvisioned));
  auto parts = core::gateway_policy::heartbeat_endpoint_parts(*endpoint);
  if (!parts) return fail(std::string(kUnsupportedUrl));
  const auto key_id = env_value(list, "OSTREL_ADMIN_SIGNING_KEY_ID");
  if (!key_id) return fail(std::string(kAdminKeyMissing));
  const auto public_key = env_value(list, "OSTREL_ADMIN_SIGNING_PUBLIC_KEY");
  if (!public_key) return fail(std::string(kAdminKeyMissing));
  const auto key_bytes = core::encoding::base64url_decode(*public_key);
  if (!key_bytes || key_bytes->size() != 32) return fail(std::string(kAdminKeyInvalid));
  const auto device_id = env_value(list, "OSTREL_DEVICE_ID");
  if (!device_id) return fail(std::string(kDeviceIdentityMissing));
  UiState state;
  state.origin = parts->origin;
  state.api_route = std::string(parts->api_route);
  state.device_id = *device_id;
  state.admin_signing_key_id = *key_id;
  state.admin_key_fingerprint = fingerprint(*key_bytes);
  return state;
}

Result<UiState, std::string> load_state() {
  auto list = read_environment();
  if (!list) return fail(std::move(list).error());
  return state_from_environment(*list);
}

void store_ui_state(UiState state) {
  std::lock_guard lock(g_state_mutex);
  g_state = std::move(state);
}

std::optional<UiState> stored_ui_state() {
  std::lock_guard lock(g_state_mutex);
  return g_state;
}

RefreshStatus status_rows(const StatusSources& sources) {
  RefreshStatus status;
  std::optional<std::string> origin;
  if (auto state = stored_ui_state()) origin = state->origin;
  status.service = service_status();
  status.console_session = console_session_text(platform::sessions::active_console_session_id());
  status.credentials = credentials_text(read_environment());
  status.control_connection = control_connection_status();
  if (!origin) {
    status.gateway_reachability = "unknown";
  } else {
    const bool reachable = sources.gateway_reachable ? sources.gateway_reachable(*origin) : gateway_is_reachable(*origin);
    status.gateway_reachability = reachable ? "reachable" : "unreachable";
  }
  status.defender = sources.defender ? sources.defender() : core::defender::DefenderStatus::empty();
  status.installed_version = installed_agent_version();
  return status;
}

std::optional<std::uint32_t> service_state() {
  auto status = scm::query_service_status(kServiceName);
  if (!status) return std::nullopt;
  return status->status.current_state;
}

std::string service_status_text(std::optional<std::uint32_t> state) {
  if (!state) return "Unavailable";
  if (*state == scm::kServiceStopped) return "Stopped";
  if (*state == scm::kServiceRunning) return "Running";
  return "Changing state";
}

std::string service_status() { return service_status_text(service_state()); }

std::string console_session_text(std::uint32_t active_console_session) {
  return active_console_session == kNoConsoleSession ? "not available" : "available";
}

std::string credentials_text(const Result<EnvironmentList, std::string>& environment) {
  if (!environment) return "unknown";
  const auto directory = data_directory(*environment);
  if (!directory) return "unknown";
  if (regular_file_at(*directory / "device-credential.json")) return "enrolled";
  if (regular_file_at(*directory / "enrollment-token.txt")) return "enrollment pending";
  return "missing";
}

ReadinessMarker parse_readiness_marker(std::string_view text) {
  ReadinessMarker marker;
  auto value = core::json::parse_document(text);
  if (!value) return marker;
  marker.heartbeat_at_ms = core::json::unsigned_member(*value, "heartbeat_at_ms");
  if (const core::json::Value* version = value->find("version"); version && version->is_string()) {
    marker.version = version->as_string();
  }
  return marker;
}

std::optional<ReadinessMarker> read_readiness_marker(const std::filesystem::path& data_directory) {
  auto text = core::read_bounded_regular_file(data_directory / "updates" / "ready.json", kReadinessMarkerMaxBytes);
  if (!text) return std::nullopt;
  return parse_readiness_marker(*text);
}

std::optional<std::uint64_t> heartbeat_marker_ms(const std::filesystem::path& data_directory) {
  auto marker = read_readiness_marker(data_directory);
  if (!marker) return std::nullopt;
  return marker->heartbeat_at_ms;
}

std::uint64_t heartbeat_threshold_seconds(const std::optional<std::string>& interval_text) {
  if (!interval_text) return kDefaultThresholdSeconds;
  const auto interval = core::encoding::parse_unsigned(*interval_text);
  if (!interval) return kDefaultThresholdSeconds;
  return std::max<std::uint64_t>(60, 3 * clamped_interval(*interval));
}

std::string connection_text(const ConnectionFacts& facts) {
  if (!facts.service_running) return "service stopped";
  if (!facts.environment_readable || !facts.has_data_directory) return "unknown";
  if (!facts.heartbeat_at_ms) return "no successful heartbeat";
  const std::uint64_t heartbeat = *facts.heartbeat_at_ms;
  const std::uint64_t age = heartbeat > facts.now_ms ? 0 : (facts.now_ms - heartbeat) / 1000;
  if (heartbeat > core::saturating_add(facts.now_ms, kHeartbeatSkewMs)) return "invalid heartbeat time";
  if (facts.config_modified_ms && *facts.config_modified_ms > heartbeat) {
    return age_text("stale after config change", age);
  }
  if (age > heartbeat_threshold_seconds(facts.interval_text)) return age_text("stale", age);
  return age_text("connected", age);
}

std::string control_connection_status() {
  ConnectionFacts facts;
  facts.service_running = service_status() == "Running";
  if (!facts.service_running) return connection_text(facts);
  auto list = read_environment();
  facts.environment_readable = list.ok();
  const auto directory = list ? data_directory(*list) : std::nullopt;
  facts.has_data_directory = directory.has_value();
  if (directory) {
    facts.heartbeat_at_ms = heartbeat_marker_ms(*directory);
    facts.interval_text = env_value(*list, "OSTREL_HEARTBEAT_INTERVAL_SECONDS");
    facts.config_modified_ms = modified_ms(*directory / "ostrel-agent.json");
  }
  facts.now_ms = unix_time_ms();
  return connection_text(facts);
}

bool heartbeat_is_fresh(std::uint64_t now_ms, std::uint64_t heartbeat_ms, std::uint64_t interval_seconds,
                        bool config_time_known, std::uint64_t config_modified_ms) {
  if (config_time_known && heartbeat_ms < config_modified_ms) return false;
  if (heartbeat_ms > core::saturating_add(now_ms, kHeartbeatSkewMs)) return false;
  const std::uint64_t threshold = std::max<std::uint64_t>(60, 3 * clamped_interval(interval_seconds));
  const std::uint64_t age = heartbeat_ms > now_ms ? 0 : (now_ms - heartbeat_ms) / 1000;
  return age <= threshold;
}

bool heartbeat_status_is_connected(std::string_view text) {
  return text.size() >= 10 && text.starts_with("connected,");
}

std::string displayed_version(const std::optional<std::string>& marker_version) {
  if (marker_version && marker_version->size() <= 32) {
    const std::string& v = *marker_version;
    std::size_t parts = 0;
    bool well_formed = true;
    std::size_t start = 0;
    while (well_formed) {
      const std::size_t dot = v.find('.', start);
      const std::string_view part =
          std::string_view(v).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      well_formed = !part.empty() && std::all_of(part.begin(), part.end(), platform::is_ascii_digit);
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (well_formed && parts == 3) return v;
  }
  return std::string(core::kAgentVersion);
}

std::string installed_agent_version() {
  auto list = read_environment();
  const auto directory = list ? data_directory(*list) : std::nullopt;
  if (!directory) return "Unknown";
  const auto marker = read_readiness_marker(*directory);
  return displayed_version(marker ? marker->version : std::nullopt);
}

bool is_healthy_status(int control_id, std::string_view text) {
  const std::string lower = platform::ascii_lowercase(text);
  switch (control_id) {
    case ids::kRowService:
    case ids::kCardService:
      return lower == "running";
    case ids::kRowConsole:
    case ids::kCardConsole:
      return lower == "available";
    case ids::kRowCredentials:
      return lower == "enrolled";
    case ids::kRowConnection:
    case ids::kCardHeartbeat:
      return lower.size() > 9 && lower.starts_with("connected,");
    case ids::kRowGateway:
      return lower == "reachable";
    default:
      return false;
  }
}

std::uint64_t unix_time_ms() { return core::unix_now_ms(*core::system_clocks().wall); }

std::string fingerprint(std::span<const std::uint8_t> key) {
  return platform::ascii_uppercase(core::sha256_hex(key));
}

bool gateway_is_reachable(std::string_view url) {
  const std::string target = std::string(core::encoding::without_trailing_slashes(url)) + "/health";
  core::HttpsGetOptions options;
  options.timeout = std::chrono::milliseconds(3000);
  auto reply = core::https_get(target, options);
  if (!reply || reply->status < 200 || reply->status > 299) return false;
  auto value = core::json::parse(reply->body);
  return value && is_gateway_health(*value);
}

bool is_gateway_health(const core::json::Value& value) {
  const std::string* status = core::json::string_member(value, "status");
  const std::string* role = core::json::string_member(value, "role");
  return value.is_object() && status && *status == "ok" && role && *role == "gateway";
}

}  // namespace ostrel::admin_ui
