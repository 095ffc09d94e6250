// The Admin-signed Agent policy document: its five components, the strict
// readers, the value check, the writer of its effective settings, and the
// vocabulary with which the agent reports how far each component is applied.
//
// Plain value types and pure functions: callable from any thread. Fetching,
// signature checks and caching of the document live elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/gateway_policy.hpp"

namespace ostrel::core::remote_agent_policy {

// The two fixed texts of a refused document; message() gives them.
enum class PolicyError : std::uint8_t {
  kBodyInvalid,    // the body did not read as a document
  kValuesInvalid,  // it read, but a value is out of its bounds
};
std::string_view message(PolicyError error);

inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::uint32_t kDefaultsVersion = 1;
inline constexpr std::uint64_t kMinRevision = 1;
inline constexpr std::uint64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t kMinSessionTtlSeconds = 60;
inline constexpr std::uint64_t kMaxSessionTtlSeconds = 86400;

// The Gateway component's candidates are the Gateway policy's own records.
using GatewayCandidate = gateway_policy::GatewayCandidate;

struct GatewayComponent {
  std::vector<GatewayCandidate> gateways;  // in document order
  friend bool operator==(const GatewayComponent&, const GatewayComponent&) = default;
};

enum class TrayMode : std::uint8_t { kInheritLocal, kEnabled, kDisabled };
std::string_view to_string(TrayMode mode);
std::optional<TrayMode> tray_mode_from_string(std::string_view text);  // exact spelling

struct TrayComponent {
  TrayMode mode = TrayMode::kInheritLocal;
  friend bool operator==(const TrayComponent&, const TrayComponent&) = default;
};

struct ConsoleComponent {
  bool allow_login_input = false;
  bool allow_secure_desktop_input = false;
  friend bool operator==(const ConsoleComponent&, const ConsoleComponent&) = default;
};

struct RemoteSupportComponent {
  bool require_local_confirmation = false;
  bool show_session_window_when_tray_active = false;
  friend bool operator==(const RemoteSupportComponent&, const RemoteSupportComponent&) = default;
};

struct AiSessionsComponent {
  std::uint64_t max_session_ttl_seconds = 0;
  friend bool operator==(const AiSessionsComponent&, const AiSessionsComponent&) = default;
};

struct EffectiveComponents {
  std::optional<GatewayComponent> gateway;  // none: the policy has no Gateway component
  TrayComponent tray;
  ConsoleComponent console;
  RemoteSupportComponent remote_support;
  AiSessionsComponent ai_sessions;
  friend bool operator==(const EffectiveComponents&, const EffectiveComponents&) = default;
};

struct ResolvedAgentPolicy {
  std::uint32_t schema_version = 0;
  std::uint32_t defaults_version = 0;
  std::uint64_t revision = 0;
  EffectiveComponents effective;

  // Every field; candidates pairwise in order, an absent TURN profile equals
  // only an absent one. Used to refuse a different document under an
  // unchanged revision.
  friend bool operator==(const ResolvedAgentPolicy&, const ResolvedAgentPolicy&) = default;
};

// Strict readers of the parsed "body": JSON objects only, every key exact, an
// undefined key at any level refused, integers of the exact width; only
// `gateway` and `turn_profile_id` are optional (absent or null: none). The
// bounds of the values are left to check_values().
[[nodiscard]] Result<GatewayCandidate, json::Error> read_gateway_candidate(const json::Value& value);
[[nodiscard]] Result<GatewayComponent, json::Error> read_gateway_component(const json::Value& value);
[[nodiscard]] Result<TrayComponent, json::Error> read_tray_component(const json::Value& value);
[[nodiscard]] Result<ConsoleComponent, json::Error> read_console_component(const json::Value& value);
[[nodiscard]] Result<RemoteSupportComponent, json::Error> read_remote_support_component(
    const json::Value& value);
[[nodiscard]] Result<AiSessionsComponent, json::Error> read_ai_sessions_component(
    const json::Value& value);
[[nodiscard]] Result<EffectiveComponents, json::Error> read_effective_components(
    const json::Value& value);
[[nodiscard]] Result<ResolvedAgentPolicy, json::Error> read_resolved_agent_policy(
    const json::Value& value);

// The value check after reading: schema 1, defaults 1, revision 1..2^53-1, a
// Gateway component (when present) with at least one candidate, a session
// lifetime of 60..86400 s. The candidates' own rules are GatewayPolicy::validate's.
[[nodiscard]] Status<PolicyError> check_values(const ResolvedAgentPolicy& policy);

// Reading and value check in one: kBodyInvalid or kValuesInvalid.
[[nodiscard]] Result<ResolvedAgentPolicy, PolicyError> read_checked_policy(const json::Value& body);

// The effective settings as one object with all five keys: "gateway" null
// when absent, each candidate with all five keys ("turn_profile_id" null when
// absent).
json::Value to_json(const EffectiveComponents& effective);

// The Gateway component as a Gateway policy (schema 1, the given revision),
// candidates field for field in the same order. Not validated: the caller
// runs GatewayPolicy::validate.
gateway_policy::GatewayPolicy to_gateway_policy(const GatewayComponent& component,
                                                std::uint64_t revision);

// ---- Component vocabulary ----
// Declared order is the order of the enumerators, which also orders
// AgentPolicyComponent keys in maps. "ai_sessions" is no AgentPolicyComponent.
enum class AgentPolicyComponent : std::uint8_t { kGateway, kTray, kConsole, kRemoteSupport };
enum class AgentPolicyComponentState : std::uint8_t { kApplied, kPending, kUnsupported, kError };
enum class AgentPolicyComponentReason : std::uint8_t {
  kAwaitingRuntime,
  kUnsupported,
  kLocalConsentRequired,
  kInvalidConfiguration,
  kApplyFailed,
};

inline constexpr AgentPolicyComponent kAllAgentPolicyComponents[] = {
    AgentPolicyComponent::kGateway, AgentPolicyComponent::kTray, AgentPolicyComponent::kConsole,
    AgentPolicyComponent::kRemoteSupport};

std::string_view to_string(AgentPolicyComponent component);
std::string_view to_string(AgentPolicyComponentState state);
std::string_view to_string(AgentPolicyComponentReason reason);
// Exact, case-sensitive spelling; nullopt for anything else.
std::optional<AgentPolicyComponent> component_from_string(std::string_view text);
std::optional<AgentPolicyComponentState> state_from_string(std::string_view text);
std::optional<AgentPolicyComponentReason> reason_from_string(std::string_view text);

}  // namespace ostrel::core::remote_agent_policy
