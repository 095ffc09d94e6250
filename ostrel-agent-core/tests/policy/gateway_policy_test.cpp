#include "policy/gateway_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::core::gateway_policy {
namespace {

using json::ErrorKind;

GatewayCandidate candidate(std::string id, std::string url, std::uint16_t priority,
                           bool enabled = true,
                           std::optional<std::string> turn = std::nullopt) {
  return GatewayCandidate{std::move(id), std::move(url), priority, enabled, std::move(turn)};
}

GatewayPolicy policy_of(std::vector<GatewayCandidate> gateways, std::uint64_t revision = 3) {
  return GatewayPolicy{1, revision, std::move(gateways)};
}

// n distinct, valid, enabled candidates.
std::vector<GatewayCandidate> candidates(std::size_t n) {
  std::vector<GatewayCandidate> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "gw-" + std::to_string(i);
    out.push_back(candidate(id, "https://" + id + ".example.com", static_cast<std::uint16_t>(10 * i)));
  }
  return out;
}

// "https://", seven 63-byte labels and one shorter label: an origin of
// exactly `total` bytes (457 to 519).
std::string origin_of_length(std::size_t total) {
  std::string origin = "https://";
  for (int i = 0; i < 7; ++i) origin += std::string(63, 'a') + ".";
  return origin + std::string(total - origin.size(), 'b');
}

// ---- valid_identifier ----

TEST(GatewayPolicyIdentifier, AlphabetAndLengthBounds) {
  struct Case {
    std::string text;
    std::size_t max;
    bool valid;
  };
  const Case cases[] = {
      {"", 64, false},
      {"a", 64, true},
      {"Az09-_", 64, true},
      {std::string(64, 'x'), 64, true},
      {std::string(65, 'x'), 64, false},
      {std::string(128, 'x'), 128, true},
      {std::string(129, 'x'), 128, false},
      {"a", 0, false},
      {"a.b", 64, false},
      {".", 64, false},
      {"..", 64, false},
      {"a/b", 64, false},
      {"a b", 64, false},
      {"a:b", 64, false},
      {"\xC3\xA9", 64, false},
      {std::string("a\0b", 3), 64, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_identifier(c.text, c.max), c.valid) << "'" << c.text << "' max " << c.max;
  }
}

// ---- valid_public_origin ----

TEST(GatewayPolicyOrigin, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      // Plain hosts, one trailing "/".
      {"https://gw.example.com", true},
      {"https://gw.example.com/", true},
      {"https://gw.example.com//", false},
      {"https://gw.example.com/x", false},
      {"https://gw.example.com/x/", false},
      {"https://GW.Example.COM", true},
      {"https://localhost", true},
      {"https://a", true},
      // Scheme.
      {"http://gw.example.com", false},
      {"HTTPS://gw.example.com", false},
      {"Https://gw.example.com", false},
      {"https:/gw.example.com", false},
      {"gw.example.com", false},
      {"https://", false},
      {"https:///", false},
      // Forbidden characters and bytes.
      {"https://user@gw.example.com", false},
      {"https://gw.example.com?x=1", false},
      {"https://gw.example.com#top", false},
      {"https://gw.example.com\\", false},
      {"https://gw.example.com ", false},
      {"https://gw.exa mple.com", false},
      {"https://gw.example.com\t", false},
      {"https://gw.example.com\x7F", false},
      {std::string("https://gw\0.example.com", 23), false},
      {"https://g\xC3\xA9.example.com", false},
      // Ports.
      {"https://gw.example.com:443", true},
      {"https://gw.example.com:0", true},
      {"https://gw.example.com:65535", true},
      {"https://gw.example.com:65536", false},
      {"https://gw.example.com:000065535", true},
      {"https://gw.example.com:99999999999999999999999", false},
      {"https://gw.example.com:", false},
      {"https://gw.example.com:/", false},
      {"https://gw.example.com:443/", true},
      {"https://gw.example.com:44a", false},
      {"https://gw.example.com:+443", false},
      {"https://gw.example.com:443:1", false},
      {"https://:443", false},
      // Labels.
      {"https://-gw.example.com", false},
      {"https://gw-.example.com", false},
      {"https://g-w.example.com", true},
      {"https://gw.example.com.", false},
      {"https://.gw.example.com", false},
      {"https://gw..example.com", false},
      {"https://gw_1.example.com", false},
      {"https://" + std::string(63, 'a') + ".example", true},
      {"https://" + std::string(64, 'a') + ".example", false},
      // IPv4, and digits that are not an address fall back to labels.
      {"https://192.0.2.1", true},
      {"https://127.0.0.1:8443", true},
      {"https://10.0.0.1/", true},
      {"https://999.1.1.1", true},
      {"https://1.2.3.", false},
      // IPv6 only in brackets.
      {"https://[2001:db8::1]", true},
      {"https://[2001:db8::1]:8443", true},
      {"https://[2001:db8::1]/", true},
      {"https://[2001:db8::1]:8443/", true},
      {"https://[::1]", true},
      {"https://[::]", true},
      {"https://[1:2:3:4:5:6:7:8]", true},
      {"https://[1:2:3:4:5:6:7::]", true},
      {"https://[::2:3:4:5:6:7:8]", true},
      {"https://[ABCD:ef01::]", true},
      {"https://[::ffff:192.0.2.1]", true},
      {"https://[1:2:3:4:5:6:192.0.2.1]", true},
      {"https://[1:2:3:4:5:6:7:192.0.2.1]", false},
      {"https://[1:2:3:4:5:6:7:8:9]", false},
      {"https://[1:2:3:4:5:6:7]", false},
      {"https://[1:2:3:4:5:6:7:8::]", false},
      {"https://[1::2::3]", false},
      {"https://[:::]", false},
      {"https://[:1::]", false},
      {"https://[1::2:]", false},
      {"https://[12345::]", false},
      {"https://[g::1]", false},
      {"https://[192.0.2.1::]", false},
      {"https://[::1.2.3]", false},
      {"https://[::256.1.1.1]", false},
      {"https://[::192.0.2.01]", false},
      {"https://[fe80::1%25eth0]", false},
      {"https://[192.0.2.1]", false},
      {"https://[gw.example.com]", false},
      {"https://[]", false},
      {"https://[::1", false},
      {"https://[::1]x", false},
      {"https://[::1]:", false},
      {"https://[::1]:65536", false},
      {"https://[::1]]", false},
      {"https://2001:db8::1", false},
      {"https://fe80::1", false},
      {"https://::1", false},
      // Length.
      {origin_of_length(512), true},
      {origin_of_length(513), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_public_origin(c.text), c.valid) << c.text;
  }
}

TEST(GatewayPolicyOrigin, LengthFixtureIsExact) {
  EXPECT_EQ(origin_of_length(512).size(), 512u);
  EXPECT_EQ(origin_of_length(513).size(), 513u);
}

// ---- heartbeat_endpoint_parts and policy_endpoint ----

TEST(GatewayPolicyEndpoint, SplitsTheControlEndpoint) {
  struct Case {
    std::string endpoint;
    std::string origin;
    std::string_view route;
  };
  const Case cases[] = {
      {"https://gw.example.com/api/v2/agents/heartbeat", "https://gw.example.com", kApiRouteV2},
      {"https://gw.example.com/agents/heartbeat", "https://gw.example.com", kApiRouteNone},
      {"https://gw.example.com:8443/api/v2/agents/heartbeat", "https://gw.example.com:8443", "/api/v2"},
      {"https://[::1]:8443/agents/heartbeat", "https://[::1]:8443", ""},
  };
  for (const Case& c : cases) {
    auto parts = heartbeat_endpoint_parts(c.endpoint);
    ASSERT_TRUE(parts) << c.endpoint;
    EXPECT_EQ(parts->origin, c.origin) << c.endpoint;
    EXPECT_EQ(parts->api_route, c.route) << c.endpoint;
  }
}

TEST(GatewayPolicyEndpoint, Refusals) {
  struct Case {
    std::string endpoint;
    EndpointError error;
  };
  const Case cases[] = {
      {"", EndpointError::kUnsupportedRoute},
      {"https://gw.example.com", EndpointError::kUnsupportedRoute},
      {"https://gw.example.com/agents/heartbeat/", EndpointError::kUnsupportedRoute},
      {"https://gw.example.com/agents/heartbeat?x=1", EndpointError::kUnsupportedRoute},
      {"https://gw.example.com/Agents/Heartbeat", EndpointError::kUnsupportedRoute},
      {"https://gw.example.com/api/v2/agents/heartbeats", EndpointError::kUnsupportedRoute},
      {"https://gw.example.com/api/v2/heartbeat", EndpointError::kUnsupportedRoute},
      // Another path before the suffix stays in the origin and fails there.
      {"https://gw.example.com/api/v3/agents/heartbeat", EndpointError::kInvalidOrigin},
      {"https://gw.example.com/API/V2/agents/heartbeat", EndpointError::kInvalidOrigin},
      {"https://gw.example.com/api/v2//agents/heartbeat", EndpointError::kInvalidOrigin},
      // A "/" right before the suffix, although the origin check alone takes one.
      {"https://gw.example.com//agents/heartbeat", EndpointError::kInvalidOrigin},
      {"https://gw.example.com//api/v2/agents/heartbeat", EndpointError::kInvalidOrigin},
      {"/agents/heartbeat", EndpointError::kInvalidOrigin},
      {"/api/v2/agents/heartbeat", EndpointError::kInvalidOrigin},
      {"http://gw.example.com/api/v2/agents/heartbeat", EndpointError::kInvalidOrigin},
      {"https://user@gw.example.com/agents/heartbeat", EndpointError::kInvalidOrigin},
  };
  for (const Case& c : cases) {
    auto parts = heartbeat_endpoint_parts(c.endpoint);
    ASSERT_FALSE(parts) << c.endpoint;
    EXPECT_EQ(parts.error(), c.error) << c.endpoint;
  }
}

TEST(GatewayPolicyEndpoint, ErrorTexts) {
  EXPECT_EQ(message(EndpointError::kUnsupportedRoute),
            "configured heartbeat endpoint has an unsupported route");
  EXPECT_EQ(message(EndpointError::kInvalidOrigin),
            "configured Gateway endpoint is not a valid HTTPS origin");
}

TEST(GatewayPolicyEndpoint, PolicyEndpoint) {
  struct Case {
    std::string base;
    std::string route;
    std::string device;
    std::string url;
  };
  const Case cases[] = {
      {"https://gw.example.com", "/api/v2", "dev-1",
       "https://gw.example.com/api/v2/agents/dev-1/gateway-policy"},
      {"https://gw.example.com///", "/api/v2", "dev-1",
       "https://gw.example.com/api/v2/agents/dev-1/gateway-policy"},
      {"https://gw.example.com/", "", "dev_2", "https://gw.example.com/agents/dev_2/gateway-policy"},
      {"https://[::1]:8443", "", "D", "https://[::1]:8443/agents/D/gateway-policy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(policy_endpoint(c.base, c.route, c.device), c.url);
  }
}

// ---- validate ----

TEST(GatewayPolicyValidate, ErrorTexts) {
  EXPECT_EQ(message(PolicyError::kUnsupportedSchemaOrRevision),
            "unsupported Admin Gateway policy schema or revision");
  EXPECT_EQ(message(PolicyError::kCandidateCount),
            "Admin Gateway policy must contain 1\xE2\x80\x93"
            "8 candidates");
  EXPECT_EQ(message(PolicyError::kCandidateNotUnique),
            "Gateway IDs, priorities, and addresses must be unique and valid");
  EXPECT_EQ(message(PolicyError::kCandidateNotPublicOrigin),
            "Gateway candidate must be a public HTTPS origin");
  EXPECT_EQ(message(PolicyError::kTurnProfileInvalid), "TURN profile ID is invalid");
  EXPECT_EQ(message(PolicyError::kNoCandidateEnabled),
            "at least one Gateway candidate must be enabled");
}

TEST(GatewayPolicyValidate, ChecksInOrder) {
  const auto bad_id = candidate("bad.id", "https://x.example.com", 1);
  const auto bad_url = candidate("x", "http://x.example.com", 1);
  const auto off = [](GatewayCandidate c) {
    c.enabled = false;
    return c;
  };
  auto nine_with_bad_first = candidates(9);
  nine_with_bad_first[0].id = "bad.id";

  struct Case {
    const char* name;
    GatewayPolicy policy;
    std::optional<PolicyError> error;
  };
  const Case cases[] = {
      {"one candidate", policy_of(candidates(1)), std::nullopt},
      {"eight candidates", policy_of(candidates(8)), std::nullopt},
      {"schema 2", GatewayPolicy{2, 3, candidates(1)}, PolicyError::kUnsupportedSchemaOrRevision},
      {"schema 0", GatewayPolicy{0, 3, candidates(1)}, PolicyError::kUnsupportedSchemaOrRevision},
      {"revision 0", policy_of(candidates(1), 0), PolicyError::kUnsupportedSchemaOrRevision},
      {"revision max", policy_of(candidates(1), UINT64_MAX), std::nullopt},
      {"schema before count", GatewayPolicy{2, 3, {}}, PolicyError::kUnsupportedSchemaOrRevision},
      {"no candidates", policy_of({}), PolicyError::kCandidateCount},
      {"nine candidates", policy_of(candidates(9)), PolicyError::kCandidateCount},
      {"count before candidates", policy_of(nine_with_bad_first), PolicyError::kCandidateCount},
      // Candidate ids.
      {"id of 64", policy_of({candidate(std::string(64, 'i'), "https://a.example", 1)}), std::nullopt},
      {"id of 65", policy_of({candidate(std::string(65, 'i'), "https://a.example", 1)}),
       PolicyError::kCandidateNotUnique},
      {"empty id", policy_of({candidate("", "https://a.example", 1)}), PolicyError::kCandidateNotUnique},
      {"id with dot", policy_of({bad_id}), PolicyError::kCandidateNotUnique},
      // Uniqueness.
      {"repeated id",
       policy_of({candidate("a", "https://a.example", 1), candidate("a", "https://b.example", 2)}),
       PolicyError::kCandidateNotUnique},
      {"repeated priority",
       policy_of({candidate("a", "https://a.example", 1), candidate("b", "https://b.example", 1)}),
       PolicyError::kCandidateNotUnique},
      {"repeated url",
       policy_of({candidate("a", "https://a.example", 1), candidate("b", "https://a.example", 2)}),
       PolicyError::kCandidateNotUnique},
      {"urls differ by a trailing slash",
       policy_of({candidate("a", "https://a.example", 1), candidate("b", "https://a.example/", 2)}),
       std::nullopt},
      {"repeated disabled url",
       policy_of({candidate("a", "https://a.example", 1), off(candidate("b", "https://a.example", 2))}),
       PolicyError::kCandidateNotUnique},
      // Origins and TURN profiles.
      {"bad url", policy_of({bad_url}), PolicyError::kCandidateNotPublicOrigin},
      {"bad url on a disabled candidate",
       policy_of({candidate("a", "https://a.example", 1), off(candidate("b", "https://b.example/x", 2))}),
       PolicyError::kCandidateNotPublicOrigin},
      {"bad id before bad url", policy_of({candidate("a.b", "http://a.example", 1)}),
       PolicyError::kCandidateNotUnique},
      {"bad url before bad turn", policy_of({candidate("a", "http://a.example", 1, true, "t.1")}),
       PolicyError::kCandidateNotPublicOrigin},
      {"earlier candidate first",
       policy_of({candidate("a", "http://a.example", 1), candidate("b.c", "https://b.example", 2)}),
       PolicyError::kCandidateNotPublicOrigin},
      {"turn profile", policy_of({candidate("a", "https://a.example", 1, true, "turn-eu_1")}),
       std::nullopt},
      {"turn profile of 64",
       policy_of({candidate("a", "https://a.example", 1, true, std::string(64, 't'))}), std::nullopt},
      {"turn profile of 65",
       policy_of({candidate("a", "https://a.example", 1, true, std::string(65, 't'))}),
       PolicyError::kTurnProfileInvalid},
      {"empty turn profile", policy_of({candidate("a", "https://a.example", 1, true, "")}),
       PolicyError::kTurnProfileInvalid},
      {"turn profile with dot", policy_of({candidate("a", "https://a.example", 1, true, "t.1")}),
       PolicyError::kTurnProfileInvalid},
      {"bad turn before repeated id",
       policy_of({candidate("a", "https://a.example", 1, true, "t.1"),
                  candidate("a", "https://b.example", 2)}),
       PolicyError::kTurnProfileInvalid},
      // Enabled.
      {"only the last enabled",
       policy_of({off(candidate("a", "https://a.example", 1)), off(candidate("b", "https://b.example", 2)),
                  candidate("c", "https://c.example", 3)}),
       std::nullopt},
      {"none enabled",
       policy_of({off(candidate("a", "https://a.example", 1)), off(candidate("b", "https://b.example", 2))}),
       PolicyError::kNoCandidateEnabled},
      {"none enabled and a bad last candidate",
       policy_of({off(candidate("a", "https://a.example", 1)), off(candidate("b", "https://b.example/x", 2))}),
       PolicyError::kCandidateNotPublicOrigin},
  };
  for (const Case& c : cases) {
    const auto status = c.policy.validate();
    if (c.error) {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error(), *c.error) << c.name << ": " << message(status.error());
    } else {
      EXPECT_TRUE(status.ok()) << c.name << ": " << message(status.error());
    }
  }
}

// ---- ordered_enabled ----

std::vector<std::string> ids_of(const GatewayPolicy& p) {
  std::vector<std::string> ids;
  for (const GatewayCandidate& c : p.ordered_enabled()) ids.push_back(c.id);
  return ids;
}

TEST(GatewayPolicyOrder, PriorityThenIdBytes) {
  struct Case {
    const char* name;
    std::vector<GatewayCandidate> gateways;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"priority then id",
       {candidate("b", "u", 20), candidate("c", "u", 10), candidate("a", "u", 10)},
       {"a", "c", "b"}},
      {"disabled left out",
       {candidate("p20", "u", 20), candidate("p10", "u", 10, false), candidate("p5", "u", 5)},
       {"p5", "p20"}},
      {"upper case before lower case", {candidate("a", "u", 1), candidate("B", "u", 1)}, {"B", "a"}},
      {"prefix first", {candidate("aa", "u", 1), candidate("a", "u", 1)}, {"a", "aa"}},
      {"bytes above 0x7F last", {candidate("\xC3\xA9", "u", 1), candidate("z", "u", 1)}, {"z", "\xC3\xA9"}},
      {"priority 0 and 65535", {candidate("hi", "u", 65535), candidate("lo", "u", 0)}, {"lo", "hi"}},
      {"none enabled", {candidate("a", "u", 1, false)}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(policy_of(c.gateways)), c.order) << c.name;
  }
}

TEST(GatewayPolicyOrder, StableForEqualKeysAndPointsIntoThePolicy) {
  const GatewayPolicy p = policy_of({candidate("x", "https://first.example", 7),
                                     candidate("w", "https://w.example", 9),
                                     candidate("x", "https://second.example", 7),
                                     candidate("x", "https://third.example", 7)});
  const auto order = p.ordered_enabled();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(&order[0].get(), &p.gateways[0]);
  EXPECT_EQ(&order[1].get(), &p.gateways[2]);
  EXPECT_EQ(&order[2].get(), &p.gateways[3]);
  EXPECT_EQ(&order[3].get(), &p.gateways[1]);
}

TEST(GatewayPolicyOrder, StableBeyondSmallLists) {
  // Large enough that a non-stable sort would reorder equal keys.
  GatewayPolicy p;
  for (int i = 0; i < 40; ++i) p.gateways.push_back(candidate(i % 2 ? "b" : "a", "u", 1));
  const auto order = p.ordered_enabled();
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(&order[i].get(), &p.gateways[2 * i]);
    EXPECT_EQ(&order[20 + i].get(), &p.gateways[2 * i + 1]);
  }
}

// ---- equality ----

TEST(GatewayPolicyEquality, EveryFieldCounts) {
  const GatewayPolicy base = policy_of({candidate("a", "https://a.example", 1, true, "t1"),
                                        candidate("b", "https://b.example", 2, false)});
  EXPECT_EQ(base, base);
  GatewayPolicy same = base;
  EXPECT_EQ(same, base);

  struct Case {
    const char* name;
    void (*change)(GatewayPolicy&);
  };
  const Case cases[] = {
      {"schema", [](GatewayPolicy& p) { p.schema_version = 2; }},
      {"revision", [](GatewayPolicy& p) { p.revision = 4; }},
      {"id", [](GatewayPolicy& p) { p.gateways[0].id = "A"; }},
      {"url", [](GatewayPolicy& p) { p.gateways[0].public_url = "https://a.example/"; }},
      {"priority", [](GatewayPolicy& p) { p.gateways[0].priority = 3; }},
      {"enabled", [](GatewayPolicy& p) { p.gateways[1].enabled = true; }},
      {"turn removed", [](GatewayPolicy& p) { p.gateways[0].turn_profile_id.reset(); }},
      {"turn added", [](GatewayPolicy& p) { p.gateways[1].turn_profile_id = "t1"; }},
      {"turn empty vs absent", [](GatewayPolicy& p) { p.gateways[1].turn_profile_id = ""; }},
      {"turn changed", [](GatewayPolicy& p) { p.gateways[0].turn_profile_id = "t2"; }},
      {"order", [](GatewayPolicy& p) { std::swap(p.gateways[0], p.gateways[1]); }},
      {"extra candidate", [](GatewayPolicy& p) { p.gateways.push_back(p.gateways[1]); }},
      {"fewer candidates", [](GatewayPolicy& p) { p.gateways.pop_back(); }},
  };
  for (const Case& c : cases) {
    GatewayPolicy changed = base;
    c.change(changed);
    EXPECT_NE(changed, base) << c.name;
  }
}

// ---- JSON reader ----

constexpr std::string_view kPolicyText =
    R"({"schema_version":1,"revision":7,"gateways":[)"
    R"({"id":"eu-1","public_url":"https://eu.example.com","priority":10,"enabled":true,"turn_profile_id":"turn-eu"},)"
    R"({"id":"us-1","public_url":"https://us.example.com:8443/","priority":20,"enabled":false}]})";

GatewayPolicy expected_policy() {
  return GatewayPolicy{1, 7,
                       {candidate("eu-1", "https://eu.example.com", 10, true, "turn-eu"),
                        candidate("us-1", "https://us.example.com:8443/", 20, false)}};
}

TEST(GatewayPolicyJson, ReadsTheObjectForm) {
  auto p = parse_gateway_policy(kPolicyText);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, expected_policy());
}

TEST(GatewayPolicyJson, ReadsKeysInAnyOrderAndNullTurnProfileAsNone) {
  auto p = parse_gateway_policy(
      R"({"gateways":[{"turn_profile_id":null,"enabled":true,"priority":0,"public_url":"https://a.example","id":"a"}],)"
      R"("revision":18446744073709551615,"schema_version":4294967295})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (GatewayPolicy{4294967295u, UINT64_MAX, {candidate("a", "https://a.example", 0)}}));
  EXPECT_FALSE(p->gateways[0].turn_profile_id.has_value());
}

TEST(GatewayPolicyJson, ReadsTheArrayForm) {
  struct Case {
    const char* text;
    GatewayPolicy expected;
  };
  const Case cases[] = {
      {R"([1,7,[["eu-1","https://eu.example.com",10,true,"turn-eu"],["us-1","https://us.example.com:8443/",20,false]]])",
       expected_policy()},
      {R"([1,7,[["eu-1","https://eu.example.com",10,true,"turn-eu"],["us-1","https://us.example.com:8443/",20,false,null]]])",
       expected_policy()},
      // Forms can be mixed level by level.
      {R"({"schema_version":1,"revision":7,"gateways":[["eu-1","https://eu.example.com",10,true,"turn-eu"],)"
       R"({"id":"us-1","public_url":"https://us.example.com:8443/","priority":20,"enabled":false}]})",
       expected_policy()},
      {R"([1,7,[]])", GatewayPolicy{1, 7, {}}},
  };
  for (const Case& c : cases) {
    auto p = parse_gateway_policy(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message();
    EXPECT_EQ(*p, c.expected) << c.text;
  }
}

TEST(GatewayPolicyJson, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    ErrorKind kind;
  };
  const std::string cand = R"("id":"a","public_url":"https://a.example","priority":1,"enabled":true)";
  const auto policy_with = [](const std::string& candidate_members) {
    return R"({"schema_version":1,"revision":1,"gateways":[{)" + candidate_members + "}]}";
  };
  const Case cases[] = {
      {"unknown policy key", R"({"schema_version":1,"revision":1,"gateways":[],"note":"x"})",
       ErrorKind::kUnknownField},
      {"unknown candidate key", policy_with(cand + R"(,"weight":1)"), ErrorKind::kUnknownField},
      {"repeated policy key", R"({"schema_version":1,"revision":1,"revision":2,"gateways":[]})",
       ErrorKind::kDuplicateKey},
      {"repeated candidate key", policy_with(cand + R"(,"id":"b")"), ErrorKind::kDuplicateKey},
      {"missing schema_version", R"({"revision":1,"gateways":[]})", ErrorKind::kMissingField},
      {"missing revision", R"({"schema_version":1,"gateways":[]})", ErrorKind::kMissingField},
      {"missing gateways", R"({"schema_version":1,"revision":1})", ErrorKind::kMissingField},
      {"missing id", policy_with(R"("public_url":"https://a.example","priority":1,"enabled":true)"),
       ErrorKind::kMissingField},
      {"missing public_url", policy_with(R"("id":"a","priority":1,"enabled":true)"),
       ErrorKind::kMissingField},
      {"missing priority", policy_with(R"("id":"a","public_url":"https://a.example","enabled":true)"),
       ErrorKind::kMissingField},
      {"missing enabled", policy_with(R"("id":"a","public_url":"https://a.example","priority":1)"),
       ErrorKind::kMissingField},
      {"priority as text", policy_with(R"("id":"a","public_url":"u","priority":"1","enabled":true)"),
       ErrorKind::kWrongType},
      {"priority 65536", policy_with(R"("id":"a","public_url":"u","priority":65536,"enabled":true)"),
       ErrorKind::kOutOfRange},
      {"priority -1", policy_with(R"("id":"a","public_url":"u","priority":-1,"enabled":true)"),
       ErrorKind::kOutOfRange},
      {"priority 1.0", policy_with(R"("id":"a","public_url":"u","priority":1.0,"enabled":true)"),
       ErrorKind::kNotInteger},
      {"priority null", policy_with(R"("id":"a","public_url":"u","priority":null,"enabled":true)"),
       ErrorKind::kWrongType},
      {"enabled as number", policy_with(R"("id":"a","public_url":"u","priority":1,"enabled":1)"),
       ErrorKind::kWrongType},
      {"id as number", policy_with(R"("id":1,"public_url":"u","priority":1,"enabled":true)"),
       ErrorKind::kWrongType},
      {"id null", policy_with(R"("id":null,"public_url":"u","priority":1,"enabled":true)"),
       ErrorKind::kWrongType},
      {"turn profile as number", policy_with(cand + R"(,"turn_profile_id":5)"), ErrorKind::kWrongType},
      {"turn profile as object", policy_with(cand + R"(,"turn_profile_id":{})"), ErrorKind::kWrongType},
      {"schema_version 2^32", R"({"schema_version":4294967296,"revision":1,"gateways":[]})",
       ErrorKind::kOutOfRange},
      {"revision 2^64", R"({"schema_version":1,"revision":18446744073709551616,"gateways":[]})",
       ErrorKind::kOutOfRange},
      {"revision as text", R"({"schema_version":1,"revision":"1","gateways":[]})", ErrorKind::kWrongType},
      {"gateways as object", R"({"schema_version":1,"revision":1,"gateways":{}})", ErrorKind::kWrongType},
      {"candidate as text", R"({"schema_version":1,"revision":1,"gateways":["a"]})", ErrorKind::kNotRecord},
      {"policy as text", R"("policy")", ErrorKind::kNotRecord},
      {"array candidate too long", R"([1,1,[["a","u",1,true,null,1]]])", ErrorKind::kTooManyElements},
      {"array candidate too short", R"([1,1,[["a","u",1]]])", ErrorKind::kMissingField},
      {"array policy too long", R"([1,1,[],2])", ErrorKind::kTooManyElements},
      {"trailing data", std::string(kPolicyText) + " {}", ErrorKind::kTrailingData},
  };
  for (const Case& c : cases) {
    auto p = parse_gateway_policy(c.text);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind, c.kind) << c.name << ": " << p.error().message();
  }
}

TEST(GatewayPolicyJson, RepeatedKeyRefusedByTheRecordReaderToo) {
  // A caller that parsed a larger document keeping repeated keys still gets
  // them refused here.
  json::ParseOptions keep_all;
  keep_all.duplicates = json::DuplicateKeys::kKeepAll;
  auto value = json::parse(
      R"({"schema_version":1,"revision":1,"gateways":[{"id":"a","id":"b","public_url":"u","priority":1,"enabled":true}]})",
      keep_all);
  ASSERT_TRUE(value) << value.error().message();
  auto p = read_gateway_policy(*value);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ErrorKind::kDuplicateField);
}

// ---- JSON writer ----

TEST(GatewayPolicyJson, WriterGoldenBytes) {
  auto compact = json::write_compact(to_json(expected_policy()));
  ASSERT_TRUE(compact) << compact.error().message();
  EXPECT_EQ(*compact, kPolicyText);

  auto pretty = json::write_pretty(to_json(GatewayPolicy{1, 2, {candidate("a", "https://a.example", 5)}}));
  ASSERT_TRUE(pretty) << pretty.error().message();
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"revision\": 2,\n"
            "  \"gateways\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"public_url\": \"https://a.example\",\n"
            "      \"priority\": 5,\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(GatewayPolicyJson, WriterRoundTripsExtremeValues) {
  const GatewayPolicy p{UINT32_MAX, UINT64_MAX,
                        {candidate("a", "https://a.example", 65535, false, ""),
                         candidate("b", "https://b.example", 0, true, "t")}};
  auto text = json::write_compact(to_json(p));
  ASSERT_TRUE(text) << text.error().message();
  auto back = parse_gateway_policy(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace ostrel::core::gateway_policy
