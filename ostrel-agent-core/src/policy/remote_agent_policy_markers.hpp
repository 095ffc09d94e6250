// What each component of the Agent policy has applied, per revision: the
// small file agent-policy-application.json, written by whichever thread or
// process applies a component and read by the policy runtime for its status
// report. Every function may be called from any thread of any process; the
// read-modify-write of a mark is serialised across processes by a lock file
// next to the markers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy.hpp"

namespace ostrel::core::remote_agent_policy {

struct ConfiguredPolicy;  // remote_agent_policy_runtime.hpp

inline constexpr std::string_view kApplicationMarkersFileName = "agent-policy-application.json";
// Held by the writer during its read-modify-write; never read.
inline constexpr std::string_view kApplicationMarkersLockFileName = "agent-policy-application.lock";
inline constexpr std::uint64_t kMaxApplicationMarkersBytes = 8192;
inline constexpr std::uint32_t kApplicationMarkersSchemaVersion = 1;

struct ComponentMarker {
  std::uint64_t revision = 0;
  AgentPolicyComponentState state = AgentPolicyComponentState::kPending;
  std::optional<AgentPolicyComponentReason> reason;
  friend bool operator==(const ComponentMarker&, const ComponentMarker&) = default;
};

struct ApplicationMarkers {
  std::uint32_t schema_version = kApplicationMarkersSchemaVersion;
  std::string device_id;
  std::map<AgentPolicyComponent, ComponentMarker> components;
  friend bool operator==(const ApplicationMarkers&, const ApplicationMarkers&) = default;
};

// Parses and checks the text for the expected device; the error is
// "Agent policy application state invalid".
[[nodiscard]] Result<ApplicationMarkers, std::string> parse_application_markers(std::string_view text,
                                                                                std::string_view device_id);
// Compact; components in declared order, reason written as null when none.
[[nodiscard]] Result<std::string, json::Error> write_application_markers(const ApplicationMarkers& markers);

// The markers, the defaults (no components) when the file does not exist,
// or a fixed error text.
[[nodiscard]] Result<ApplicationMarkers, std::string> read_application_markers(
    const std::filesystem::path& path, std::string_view device_id);

// Records the outcome for the active policy's revision. Data directory and
// device id come from OSTREL_DATA_DIRECTORY and OSTREL_DEVICE_ID. A marker
// that is already there as given is a success without any write or lock.
[[nodiscard]] Status<std::string> mark_agent_policy_component_applied(
    AgentPolicyComponent component, std::uint64_t revision, AgentPolicyComponentState state,
    std::optional<AgentPolicyComponentReason> reason);
// The same against an answer of configured_policy the caller already holds
// (one cache verification instead of two for callers that read it anyway).
[[nodiscard]] Status<std::string> mark_agent_policy_component_applied(
    const Result<ConfiguredPolicy, std::string>& active, AgentPolicyComponent component, std::uint64_t revision,
    AgentPolicyComponentState state, std::optional<AgentPolicyComponentReason> reason);
// The same with the active policy judged as of `clock` (tests, benchmarks).
[[nodiscard]] Status<std::string> mark_agent_policy_component_applied(
    AgentPolicyComponent component, std::uint64_t revision, AgentPolicyComponentState state,
    std::optional<AgentPolicyComponentReason> reason, const WallClock& clock);

}  // namespace ostrel::core::remote_agent_policy
