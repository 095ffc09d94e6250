// The start-up Gateway selection against the test control plane: real health
// checks, sealed policy round trips through the shared HTTP transport, and
// both signed layers through the durable replay ledger. One server stands for
// every candidate: "localhost" and "127.0.0.1", each with and without a
// trailing "/", are four distinct candidate addresses of it, and scripted
// one-shots (in the walk's order) decide how each attempt goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "control_plane.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/gateway_policy.hpp"
#include "policy/gateway_selection.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::gateway_policy {
namespace {

using Json = nlohmann::json;
using testing::ControlPlane;
using testing::read_file;
using testing::TempDir;

constexpr const char* kDevice = "dev-gw-1";
constexpr const char* kPolicyRoute = "POST /api/v2/agents/:device_id/gateway-policy";
const std::string kToken = "agent-token.0123456789_abcdefghijklmnop";
const std::string kNoSignedCandidate =
    "no Admin-signed Gateway candidate completed normal TLS, Gateway health, and authenticated policy roundtrip";

class GatewaySelectionIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cert_file_ = platform::get_env("SSL_CERT_FILE");
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    platform::set_env("SSL_CERT_FILE", plane_->ca_file());  // for the health checks

    auto creds = AgentCredentials::open(data());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    auto verifier = AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kDevice, data() / kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok()) << message(verifier.error());
    verifier_ = std::move(verifier).value();
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds_->configure_admin_verifier(verifier_);
    ASSERT_TRUE(creds_->store_agent_token(kToken).ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}}.dump()).ok());

    HeartbeatHttpOptions options;
    options.extra_ca_file = plane_->ca_file();
    transport_ = std::make_unique<HttpHeartbeatTransport>(std::make_shared<HeartbeatHttpAgent>(options));

    const std::string port = std::to_string(plane_->port());
    ip_ = "https://127.0.0.1:" + port;
    name_ = "https://localhost:" + port;
  }
  void TearDown() override {
    if (saved_cert_file_) {
      platform::set_env("SSL_CERT_FILE", *saved_cert_file_);
    } else {
      platform::unset_env("SSL_CERT_FILE");
    }
  }

  std::filesystem::path data() const { return data_.path() / "data"; }

  void set_policy(std::uint64_t revision, const std::vector<std::string>& urls) {
    Json gateways = Json::array();
    for (std::size_t i = 0; i < urls.size(); ++i) {
      gateways.push_back({{"id", "gw-" + std::to_string(i + 1)},
                          {"public_url", urls[i]},
                          {"priority", 10 * (i + 1)},
                          {"enabled", true}});
    }
    const Json policy = {{"schema_version", 1}, {"revision", revision}, {"gateways", gateways}};
    ASSERT_TRUE(plane_->set_state(Json{{"gateway_policy", policy}}.dump()).ok());
  }

  Result<GatewaySelection, std::string> resolve() {
    return resolve_startup_gateway_with_health(
        ip_ + "/api/v2/agents/heartbeat", kDevice, plane_->admin_signing_key_id(), plane_->admin_signing_public_key(),
        data(), *creds_, *verifier_, *transport_, [](std::string_view origin) { return gateway_health(origin); },
        [] { return Result<std::optional<GatewayPolicy>, std::string>(std::nullopt); }, *system_clocks().wall);
  }

  std::vector<std::string> health_hosts() {
    std::vector<std::string> hosts;
    auto seen = plane_->requests("GET /health");
    EXPECT_TRUE(seen.ok());
    if (seen.ok()) {
      for (const auto& r : *seen) hosts.push_back(r.headers.count("host") ? r.headers.at("host") : "?");
    }
    return hosts;
  }

  std::vector<Json> known_revisions() {
    std::vector<Json> known;
    auto seen = plane_->requests(kPolicyRoute);
    EXPECT_TRUE(seen.ok());
    if (seen.ok()) {
      for (const auto& r : *seen) {
        EXPECT_EQ(r.error, "");
        known.push_back(r.opened.empty() ? Json() : Json::parse(r.opened)["payload"]["known_revision"]);
      }
    }
    return known;
  }

  std::optional<std::string> saved_cert_file_;
  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<AgentCredentials> creds_;
  std::shared_ptr<AdminMessageVerifier> verifier_;
  std::unique_ptr<HttpHeartbeatTransport> transport_;
  std::string ip_;
  std::string name_;
};

TEST_F(GatewaySelectionIntegration, WalksPastUnhealthyReplayedAndConflictingCandidates) {
  set_policy(1, {name_, name_ + "/", ip_ + "/", ip_});
  // Pass 1 asks the configured origin and stores revision 1; pass 2: gw-1 is
  // unhealthy, gw-2 repeats the stored envelope, gw-3 conflicts, gw-4 agrees.
  ASSERT_TRUE(plane_->script("GET /health", R"([{}, {"status": 503}, {}, {}, {}])").ok());
  ASSERT_TRUE(plane_->script(kPolicyRoute, R"([{}, {"mode": "replay"}, {"mode": "conflicting"}, {}])").ok());

  auto got = resolve();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->id, "gw-4");
  EXPECT_EQ(got->public_url, ip_);
  EXPECT_EQ(got->policy_revision, 1u);
  EXPECT_FALSE(got->used_local_override);

  const std::string port = std::to_string(plane_->port());
  EXPECT_EQ(health_hosts(), (std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "localhost:" + port,
                                                      "127.0.0.1:" + port, "127.0.0.1:" + port}));
  EXPECT_EQ(known_revisions(), (std::vector<Json>{0, 1, 1, 1}));

  const Json record = Json::parse(read_file(data() / "gateway-selection.json"));
  EXPECT_EQ(record, (Json{{"id", "gw-4"},
                          {"public_url", ip_},
                          {"policy_revision", 1},
                          {"used_local_override", false},
                          {"selected_at_ms", got->selected_at_ms}}));
  const Json stored = Json::parse(read_file(data() / "gateway-policy.json"));
  EXPECT_EQ(stored["policy"]["revision"], 1);

  // The next start-up begins from the stored policy: gw-1 agrees at once.
  ASSERT_TRUE(plane_->reset().ok());
  ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}}.dump()).ok());
  set_policy(1, {name_, name_ + "/", ip_ + "/", ip_});
  auto again = resolve();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->id, "gw-1");
  EXPECT_EQ(known_revisions(), (std::vector<Json>{1}));
}

TEST_F(GatewaySelectionIntegration, FallsBackToTheConfiguredOriginOnlyWhileNoPolicyWasAccepted) {
  set_policy(2, {name_, ip_});
  ASSERT_TRUE(plane_->script(kPolicyRoute, "[]", R"({"mode": "no_content"})").ok());
  auto bootstrap = resolve();
  ASSERT_TRUE(bootstrap.ok()) << bootstrap.error();
  EXPECT_EQ(bootstrap->id, "configured-bootstrap");
  EXPECT_EQ(bootstrap->public_url, ip_);
  EXPECT_EQ(bootstrap->policy_revision, std::nullopt);
  EXPECT_EQ(Json::parse(read_file(data() / "gateway-selection.json"))["policy_revision"], nullptr);
  EXPECT_EQ(health_hosts().size(), 2u) << "the configured origin is checked again for the fallback";

  // Once a policy is stored, no answer means no Gateway at all.
  ASSERT_TRUE(plane_->script(kPolicyRoute, "[]", "null").ok());
  auto accepted = resolve();
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->policy_revision, 2u);
  ASSERT_TRUE(plane_->script(kPolicyRoute, "[]", R"({"mode": "lower"})").ok());
  auto refused = resolve();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNoSignedCandidate);
  EXPECT_EQ(Json::parse(read_file(data() / "gateway-policy.json"))["policy"]["revision"], 2);

  // An unhealthy configured origin without a policy fails the bootstrap.
  std::filesystem::remove(data() / "gateway-policy.json");
  ASSERT_TRUE(plane_->script("GET /health", "[]", R"({"status": 503})").ok());
  auto unhealthy = resolve();
  ASSERT_FALSE(unhealthy.ok());
  EXPECT_EQ(unhealthy.error(), "configured bootstrap Gateway failed normal TLS validation or /health");
}

}  // namespace
}  // namespace ostrel::core::gateway_policy
