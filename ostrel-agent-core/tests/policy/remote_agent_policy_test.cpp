#include "policy/remote_agent_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "policy/gateway_policy.hpp"

namespace ostrel::core::remote_agent_policy {
namespace {

using json::ErrorKind;

// A valid body touching every record; the cases below change one thing in it.
const std::string kCandidates =
    R"([{"id":"gw-a","public_url":"https://a.example.com","priority":10,"enabled":true,"turn_profile_id":"turn-1"},)"
    R"({"id":"gw-b","public_url":"https://b.example.com:8443","priority":20,"enabled":false}])";
const std::string kBody =
    R"({"schema_version":1,"defaults_version":1,"revision":7,"effective":{)"
    R"("gateway":{"gateways":)" + kCandidates + "},"
    R"("tray":{"mode":"enabled"},)"
    R"("console":{"allow_login_input":true,"allow_secure_desktop_input":false},)"
    R"("remote_support":{"require_local_confirmation":true,"show_session_window_when_tray_active":false},)"
    R"("ai_sessions":{"max_session_ttl_seconds":3600}}})";

// kBody with the first `from` replaced by `to`; the fixture text must exist.
std::string body_with(const std::string& from, const std::string& to) {
  std::string text = kBody;
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Result<ResolvedAgentPolicy, json::Error> read_text(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  return read_resolved_agent_policy(parsed.value());
}

ResolvedAgentPolicy base_policy() {
  auto p = read_text(kBody);
  EXPECT_TRUE(p.ok());
  return p.ok() ? p.value() : ResolvedAgentPolicy{};
}

// ---- Reading ----

TEST(RemoteAgentPolicyRead, ReadsEveryField) {
  const ResolvedAgentPolicy p = base_policy();
  EXPECT_EQ(p.schema_version, 1u);
  EXPECT_EQ(p.defaults_version, 1u);
  EXPECT_EQ(p.revision, 7u);
  ASSERT_TRUE(p.effective.gateway.has_value());
  ASSERT_EQ(p.effective.gateway->gateways.size(), 2u);
  const GatewayCandidate& a = p.effective.gateway->gateways[0];
  EXPECT_EQ(a.id, "gw-a");
  EXPECT_EQ(a.public_url, "https://a.example.com");
  EXPECT_EQ(a.priority, 10);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.turn_profile_id, std::optional<std::string>("turn-1"));
  const GatewayCandidate& b = p.effective.gateway->gateways[1];
  EXPECT_EQ(b.id, "gw-b");
  EXPECT_EQ(b.priority, 20);
  EXPECT_FALSE(b.enabled);
  EXPECT_FALSE(b.turn_profile_id.has_value());
  EXPECT_EQ(p.effective.tray.mode, TrayMode::kEnabled);
  EXPECT_TRUE(p.effective.console.allow_login_input);
  EXPECT_FALSE(p.effective.console.allow_secure_desktop_input);
  EXPECT_TRUE(p.effective.remote_support.require_local_confirmation);
  EXPECT_FALSE(p.effective.remote_support.show_session_window_when_tray_active);
  EXPECT_EQ(p.effective.ai_sessions.max_session_ttl_seconds, 3600u);
}

TEST(RemoteAgentPolicyRead, AcceptedVariants) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"gateway absent", body_with(std::string(R"("gateway":{"gateways":)") + kCandidates + "},", "")},
      {"gateway null", body_with(std::string(R"({"gateways":)") + kCandidates + "}", "null")},
      {"turn profile null", body_with(R"("turn_profile_id":"turn-1")", R"("turn_profile_id":null)")},
      {"empty gateways (a value fault, not a reading one)", body_with(kCandidates, "[]")},
      {"priority 65535", body_with(R"("priority":10)", R"("priority":65535)")},
      {"priority 0", body_with(R"("priority":10)", R"("priority":0)")},
      {"schema_version 4294967295", body_with(R"("schema_version":1)", R"("schema_version":4294967295)")},
      {"revision 18446744073709551615", body_with(R"("revision":7)", R"("revision":18446744073709551615)")},
      {"mode inherit_local", body_with(R"("mode":"enabled")", R"("mode":"inherit_local")")},
      {"mode disabled", body_with(R"("mode":"enabled")", R"("mode":"disabled")")},
      {"keys in another order", body_with(R"({"schema_version":1,"defaults_version":1,)",
                                          R"({"defaults_version":1,"schema_version":1,)")},
  };
  for (const Case& c : cases) {
    auto p = read_text(c.text);
    EXPECT_TRUE(p.ok()) << c.name << ": " << (p.ok() ? "" : p.error().message());
  }
  // Absent and null both mean no Gateway component; an empty list is kept.
  EXPECT_FALSE(read_text(cases[0].text)->effective.gateway.has_value());
  EXPECT_FALSE(read_text(cases[1].text)->effective.gateway.has_value());
  EXPECT_FALSE(read_text(cases[2].text)->effective.gateway->gateways[0].turn_profile_id.has_value());
  EXPECT_TRUE(read_text(cases[3].text)->effective.gateway->gateways.empty());
  EXPECT_EQ(read_text(cases[4].text)->effective.gateway->gateways[0].priority, 65535);
  EXPECT_EQ(read_text(cases[6].text)->schema_version, 4294967295u);
  EXPECT_EQ(read_text(cases[8].text)->effective.tray.mode, TrayMode::kInheritLocal);
  EXPECT_EQ(read_text(cases[9].text)->effective.tray.mode, TrayMode::kDisabled);
}

TEST(RemoteAgentPolicyRead, RefusesEveryFaultAtEveryLevel) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      // A key no record defines, at each level.
      {"root: extra key", body_with(R"("revision":7,)", R"("revision":7,"extra":1,)"), ErrorKind::kUnknownField},
      {"effective: sixth key", body_with(R"("tray":)", R"("extra":null,"tray":)"), ErrorKind::kUnknownField},
      {"gateway: extra key", body_with(R"({"gateways":[)", R"({"note":"x","gateways":[)"), ErrorKind::kUnknownField},
      {"candidate: extra key", body_with(R"("enabled":false})", R"("enabled":false,"weight":1})"),
       ErrorKind::kUnknownField},
      {"tray: extra key", body_with(R"({"mode":"enabled"})", R"({"mode":"enabled","x":1})"), ErrorKind::kUnknownField},
      {"console: third key", body_with(R"("allow_secure_desktop_input":false})",
                                       R"("allow_secure_desktop_input":false,"allow_peer_input":true})"),
       ErrorKind::kUnknownField},
      {"remote_support: extra key", body_with(R"("show_session_window_when_tray_active":false})",
                                              R"("show_session_window_when_tray_active":false,"x":0})"),
       ErrorKind::kUnknownField},
      {"ai_sessions: extra key", body_with(R"("max_session_ttl_seconds":3600})",
                                           R"("max_session_ttl_seconds":3600,"x":0})"),
       ErrorKind::kUnknownField},
      {"root: key case differs", body_with(R"("revision":7)", R"("Revision":7)"), ErrorKind::kMissingField},
      // A required key missing, at each level.
      {"root: defaults_version missing", body_with(R"("defaults_version":1,)", ""), ErrorKind::kMissingField},
      {"root: effective missing", body_with(R"(,"effective":{)", R"(,"x":{)"), ErrorKind::kMissingField},
      {"effective: tray missing", body_with(R"("tray":{"mode":"enabled"},)", ""), ErrorKind::kMissingField},
      {"effective: ai_sessions missing", body_with(R"(,"ai_sessions":{"max_session_ttl_seconds":3600})", ""),
       ErrorKind::kMissingField},
      {"gateway: gateways missing", body_with(R"({"gateways":[)", R"({"gatewayz":[)"), ErrorKind::kMissingField},
      {"candidate: priority missing", body_with(R"("priority":10,)", ""), ErrorKind::kMissingField},
      {"candidate: id missing", body_with(R"({"id":"gw-b",)", "{"), ErrorKind::kMissingField},
      {"console: allow_login_input missing", body_with(R"("allow_login_input":true,)", ""),
       ErrorKind::kMissingField},
      {"remote_support: flag missing", body_with(R"("require_local_confirmation":true,)", ""),
       ErrorKind::kMissingField},
      {"tray: mode missing", body_with(R"({"mode":"enabled"})", "{}"), ErrorKind::kMissingField},
      // Widths.
      {"schema_version 2^32", body_with(R"("schema_version":1)", R"("schema_version":4294967296)"),
       ErrorKind::kOutOfRange},
      {"defaults_version 2^32", body_with(R"("defaults_version":1)", R"("defaults_version":4294967296)"),
       ErrorKind::kOutOfRange},
      {"revision 2^64", body_with(R"("revision":7)", R"("revision":18446744073709551616)"),
       ErrorKind::kOutOfRange},
      {"revision negative", body_with(R"("revision":7)", R"("revision":-1)"), ErrorKind::kOutOfRange},
      {"priority 65536", body_with(R"("priority":10)", R"("priority":65536)"), ErrorKind::kOutOfRange},
      {"priority negative", body_with(R"("priority":10)", R"("priority":-1)"), ErrorKind::kOutOfRange},
      {"ttl 2^64", body_with(R"("max_session_ttl_seconds":3600)", R"("max_session_ttl_seconds":18446744073709551616)"),
       ErrorKind::kOutOfRange},
      // Fractions, exponents and strings in integer places.
      {"revision 7.0", body_with(R"("revision":7)", R"("revision":7.0)"), ErrorKind::kNotInteger},
      {"ttl 3.6e3", body_with(R"("max_session_ttl_seconds":3600)", R"("max_session_ttl_seconds":3.6e3)"),
       ErrorKind::kNotInteger},
      {"schema_version string", body_with(R"("schema_version":1)", R"("schema_version":"1")"),
       ErrorKind::kWrongType},
      {"priority string", body_with(R"("priority":10)", R"("priority":"10")"), ErrorKind::kWrongType},
      // Other types.
      {"enabled as number", body_with(R"("enabled":true)", R"("enabled":1)"), ErrorKind::kWrongType},
      {"console flag as string", body_with(R"("allow_login_input":true)", R"("allow_login_input":"true")"),
       ErrorKind::kWrongType},
      {"id null", body_with(R"("id":"gw-a")", R"("id":null)"), ErrorKind::kWrongType},
      {"turn_profile_id number", body_with(R"("turn_profile_id":"turn-1")", R"("turn_profile_id":5)"),
       ErrorKind::kWrongType},
      {"tray null", body_with(R"("tray":{"mode":"enabled"})", R"("tray":null)"), ErrorKind::kNotRecord},
      {"effective a string", body_with(R"("effective":{)", R"("effective":"x","y":{)"), ErrorKind::kNotRecord},
      {"mode a number", body_with(R"("mode":"enabled")", R"("mode":1)"), ErrorKind::kWrongType},
      {"mode capitalised", body_with(R"("mode":"enabled")", R"("mode":"Enabled")"), ErrorKind::kInvalidValue},
      {"mode unknown", body_with(R"("mode":"enabled")", R"("mode":"hidden")"), ErrorKind::kInvalidValue},
      // Records given as arrays.
      {"candidate as array", body_with(R"({"id":"gw-b","public_url":"https://b.example.com:8443","priority":20,"enabled":false})",
                                       R"(["gw-b","https://b.example.com:8443",20,false])"),
       ErrorKind::kNotRecord},
      {"console as array", body_with(R"({"allow_login_input":true,"allow_secure_desktop_input":false})", "[true,false]"),
       ErrorKind::kNotRecord},
      {"body as array", R"([1,1,7,{}])", ErrorKind::kNotRecord},
  };
  for (const Case& c : cases) {
    auto p = read_text(c.text);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name << ": " << p.error().message();
  }
}

TEST(RemoteAgentPolicyRead, GatewaysOfTheWrongTypeAreRefused) {
  for (const char* replacement : {"{}", "null", R"("gw-a")", "7"}) {
    auto p = read_text(body_with(kCandidates, replacement));
    ASSERT_FALSE(p.ok()) << replacement;
    EXPECT_EQ(p.error().kind, ErrorKind::kWrongType) << replacement;
  }
}

// ---- Value check ----

TEST(RemoteAgentPolicyCheck, BoundsOfEveryCheckedValue) {
  struct Case {
    const char* name;
    void (*change)(ResolvedAgentPolicy&);
    bool valid;
  };
  const Case cases[] = {
      {"base", [](ResolvedAgentPolicy&) {}, true},
      {"schema_version 2", [](ResolvedAgentPolicy& p) { p.schema_version = 2; }, false},
      {"schema_version 0", [](ResolvedAgentPolicy& p) { p.schema_version = 0; }, false},
      {"defaults_version 0", [](ResolvedAgentPolicy& p) { p.defaults_version = 0; }, false},
      {"defaults_version 2", [](ResolvedAgentPolicy& p) { p.defaults_version = 2; }, false},
      {"revision 0", [](ResolvedAgentPolicy& p) { p.revision = 0; }, false},
      {"revision 1", [](ResolvedAgentPolicy& p) { p.revision = 1; }, true},
      {"revision 2^53-1", [](ResolvedAgentPolicy& p) { p.revision = 9007199254740991; }, true},
      {"revision 2^53", [](ResolvedAgentPolicy& p) { p.revision = 9007199254740992; }, false},
      {"gateway absent", [](ResolvedAgentPolicy& p) { p.effective.gateway.reset(); }, true},
      {"gateways empty", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways.clear(); }, false},
      {"one candidate", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways.resize(1); }, true},
      {"ttl 59", [](ResolvedAgentPolicy& p) { p.effective.ai_sessions.max_session_ttl_seconds = 59; }, false},
      {"ttl 60", [](ResolvedAgentPolicy& p) { p.effective.ai_sessions.max_session_ttl_seconds = 60; }, true},
      {"ttl 86400", [](ResolvedAgentPolicy& p) { p.effective.ai_sessions.max_session_ttl_seconds = 86400; }, true},
      {"ttl 86401", [](ResolvedAgentPolicy& p) { p.effective.ai_sessions.max_session_ttl_seconds = 86401; }, false},
      {"ttl 0", [](ResolvedAgentPolicy& p) { p.effective.ai_sessions.max_session_ttl_seconds = 0; }, false},
  };
  for (const Case& c : cases) {
    ResolvedAgentPolicy p = base_policy();
    c.change(p);
    auto s = check_values(p);
    EXPECT_EQ(s.ok(), c.valid) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), PolicyError::kValuesInvalid) << c.name;
    }
  }
}

TEST(RemoteAgentPolicyCheck, CandidateRulesAreNotThisCheck) {
  // Duplicate ids and a non-HTTPS origin are the Gateway policy's to refuse.
  ResolvedAgentPolicy p = base_policy();
  p.effective.gateway->gateways[1].id = "gw-a";
  p.effective.gateway->gateways[1].public_url = "http://plain.example.com";
  p.effective.gateway->gateways[0].enabled = false;
  EXPECT_TRUE(check_values(p).ok());
}

TEST(RemoteAgentPolicyCheck, TextsOfReadingAndCheck) {
  EXPECT_EQ(message(PolicyError::kBodyInvalid), "Agent policy body invalid");
  EXPECT_EQ(message(PolicyError::kValuesInvalid), "Agent policy values invalid");

  auto parse = [](const std::string& text) { return json::parse(text).value(); };
  auto ok = read_checked_policy(parse(kBody));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), base_policy());

  auto unreadable = read_checked_policy(parse(body_with(R"("schema_version":1)", R"("schema_version":4294967296)")));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(message(unreadable.error()), "Agent policy body invalid");

  auto out_of_bounds = read_checked_policy(parse(body_with(R"("schema_version":1)", R"("schema_version":2)")));
  ASSERT_FALSE(out_of_bounds.ok());
  EXPECT_EQ(message(out_of_bounds.error()), "Agent policy values invalid");
}

// ---- Equality ----

TEST(RemoteAgentPolicyEquality, EveryFieldCounts) {
  struct Case {
    const char* name;
    void (*change)(ResolvedAgentPolicy&);
  };
  const Case cases[] = {
      {"schema_version", [](ResolvedAgentPolicy& p) { p.schema_version = 2; }},
      {"defaults_version", [](ResolvedAgentPolicy& p) { p.defaults_version = 2; }},
      {"revision", [](ResolvedAgentPolicy& p) { p.revision = 8; }},
      {"gateway presence", [](ResolvedAgentPolicy& p) { p.effective.gateway.reset(); }},
      {"candidate count", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways.pop_back(); }},
      {"candidate order",
       [](ResolvedAgentPolicy& p) { std::swap(p.effective.gateway->gateways[0], p.effective.gateway->gateways[1]); }},
      {"id", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[1].id = "gw-c"; }},
      {"public_url", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[1].public_url += "/"; }},
      {"priority", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[1].priority = 21; }},
      {"enabled", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[1].enabled = true; }},
      {"turn profile absent vs empty", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[1].turn_profile_id = ""; }},
      {"turn profile value", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[0].turn_profile_id = "turn-2"; }},
      {"turn profile removed", [](ResolvedAgentPolicy& p) { p.effective.gateway->gateways[0].turn_profile_id.reset(); }},
      {"tray mode", [](ResolvedAgentPolicy& p) { p.effective.tray.mode = TrayMode::kDisabled; }},
      {"allow_login_input", [](ResolvedAgentPolicy& p) { p.effective.console.allow_login_input = false; }},
      {"allow_secure_desktop_input",
       [](ResolvedAgentPolicy& p) { p.effective.console.allow_secure_desktop_input = true; }},
      {"require_local_confirmation",
       [](ResolvedAgentPolicy& p) { p.effective.remote_support.require_local_confirmation = false; }},
      {"show_session_window_when_tray_active",
       [](ResolvedAgentPolicy& p) { p.effective.remote_support.show_session_window_when_tray_active = true; }},
      {"max_session_ttl_seconds", [](ResolvedAgentPolicy& p) { p.effective.ai_sessions.max_session_ttl_seconds = 60; }},
  };
  const ResolvedAgentPolicy base = base_policy();
  EXPECT_EQ(base, base_policy());
  for (const Case& c : cases) {
    ResolvedAgentPolicy changed = base;
    c.change(changed);
    EXPECT_FALSE(changed == base) << c.name;
    EXPECT_TRUE(changed != base) << c.name;
  }
}

TEST(RemoteAgentPolicyEquality, MissingAndNullTurnProfileCompareEqual) {
  const std::string with_null = body_with(R"("enabled":false})", R"("enabled":false,"turn_profile_id":null})");
  EXPECT_EQ(read_text(with_null).value(), base_policy());
  // Absent and null Gateway components read alike as well.
  EXPECT_EQ(read_text(body_with(std::string(R"({"gateways":)") + kCandidates + "}", "null")).value(),
            read_text(body_with(std::string(R"("gateway":{"gateways":)") + kCandidates + "},", "")).value());
}

// ---- Writing `effective` ----

TEST(RemoteAgentPolicyWrite, EffectiveGoldenBytes) {
  const std::string expected =
      R"({"gateway":{"gateways":[)"
      R"({"id":"gw-a","public_url":"https://a.example.com","priority":10,"enabled":true,"turn_profile_id":"turn-1"},)"
      R"({"id":"gw-b","public_url":"https://b.example.com:8443","priority":20,"enabled":false,"turn_profile_id":null}]},)"
      R"("tray":{"mode":"enabled"},)"
      R"("console":{"allow_login_input":true,"allow_secure_desktop_input":false},)"
      R"("remote_support":{"require_local_confirmation":true,"show_session_window_when_tray_active":false},)"
      R"("ai_sessions":{"max_session_ttl_seconds":3600}})";
  EXPECT_EQ(json::write_compact(to_json(base_policy().effective)).value(), expected);
}

TEST(RemoteAgentPolicyWrite, AbsentGatewayIsNullAndEveryModeHasItsString) {
  EffectiveComponents e;
  e.tray.mode = TrayMode::kInheritLocal;
  e.ai_sessions.max_session_ttl_seconds = 86400;
  EXPECT_EQ(json::write_compact(to_json(e)).value(),
            R"({"gateway":null,"tray":{"mode":"inherit_local"},)"
            R"("console":{"allow_login_input":false,"allow_secure_desktop_input":false},)"
            R"("remote_support":{"require_local_confirmation":false,"show_session_window_when_tray_active":false},)"
            R"("ai_sessions":{"max_session_ttl_seconds":86400}})");
  e.tray.mode = TrayMode::kDisabled;
  EXPECT_NE(json::write_compact(to_json(e)).value().find(R"(,"tray":{"mode":"disabled"},)"),
            std::string::npos);
}

TEST(RemoteAgentPolicyWrite, WrittenEffectiveReadsBackEqual) {
  for (bool with_gateway : {true, false}) {
    EffectiveComponents e = base_policy().effective;
    if (!with_gateway) e.gateway.reset();
    auto back = read_effective_components(to_json(e));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), e);
  }
}

// ---- Conversion into a Gateway policy ----

TEST(RemoteAgentPolicyConversion, CandidatesFieldForFieldAndValidated) {
  const ResolvedAgentPolicy p = base_policy();
  const gateway_policy::GatewayPolicy g = to_gateway_policy(*p.effective.gateway, p.revision);
  EXPECT_EQ(g.schema_version, 1u);
  EXPECT_EQ(g.revision, 7u);
  const std::vector<gateway_policy::GatewayCandidate> expected = {
      {"gw-a", "https://a.example.com", 10, true, std::string("turn-1")},
      {"gw-b", "https://b.example.com:8443", 20, false, std::nullopt},
  };
  EXPECT_EQ(g.gateways, expected);
  EXPECT_TRUE(g.validate().ok());
  const auto order = g.ordered_enabled();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].get().id, "gw-a");
}

TEST(RemoteAgentPolicyConversion, CandidatesBreakingGatewayRulesAreRefusedThere) {
  ResolvedAgentPolicy p = base_policy();
  p.effective.gateway->gateways[1].priority = 10;  // duplicate priority
  ASSERT_TRUE(check_values(p).ok());               // still a valid Agent policy
  auto s = to_gateway_policy(*p.effective.gateway, p.revision).validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), gateway_policy::PolicyError::kCandidateNotUnique);

  p = base_policy();
  p.effective.gateway->gateways[0].enabled = false;
  s = to_gateway_policy(*p.effective.gateway, p.revision).validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), gateway_policy::PolicyError::kNoCandidateEnabled);
}

// ---- Vocabulary ----

TEST(RemoteAgentPolicyVocabulary, StringsInDeclaredOrder) {
  const std::vector<std::string> components = {"gateway", "tray", "console", "remote_support"};
  ASSERT_EQ(std::size(kAllAgentPolicyComponents), components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    EXPECT_EQ(to_string(kAllAgentPolicyComponents[i]), components[i]);
    EXPECT_EQ(component_from_string(components[i]), kAllAgentPolicyComponents[i]);
    if (i > 0) {
      EXPECT_LT(kAllAgentPolicyComponents[i - 1], kAllAgentPolicyComponents[i]);
    }
  }
  EXPECT_EQ(component_from_string("ai_sessions"), std::nullopt);
  EXPECT_EQ(component_from_string("Gateway"), std::nullopt);

  const std::pair<AgentPolicyComponentState, const char*> states[] = {
      {AgentPolicyComponentState::kApplied, "applied"},
      {AgentPolicyComponentState::kPending, "pending"},
      {AgentPolicyComponentState::kUnsupported, "unsupported"},
      {AgentPolicyComponentState::kError, "error"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(to_string(state), text);
    EXPECT_EQ(state_from_string(text), state);
  }
  EXPECT_EQ(state_from_string("Applied"), std::nullopt);

  const std::pair<AgentPolicyComponentReason, const char*> reasons[] = {
      {AgentPolicyComponentReason::kAwaitingRuntime, "awaiting_runtime"},
      {AgentPolicyComponentReason::kUnsupported, "unsupported"},
      {AgentPolicyComponentReason::kLocalConsentRequired, "local_consent_required"},
      {AgentPolicyComponentReason::kInvalidConfiguration, "invalid_configuration"},
      {AgentPolicyComponentReason::kApplyFailed, "apply_failed"},
  };
  for (const auto& [reason, text] : reasons) {
    EXPECT_EQ(to_string(reason), text);
    EXPECT_EQ(reason_from_string(text), reason);
  }
  EXPECT_EQ(reason_from_string(""), std::nullopt);

  for (auto [mode, text] : {std::pair{TrayMode::kInheritLocal, "inherit_local"},
                            std::pair{TrayMode::kEnabled, "enabled"}, std::pair{TrayMode::kDisabled, "disabled"}}) {
    EXPECT_EQ(to_string(mode), text);
    EXPECT_EQ(tray_mode_from_string(text), mode);
  }
}

}  // namespace
}  // namespace ostrel::core::remote_agent_policy
