// Heartbeats of an enrolled installation against the test control plane:
// the sealed payload as the server opens it, identity sync written to the
// record, replies that do not prove themselves refused, and a 401 answered
// by the server's retirement status.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "heartbeat_install.hpp"
#include "reports/inventory/inventory.hpp"

namespace ostrel::core {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRoute = "POST /api/v2/agents/heartbeat";

inventory::HostInventory host() {
  inventory::HostInventory inv;
  inv.capabilities = {"support_room_v1", "agent_policy_v1"};
  inv.hostname = "pc-beat";
  inv.os = {"Windows", 10, 0, 22631};
  inv.cpu_logical_count = 8;
  inv.physical_memory_bytes = 1u << 30;
  inv.fixed_disks = {{"C:\\", 100, 50}};
  inv.user_state = inventory::UserState::kSecureDesktop;
  return inv;
}

class HeartbeatInteropTest : public testing::HeartbeatInstallTest {
 protected:
  void SetUp() override {
    provision(R"({"agent_id":"agent-beat"})");
    auto enrolled = publisher().enroll(host());
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  }
};

TEST_F(HeartbeatInteropTest, AcceptedHeartbeatCarriesThePayloadAndAppliesIdentitySync) {
  ASSERT_TRUE(plane_
                  ->script(kRoute, Json::array({{{"mode", "reply"},
                                                 {"identity_sync",
                                                  {{"entity_id", install_->entity_id}, {"agent_id", "agent-synced"}}}}})
                                       .dump())
                  .ok());
  auto st = publisher().publish(host());
  ASSERT_TRUE(st.ok()) << st.error().message();

  const Json opened = last_opened(kRoute);
  EXPECT_EQ(opened["token"], *credentials_->agent_token());
  const Json& payload = opened["payload"];
  EXPECT_EQ(payload["device_id"], install_->device_id);
  EXPECT_EQ(payload["entity_id"], install_->entity_id);
  EXPECT_EQ(payload["agent_id"], "agent-beat");
  EXPECT_EQ(payload["state"], "online");
  EXPECT_EQ(payload["user_state"], "SecureDesktop");
  EXPECT_EQ(payload["inventory"], Json::parse(*inventory::to_json(host())));

  auto record = stored_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->agent_id, "agent-synced");
  EXPECT_EQ(record->state, identity::IdentityState::kActive);
}

TEST_F(HeartbeatInteropTest, RepliesThatDoNotProveThemselvesAreRefused) {
  ASSERT_TRUE(publisher().publish(host()).ok());  // a signed reply whose id can be replayed
  const std::string bad_uuid = Json{{"mode", "reply"}, {"identity_sync", {{"entity_id", "nope"}, {"agent_id", "a"}}}}.dump();
  const std::string extra = Json{{"mode", "reply"},
                                 {"identity_sync", {{"entity_id", install_->entity_id}, {"agent_id", "a"}, {"x", 1}}}}
                                .dump();
  const struct {
    std::string behaviour;
    const char* error;
  } cases[] = {
      {R"({"mode":"reply","faults":{"payload":{"reuseMessageId":true}}})",
       "heartbeat transport failed: signed message was already processed"},
      {R"({"mode":"reply","faults":{"signedPath":"/api/v2/agents/elsewhere"}})",
       "heartbeat transport failed: signed HTTP response route binding mismatch"},
      {R"({"mode":"reply","faults":{"signedMethod":"GET"}})",
       "heartbeat transport failed: signed HTTP response route binding mismatch"},
      {R"({"mode":"reply","faults":{"payload":{"expired":true}}})",
       "heartbeat transport failed: signed message is not currently valid"},
      {R"({"mode":"reply","transport_status":201})",
       "heartbeat transport failed: encrypted heartbeat response used unexpected HTTP status"},
      {R"({"mode":"empty"})", "heartbeat transport failed: missing signed heartbeat response"},
      {R"({"status":503})", "heartbeat transport failed: HTTP status 503"},
      {R"({"mode":"reply","signed_status":500})", "heartbeat transport failed: HTTP status 500"},
      {bad_uuid, "heartbeat transport failed: signed identity sync returned an invalid entity UUID"},
      {extra, "heartbeat payload serialization failed: unknown field `struct IdentitySync`"},
  };
  const std::string before = testing::read_file(install_->data_directory / "device-identity.json");
  for (const auto& c : cases) {
    ASSERT_TRUE(plane_->script(kRoute, "[" + c.behaviour + "]").ok());
    auto st = publisher().publish(host());
    ASSERT_FALSE(st.ok()) << c.behaviour;
    EXPECT_EQ(st.error().message(), c.error) << c.behaviour;
  }
  EXPECT_EQ(testing::read_file(install_->data_directory / "device-identity.json"), before);
}

TEST_F(HeartbeatInteropTest, SlowServerRunsIntoTheTimeout) {
  ASSERT_TRUE(plane_->script(kRoute, R"([{"delay_ms":3000}])").ok());
  auto st = publisher(transport(500ms)).publish(host());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "heartbeat transport failed: I/O error or request timeout");
}

TEST_F(HeartbeatInteropTest, UnauthorizedHeartbeatAsksForTheRetirementStatus) {
  // Active: the 401 stays an ordinary failure.
  ASSERT_TRUE(plane_->script(kRoute, R"([{"status":401}])").ok());
  auto active = publisher().publish(host());
  ASSERT_FALSE(active.ok());
  EXPECT_EQ(active.error().message(), "heartbeat transport failed: HTTP status 401");
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kActive);

  // Retired: verified, and the record is marked.
  ASSERT_TRUE(plane_->set_state(Json{{"retirement", {{install_->entity_id, {{"status", "retired"}}}}}}.dump()).ok());
  ASSERT_TRUE(plane_->script(kRoute, R"([{"status":401}])").ok());
  auto retired = publisher().publish(host());
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error(), HeartbeatErrorKind::kRetirementVerified);
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kRetirementPending);
  EXPECT_TRUE(credentials_->has_agent_token());
  EXPECT_EQ(plane_->requests("/api/v2/agents/:entity_id/retirement")->size(), 2u);
}

TEST_F(HeartbeatInteropTest, RealInventoryOfThisMachineReachesTheServer) {
  inventory::SystemInventoryCollector collector;
  auto inv = collector.collect();
  ASSERT_TRUE(inv.ok()) << inv.error().message();
  ASSERT_TRUE(publisher().publish(*inv).ok());

  const Json payload = last_opened(kRoute)["payload"];
  const Json& sent = payload["inventory"];
  EXPECT_EQ(sent, Json::parse(*inventory::to_json(*inv)));
  EXPECT_FALSE(sent["hostname"].get<std::string>().empty());
  EXPECT_EQ(sent["os"]["family"], "Windows");
  EXPECT_GT(sent["cpu_logical_count"].get<std::uint64_t>(), 0u);
  EXPECT_GT(sent["physical_memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(sent["fixed_disks"].is_array());
  EXPECT_FALSE(sent["fixed_disks"].empty());
  EXPECT_EQ(sent["user_state"], payload["user_state"]);
  EXPECT_TRUE(sent.contains("windows")) << sent.dump();
}

}  // namespace
}  // namespace ostrel::core
