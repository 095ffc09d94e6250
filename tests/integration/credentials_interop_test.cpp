// The credential store's sealed exchange against the test control plane,
// whose Admin side shares no code with the agent: a request sealed with the
// stored agent token is opened there, and the signed, sealed reply is opened
// here through a durable replay ledger.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "control_plane.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core {
namespace {

using Json = nlohmann::json;
using testing::ControlPlane;
using testing::TempDir;

constexpr const char* kDevice = "dev-cred-1";
constexpr const char* kRoute = "POST /__test/interop/echo";
constexpr const char* kTarget = "/__test/interop/echo?probe=1";
const std::string kToken = "agent-token.0123456789_abcdefghijklmnop";

class CredentialsInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    creds_ = open_configured();
    ASSERT_TRUE(creds_);
    ASSERT_TRUE(creds_->store_agent_token(kToken).ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}}.dump()).ok());
  }

  // A store on the data directory with the pinned keys and a durable verifier
  // on the ledger there, as each agent process builds it.
  std::unique_ptr<AgentCredentials> open_configured() {
    auto creds = AgentCredentials::open(data_.path());
    EXPECT_TRUE(creds.ok()) << creds.error().message();
    if (!creds) return nullptr;
    auto verifier = AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kDevice,
        data_.path() / kReplayDirectoryName);
    EXPECT_TRUE(verifier.ok()) << message(verifier.error());
    if (!verifier) return nullptr;
    creds->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds->configure_admin_verifier(std::move(verifier).value());
    return std::make_unique<AgentCredentials>(std::move(creds).value());
  }

  std::string url() const { return plane_->origin() + kTarget; }

  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<AgentCredentials> creds_;
};

TEST_F(CredentialsInteropTest, SealedRequestAndSignedReplyRoundTrip) {
  auto sealed = creds_->seal_http_request_with_id("post", url(), kDevice,
                                                  json::Object{{"agent_version", "1.2.3"}, {"seq", 4}});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto answer = plane_->control("POST", kTarget, sealed->body);
  ASSERT_TRUE(answer.ok()) << answer.error();

  auto recorded = plane_->requests(kRoute);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 1u);
  ASSERT_EQ(recorded->front().error, "");
  const Json opened = Json::parse(recorded->front().opened);
  EXPECT_EQ(opened["token"], kToken);
  EXPECT_EQ(opened["device_id"], kDevice);
  EXPECT_EQ(opened["request_id"], sealed->request_id);
  EXPECT_EQ(opened["payload"], (Json{{"agent_version", "1.2.3"}, {"seq", 4}}));

  auto reply = creds_->open_http_response("post", url(), *answer);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(Json::parse(std::string(reply->body.begin(), reply->body.end())), opened["payload"]);

  // The same reply again, here and in another process's store on the ledger.
  auto again = creds_->open_http_response("POST", url(), *answer);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), message(VerifyError::kReplayed));
  auto other_process = open_configured();
  ASSERT_TRUE(other_process);
  auto there = other_process->open_http_response("POST", url(), *answer);
  ASSERT_FALSE(there.ok());
  EXPECT_EQ(there.error(), message(VerifyError::kReplayed));
}

TEST_F(CredentialsInteropTest, NewReplyReusingAMessageIdIsRefused) {
  auto first = creds_->seal_http_request("POST", url(), kDevice, json::Object{{"n", 1}});
  ASSERT_TRUE(first.ok()) << first.error();
  auto first_answer = plane_->control("POST", kTarget, *first);
  ASSERT_TRUE(first_answer.ok()) << first_answer.error();
  ASSERT_TRUE(creds_->open_http_response("POST", url(), *first_answer).ok());

  ASSERT_TRUE(plane_->script(kRoute, R"([{"mode":"faults","faults":{"payload":{"reuseMessageId":true}}}])").ok());
  auto second = creds_->seal_http_request("POST", url(), kDevice, json::Object{{"n", 2}});
  ASSERT_TRUE(second.ok());
  auto second_answer = plane_->control("POST", kTarget, *second);
  ASSERT_TRUE(second_answer.ok()) << second_answer.error();
  EXPECT_NE(*second_answer, *first_answer);
  auto refused = creds_->open_http_response("POST", url(), *second_answer);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), message(VerifyError::kReplayed));

  // A fresh id opens again.
  auto third = creds_->seal_http_request("POST", url(), kDevice, json::Object{{"n", 3}});
  ASSERT_TRUE(third.ok());
  auto third_answer = plane_->control("POST", kTarget, *third);
  ASSERT_TRUE(third_answer.ok()) << third_answer.error();
  auto opened = creds_->open_http_response("POST", url(), *third_answer);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->body.begin(), opened->body.end()), R"({"n":3})");
}

}  // namespace
}  // namespace ostrel::core
