// Whether the agent on this device is configured, running and connected,
// from local facts only: the service's Environment value, the service
// table, the readiness marker "updates\ready.json" the service writes, the
// credential files, the console session, a plain health request to the
// configured origin and the Defender coverage. Never speaks to the Control
// Plane with the agent's credentials.
//
// UiState is loaded once at start and after each identity change and kept
// in one process-wide slot behind a lock; status_rows builds a snapshot on
// a worker thread. The rules (freshness, health, version) are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "admin_ui/service_environment.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "reports/defender.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kServiceName = "OstrelAgent";
inline constexpr std::string_view kNotProvisioned = "Ostrel Agent is not provisioned yet.";
inline constexpr std::string_view kUnsupportedUrl = "Service configuration has an unsupported Admin URL.";
inline constexpr std::string_view kAdminKeyMissing = "Pinned Admin key is missing.";
inline constexpr std::string_view kAdminKeyInvalid = "Pinned Admin key is invalid.";
inline constexpr std::string_view kDeviceIdentityMissing = "Device identity is missing.";
inline constexpr std::string_view kRefreshingText = "Refreshing local and Gateway status…";

// ready.json is read up to this size.
inline constexpr std::uint64_t kReadinessMarkerMaxBytes = 32768;
// A heartbeat this far ahead of the clock is still taken as clock skew.
inline constexpr std::uint64_t kHeartbeatSkewMs = 30000;

struct UiState {
  std::string origin;     // no trailing "/"
  std::string api_route;  // "/api/v2" or ""
  std::string device_id;
  std::string admin_signing_key_id;
  std::string admin_key_fingerprint;
  friend bool operator==(const UiState&, const UiState&) = default;
};

// The configuration's identity from an Environment list, or its fixed
// failure sentence; values are taken as they stand.
[[nodiscard]] Result<UiState, std::string> state_from_environment(const EnvironmentList& list);
// read_environment, then state_from_environment.
[[nodiscard]] Result<UiState, std::string> load_state();

// The window's process-wide slot.
void store_ui_state(UiState state);
std::optional<UiState> stored_ui_state();

struct RefreshStatus {
  core::defender::DefenderStatus defender = core::defender::DefenderStatus::empty();
  std::string service;
  std::string console_session;
  std::string credentials;
  std::string control_connection;
  std::string gateway_reachability;
  std::string installed_version;
};

// Where status_rows takes its facts; the defaults are the real ones.
struct StatusSources {
  std::function<core::defender::DefenderStatus()> defender = core::defender::read_installed_defender_status;
  std::function<bool(std::string_view url)> gateway_reachable;  // empty: gateway_is_reachable
};
// One snapshot; never fails (every failure is a row text).
RefreshStatus status_rows(const StatusSources& sources = {});

// The service's current state, nothing when it cannot be read.
std::optional<std::uint32_t> service_state();
// "Running", "Stopped", "Changing state" or "Unavailable".
std::string service_status_text(std::optional<std::uint32_t> state);
std::string service_status();
// "available" or "not available".
std::string console_session_text(std::uint32_t active_console_session);
// "enrolled", "enrollment pending", "missing" or "unknown".
std::string credentials_text(const Result<EnvironmentList, std::string>& environment);

// The readiness marker's two fields as the administration program reads
// them: nothing for a text that is not JSON or a field of another type.
struct ReadinessMarker {
  std::optional<std::uint64_t> heartbeat_at_ms;
  std::optional<std::string> version;
};
ReadinessMarker parse_readiness_marker(std::string_view text);
// "updates\ready.json" of the data directory; nothing when unreadable.
std::optional<ReadinessMarker> read_readiness_marker(const std::filesystem::path& data_directory);
std::optional<std::uint64_t> heartbeat_marker_ms(const std::filesystem::path& data_directory);

// The facts the control connection text is decided from.
struct ConnectionFacts {
  bool service_running = false;
  bool environment_readable = false;
  bool has_data_directory = false;
  std::optional<std::uint64_t> heartbeat_at_ms;
  std::uint64_t now_ms = 0;
  std::optional<std::string> interval_text;  // OSTREL_HEARTBEAT_INTERVAL_SECONDS
  std::optional<std::uint64_t> config_modified_ms;  // ostrel-agent.json
};
// "service stopped", "unknown", "no successful heartbeat", "invalid
// heartbeat time", "stale after config change, last success {age}s ago",
// "stale, last success {age}s ago" or "connected, last success {age}s ago".
std::string connection_text(const ConnectionFacts& facts);
// The facts as they stand now.
std::string control_connection_status();
// The staleness threshold in seconds for an interval entry (90 without a
// usable one; else max(60, 3 x the interval clamped to 5..300)).
std::uint64_t heartbeat_threshold_seconds(const std::optional<std::string>& interval_text);
bool heartbeat_is_fresh(std::uint64_t now_ms, std::uint64_t heartbeat_ms, std::uint64_t interval_seconds,
                        bool config_time_known, std::uint64_t config_modified_ms);
bool heartbeat_status_is_connected(std::string_view text);

// A marker version of the form d.d.d (at most 32 bytes), else this build's
// own version.
std::string displayed_version(const std::optional<std::string>& marker_version);
// "Unknown" without an Environment list or data directory.
std::string installed_agent_version();

// The row's text, compared in ASCII lower case, is the healthy one.
bool is_healthy_status(int control_id, std::string_view text);

std::uint64_t unix_time_ms();
// SHA-256 of the 32 key bytes as 64 upper-case hex digits.
std::string fingerprint(std::span<const std::uint8_t> key);

// GET {url}/health within about 3 s: a success status and a Gateway's
// health document.
bool gateway_is_reachable(std::string_view url);
bool is_gateway_health(const core::json::Value& value);

}  // namespace ostrel::admin_ui
