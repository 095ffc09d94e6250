#include "identity/heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "support/heartbeat_fixture.hpp"

namespace ostrel::core {
namespace {

using testing::kAgentToken;
using testing::kEntityId;
using testing::kLegacyEndpoint;
using testing::kV2Endpoint;
using testing::SealedAnswer;
using testing::small_inventory;

constexpr const char* kInventoryJson =
    R"({"capabilities":["support_room_v1"],"hostname":"pc-1","os":{"family":"Windows","major":10,"minor":0,)"
    R"("build":19045},"cpu_logical_count":4,"physical_memory_bytes":8,"fixed_disks":[{"volume":"C:\\",)"
    R"("total_bytes":100,"free_bytes":40}],"user_state":"InteractiveUser"})";

TEST(HeartbeatEndpoint, BuildingChecksEndpointThenDeviceId) {
  testing::TempDir dir;
  auto creds = AgentCredentials::open(dir.path());
  ASSERT_TRUE(creds.ok());
  const struct {
    const char* endpoint;
    const char* device_id;
    const char* error;  // nullptr: accepted
    const char* registration;
    bool v2;
  } cases[] = {
      {"https://cp.example/api/v2/agents/heartbeat", "dev-1", nullptr, "https://cp.example/api/v2/devices", true},
      {"https://cp.example:8443/agents/heartbeat", "dev-1", nullptr, "https://cp.example:8443/devices", false},
      {"https://127.0.0.1:4443/api/v2/agents/heartbeat", " dev 1 ", nullptr, "https://127.0.0.1:4443/api/v2/devices",
       true},
      {"/api/v2/agents/heartbeat", "dev-1", "heartbeat endpoint must be an https URL", nullptr, false},
      {"https://cp.example//agents/heartbeat", "dev-1", "heartbeat endpoint must be an https URL", nullptr, false},
      {"http://cp.example/api/v2/agents/heartbeat", "dev-1", "heartbeat endpoint must be an https URL", nullptr, false},
      {"https://cp.example/api/v2/agents/Heartbeat", "dev-1", "heartbeat endpoint must be an https URL", nullptr,
       false},
      {"https://cp.example/api/v2/agents/heartbeat/", "dev-1", "heartbeat endpoint must be an https URL", nullptr,
       false},
      // The endpoint is reported before the device id.
      {"ftp://cp.example/agents/heartbeat", "  ", "heartbeat endpoint must be an https URL", nullptr, false},
      {"https://cp.example/agents/heartbeat", " \t ", "heartbeat device id must not be empty", nullptr, false},
      {"https://cp.example/agents/heartbeat", "", "heartbeat device id must not be empty", nullptr, false},
      // Unicode White_Space (NBSP, U+3000) is blank as well; a zero-width space is not.
      {"https://cp.example/agents/heartbeat", "\xC2\xA0\xE3\x80\x80", "heartbeat device id must not be empty",
       nullptr, false},
      {"https://cp.example/agents/heartbeat", "\xE2\x80\x8B", nullptr, "https://cp.example/devices", false},
  };
  for (const auto& c : cases) {
    auto p = HeartbeatPublisher::create(c.endpoint, c.device_id, *creds);
    if (c.error != nullptr) {
      ASSERT_FALSE(p.ok()) << c.endpoint;
      EXPECT_EQ(p.error().message(), c.error) << c.endpoint;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.endpoint << ": " << p.error().message();
    EXPECT_EQ(p->registration_endpoint(), c.registration);
    EXPECT_EQ(p->uses_v2_routes(), c.v2) << c.endpoint;
    EXPECT_EQ(p->device_id(), c.device_id);  // kept as given, blanks too
    EXPECT_EQ(derive_registration_endpoint(c.endpoint).value_or(""), c.registration);
  }
}

TEST(HeartbeatEndpoint, UnixTimeRefusesAClockBeforeTheEpoch) {
  FakeClock clock;
  clock.set_wall_ms(1'234);
  EXPECT_EQ(unix_time_ms(*clock.clocks().wall).value_or(0), 1'234u);
  clock.set_wall(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1));
  auto t = unix_time_ms(*clock.clocks().wall);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "heartbeat transport failed: system clock is invalid");
}

class HeartbeatPublisherTest : public testing::HeartbeatFixture {
 protected:
  void SetUp() override { put_enrollment_token(); }

  void hold_token() { ASSERT_TRUE(credentials().store_agent_token(kAgentToken).ok()); }

  // Answers every post with a sealed reply.
  void answer_with(SealedAnswer answer, std::uint16_t transport_status = 200) {
    transport_->on_post = [this, answer, transport_status](const testing::FakeHeartbeatTransport::Call& call)
        -> Result<HeartbeatReply, std::string> {
      const std::string path = std::string(call.url).substr(std::string("https://cp.example").size());
      return HeartbeatReply{admin_.sealed_reply(credentials().e2e_public_key(), credentials().e2e_key_id(),
                                                kEntityId, path, answer, clock_.wall_ms()),
                            transport_status};
    };
  }

  // The heartbeat payload the Admin opens from the last post.
  json::Value last_payload(const char* path = "/api/v2/agents/heartbeat") {
    EXPECT_FALSE(transport_->calls.empty());
    const std::string plain = admin_.open_request(credentials().e2e_public_key(), transport_->calls.back().body,
                                                  "POST", path);
    auto v = json::parse(plain);
    EXPECT_TRUE(v.ok()) << plain;
    if (!v) return {};
    const json::Value* payload = v->find("payload");
    return payload ? *payload : json::Value();
  }
};

TEST_F(HeartbeatPublisherTest, BodyHasItsMembersInOrderForEachRouteForm) {
  const std::string inv = kInventoryJson;
  const struct {
    const char* endpoint;
    const char* device_id;
    bool with_agent;
    std::string body;
  } cases[] = {
      {kV2Endpoint, kEntityId, true,
       std::string(R"({"device_id":")") + kEntityId + R"(","entity_id":")" + kEntityId +
           R"(","agent_id":"agent-7","state":"online","inventory":)" + inv + R"(,"user_state":"InteractiveUser"})"},
      {kV2Endpoint, kEntityId, false,
       std::string(R"({"device_id":")") + kEntityId + R"(","entity_id":")" + kEntityId +
           R"(","state":"online","inventory":)" + inv + R"(,"user_state":"InteractiveUser"})"},
      // An upper-case UUID is not canonical: device_id only.
      {kV2Endpoint, "0B6F3C1E-8D2A-4F5B-9C7D-1E2F3A4B5C6D", true,
       R"({"device_id":"0B6F3C1E-8D2A-4F5B-9C7D-1E2F3A4B5C6D","agent_id":"agent-7","state":"online","inventory":)" +
           inv + R"(,"user_state":"InteractiveUser"})"},
      // Legacy routes never carry entity_id or agent_id.
      {kLegacyEndpoint, kEntityId, true,
       std::string(R"({"device_id":")") + kEntityId + R"(","state":"online","inventory":)" + inv +
           R"(,"user_state":"InteractiveUser"})"},
  };
  for (const auto& c : cases) {
    HeartbeatPublisher p = publisher(c.endpoint, c.device_id);
    if (c.with_agent) {
      auto with = p.with_agent_id("  agent-7 ");  // stored normalised
      ASSERT_TRUE(with.ok());
      p = *with;
    }
    auto body = p.heartbeat_body(small_inventory());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, c.body) << c.endpoint << " " << c.device_id;
  }
}

TEST_F(HeartbeatPublisherTest, AgentIdIsValidatedAndNormalised) {
  auto bad = publisher().with_agent_id("agent\x01");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "heartbeat payload serialization failed: agent_id is empty, too long, or contains control characters");
  auto good = publisher().with_agent_id("\xE2\x80\x83" "agent-7\n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->agent_id(), "agent-7");
}

TEST_F(HeartbeatPublisherTest, WithoutAgentTokenNothingIsSent) {
  auto st = publisher().publish(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "agent credential is missing");
  EXPECT_TRUE(transport_->calls.empty());
}

TEST_F(HeartbeatPublisherTest, AcceptedHeartbeatIsSealedAndSpendsTheEnrollmentToken) {
  hold_token();
  answer_with({});
  auto st = publisher().publish(small_inventory());
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(transport_->calls.size(), 1u);
  EXPECT_EQ(transport_->calls[0].operation, "post_json");
  EXPECT_EQ(transport_->calls[0].url, kV2Endpoint);
  EXPECT_EQ(transport_->calls[0].token, kAgentToken);
  auto expected = json::parse(*publisher().heartbeat_body(small_inventory()));
  EXPECT_EQ(last_payload(), *expected);
  EXPECT_FALSE(credentials().enrollment_token().has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "enrollment-token.txt"));
  EXPECT_FALSE(std::filesystem::exists(record_path()));  // no identity sync: nothing written
}

TEST_F(HeartbeatPublisherTest, RepliesThatDoNotProveThemselvesAreRefused) {
  const struct {
    const char* name;
    SealedAnswer answer;
    std::uint16_t transport_status;
    const char* error;
  } cases[] = {
      {"transport 201", {}, 201, "heartbeat transport failed: encrypted heartbeat response used unexpected HTTP status"},
      {"other path", {.signed_path = "/api/v2/agents/other"}, 200,
       "heartbeat transport failed: signed HTTP response route binding mismatch"},
      {"other method", {.signed_method = "GET"}, 200,
       "heartbeat transport failed: signed HTTP response route binding mismatch"},
      {"identity sync refused", {.body = R"({"identity_sync":{"entity_id":"x","agent_id":"a"}})"}, 200,
       "heartbeat transport failed: signed identity sync returned an invalid entity UUID"},
  };
  for (const auto& c : cases) {
    put_enrollment_token();
    hold_token();
    answer_with(c.answer, c.transport_status);
    auto st = publisher().publish(small_inventory());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // A refused reply leaves the enrollment token in place.
    EXPECT_TRUE(credentials().enrollment_token().has_value()) << c.name;
  }
}

// The signed status decides as a transport status would: only a signed
// success spends the enrollment token.
TEST_F(HeartbeatPublisherTest, SignedFailureStatusFailsAndKeepsTheEnrollmentToken) {
  for (std::uint16_t status : {500, 503, 199, 300, 401}) {
    SCOPED_TRACE(status);
    put_enrollment_token();
    hold_token();
    answer_with({.signed_status = status});
    auto st = publisher().publish(small_inventory());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "heartbeat transport failed: HTTP status " + std::to_string(status));
    EXPECT_TRUE(credentials().enrollment_token().has_value());
  }
  for (std::uint16_t status : {200, 204, 299}) {
    SCOPED_TRACE(status);
    put_enrollment_token();
    answer_with({.signed_status = status, .body = ""});  // an empty plaintext is fine
    EXPECT_TRUE(publisher().publish(small_inventory()).ok());
    EXPECT_FALSE(credentials().enrollment_token().has_value());
  }
}

TEST_F(HeartbeatPublisherTest, ReplayedReplyIsRefused) {
  hold_token();
  answer_with({.message_id = "msg-same"});
  ASSERT_TRUE(publisher().publish(small_inventory()).ok());
  auto st = publisher().publish(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "heartbeat transport failed: signed message was already processed");
}

TEST_F(HeartbeatPublisherTest, TransportFailuresAndEmptyRepliesAreTransportErrors) {
  hold_token();
  const struct {
    Result<HeartbeatReply, std::string> reply;
    const char* error;
  } cases[] = {
      {fail(std::string("HTTP status 500")), "heartbeat transport failed: HTTP status 500"},
      {fail(std::string("I/O error or request timeout")), "heartbeat transport failed: I/O error or request timeout"},
      {HeartbeatReply{"", 204}, "heartbeat transport failed: missing signed heartbeat response"},
      {HeartbeatReply{"", 200}, "heartbeat transport failed: missing signed heartbeat response"},
      {HeartbeatReply{"not json", 200}, nullptr},  // the opening's own text
  };
  for (const auto& c : cases) {
    transport_->on_post = [&c](const auto&) { return c.reply; };
    auto st = publisher().publish(small_inventory());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, HeartbeatErrorKind::kTransport);
    if (c.error) {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(HeartbeatPublisherTest, UnauthorizedWithoutARecordStaysAnOrdinaryFailure) {
  hold_token();
  transport_->on_post = [](const auto&) -> Result<HeartbeatReply, std::string> {
    return fail(std::string("HTTP status 401"));
  };
  auto st = publisher().publish(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "heartbeat transport failed: HTTP status 401");
  // No record: the retirement check fails locally and sends nothing.
  EXPECT_EQ(transport_->calls.size(), 1u);
  EXPECT_TRUE(credentials().agent_token().has_value());
}

// The retirement status route of the fake server: answers "retired" or
// "active" for the record in the fixture.
class RetirementAnswerTest : public HeartbeatPublisherTest {
 protected:
  void SetUp() override {
    HeartbeatPublisherTest::SetUp();
    // The acknowledgement window is judged by the real clock.
    clock_.set_wall(std::chrono::system_clock::now());
    hold_token();
    put_record(record(identity::IdentityState::kActive));
  }

  void server(const std::string& status) {
    transport_->on_post = [this, status](const testing::FakeHeartbeatTransport::Call& call)
        -> Result<HeartbeatReply, std::string> {
      if (call.url == kV2Endpoint) return fail(std::string("HTTP status 401"));
      const std::string path = std::string("/api/v2/agents/") + kEntityId + "/retirement";
      if (call.url != std::string("https://cp.example") + path) return fail(std::string("HTTP status 404"));
      auto plain = json::parse(admin_.open_request(credentials().e2e_public_key(), call.body, "POST", path));
      if (!plain || !plain->find("request_id")) return fail(std::string("HTTP status 400"));
      const std::string request_id = plain->find("request_id")->as_string();
      std::string body = R"({"status":")" + status + R"(","request_id":")" + request_id + R"(","entity_id":")" +
                         kEntityId + "\"";
      if (status == "active") {
        body += R"(,"agent_id":"agent-old"})";
      } else {
        body += R"(,"wire_device_id":")" + std::string(kEntityId) + R"(","operation_id":"op-1","ack_capability":")" +
                std::string(40, 'c') + R"(","ack_expires_at_ms":)" + std::to_string(clock_.wall_ms() + 60'000) +
                "}";
      }
      return HeartbeatReply{admin_.sealed_reply(credentials().e2e_public_key(), credentials().e2e_key_id(),
                                                kEntityId, path, {.body = body}, clock_.wall_ms()),
                            200};
    };
  }
};

TEST_F(RetirementAnswerTest, VerifiedRetirementIsReported) {
  server("retired");
  auto st = publisher().publish(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), HeartbeatErrorKind::kRetirementVerified);
  EXPECT_EQ(st.error().message(), "Control verified this agent is retired; local identity cleanup is pending");
  ASSERT_EQ(transport_->calls.size(), 2u);
  EXPECT_EQ(transport_->calls[1].token, "");  // the retirement call carries no token
  ASSERT_TRUE(stored_record().has_value());
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kRetirementPending);
  EXPECT_TRUE(credentials().agent_token().has_value());  // publish never clears it
}

TEST_F(RetirementAnswerTest, ActiveAnswerKeepsTheUnauthorizedText) {
  server("active");
  auto st = publisher().publish(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "heartbeat transport failed: HTTP status 401");
  EXPECT_EQ(transport_->calls.size(), 2u);
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kActive);
}

}  // namespace
}  // namespace ostrel::core
