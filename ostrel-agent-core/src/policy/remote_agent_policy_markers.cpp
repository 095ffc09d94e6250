#include "policy/remote_agent_policy_markers.hpp"

#include <mutex>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_lock.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/remote_agent_policy_runtime.hpp"

namespace ostrel::core::remote_agent_policy {

namespace {

constexpr std::string_view kStateUnavailable = "Agent policy application state unavailable";
constexpr std::string_view kStateOversized = "Agent policy application state oversized";
constexpr std::string_view kStateInvalid = "Agent policy application state invalid";
constexpr std::string_view kLeaseUnavailable = "Agent policy lease unavailable";
constexpr std::string_view kRevisionNotCurrent = "Agent policy revision is not current";
constexpr std::string_view kMarkerInvalid = "Agent policy application marker invalid";
constexpr std::string_view kDeviceIdentityMissing = "Agent policy device identity missing";
constexpr std::string_view kDataDirectoryMissing = "Agent policy data directory missing";
constexpr std::string_view kLockUnavailable = "Agent policy application lock unavailable";

// "applied" exactly when there is no reason.
bool consistent(AgentPolicyComponentState state, const std::optional<AgentPolicyComponentReason>& reason) {
  return (state == AgentPolicyComponentState::kApplied) == !reason.has_value();
}

Result<AgentPolicyComponentState, json::Error> read_state(const json::Value& v) {
  if (!v.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto state = state_from_string(v.as_string());
  if (!state) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *state;
}

Result<AgentPolicyComponentReason, json::Error> read_reason(const json::Value& v) {
  if (!v.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto reason = reason_from_string(v.as_string());
  if (!reason) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *reason;
}

Result<ComponentMarker, json::Error> read_marker(const json::Value& v) {
  ComponentMarker m;
  json::RecordReader r(v, json::Unknown::kRefuse);
  r.required("revision", m.revision).required("state", m.state, read_state).optional("reason", m.reason, read_reason);
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return m;
}

Result<std::map<AgentPolicyComponent, ComponentMarker>, json::Error> read_components(const json::Value& v) {
  if (!v.is_object()) return fail(json::Error{json::ErrorKind::kWrongType});
  std::map<AgentPolicyComponent, ComponentMarker> out;
  for (const json::Member& member : v.as_object()) {
    auto component = component_from_string(member.key);
    if (!component) return fail(json::Error{json::ErrorKind::kUnknownField});
    auto marker = read_marker(member.value);
    if (!marker) return fail(std::move(marker).error());
    out[*component] = std::move(marker).value();  // a repeated component keeps its last marker
  }
  return out;
}

// Keeps only the temporary name and the writes of one process apart; other
// processes are kept apart by the lock file.
std::mutex& process_lock() {
  static std::mutex mutex;
  return mutex;
}

Status<std::string> store(const std::filesystem::path& path, const ApplicationMarkers& markers) {
  auto text = write_application_markers(markers);
  if (!text) return fail(std::string(kStateInvalid));
  if (text->size() > kMaxApplicationMarkersBytes) return fail(std::string(kStateOversized));
  const std::filesystem::path temporary = pid_temporary_path(path);
  const StateFileLock lock(temporary);
  if (auto s = write_temporary_file(temporary, *text, TemporaryCreation::kCreateNewRemovingStale); !s) {
    (void)platform::remove_file(temporary);
    return fail(std::string(kStateUnavailable));
  }
  if (auto s = atomic_replace(temporary, path); !s) {
    (void)platform::remove_file(temporary);
    return fail(std::string(kStateUnavailable));
  }
  return {};
}

bool already_marked(const Result<ApplicationMarkers, std::string>& markers, AgentPolicyComponent component,
                    const ComponentMarker& marker) {
  if (!markers) return false;
  auto it = markers->components.find(component);
  return it != markers->components.end() && it->second == marker;
}

}  // namespace

Result<ApplicationMarkers, std::string> parse_application_markers(std::string_view text,
                                                                  std::string_view device_id) {
  json::ParseOptions options;
  // Repeated keys of a record are refused by the record readers; a repeated
  // component is allowed and keeps its last marker.
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto parsed = json::parse(text, options);
  if (!parsed) return fail(std::string(kStateInvalid));
  ApplicationMarkers markers;
  json::RecordReader r(*parsed, json::Unknown::kRefuse);
  r.required("schema_version", markers.schema_version)
      .required("device_id", markers.device_id)
      .required("components", markers.components, read_components);
  if (auto s = r.finish(); !s) return fail(std::string(kStateInvalid));
  if (markers.schema_version != kApplicationMarkersSchemaVersion || markers.device_id != device_id ||
      markers.components.size() >= 5) {
    return fail(std::string(kStateInvalid));
  }
  for (const auto& [component, marker] : markers.components) {
    if (marker.revision < kMinRevision || marker.revision > kMaxRevision ||
        !consistent(marker.state, marker.reason)) {
      return fail(std::string(kStateInvalid));
    }
  }
  return markers;
}

Result<std::string, json::Error> write_application_markers(const ApplicationMarkers& markers) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object()
      .field("schema_version", markers.schema_version)
      .field("device_id", markers.device_id)
      .key("components")
      .begin_object();
  // std::map orders by the enumerators, which is the written order.
  for (const auto& [component, marker] : markers.components) {
    w.key(to_string(component))
        .begin_object()
        .field("revision", marker.revision)
        .field("state", to_string(marker.state))
        .key("reason");
    if (marker.reason) {
      w.string(to_string(*marker.reason));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_object().end_object();
  return std::move(w).finish();
}

Result<ApplicationMarkers, std::string> read_application_markers(const std::filesystem::path& path,
                                                                 std::string_view device_id) {
  platform::OpenOptions options;
  options.follow_final_link = true;
  auto file = platform::open_file(path, options);
  if (!file) {
    if (file.error().kind == platform::IoErrorKind::kNotFound) {
      ApplicationMarkers defaults;
      defaults.device_id = std::string(device_id);
      return defaults;
    }
    return fail(std::string(kStateUnavailable));
  }
  auto size = file->size();
  if (!size) return fail(std::string(kStateUnavailable));
  if (*size > kMaxApplicationMarkersBytes) return fail(std::string(kStateOversized));
  auto text = file->read_to_end(kMaxApplicationMarkersBytes);
  if (!text) {
    if (text.error().kind == platform::IoErrorKind::kTooLarge) return fail(std::string(kStateOversized));
    return fail(std::string(kStateUnavailable));
  }
  return parse_application_markers(*text, device_id);
}

Status<std::string> mark_agent_policy_component_applied(const Result<ConfiguredPolicy, std::string>& active,
                                                        AgentPolicyComponent component, std::uint64_t revision,
                                                        AgentPolicyComponentState state,
                                                        std::optional<AgentPolicyComponentReason> reason) {
  if (!active) return fail(active.error());
  if (active->state != ConfiguredPolicyState::kActive || !active->policy) {
    return fail(std::string(kLeaseUnavailable));
  }
  if (revision != active->policy->revision) return fail(std::string(kRevisionNotCurrent));
  if (!consistent(state, reason)) return fail(std::string(kMarkerInvalid));

  auto device_id = platform::get_env("OSTREL_DEVICE_ID");
  if (!device_id || !platform::is_valid_utf8(*device_id)) return fail(std::string(kDeviceIdentityMissing));
  auto data_text = platform::get_env("OSTREL_DATA_DIRECTORY");
  auto data_directory = data_text ? platform::drives::host_path_of(*data_text) : std::nullopt;
  if (!data_directory) return fail(std::string(kDataDirectoryMissing));
  const std::filesystem::path directory = std::move(*data_directory);
  const std::filesystem::path path = directory / kApplicationMarkersFileName;
  const ComponentMarker marker{revision, state, reason};

  // Fast path for callers that mark on every decision: an unchanged marker
  // needs neither lock nor write. Writers replace the file in one move, so an
  // unlocked read sees a whole file.
  if (already_marked(read_application_markers(path, *device_id), component, marker)) return {};

  std::lock_guard guard(process_lock());
  auto lock = platform::FileLock::acquire(directory / kApplicationMarkersLockFileName);
  if (!lock) return fail(std::string(kLockUnavailable));

  auto markers = read_application_markers(path, *device_id);
  if (!markers) return fail(std::move(markers).error());
  if (already_marked(markers, component, marker)) return {};
  markers->components[component] = marker;
  return store(path, *markers);
}

Status<std::string> mark_agent_policy_component_applied(AgentPolicyComponent component, std::uint64_t revision,
                                                        AgentPolicyComponentState state,
                                                        std::optional<AgentPolicyComponentReason> reason,
                                                        const WallClock& clock) {
  return mark_agent_policy_component_applied(configured_policy(clock), component, revision, state, reason);
}

Status<std::string> mark_agent_policy_component_applied(AgentPolicyComponent component, std::uint64_t revision,
                                                        AgentPolicyComponentState state,
                                                        std::optional<AgentPolicyComponentReason> reason) {
  return mark_agent_policy_component_applied(component, revision, state, reason, *system_clocks().wall);
}

}  // namespace ostrel::core::remote_agent_policy
