#include "policy/console_policy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "policy/remote_agent_policy_markers.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "support/admin_signing.hpp"
#include "support/agent_policy_documents.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace rap = remote_agent_policy;
using testing::AdminSigner;
using testing::read_file;
using testing::TempDir;

TEST(ClassifyDesktopName, Table) {
  using D = DesktopState;
  const struct {
    const char* name;
    int evidence;
    D state;
  } cases[] = {
      {"Default", kEvidenceLocked, D::kLoginScreen},
      {"default", kEvidenceSignIn, D::kUnavailable},
      {"DEFAULT", kEvidenceSignIn, D::kUnavailable},
      {"Default", kEvidenceUnlocked, D::kUserDesktop},
      {"Winlogon", kEvidenceLocked, D::kLoginScreen},
      // The sign-in screen needs the login permission like the lock screen.
      {"Winlogon", kEvidenceSignIn, D::kLoginScreen},
      {"WINLOGON", kEvidenceUnlocked, D::kSecureDesktop},
      {"winlogon", 3, D::kUnavailable},
      {"Default", -1, D::kUnavailable},
      {"Screen-saver", kEvidenceUnlocked, D::kUnavailable},
      {"Winlogon ", kEvidenceUnlocked, D::kUnavailable},
      {"W\xc4\xb0nlogon", kEvidenceUnlocked, D::kUnavailable},  // only ASCII letters fold
      {"", kEvidenceUnlocked, D::kUnavailable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_desktop_name(c.name, c.evidence), c.state) << c.name << " / " << c.evidence;
  }
}

TEST(ConsolePolicyAdmission, Table) {
  using D = DesktopState;
  const ConsolePolicy closed{false, false};
  const ConsolePolicy open{true, true};
  for (D state : {D::kNoConsoleSession, D::kUnavailable}) {
    EXPECT_FALSE(open.admits(state));
  }
  EXPECT_TRUE(closed.admits(D::kUserDesktop));
  EXPECT_FALSE(closed.admits(D::kLoginScreen));
  EXPECT_TRUE((ConsolePolicy{true, false}).admits(D::kLoginScreen));
  EXPECT_FALSE((ConsolePolicy{true, false}).admits(D::kSecureDesktop));
  EXPECT_TRUE((ConsolePolicy{false, true}).admits(D::kSecureDesktop));
}

class ConsolePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = testing::policy_environment(dir_.path(), signer_); }
  void cache(bool allow_login, bool allow_secure) {
    rap::ResolvedAgentPolicy policy = testing::sample_agent_policy(4);
    policy.effective.console = {allow_login, allow_secure};
    testing::write_policy_cache(dir_.path(),
                                rap::Record{clock_.wall_ms(), testing::signed_policy(signer_, policy, clock_.wall_ms())});
  }
  ConsolePolicy configured() { return ConsolePolicy::configured(*clock_.clocks().wall); }

  testing::ScopedHostRoot host_;  // its drive table names dir_
  TempDir dir_;
  AdminSigner signer_;
  FakeClock clock_;
  std::unique_ptr<testing::ScopedEnvironment> env_;
};

TEST_F(ConsolePolicyTest, FlagsFromThePolicyAndTheSwitch) {
  const struct {
    bool login;
    bool secure;
    std::optional<std::string> secure_switch;
    ConsolePolicy expected;
  } cases[] = {
      {true, true, "1", {true, true}},
      {false, true, std::nullopt, {false, false}},
      {true, true, "true", {true, false}},
      {true, true, " 1", {true, false}},
      {true, true, "01", {true, false}},
      {true, true, "", {true, false}},
      {false, false, "1", {false, false}},
      {true, false, "1", {true, false}},
  };
  for (const auto& c : cases) {
    cache(c.login, c.secure);
    testing::ScopedEnvironment secure_switch({{"OSTREL_ALLOW_SECURE_DESKTOP_INPUT", c.secure_switch}});
    EXPECT_EQ(configured(), c.expected) << c.login << c.secure << c.secure_switch.value_or("(unset)");
  }
}

TEST_F(ConsolePolicyTest, EveryCallMarksTheConsoleApplied) {
  cache(true, false);
  (void)configured();
  auto markers = rap::read_application_markers(dir_.path() / rap::kApplicationMarkersFileName, testing::kPolicyDevice);
  ASSERT_TRUE(markers.ok());
  EXPECT_EQ(markers->components.at(rap::AgentPolicyComponent::kConsole),
            (rap::ComponentMarker{4, rap::AgentPolicyComponentState::kApplied, std::nullopt}));
}

TEST_F(ConsolePolicyTest, WithoutAnActivePolicyBothAreClosedAndNothingIsMarked) {
  testing::ScopedEnvironment secure_switch({{"OSTREL_ALLOW_SECURE_DESKTOP_INPUT", std::string("1")}});
  EXPECT_EQ(configured(), (ConsolePolicy{false, false})) << "no cache";
  cache(true, true);
  clock_.advance(std::chrono::milliseconds(rap::kLeaseMs));
  EXPECT_EQ(configured(), (ConsolePolicy{false, false})) << "lapsed";
  {
    testing::ScopedEnvironment unset({{"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", std::nullopt}});
    EXPECT_EQ(configured(), (ConsolePolicy{false, false})) << "identity missing";
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / rap::kApplicationMarkersFileName));
}

}  // namespace
}  // namespace ostrel::core
