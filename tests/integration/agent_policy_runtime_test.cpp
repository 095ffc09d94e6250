// The Agent policy runtime against the test control plane: the sealed
// policy fetch, the cache every consumer reads through configured_policy,
// the lease running out, the status report, and the answers it refuses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "control_plane.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::remote_agent_policy {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::ControlPlane;
using testing::TempDir;

constexpr const char* kDevice = "dev-policy-1";
constexpr const char* kPolicyRoute = "POST /api/v2/agents/:device_id/policy";
constexpr const char* kStatusRoute = "POST /api/v2/agents/:device_id/policy/status";

Json policy_json(std::uint64_t revision) {
  return Json{{"schema_version", 1},
              {"defaults_version", 1},
              {"revision", revision},
              {"effective",
               {{"gateway", nullptr},
                {"tray", {{"mode", "enabled"}}},
                {"console", {{"allow_login_input", true}, {"allow_secure_desktop_input", false}}},
                {"remote_support", {{"require_local_confirmation", true}, {"show_session_window_when_tray_active", false}}},
                {"ai_sessions", {{"max_session_ttl_seconds", 3600}}}}}};
}

// A wall clock at a fixed reading, for looking at the cache later on.
struct FixedWall final : WallClock {
  std::chrono::system_clock::time_point at;
  std::chrono::system_clock::time_point now() const override { return at; }
};

class AgentPolicyRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    auto creds = AgentCredentials::open(data_.path());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    auto verifier = AdminMessageVerifier::new_with_replay_store(plane_->admin_signing_key_id(),
                                                                plane_->admin_signing_public_key(), kDevice,
                                                                data_.path() / kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok());
    creds->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds->configure_admin_verifier(std::move(verifier).value());
    ASSERT_TRUE(creds->store_agent_token("agent-token.0123456789_abcdefghijklmnop").ok());
    creds_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()},
                                       {"agent_policy", policy_json(4)}}
                                      .dump())
                    .ok());
    set({{"SSL_CERT_FILE", plane_->ca_file()},
         {"OSTREL_DATA_DIRECTORY", testing::drive_path(data_.path())},
         {"OSTREL_DEVICE_ID", kDevice},
         {"OSTREL_ADMIN_SIGNING_KEY_ID", plane_->admin_signing_key_id()},
         {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane_->admin_signing_public_key()}});
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        platform::set_env(it->first, *it->second);
      } else {
        platform::unset_env(it->first);
      }
    }
  }
  void set(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      saved_.emplace_back(name, platform::get_env(name));
      platform::set_env(name, value);
    }
  }

  RuntimeSettings settings() const {
    return RuntimeSettings{plane_->origin() + "/api/v2/", kDevice, data_.path(), plane_->admin_signing_key_id(),
                           plane_->admin_signing_public_key()};
  }
  std::uint64_t cached_revision() {
    auto configured = configured_policy();
    EXPECT_TRUE(configured.ok());
    if (!configured.ok() || configured->state != ConfiguredPolicyState::kActive) return 0;
    return configured->policy->revision;
  }
  std::vector<testing::RecordedRequest> requests(const char* route) {
    auto r = plane_->requests(route);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<testing::RecordedRequest>{};
  }

  testing::ScopedHostRoot host_;  // its drive table names data_
  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<AgentCredentials> creds_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AgentPolicyRuntimeTest, ThreadAcceptsCachesAndReports) {
  std::atomic<bool> stop{false};
  NamedThread thread("ostrel-agent-policy", [&] {
    run_runtime(plane_->origin() + "/api/v2", kDevice, data_.path().string(), *creds_,
                plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), stop);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (requests(kStatusRoute).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  core::request_stop(stop);
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(thread.join(), ThreadEnd::kNormal);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s) << "the stop flag is seen in slices";

  const auto fetches = requests(kPolicyRoute);
  ASSERT_EQ(fetches.size(), 1u) << "one pass: the next is due 30 s later";
  EXPECT_EQ(fetches[0].error, "");
  EXPECT_EQ(Json::parse(fetches[0].opened)["payload"], Json::object());

  const auto reports = requests(kStatusRoute);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].error, "");
  const Json report = Json::parse(reports[0].opened)["payload"];
  EXPECT_EQ(report["schema_version"], 1);
  EXPECT_EQ(report["desired_revision"], 4);
  EXPECT_EQ(report["applied_revision"], nullptr);
  EXPECT_EQ(report["components"], (Json{{"gateway", "unsupported"},
                                        {"tray", "pending"},
                                        {"console", "pending"},
                                        {"remote_support", "pending"},
                                        {"ai_sessions", "applied"}}));
  EXPECT_EQ(report["component_reasons"]["gateway"], "unsupported");
  EXPECT_EQ(report["effective"], policy_json(4)["effective"]);
  EXPECT_EQ(report["status"], "partial");
  EXPECT_TRUE(report["reported_at_ms"].is_number_unsigned());

  auto configured = configured_policy();
  ASSERT_TRUE(configured.ok()) << configured.error();
  ASSERT_EQ(configured->state, ConfiguredPolicyState::kActive);
  EXPECT_EQ(configured->policy->revision, 4u);
  EXPECT_TRUE(configured->policy->effective.console.allow_login_input);
}

TEST_F(AgentPolicyRuntimeTest, CachedPolicyExpiresForConsumers) {
  HttpHeartbeatTransport transport;
  Runtime runtime(settings(), *creds_, transport, system_clocks(), [](std::string_view) {});
  ASSERT_TRUE(runtime.run_pass().ok());
  auto record = read_record(runtime.cache_path());
  ASSERT_TRUE(record.ok() && record->has_value());
  const std::uint64_t accepted = (*record)->accepted_at_ms;
  auto active = configured_policy();
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->state, ConfiguredPolicyState::kActive);
  const std::uint64_t expires = *active->expires_at_ms;  // the inner envelope: 60 s

  FixedWall later;
  later.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(expires));
  EXPECT_EQ(configured_policy(later)->state, ConfiguredPolicyState::kRejected);
  later.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(accepted + kLeaseMs));
  EXPECT_EQ(configured_policy(later)->state, ConfiguredPolicyState::kLapsed);
}

TEST_F(AgentPolicyRuntimeTest, RefusedAnswersKeepTheCache) {
  HttpHeartbeatTransport transport;
  Runtime runtime(settings(), *creds_, transport, system_clocks(), [](std::string_view) {});
  ASSERT_TRUE(plane_->set_state(Json{{"agent_policy", policy_json(6)}}.dump()).ok());
  ASSERT_TRUE(runtime.run_pass().ok());
  ASSERT_EQ(cached_revision(), 6u);

  const struct {
    const char* behaviour;
    FailureCategory category;
  } cases[] = {
      {R"({"mode":"lower"})", FailureCategory::kValidation},
      {R"({"mode":"conflicting"})", FailureCategory::kValidation},
      {R"({"mode":"lease_too_long"})", FailureCategory::kValidation},
      {R"({"mode":"expired"})", FailureCategory::kValidation},
      {R"({"mode":"session_id"})", FailureCategory::kValidation},
      {R"({"mode":"wrong_device"})", FailureCategory::kValidation},
      {R"({"mode":"signed_status","signed_status":201})", FailureCategory::kValidation},
      {R"({"mode":"empty_body"})", FailureCategory::kOpen},
      {R"({"mode":"replay_outer"})", FailureCategory::kOpen},
      {R"({"status":503})", FailureCategory::kTransport},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(plane_->script(kPolicyRoute, std::string("[") + c.behaviour + "]").ok());
    const std::size_t reports_before = requests(kStatusRoute).size();
    auto pass = runtime.run_pass();
    ASSERT_FALSE(pass.ok()) << c.behaviour;
    EXPECT_EQ(pass.error(), c.category) << c.behaviour;
    EXPECT_EQ(cached_revision(), 6u) << c.behaviour;
    EXPECT_EQ(requests(kStatusRoute).size(), reports_before) << c.behaviour;
  }

  // Higher and equal revisions go through; a refused report leaves the new policy stored.
  ASSERT_TRUE(plane_->script(kPolicyRoute, R"([{"mode":"higher"}])").ok());
  ASSERT_TRUE(plane_->script(kStatusRoute, R"([{"mode":"signed_status","signed_status":500}])").ok());
  auto refused_report = runtime.run_pass();
  ASSERT_FALSE(refused_report.ok());
  EXPECT_EQ(refused_report.error(), FailureCategory::kValidation);
  EXPECT_EQ(cached_revision(), 7u);
  ASSERT_TRUE(plane_->set_state(Json{{"agent_policy", policy_json(7)}}.dump()).ok());
  EXPECT_TRUE(runtime.run_pass().ok());
  EXPECT_EQ(cached_revision(), 7u);
}

}  // namespace
}  // namespace ostrel::core::remote_agent_policy
