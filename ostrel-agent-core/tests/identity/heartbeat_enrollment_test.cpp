#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "identity/heartbeat.hpp"
#include "support/heartbeat_fixture.hpp"

namespace ostrel::core {
namespace {

using testing::kEnrollmentToken;
using testing::kEntityId;
using testing::kLegacyEndpoint;
using testing::kV2Endpoint;
using testing::small_inventory;

const std::string kIssuedToken = "issued-" + std::string(40, 't');

// How the fake Admin answers one enrollment.
struct Answer {
  std::string envelope_kind = "enrollment_response";
  std::optional<std::string> envelope_key_id;     // default: the agent's
  std::optional<std::string> envelope_device_id;  // default: the publisher's
  std::string payload_kind = "enrollment";
  std::optional<std::string> body = R"({"agent_token":")" + kIssuedToken + R"(","note":1})";
  std::optional<std::string> plaintext;  // instead of a signed envelope
  std::optional<std::string> message_id;
  bool other_key = false;
};

class EnrollmentTest : public testing::HeartbeatFixture {
 protected:
  void SetUp() override { put_enrollment_token(); }

  void answer_with(Answer a, const std::string& device = kEntityId) {
    transport_->on_enroll = [this, a, device](const auto&) -> Result<std::string, std::string> {
      const std::string plaintext =
          a.plaintext.value_or(admin_.signed_text(a.envelope_device_id.value_or(device), a.payload_kind, a.body,
                                                  clock_.wall_ms(), a.message_id, a.other_key));
      return admin_.base_reply(credentials().e2e_public_key(), a.envelope_key_id.value_or(credentials().e2e_key_id()),
                               a.envelope_device_id.value_or(device), a.envelope_kind, plaintext);
    };
  }

  bool nothing_changed() {
    return !credentials().has_agent_token() && credentials().enrollment_token() == kEnrollmentToken &&
           std::filesystem::exists(data_dir() / "enrollment-token.txt");
  }
};

TEST_F(EnrollmentTest, BodyMembersInOrder) {
  const std::string os = R"({"family":"Windows","major":10,"minor":0,"build":19045})";
  const std::string key = credentials().e2e_public_key();
  const std::string head = std::string(R"({"id":")") + kEntityId + R"(","name":"pc-1","metadata":{"agent":"ostrel-agent","os":)" + os;
  const std::string tail = std::string(R"(,"enrollment_token":"tok","e2e_public_key":")") + key + "\"";

  auto plain = publisher().enrollment_body(small_inventory(), "tok");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, head + "}" + tail + "}");

  auto with_agent = publisher().with_agent_id("agent-7");
  ASSERT_TRUE(with_agent.ok());
  EXPECT_EQ(with_agent->enrollment_body(small_inventory(), "tok").value_or(""),
            head + R"(,"agent_id":"agent-7"})" + tail + "}");

  auto with_policy = publisher().with_initial_console_policy({1, true, false});
  EXPECT_EQ(with_policy.enrollment_body(small_inventory(), "tok").value_or(""),
            head + "}" + tail +
                R"(,"initial_console_policy":{"schema_version":1,"allow_login_input":true,"allow_secure_desktop_input":false}})");
}

TEST_F(EnrollmentTest, EnrollsAndStoresTheTokenThenActivatesThePendingRecord) {
  put_record(record(identity::IdentityState::kPending));
  answer_with({});
  auto st = publisher().enroll(small_inventory());
  ASSERT_TRUE(st.ok()) << st.error().message();

  ASSERT_EQ(transport_->calls.size(), 1u);
  const auto& call = transport_->calls[0];
  EXPECT_EQ(call.operation, "enroll_json");
  EXPECT_EQ(call.url, "https://cp.example/api/v2/devices");
  auto envelope = parse_hpke_envelope(call.body);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->kind, "enrollment");
  EXPECT_EQ(envelope->key_id, admin_.hpke_key_id());
  EXPECT_EQ(envelope->device_id, kEntityId);
  EXPECT_EQ(admin_.open_base(call.body), publisher().enrollment_body(small_inventory(), kEnrollmentToken).value());

  EXPECT_EQ(credentials().agent_token(), kIssuedToken);
  EXPECT_FALSE(credentials().enrollment_token().has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "enrollment-token.txt"));
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kActive);
}

TEST_F(EnrollmentTest, LegacyRouteGoesToDevices) {
  answer_with({});
  ASSERT_TRUE(publisher(kLegacyEndpoint).enroll(small_inventory()).ok());
  EXPECT_EQ(transport_->calls.at(0).url, "https://cp.example/devices");
}

TEST_F(EnrollmentTest, WithATokenHeldOnlyReconciles) {
  ASSERT_TRUE(credentials().store_agent_token(kIssuedToken).ok());
  put_record(record(identity::IdentityState::kPending));
  ASSERT_TRUE(publisher().enroll(small_inventory()).ok());
  EXPECT_TRUE(transport_->calls.empty());
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kActive);
}

TEST_F(EnrollmentTest, MissingPrerequisitesSendNothing) {
  auto no_keys = publisher(kV2Endpoint, kEntityId, true, /*with_security=*/false).enroll(small_inventory());
  ASSERT_FALSE(no_keys.ok());
  EXPECT_EQ(no_keys.error().message(), "heartbeat transport failed: admin HPKE key is not configured");

  std::filesystem::remove(data_dir() / "enrollment-token.txt");
  credentials_.reset();
  auto no_token = publisher().enroll(small_inventory());
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error().message(), "agent enrollment token is missing");
  EXPECT_TRUE(transport_->calls.empty());
}

TEST_F(EnrollmentTest, AnswersThatDoNotProveThemselvesChangeNothing) {
  const struct {
    const char* name;
    Answer answer;
    const char* error;
  } cases[] = {
      {"other key id", {.envelope_key_id = "hpke-someone-else-xxxx"},
       "heartbeat transport failed: encrypted enrollment response metadata mismatch"},
      {"other device", {.envelope_device_id = "dev-other"},
       "heartbeat transport failed: encrypted enrollment response metadata mismatch"},
      {"request kind", {.envelope_kind = "enrollment"},
       "heartbeat transport failed: encrypted enrollment response metadata mismatch"},
      {"not a signed envelope", {.plaintext = "[1,2]"}, nullptr},
      {"signed by someone else", {.other_key = true}, "heartbeat transport failed: signed message signature is invalid"},
      {"session grant", {.payload_kind = "session_grant"},
       "heartbeat transport failed: unexpected signed enrollment response kind"},
      {"token is a number", {.body = R"({"agent_token":7})"},
       "heartbeat transport failed: signed enrollment response omitted agent token"},
      {"no token", {.body = R"({"other":"x"})"},
       "heartbeat transport failed: signed enrollment response omitted agent token"},
      {"no body", {.body = std::nullopt},
       "heartbeat transport failed: signed enrollment response omitted agent token"},
      {"token refused by the store", {.body = R"({"agent_token":"short"})"}, nullptr},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    auto st = publisher().enroll(small_inventory());
    ASSERT_FALSE(st.ok()) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(nothing_changed()) << c.name;
  }
}

TEST_F(EnrollmentTest, FailureKindsOfTheExchange) {
  const struct {
    const char* name;
    std::function<Result<std::string, std::string>()> reply;
    HeartbeatErrorKind kind;
    const char* error;  // nullptr: not compared
  } cases[] = {
      {"refused", [] { return Result<std::string, std::string>(fail(std::string("HTTP status 403"))); },
       HeartbeatErrorKind::kTransport, "heartbeat transport failed: HTTP status 403"},
      {"empty reply", [] { return Result<std::string, std::string>(std::string()); }, HeartbeatErrorKind::kPayload,
       nullptr},
      {"not an envelope", [] { return Result<std::string, std::string>(std::string(R"({"a":1})")); },
       HeartbeatErrorKind::kPayload, nullptr},
  };
  for (const auto& c : cases) {
    transport_->on_enroll = [&c](const auto&) { return c.reply(); };
    auto st = publisher().enroll(small_inventory());
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind, c.kind) << c.name << ": " << st.error().message();
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(nothing_changed()) << c.name;
  }
  answer_with({.body = R"({"agent_token":"short"})"});
  auto st = publisher().enroll(small_inventory());
  EXPECT_EQ(st.error().kind, HeartbeatErrorKind::kCredentialPersistence);
}

TEST_F(EnrollmentTest, ReplayedAnswerIsRefusedByTheLedger) {
  // Two installations with the same device id share one verifier: the second
  // receives the first's signed answer again.
  answer_with({.message_id = "msg-once"});
  ASSERT_TRUE(publisher().enroll(small_inventory()).ok());

  testing::TempDir other_dir;
  std::filesystem::create_directories(other_dir.path());
  testing::write_file(other_dir.path() / "enrollment-token.txt", kEnrollmentToken);
  auto other = AgentCredentials::open(other_dir.path(), clock_.clocks());
  ASSERT_TRUE(other.ok());
  transport_->on_enroll = [this, &other](const auto&) -> Result<std::string, std::string> {
    return admin_.base_reply(other->e2e_public_key(), other->e2e_key_id(), kEntityId, "enrollment_response",
                             admin_.signed_text(kEntityId, "enrollment", R"({"agent_token":")" + kIssuedToken + "\"}",
                                                clock_.wall_ms(), "msg-once"));
  };
  auto p = HeartbeatPublisher::create(kV2Endpoint, kEntityId, *other, transport_, *clock_.clocks().wall)
               ->with_e2e_security(admin_.hpke_key_id(), admin_.hpke_public_key(), verifier_);
  auto st = p.enroll(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "heartbeat transport failed: signed message was already processed");
  EXPECT_FALSE(other->has_agent_token());
}

TEST_F(EnrollmentTest, ReconcileFailureAfterStoringKeepsTheToken) {
  put_record(record(identity::IdentityState::kRetirementPending));
  answer_with({});
  auto st = publisher().enroll(small_inventory());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "could not persist the issued agent credential: device identity is not eligible for enrollment activation");
  EXPECT_EQ(credentials().agent_token(), kIssuedToken);
  EXPECT_TRUE(credentials().enrollment_token().has_value());
  // The next pass only reconciles, and fails the same way without sending.
  EXPECT_FALSE(publisher().enroll(small_inventory()).ok());
  EXPECT_EQ(transport_->calls.size(), 1u);
}

}  // namespace
}  // namespace ostrel::core
