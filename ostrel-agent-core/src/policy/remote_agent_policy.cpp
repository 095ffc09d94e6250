#include "policy/remote_agent_policy.hpp"

#include <utility>

#include "base/json_reader.hpp"

namespace ostrel::core::remote_agent_policy {

std::string_view message(PolicyError error) {
  switch (error) {
    case PolicyError::kBodyInvalid:
      return "Agent policy body invalid";
    case PolicyError::kValuesInvalid:
      return "Agent policy values invalid";
  }
  return "Agent policy body invalid";
}

std::string_view to_string(TrayMode mode) {
  switch (mode) {
    case TrayMode::kInheritLocal:
      return "inherit_local";
    case TrayMode::kEnabled:
      return "enabled";
    case TrayMode::kDisabled:
      return "disabled";
  }
  return "inherit_local";
}

std::optional<TrayMode> tray_mode_from_string(std::string_view text) {
  for (TrayMode m : {TrayMode::kInheritLocal, TrayMode::kEnabled, TrayMode::kDisabled}) {
    if (text == to_string(m)) return m;
  }
  return std::nullopt;
}

namespace {

using json::RecordReader;
using json::Unknown;

template <typename T>
Result<T, json::Error> finished(RecordReader& r, T&& out) {
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return std::forward<T>(out);
}

Result<TrayMode, json::Error> read_tray_mode(const json::Value& value) {
  if (!value.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto mode = tray_mode_from_string(value.as_string());
  if (!mode) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *mode;
}

}  // namespace

Result<GatewayCandidate, json::Error> read_gateway_candidate(const json::Value& value) {
  GatewayCandidate c;
  RecordReader r(value, Unknown::kRefuse);
  r.required("id", c.id)
      .required("public_url", c.public_url)
      .required("priority", c.priority)
      .required("enabled", c.enabled)
      .optional("turn_profile_id", c.turn_profile_id);
  return finished(r, std::move(c));
}

Result<GatewayComponent, json::Error> read_gateway_component(const json::Value& value) {
  GatewayComponent g;
  RecordReader r(value, Unknown::kRefuse);
  r.required("gateways", g.gateways, json::list_of(read_gateway_candidate));
  return finished(r, std::move(g));
}

Result<TrayComponent, json::Error> read_tray_component(const json::Value& value) {
  TrayComponent t;
  RecordReader r(value, Unknown::kRefuse);
  r.required("mode", t.mode, read_tray_mode);
  return finished(r, std::move(t));
}

Result<ConsoleComponent, json::Error> read_console_component(const json::Value& value) {
  ConsoleComponent c;
  RecordReader r(value, Unknown::kRefuse);
  r.required("allow_login_input", c.allow_login_input)
      .required("allow_secure_desktop_input", c.allow_secure_desktop_input);
  return finished(r, std::move(c));
}

Result<RemoteSupportComponent, json::Error> read_remote_support_component(const json::Value& value) {
  RemoteSupportComponent s;
  RecordReader r(value, Unknown::kRefuse);
  r.required("require_local_confirmation", s.require_local_confirmation)
      .required("show_session_window_when_tray_active", s.show_session_window_when_tray_active);
  return finished(r, std::move(s));
}

Result<AiSessionsComponent, json::Error> read_ai_sessions_component(const json::Value& value) {
  AiSessionsComponent a;
  RecordReader r(value, Unknown::kRefuse);
  r.required("max_session_ttl_seconds", a.max_session_ttl_seconds);
  return finished(r, std::move(a));
}

Result<EffectiveComponents, json::Error> read_effective_components(const json::Value& value) {
  EffectiveComponents e;
  RecordReader r(value, Unknown::kRefuse);
  r.optional("gateway", e.gateway, read_gateway_component)
      .required("tray", e.tray, read_tray_component)
      .required("console", e.console, read_console_component)
      .required("remote_support", e.remote_support, read_remote_support_component)
      .required("ai_sessions", e.ai_sessions, read_ai_sessions_component);
  return finished(r, std::move(e));
}

Result<ResolvedAgentPolicy, json::Error> read_resolved_agent_policy(const json::Value& value) {
  ResolvedAgentPolicy p;
  RecordReader r(value, Unknown::kRefuse);
  r.required("schema_version", p.schema_version)
      .required("defaults_version", p.defaults_version)
      .required("revision", p.revision)
      .required("effective", p.effective, read_effective_components);
  return finished(r, std::move(p));
}

Status<PolicyError> check_values(const ResolvedAgentPolicy& policy) {
  const bool valid =
      policy.schema_version == kSchemaVersion && policy.defaults_version == kDefaultsVersion &&
      policy.revision >= kMinRevision && policy.revision <= kMaxRevision &&
      (!policy.effective.gateway || !policy.effective.gateway->gateways.empty()) &&
      policy.effective.ai_sessions.max_session_ttl_seconds >= kMinSessionTtlSeconds &&
      policy.effective.ai_sessions.max_session_ttl_seconds <= kMaxSessionTtlSeconds;
  if (!valid) return fail(PolicyError::kValuesInvalid);
  return {};
}

Result<ResolvedAgentPolicy, PolicyError> read_checked_policy(const json::Value& body) {
  auto policy = read_resolved_agent_policy(body);
  if (!policy) return fail(PolicyError::kBodyInvalid);
  if (auto s = check_values(policy.value()); !s) return fail(s.error());
  return std::move(policy).value();
}

json::Value to_json(const EffectiveComponents& effective) {
  json::Value gateway;  // null when the component is absent
  if (effective.gateway) {
    json::Array gateways;
    gateways.reserve(effective.gateway->gateways.size());
    for (const GatewayCandidate& c : effective.gateway->gateways) {
      json::Object o;
      o.push_back({"id", c.id});
      o.push_back({"public_url", c.public_url});
      o.push_back({"priority", c.priority});
      o.push_back({"enabled", c.enabled});
      o.push_back({"turn_profile_id", c.turn_profile_id ? json::Value(*c.turn_profile_id) : json::Value()});
      gateways.emplace_back(std::move(o));
    }
    gateway = json::Object{{"gateways", std::move(gateways)}};
  }
  json::Object out;
  out.push_back({"gateway", std::move(gateway)});
  out.push_back({"tray", json::Object{{"mode", to_string(effective.tray.mode)}}});
  out.push_back({"console", json::Object{{"allow_login_input", effective.console.allow_login_input},
                                         {"allow_secure_desktop_input",
                                          effective.console.allow_secure_desktop_input}}});
  out.push_back({"remote_support",
                 json::Object{{"require_local_confirmation",
                               effective.remote_support.require_local_confirmation},
                              {"show_session_window_when_tray_active",
                               effective.remote_support.show_session_window_when_tray_active}}});
  out.push_back({"ai_sessions", json::Object{{"max_session_ttl_seconds",
                                              effective.ai_sessions.max_session_ttl_seconds}}});
  return out;
}

gateway_policy::GatewayPolicy to_gateway_policy(const GatewayComponent& component,
                                                std::uint64_t revision) {
  gateway_policy::GatewayPolicy policy;
  policy.schema_version = 1;
  policy.revision = revision;
  policy.gateways = component.gateways;
  return policy;
}

// ---- Component vocabulary ----

std::string_view to_string(AgentPolicyComponent component) {
  switch (component) {
    case AgentPolicyComponent::kGateway:
      return "gateway";
    case AgentPolicyComponent::kTray:
      return "tray";
    case AgentPolicyComponent::kConsole:
      return "console";
    case AgentPolicyComponent::kRemoteSupport:
      return "remote_support";
  }
  return "gateway";
}

std::string_view to_string(AgentPolicyComponentState state) {
  switch (state) {
    case AgentPolicyComponentState::kApplied:
      return "applied";
    case AgentPolicyComponentState::kPending:
      return "pending";
    case AgentPolicyComponentState::kUnsupported:
      return "unsupported";
    case AgentPolicyComponentState::kError:
      return "error";
  }
  return "error";
}

std::string_view to_string(AgentPolicyComponentReason reason) {
  switch (reason) {
    case AgentPolicyComponentReason::kAwaitingRuntime:
      return "awaiting_runtime";
    case AgentPolicyComponentReason::kUnsupported:
      return "unsupported";
    case AgentPolicyComponentReason::kLocalConsentRequired:
      return "local_consent_required";
    case AgentPolicyComponentReason::kInvalidConfiguration:
      return "invalid_configuration";
    case AgentPolicyComponentReason::kApplyFailed:
      return "apply_failed";
  }
  return "apply_failed";
}

namespace {

template <typename E, std::size_t N>
std::optional<E> find_spelling(std::string_view text, const E (&values)[N]) {
  for (E v : values) {
    if (text == to_string(v)) return v;
  }
  return std::nullopt;
}

constexpr AgentPolicyComponentState kAllStates[] = {
    AgentPolicyComponentState::kApplied, AgentPolicyComponentState::kPending,
    AgentPolicyComponentState::kUnsupported, AgentPolicyComponentState::kError};
constexpr AgentPolicyComponentReason kAllReasons[] = {
    AgentPolicyComponentReason::kAwaitingRuntime, AgentPolicyComponentReason::kUnsupported,
    AgentPolicyComponentReason::kLocalConsentRequired,
    AgentPolicyComponentReason::kInvalidConfiguration, AgentPolicyComponentReason::kApplyFailed};

}  // namespace

std::optional<AgentPolicyComponent> component_from_string(std::string_view text) {
  return find_spelling(text, kAllAgentPolicyComponents);
}

std::optional<AgentPolicyComponentState> state_from_string(std::string_view text) {
  return find_spelling(text, kAllStates);
}

std::optional<AgentPolicyComponentReason> reason_from_string(std::string_view text) {
  return find_spelling(text, kAllReasons);
}

}  // namespace ostrel::core::remote_agent_policy
