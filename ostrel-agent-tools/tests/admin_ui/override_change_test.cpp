// The temporary Gateway override against the real service host and the test
// control plane, whose names "127.0.0.1" and "localhost" are two Gateways:
// confirmed by the restarted service's own selection, refused without a
// change for a failing candidate, restored with its old expiry when no
// heartbeat comes, and a clear with nothing to clear leaving the service be.
#include "admin_ui/override_change.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/service_environment.hpp"
#include "eventually.hpp"
#include "policy/gateway_override.hpp"
#include "policy/gateway_policy_store.hpp"
#include "provisioned_service.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::admin_ui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class OverrideChange : public testing::ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}});
    ASSERT_TRUE(testing::trust_control_plane(*plane_).ok());
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
    const std::string port = std::to_string(plane_->port());
    ip_ = "https://127.0.0.1:" + port;
    name_ = "https://localhost:" + port;
    ASSERT_TRUE(testing::eventually([&] { return gateway_is_reachable(ip_) && gateway_is_reachable(name_); }, 60s));
    const Json gateways = Json::array({{{"id", "gw-ip"}, {"public_url", ip_}, {"priority", 10}, {"enabled", true}},
                                       {{"id", "gw-name"}, {"public_url", name_}, {"priority", 20}, {"enabled", true}}});
    ASSERT_TRUE(plane_->set_state(Json{{"gateway_policy", {{"schema_version", 1}, {"revision", 3}, {"gateways", gateways}}}}.dump()).ok());
    auto state = load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    store_ui_state(*state);
    start_service();
    ASSERT_TRUE(testing::eventually([] { return heartbeat_status_is_connected(control_connection_status()); }, 120s))
        << control_connection_status() << service_output();
  }

  fs::path override_file() const { return install_.data_directory / "gateway-override.json"; }
  std::optional<core::gateway_policy::GatewaySelection> selection() {
    auto loaded = core::gateway_policy::load_gateway_selection(install_.data_directory);
    return loaded ? *loaded : std::nullopt;
  }

  std::string ip_;
  std::string name_;
};

TEST_F(OverrideChange, SetRefuseClearAndRestore) {
  const auto first = selection();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->used_local_override);

  // Nothing to clear: no restart.
  std::uint32_t pid = service_pid();
  OverrideOutcome outcome = apply_local_gateway_override("", true);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.text, kNoOverrideActive);
  EXPECT_EQ(service_pid(), pid);

  // A candidate whose health fails: refused, nothing written, no restart.
  ASSERT_TRUE(plane_->script("GET /health", R"([{"status": 503}])").ok());
  outcome = apply_local_gateway_override(name_, false);
  EXPECT_TRUE(outcome.error);
  EXPECT_EQ(outcome.text, "Override not saved. TLS/Gateway health: failed; authenticated Admin roundtrip: failed.");
  EXPECT_FALSE(fs::exists(override_file()));
  EXPECT_EQ(service_pid(), pid);

  // Set: the restarted service selects the override.
  const std::uint64_t before = unix_time_ms();
  outcome = apply_local_gateway_override(" " + name_ + "// ", false);
  ASSERT_FALSE(outcome.error) << outcome.text << service_output();
  EXPECT_EQ(outcome.text, "Local override selected " + name_ +
                              " for this service run (expires in 24 hours); a new authenticated heartbeat was recorded.");
  EXPECT_NE(service_pid(), pid);
  const auto pinned = core::gateway_override::load_local_override(install_.data_directory, unix_time_ms());
  ASSERT_TRUE(pinned.ok() && *pinned);
  EXPECT_EQ((*pinned)->public_url, name_);
  EXPECT_GE((*pinned)->expires_at_ms, before + kOverrideLifetimeMs);
  EXPECT_LE((*pinned)->expires_at_ms, unix_time_ms() + kOverrideLifetimeMs);
  ASSERT_TRUE(selection() && selection()->used_local_override);
  const std::string pinned_bytes = testing::read_file(override_file());

  // Another override whose service never gets a heartbeat through: the old
  // one comes back with its old expiry and the service restarts again.
  ASSERT_TRUE(plane_->script("POST /api/v2/agents/heartbeat", "[]", R"({"status": 503})").ok());
  pid = service_pid();
  outcome = apply_local_gateway_override(ip_, false);
  EXPECT_TRUE(outcome.error);
  EXPECT_EQ(outcome.text,
            "A new authenticated heartbeat was not confirmed. The previous local override was restored and the service "
            "restarted.");
  EXPECT_EQ(testing::read_file(override_file()), pinned_bytes);
  EXPECT_NE(service_pid(), pid);
  EXPECT_NE(service_pid(), 0u);
  ASSERT_TRUE(plane_->script("POST /api/v2/agents/heartbeat", "[]", "null").ok());

  // Clear: the restarted service selects from the policy again.
  ASSERT_TRUE(testing::eventually([] { return heartbeat_status_is_connected(control_connection_status()); }, 120s));
  outcome = apply_local_gateway_override("ignored", true);
  ASSERT_FALSE(outcome.error) << outcome.text << service_output();
  const auto cleared = selection();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->used_local_override);
  EXPECT_EQ(outcome.text, "Local override cleared. Service restart selected " + cleared->public_url +
                              " and recorded a new authenticated heartbeat.");
  EXPECT_FALSE(fs::exists(override_file()));
}

}  // namespace
}  // namespace ostrel::admin_ui
