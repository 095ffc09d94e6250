// The HTTPS transport of input commands against the test control plane: the
// statuses a poll can get, the 3 s limit, sealed acknowledgements and their
// signed statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "control_plane.hpp"
#include "input/input_control/channel.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace ic = core::input_control;

constexpr const char* kDevice = "dev-transport-1";
constexpr const char* kPollRoute = "POST /api/v2/agents/:device/commands/next";
constexpr const char* kAckRoute = "POST /api/v2/agents/:device/sessions/:session/commands/:command/ack";

class InputControlTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started) << started.error();
    plane_ = std::move(started).value();
    auto creds = core::AgentCredentials::open(data_.path());
    ASSERT_TRUE(creds.ok());
    creds_ = std::make_unique<core::AgentCredentials>(std::move(creds).value());
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    auto verifier = core::AdminMessageVerifier::create(plane_->admin_signing_key_id(),
                                                       plane_->admin_signing_public_key(), kDevice);
    ASSERT_TRUE(verifier.ok());
    creds_->configure_admin_verifier(std::move(verifier).value());
    ASSERT_TRUE(creds_->store_agent_token(std::string(32, 'a')).ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}, {"device_id", kDevice}}.dump()));
    core::HeartbeatHttpOptions options = ic::HttpInputControlTransport::client_options();
    options.extra_ca_file = plane_->ca_file();
    transport_ = std::make_unique<ic::HttpInputControlTransport>(*creds_,
                                                                 std::make_shared<core::HeartbeatHttpAgent>(options));
  }
  std::string url(const std::string& path) const { return plane_->origin() + "/api/v2/agents/" + kDevice + path; }
  void script(const char* route, const std::string& behaviours) { ASSERT_TRUE(plane_->script(route, behaviours)); }

  ScopedHostRoot host_;
  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<core::AgentCredentials> creds_;
  std::unique_ptr<ic::HttpInputControlTransport> transport_;
};

TEST_F(InputControlTransportTest, PollStatuses) {
  auto idle = transport_->get_json(url("/commands/next"));
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_EQ(*idle, std::nullopt);

  script(kPollRoute, R"([{"status":202},{"status":401,"body":"secret detail"},{"status":200,"body_b64":"/w=="}])");
  EXPECT_EQ(transport_->get_json(url("/commands/next")).error(), "unexpected control poll status 202");
  EXPECT_EQ(transport_->get_json(url("/commands/next")).error(), "HTTP status 401");
  auto replaced = transport_->get_json(url("/commands/next"));
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(**replaced, "\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";

  auto requests = plane_->requests(kPollRoute);
  ASSERT_TRUE(requests.ok());
  const RecordedRequest& first = requests->front();
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(Json::parse(first.opened)["payload"], nullptr);
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  EXPECT_EQ(first.headers.count("authorization"), 0u);
  EXPECT_EQ(first.headers.count("accept"), 0u);

  EXPECT_EQ(transport_->get_json("https://gw.example/no-device").error(), "invalid control endpoint");
}

TEST_F(InputControlTransportTest, AServerThatDoesNotAnswerWithin3sFails) {
  script(kPollRoute, R"([{"delay_ms":4500}])");
  const auto start = std::chrono::steady_clock::now();
  auto late = transport_->get_json(url("/commands/next"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4400ms);
}

TEST_F(InputControlTransportTest, AcknowledgementsAreOpenedWhateverTheirStatusBelow400) {
  const std::string ack = R"({"command_id":"c-1","session_id":"s-1","result":"injected","reason":null})";
  const std::string address = url("/sessions/s-1/commands/c-1/ack");
  ASSERT_TRUE(transport_->post_json(address, ack).ok());
  script(kAckRoute, R"([{"mode":"signed_status","signed_status":409},{"mode":"raw_204"},{"status":500}])");
  EXPECT_EQ(transport_->post_json(address, ack).error(), "unexpected control acknowledgement status 409");
  EXPECT_FALSE(transport_->post_json(address, ack).ok()) << "an empty 204 cannot be opened";
  EXPECT_EQ(transport_->post_json(address, ack).error(), "HTTP status 500");
  EXPECT_EQ(transport_->post_json(address, "not json").error(), "invalid acknowledgement payload");

  auto state = plane_->control("GET", "/__test/input-commands");
  ASSERT_TRUE(state.ok());
  const Json recorded = Json::parse(*state)["acks"];
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0]["payload"], Json::parse(ack));
}

}  // namespace
}  // namespace ostrel::testing
