// The order in which the Gateway selection tries origins.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "policy/gateway_policy.hpp"

namespace ostrel::core::gateway_policy {
namespace {

GatewayCandidate candidate(std::string id, std::string url, std::uint16_t priority,
                           bool enabled = true) {
  return GatewayCandidate{std::move(id), std::move(url), priority, enabled, std::nullopt};
}

GatewayPolicy policy_of(std::vector<GatewayCandidate> gateways) {
  GatewayPolicy p;
  p.revision = 7;
  p.gateways = std::move(gateways);
  return p;
}

const GatewayPolicy kThreePriorities = policy_of({
    candidate("gw-c", "https://c.example", 30),
    candidate("gw-a", "https://a.example", 10),
    candidate("gw-b", "https://b.example", 20),
});

const GatewayPolicy kOneDisabled = policy_of({
    candidate("gw-on", "https://configured.example", 5),
    candidate("gw-off", "https://off.example", 1, false),
});

const GatewayPolicy kAllDisabled = policy_of({candidate("gw-off", "https://off.example", 1, false)});

const CandidateToTry kOverride{"local-override", "https://override.example/", true};
const CandidateToTry kConfigured{"configured", "https://configured.example", false};

struct OrderCase {
  const char* name;
  std::optional<GatewayPolicy> policy;
  std::optional<std::string> override_url;
  std::string configured;
  std::vector<CandidateToTry> expected;
};

TEST(GatewayCandidateOrder, Table) {
  const std::vector<OrderCase> cases = {
      {"nothing but the configured origin", std::nullopt, std::nullopt,
       "https://configured.example", {kConfigured}},
      {"override then configured", std::nullopt, "https://override.example/",
       "https://configured.example", {kOverride, kConfigured}},
      {"override equal to configured up to a trailing slash", std::nullopt,
       "https://configured.example/", "https://configured.example",
       {{"local-override", "https://configured.example/", true}}},
      {"configured with slashes, override without", std::nullopt, "https://configured.example",
       "https://configured.example//",
       {{"local-override", "https://configured.example", true}}},
      {"comparison is by bytes: case differs", std::nullopt, "https://Configured.example",
       "https://configured.example",
       {{"local-override", "https://Configured.example", true}, kConfigured}},
      {"configured kept exactly as given", std::nullopt, std::nullopt,
       "https://configured.example/", {{"configured", "https://configured.example/", false}}},
      {"policy by priority, configured never added", kThreePriorities, std::nullopt,
       "https://configured.example",
       {{"gw-a", "https://a.example", false},
        {"gw-b", "https://b.example", false},
        {"gw-c", "https://c.example", false}}},
      {"override before policy candidates", kThreePriorities, "https://override.example/",
       "https://configured.example",
       {kOverride,
        {"gw-a", "https://a.example", false},
        {"gw-b", "https://b.example", false},
        {"gw-c", "https://c.example", false}}},
      {"disabled candidates left out", kOneDisabled, std::nullopt, "https://configured.example",
       {{"gw-on", "https://configured.example", false}}},
      {"override equal to a candidate appears twice", kOneDisabled,
       "https://configured.example", "https://configured.example",
       {{"local-override", "https://configured.example", true},
        {"gw-on", "https://configured.example", false}}},
      {"all candidates disabled leaves only the override", kAllDisabled,
       "https://override.example/", "https://configured.example", {kOverride}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidate_order(c.policy, c.override_url, c.configured), c.expected);
  }
}

}  // namespace
}  // namespace ostrel::core::gateway_policy
