// Retirement against the test control plane, whose Admin side shares no code
// with the agent: the sealed status and retire requests, the files a verified
// retirement leaves, the service's completion with the registry edit, and
// the plain acknowledgement the control plane records.

#include "identity/retirement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_loop/retirement_completion.hpp"
#include "base/owned_environment.hpp"
#include "identity/heartbeat.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/registry.hpp"
#include "provisioned_install.hpp"
#include "reports/inventory/inventory.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace id = identity;
namespace reg = ostrel::platform::registry;
using Json = nlohmann::json;
using testing::ControlPlane;
using testing::ScopedHostRoot;

constexpr const char* kRetirementRoute = "POST /api/v2/agents/:entity_id/retirement";
constexpr const char* kAckRoute = "POST /api/v2/retirements/ack";
const std::string kToken = "agent-token.0123456789_abcdefghijklmnop";

class RetirementIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    saved_cert_file_ = platform::get_env("SSL_CERT_FILE");
    platform::set_env("SSL_CERT_FILE", plane_->ca_file());

    testing::ProvisionOptions options;
    options.options_json = R"({"environment":{"Path":"C:\\Windows"}})";
    options.data_directory = host_.root() / "data";
    auto install = testing::provisioned_install(*plane_, options);
    ASSERT_TRUE(install.ok()) << install.error();
    install_ = std::move(install).value();

    auto creds = AgentCredentials::open(data());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    ASSERT_TRUE(creds_->store_agent_token(kToken).ok());
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    auto verifier =
        AdminMessageVerifier::new_with_replay_store(plane_->admin_signing_key_id(), plane_->admin_signing_public_key(),
                                                    install_.device_id, data() / kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok());
    creds_->configure_admin_verifier(std::move(verifier).value());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}}.dump()).ok());

    auto record = id::read_identity_record(data() / "device-identity.json");
    ASSERT_TRUE(record.ok());
    record_ = std::move(record).value();
    record_text_ = testing::read_file(data() / "device-identity.json");
  }
  void TearDown() override {
    if (saved_cert_file_) {
      platform::set_env("SSL_CERT_FILE", *saved_cert_file_);
    } else {
      platform::unset_env("SSL_CERT_FILE");
    }
  }

  fs::path data() const { return install_.data_directory; }

  Result<std::optional<RetirementAckReceipt>, HeartbeatError> request(std::string_view action = "status") {
    return request_retirement(*creds_, plane_->origin(), record_, plane_->admin_signing_key_id(),
                              plane_->admin_signing_public_key(), plane_->admin_hpke_key_id(),
                              plane_->admin_hpke_public_key(), action, transport_);
  }

  void mark_retired() {
    ASSERT_TRUE(plane_->set_state(Json{{"retirement", {{install_.entity_id, {{"status", "retired"}}}}}}.dump()).ok());
  }
  void script(const char* route, const std::string& behaviours) { ASSERT_TRUE(plane_->script(route, behaviours).ok()); }
  Json state() {
    auto text = plane_->control("GET", "/__control/state");
    EXPECT_TRUE(text.ok());
    return Json::parse(text.value_or("{}"));
  }
  std::vector<std::uint8_t> environment() const {
    auto key = reg::open_key(reg::local_machine(), kServiceKeyPath, 0, reg::kKeyQueryValue);
    if (!key) return {};
    auto value = reg::read_value(*key, u"Environment");
    return value ? value->data : std::vector<std::uint8_t>{};
  }
  void expect_untouched() {
    EXPECT_FALSE(fs::exists(data() / "retirement-ack.json"));
    EXPECT_FALSE(fs::exists(data() / "server-retired.json"));
    EXPECT_EQ(testing::read_file(data() / "device-identity.json"), record_text_);
  }

  ScopedHostRoot host_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<std::string> saved_cert_file_;
  testing::ProvisionedInstall install_;
  std::unique_ptr<AgentCredentials> creds_;
  id::AgentIdentityRecord record_;
  std::string record_text_;
  HttpHeartbeatTransport transport_;
};

TEST_F(RetirementIntegration, ActiveInstallationIsReportedActive) {
  auto r = request();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  auto recorded = plane_->requests(kRetirementRoute);
  ASSERT_TRUE(recorded.ok());
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->front().path, "/api/v2/agents/" + install_.entity_id + "/retirement");
  const Json opened = Json::parse(recorded->front().opened);
  EXPECT_EQ(opened["device_id"], install_.device_id);
  EXPECT_EQ(opened["token"], kToken);
  EXPECT_EQ(opened["payload"], (Json{{"action", "status"}}));
  expect_untouched();
}

TEST_F(RetirementIntegration, VerifiedRetirementIsFinishedAndAcknowledged) {
  auto r = request("retire");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const RetirementAckReceipt receipt = **r;
  EXPECT_EQ(receipt.server_origin, plane_->origin());
  EXPECT_EQ(testing::read_file(data() / "retirement-ack.json"), serialize_retirement_receipt(receipt).value());
  EXPECT_EQ(id::read_identity_record(data() / "device-identity.json")->state, id::IdentityState::kRetirementPending);
  EXPECT_EQ(testing::read_file(data() / "server-retired.json"), id::kTombstoneBytes);

  auto done = service::finalize_verified_retirement(data());
  ASSERT_TRUE(done.ok()) << done.error();
  for (std::string_view name : id::kOwnedFileNames) EXPECT_FALSE(fs::exists(data() / name)) << name;
  EXPECT_FALSE(fs::exists(data() / "retirement-ack.json"));
  EXPECT_EQ(testing::read_file(data() / "server-retired.json"), id::kTombstoneBytes);
  EXPECT_EQ(environment(), reg::multi_sz_bytes({"Path=C:\\Windows"}));

  const Json acks = state()["retirement_acks"];
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["operation_id"], receipt.operation_id);
  EXPECT_EQ(acks[0]["entity_id"], install_.entity_id);
  auto recorded = plane_->requests(kAckRoute);
  ASSERT_TRUE(recorded.ok());
  ASSERT_EQ(recorded->size(), 1u);
  EXPECT_EQ(recorded->front().body, R"({"ack_capability":")" + receipt.ack_capability + R"(","operation_id":")" +
                                        receipt.operation_id + R"("})");
  EXPECT_EQ(recorded->front().headers["content-type"], "application/json");
}

TEST_F(RetirementIntegration, BadRepliesAreRefusedAndChangeNothing) {
  struct Case {
    const char* label;
    bool retired;
    std::string behaviours;
    std::string error;  // the Transport text
  };
  const std::vector<Case> cases = {
      {"stale request id", false, R"([{"mode":"retirement","request_id":"stale"}])",
       "signed retirement response nonce does not match the request"},
      {"foreign request id", true, R"([{"mode":"retirement","request_id":"foreign"}])",
       "signed retirement response nonce does not match the request"},
      {"active without agent id", false, R"([{"mode":"retirement","response":{"agent_id":null}}])",
       "signed active status does not match the protected identity"},
      {"another entity", true,
       R"([{"mode":"retirement","response":{"entity_id":"1b6f3c1e-8d2a-4f5b-9c7d-1e2f3a4b5c6d"}}])",
       "signed retirement disposition does not match the protected identity"},
      {"another wire device id", true, R"([{"mode":"retirement","response":{"wire_device_id":"other-device"}}])",
       "signed retirement disposition does not match the protected identity"},
      {"unknown disposition", true, R"([{"mode":"retirement","disposition":"gone"}])",
       "signed retirement disposition does not match the protected identity"},
      {"bad operation id", true, R"([{"mode":"retirement","response":{"operation_id":"op/1"}}])",
       "retirement operation ID is invalid"},
      {"capability of 31", true, R"([{"mode":"retirement","capability_length":31}])",
       "retirement ACK capability is invalid"},
      {"capability of 513", true, R"([{"mode":"retirement","capability_length":513}])",
       "retirement ACK capability is invalid"},
      {"expiry missing", true, R"([{"mode":"retirement","response":{"ack_expires_at_ms":null}}])",
       "retirement ACK expiry is missing"},
      {"expiry now", true, R"([{"mode":"retirement","expires":"now"}])",
       "retirement ACK capability expiry is outside the allowed window"},
      {"expiry beyond a day", true, R"([{"mode":"retirement","expires":"beyond"}])",
       "retirement ACK capability expiry is outside the allowed window"},
      {"signed status 500", true, R"([{"mode":"retirement","signed_status":500}])",
       "retirement response used unexpected HTTP status"},
      {"transport status 201", true, R"([{"mode":"retirement","transport_status":201}])",
       "retirement response used unexpected HTTP status"},
      {"transport status 500", true, R"([{"status":500}])", "HTTP status 500"},
      {"signed by a stranger", true, R"([{"mode":"retirement","faults":{"sign":{"wrongKey":true}}}])",
       std::string(message(VerifyError::kInvalidSignature))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Json state;
    state["retirement"][install_.entity_id]["status"] = c.retired ? "retired" : "active";
    state["retirement_operations"] = nullptr;  // a fresh operation for each answer
    ASSERT_TRUE(plane_->set_state(state.dump()).ok());
    script(kRetirementRoute, c.behaviours);
    auto r = request();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), HeartbeatError::transport(c.error).message());
    expect_untouched();
  }
}

TEST_F(RetirementIntegration, WidestWindowAndLongestCapabilityAreAcknowledged) {
  mark_retired();
  script(kRetirementRoute, R"([{"mode":"retirement","capability_length":512,"expires":"day"}])");
  auto r = request();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ack_capability.size(), 512u);
  auto done = service::finalize_verified_retirement(data());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(state()["retirement_acks"].size(), 1u);
}

// The check opens its answer with a verifier of its own; the process-wide
// verifier keeps refusing a message id its durable ledger holds. The check's
// verifier has no ledger, so a reused id passes it.
TEST_F(RetirementIntegration, CheckDoesNotWeakenTheSharedReplayLedger) {
  const std::string echo = plane_->origin() + "/__test/interop/echo";
  const std::string fixed_id = R"([{"mode":"echo","faults":{"payload":{"messageId":"msg-fixed-1"}}}])";
  const auto echo_reply = [&](int n) -> std::string {
    auto sealed = creds_->seal_http_request_with_id("POST", echo, install_.device_id, json::Object{{"n", n}});
    EXPECT_TRUE(sealed.ok());
    auto answer = plane_->control("POST", "/__test/interop/echo", sealed.ok() ? sealed->body : "");
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.value_or("");
  };
  script("POST /__test/interop/echo", fixed_id);
  ASSERT_TRUE(creds_->open_http_response("POST", echo, echo_reply(1)).ok());

  auto r = request();
  ASSERT_TRUE(r.ok()) << r.error().message();

  script("POST /__test/interop/echo", fixed_id);
  auto opened = creds_->open_http_response("POST", echo, echo_reply(2));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), message(VerifyError::kReplayed));

  script(kRetirementRoute, R"([{"mode":"retirement","faults":{"payload":{"messageId":"msg-fixed-1"}}}])");
  auto reused = request();
  EXPECT_TRUE(reused.ok()) << reused.error().message();
}

TEST_F(RetirementIntegration, RefusedAcknowledgementIsRetriedByTheResume) {
  mark_retired();
  auto r = request();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  struct Case {
    const char* behaviours;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"([{"mode":"ack","operation_id":"op-other"}])", "retirement ACK response did not confirm this operation"},
      {R"([{"mode":"ack","transport_status":202}])", "retirement ACK used unexpected HTTP status"},
      {R"([{"status":503}])", "retirement ACK request failed"},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviours);
    script(kAckRoute, c.behaviours);
    auto done = first ? service::finalize_verified_retirement(data()) : service::resume_retired_cleanup(data());
    first = false;
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "retirement ACK remains retryable: " + c.error);
    EXPECT_TRUE(fs::is_regular_file(data() / "retirement-ack.json"));
  }
  auto resumed = service::resume_retired_cleanup(data());
  ASSERT_TRUE(resumed.ok()) << resumed.error();
  EXPECT_FALSE(fs::exists(data() / "retirement-ack.json"));
  EXPECT_EQ(state()["retirement_acks"].size(), 1u);
}

// The road the service takes: a heartbeat refused with 401 asks for the
// retirement status, the verified retirement comes back as RetirementVerified,
// and the completion acknowledges it.
TEST_F(RetirementIntegration, RefusedHeartbeatLeadsToAnAcknowledgedRetirement) {
  auto durable =
      AdminMessageVerifier::new_with_replay_store(plane_->admin_signing_key_id(), plane_->admin_signing_public_key(),
                                                  install_.device_id, data() / kReplayDirectoryName);
  ASSERT_TRUE(durable.ok());
  auto created = HeartbeatPublisher::create(plane_->origin() + "/api/v2/agents/heartbeat", install_.device_id, *creds_);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto with_agent = created->with_agent_id(record_.agent_id);
  ASSERT_TRUE(with_agent.ok()) << with_agent.error().message();
  const HeartbeatPublisher publisher =
      with_agent
          ->with_identity_sync_context({plane_->origin(), plane_->admin_signing_key_id(),
                                        plane_->admin_signing_public_key(), plane_->admin_signing_fingerprint(),
                                        plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key()})
          .with_e2e_security(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key(), std::move(durable).value());

  mark_retired();
  script("POST /api/v2/agents/heartbeat", R"([{"status":401}])");
  inventory::HostInventory inventory;
  inventory.hostname = "pc-1";
  auto published = publisher.publish(inventory);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error(), HeartbeatError::retirement_verified()) << published.error().message();
  EXPECT_EQ(id::read_identity_record(data() / "device-identity.json")->state, id::IdentityState::kRetirementPending);

  auto done = service::finalize_verified_retirement(data());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(fs::exists(data() / "retirement-ack.json"));
  EXPECT_EQ(state()["retirement_acks"].size(), 1u);
}

}  // namespace
}  // namespace ostrel::core
