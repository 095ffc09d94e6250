#include "remote_console_policy.hpp"

#include <gtest/gtest.h>

#include "support/agent_policy_documents.hpp"

namespace ostrel::core::remote_console_policy {
namespace {

namespace rap = remote_agent_policy;

TEST(RemoteConsolePolicy, ActivePolicyGivesItsRevisionAndFlagsAnythingElseTheClosedDefault) {
  rap::ResolvedAgentPolicy policy = testing::sample_agent_policy(12);
  policy.effective.console = {true, true};
  const RemoteConsolePolicy closed{1, 1, false, false};
  const struct {
    const char* name;
    Result<rap::ConfiguredPolicy, std::string> configured;
    RemoteConsolePolicy expected;
  } cases[] = {
      {"active", rap::ConfiguredPolicy{rap::ConfiguredPolicyState::kActive, policy, 5}, {1, 12, true, true}},
      {"absent", rap::ConfiguredPolicy{}, closed},
      {"lapsed", rap::ConfiguredPolicy{rap::ConfiguredPolicyState::kLapsed, std::nullopt, std::nullopt}, closed},
      {"rejected", rap::ConfiguredPolicy{rap::ConfiguredPolicyState::kRejected, std::nullopt, std::nullopt}, closed},
      {"error", fail(std::string("Agent policy cache invalid")), closed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_configured(c.configured), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::core::remote_console_policy
