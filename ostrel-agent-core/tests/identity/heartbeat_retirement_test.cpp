#include "identity/heartbeat_retirement.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "identity/retirement.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
namespace id = identity;
using Json = nlohmann::ordered_json;
using testing::AdminSigner;
using testing::read_file;
using testing::ScopedHostRoot;
using testing::write_file;

constexpr const char* kSigningKeyId = "admin-signing-1";
constexpr const char* kOrigin = "https://cp.example";
constexpr const char* kEntity = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kAgentId = "agent-1";
constexpr const char* kRetirementPath = "/api/v2/agents/0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b/retirement";
const std::string kToken(40, 't');
const std::string kCapability(43, 'C');
constexpr std::uint64_t kDayMs = 86'400'000;

std::string sha256_upper(const Bytes& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::hex_upper(std::span<const std::uint8_t>(digest, size));
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A transport that answers through a function of the test and records what
// was posted.
class FakeTransport final : public HeartbeatTransport {
 public:
  struct Post {
    std::string url, body, token;
  };
  std::function<Result<HeartbeatReply, std::string>(const std::string& body)> answer;
  std::vector<Post> posts;

  Result<std::string, std::string> enroll_json(std::string_view, std::string_view) override {
    return fail(std::string("not used"));
  }
  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                std::string_view token) override {
    posts.push_back({std::string(url), std::string(body), std::string(token)});
    return answer(std::string(body));
  }
};

// `base` with one member set, or removed when `value` is null.
std::function<Json(const Json&)> with_member(std::function<Json(const Json&)> base, std::string key, Json value) {
  return [base = std::move(base), key = std::move(key), value = std::move(value)](const Json& request) {
    Json r = base(request);
    if (value.is_null()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
    return r;
  };
}

// What the Admin answers; `response` gets the request's plaintext.
struct Answer {
  std::function<Json(const Json& request)> response;
  std::optional<std::string> raw_body;  // replaces the response JSON
  std::uint16_t signed_status = 200;
  std::uint16_t transport_status = 200;
  std::optional<std::string> message_id;
  bool sign_with_other_key = false;
};

class RetirementRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto admin = AgentE2eKey::open(admin_dir_.path());
    ASSERT_TRUE(admin.ok());
    admin_ = std::make_unique<AgentE2eKey>(std::move(admin).value());
    auto creds = AgentCredentials::open(data(), clock_.clocks());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    ASSERT_TRUE(creds_->store_agent_token(kToken).ok());
    creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());

    record_.entity_id = kEntity;
    record_.agent_id = kAgentId;
    record_.server_origin = kOrigin;
    record_.admin_signing_key_id = kSigningKeyId;
    record_.admin_signing_fingerprint = sha256_upper(*encoding::base64url_decode(signer_.public_key_b64()));
    record_.admin_hpke_key_id = admin_->key_id();
    record_.device_key_reference = std::string(id::kDeviceKeyReference);
    record_.state = id::IdentityState::kActive;
    ASSERT_TRUE(id::persist_identity_record(record_path(), record_));
    original_record_ = read_file(record_path());
    transport_.answer = [this](const std::string& body) { return reply(body, answer_); };
  }

  fs::path data() const { return host_.root() / "data"; }
  const WallClock& wall() { return *clock_.clocks().wall; }
  fs::path record_path() const { return data() / "device-identity.json"; }
  fs::path receipt_path() const { return data() / "retirement-ack.json"; }
  fs::path tombstone_path() const { return data() / "server-retired.json"; }
  std::string wire() const { return record_.legacy_device_id.value_or(record_.entity_id); }

  // The request's plaintext as the Admin opens it.
  Json open_request(const std::string& body) const {
    auto envelope = parse_hpke_envelope(body);
    EXPECT_TRUE(envelope.ok());
    if (!envelope) return {};
    EXPECT_EQ(envelope->device_id, wire());
    auto opened = admin_->open_authenticated_from_admin(*envelope, creds_->e2e_public_key(),
                                                        http_aad(wire(), "POST", kRetirementPath, "http_request"));
    EXPECT_TRUE(opened.ok());
    if (!opened) return {};
    return Json::parse(text_of(*opened));
  }

  std::string sealed_reply(const std::string& response_text, const Answer& a) {
    const std::uint64_t now = clock_.wall_ms();
    Json body;
    body["method"] = "POST";
    body["path"] = kRetirementPath;
    body["status"] = a.signed_status;
    body["body_b64"] = encoding::base64url_encode(response_text);
    Json payload;
    payload["device_id"] = wire();
    payload["message_id"] = a.message_id.value_or("msg-" + std::to_string(++message_counter_));
    payload["issued_at_ms"] = now;
    payload["expires_at_ms"] = now + 60'000;
    payload["kind"] = "http_response";
    payload["body"] = body;
    const AdminSigner& signer = a.sign_with_other_key ? other_signer_ : signer_;
    auto signed_text = signer.envelope(payload.dump(), kSigningKeyId).to_compact_text();
    EXPECT_TRUE(signed_text.ok());
    auto envelope = admin_->seal_authenticated_to_admin_with_aad(
        creds_->e2e_public_key(), creds_->e2e_key_id(), wire(), "http_response",
        http_aad(wire(), "POST", kRetirementPath, "http_response"), bytes_of(signed_text.value_or("")));
    EXPECT_TRUE(envelope.ok());
    return write_hpke_envelope(*envelope).value_or("");
  }

  Result<HeartbeatReply, std::string> reply(const std::string& request_body, const Answer& a) {
    const Json request = open_request(request_body);
    last_request_ = request;
    std::string text = a.raw_body ? *a.raw_body : a.response(request).dump();
    return HeartbeatReply{sealed_reply(text, a), a.transport_status};
  }

  static Json active(const Json& request) {
    return Json{
        {"status", "active"}, {"request_id", request["request_id"]}, {"entity_id", kEntity}, {"agent_id", kAgentId}};
  }
  Json retired(const Json& request) const {
    return Json{{"status", "retired"},
                {"request_id", request["request_id"]},
                {"entity_id", kEntity},
                {"wire_device_id", wire()},
                {"operation_id", "op-1.a_b"},
                {"ack_capability", kCapability},
                {"ack_expires_at_ms", clock_.wall_ms() + 3'600'000}};
  }
  // A retired answer with one member changed (null removes it).
  std::function<Json(const Json&)> retired_with(const std::string& key, Json value) const {
    return with_member([this](const Json& request) { return retired(request); }, key, std::move(value));
  }

  Result<std::optional<RetirementAckReceipt>, HeartbeatError> request(std::string_view action = "status") {
    return request_retirement(*creds_, kOrigin, record_, kSigningKeyId, signer_.public_key_b64(), admin_->key_id(),
                              admin_->public_key_b64(), action, transport_, wall());
  }

  void expect_nothing_written() const {
    EXPECT_FALSE(fs::exists(receipt_path()));
    EXPECT_FALSE(fs::exists(tombstone_path()));
    EXPECT_EQ(read_file(record_path()), original_record_);
  }

  ScopedHostRoot host_;
  testing::TempDir admin_dir_;
  FakeClock clock_;
  std::unique_ptr<AgentE2eKey> admin_;
  std::unique_ptr<AgentCredentials> creds_;
  AdminSigner signer_;
  AdminSigner other_signer_;
  id::AgentIdentityRecord record_;
  std::string original_record_;
  FakeTransport transport_;
  Answer answer_{active};
  Json last_request_;
  int message_counter_ = 0;
};

TEST(OpaqueTexts, Rules) {
  EXPECT_TRUE(valid_opaque_identifier("A"));
  EXPECT_TRUE(valid_opaque_identifier("op-1.A_z9"));
  EXPECT_TRUE(valid_opaque_identifier(std::string(128, 'x')));
  EXPECT_FALSE(valid_opaque_identifier(""));
  EXPECT_FALSE(valid_opaque_identifier(std::string(129, 'x')));
  for (const char* bad : {"a b", "a/b", "a=b", "a+b", "\xC3\xA9"}) EXPECT_FALSE(valid_opaque_identifier(bad)) << bad;

  EXPECT_FALSE(valid_opaque_capability(std::string(31, 'c')));
  EXPECT_TRUE(valid_opaque_capability(std::string(32, 'c')));
  EXPECT_TRUE(valid_opaque_capability(std::string(512, 'c')));
  EXPECT_FALSE(valid_opaque_capability(std::string(513, 'c')));
  EXPECT_FALSE(valid_opaque_capability(std::string(31, 'c') + "="));
}

TEST(RetirementReceipt, PrettyInMemberOrderAndReadStrictly) {
  const RetirementAckReceipt receipt{"op-1", kCapability, 1'700'000'000'000, "https://cp.example"};
  auto text = serialize_retirement_receipt(receipt);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"operation_id\": \"op-1\",\n  \"ack_capability\": \"" + kCapability +
                       "\",\n  \"ack_expires_at_ms\": 1700000000000,\n  \"server_origin\": \"https://cp.example\"\n}");
  auto back = parse_retirement_receipt(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, receipt);

  for (const char* bad : {
           R"({"operation_id":"o","ack_capability":"c","ack_expires_at_ms":1})",
           R"({"operation_id":"o","ack_capability":"c","ack_expires_at_ms":1,"server_origin":"s","x":1})",
           R"({"operation_id":"o","ack_capability":"c","ack_expires_at_ms":-1,"server_origin":"s"})",
           R"(["o","c",1,"s"])",
       }) {
    EXPECT_FALSE(parse_retirement_receipt(bad).ok()) << bad;
  }
}

TEST_F(RetirementRequestTest, PreconditionsRefuseBeforeSending) {
  struct Case {
    const char* label;
    std::string action = "status";
    std::string origin = kOrigin;
    std::string signing_key_id = kSigningKeyId;
    std::optional<std::string> hpke_key_id;  // default: the pinned one
  };
  const std::vector<Case> cases = {
      {.label = "capital Status", .action = "Status"},
      {.label = "retired as action", .action = "retired"},
      {.label = "empty action", .action = ""},
      {.label = "origin with trailing slash", .origin = std::string(kOrigin) + "/"},
      {.label = "other origin", .origin = "https://other.example"},
      {.label = "other signing key id", .signing_key_id = "admin-signing-2"},
      {.label = "other HPKE key id", .hpke_key_id = "hpke-other"},
  };
  for (const Case& c : cases) {
    auto r = request_retirement(*creds_, c.origin, record_, c.signing_key_id, signer_.public_key_b64(),
                                c.hpke_key_id.value_or(admin_->key_id()), admin_->public_key_b64(), c.action,
                                transport_, wall());
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), HeartbeatError::invalid_endpoint()) << c.label;
    EXPECT_EQ(r.error().message(), "heartbeat endpoint must be an https URL");
  }
  EXPECT_TRUE(transport_.posts.empty());
  expect_nothing_written();
}

TEST_F(RetirementRequestTest, InvalidRecordOrTrustKeysRefuseBeforeSending) {
  id::AgentIdentityRecord bad_record = record_;
  bad_record.entity_id = "0F8E4C2A-1B3D-4E5F-8A9B-0C1D2E3F4A5B";
  auto r = request_retirement(*creds_, kOrigin, bad_record, kSigningKeyId, signer_.public_key_b64(), admin_->key_id(),
                              admin_->public_key_b64(), "status", transport_, wall());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HeartbeatError::transport(std::string(id::message(id::IdentityError::kInvalidEntityId))));

  struct Case {
    const char* label;
    std::string signing_public_key;
    std::string hpke_public_key;
    std::string error;
  };
  const std::string short_key = encoding::base64url_encode(std::string(31, 'k'));
  const std::vector<Case> cases = {
      {"signing key not Base64", "not base64!", admin_->public_key_b64(), "pinned Admin signing key is invalid"},
      {"signing key of 31 bytes", short_key, admin_->public_key_b64(), "pinned Admin signing key is invalid"},
      {"signing key of another fingerprint", other_signer_.public_key_b64(), admin_->public_key_b64(),
       "retirement trust keys do not match protected installation identity"},
      {"HPKE public key other than pinned", signer_.public_key_b64(), other_signer_.public_key_b64(),
       "retirement trust keys do not match protected installation identity"},
  };
  for (const Case& c : cases) {
    auto res = request_retirement(*creds_, kOrigin, record_, kSigningKeyId, c.signing_public_key, admin_->key_id(),
                                  c.hpke_public_key, "status", transport_, wall());
    ASSERT_FALSE(res.ok()) << c.label;
    EXPECT_EQ(res.error(), HeartbeatError::transport(c.error)) << c.label;
  }

  auto fresh = AgentCredentials::open(data(), clock_.clocks());
  ASSERT_TRUE(fresh.ok());
  auto unpinned = request_retirement(*fresh, kOrigin, record_, kSigningKeyId, signer_.public_key_b64(),
                                     admin_->key_id(), admin_->public_key_b64(), "status", transport_, wall());
  ASSERT_FALSE(unpinned.ok());
  EXPECT_EQ(unpinned.error(), HeartbeatError::transport("pinned admin HPKE key is not configured"));

  EXPECT_TRUE(transport_.posts.empty());
  expect_nothing_written();
}

TEST_F(RetirementRequestTest, ActiveAnswerReturnsNothingAndWritesNothing) {
  for (const char* action : {"status", "retire"}) {
    auto r = request(action);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(last_request_["payload"], (Json{{"action", action}}));
  }
  ASSERT_EQ(transport_.posts.size(), 2u);
  EXPECT_EQ(transport_.posts[0].url, std::string(kOrigin) + kRetirementPath);
  EXPECT_EQ(transport_.posts[0].token, "");
  EXPECT_EQ(last_request_["token"], kToken);
  EXPECT_EQ(last_request_["device_id"], kEntity);
  expect_nothing_written();
}

TEST_F(RetirementRequestTest, LegacyDeviceIdIsTheWireDeviceId) {
  record_.legacy_device_id = "legacy-device-7";
  answer_.response = [this](const Json& request) { return retired(request); };
  auto r = request();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(last_request_["device_id"], "legacy-device-7");

  // The entity id in the wire device id's place is another device.
  fs::remove(receipt_path());
  answer_.response = retired_with("wire_device_id", kEntity);
  auto other = request();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(),
            HeartbeatError::transport("signed retirement disposition does not match the protected identity"));
}

TEST_F(RetirementRequestTest, RefusedAnswersWriteNothing) {
  const std::uint64_t now = clock_.wall_ms();
  struct Case {
    const char* label;
    Answer answer;
    std::string error;  // the Transport text
  };
  const auto stale_request_id = [](const Json& request) {
    Json r = active(request);
    r["request_id"] = "00000000000000000000000000000000";
    return r;
  };
  const std::vector<Case> cases = {
      {"transport 201",
       {.response = active, .transport_status = 201},
       "retirement response used unexpected HTTP status"},
      {"signed 403", {.response = active, .signed_status = 403}, "retirement response used unexpected HTTP status"},
      {"not JSON", {.raw_body = "retired"}, "signed retirement response is invalid"},
      {"unknown member", {.response = with_member(active, "note", "x")}, "signed retirement response is invalid"},
      {"expiry as text", {.response = retired_with("ack_expires_at_ms", "1")}, "signed retirement response is invalid"},
      {"stale request id",
       {.response = stale_request_id},
       "signed retirement response nonce does not match the request"},
      {"active without agent id",
       {.response = with_member(active, "agent_id", nullptr)},
       "signed active status does not match the protected identity"},
      {"active with another agent id",
       {.response = with_member(active, "agent_id", "agent-2")},
       "signed active status does not match the protected identity"},
      {"active without entity id",
       {.response = with_member(active, "entity_id", nullptr)},
       "signed active status does not match the protected identity"},
      {"status Retired",
       {.response = retired_with("status", "Retired")},
       "signed retirement disposition does not match the protected identity"},
      {"retired for another entity",
       {.response = retired_with("entity_id", "1f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b")},
       "signed retirement disposition does not match the protected identity"},
      {"retired without wire device id",
       {.response = retired_with("wire_device_id", nullptr)},
       "signed retirement disposition does not match the protected identity"},
      {"operation id missing",
       {.response = retired_with("operation_id", nullptr)},
       "retirement operation ID is invalid"},
      {"operation id with slash",
       {.response = retired_with("operation_id", "op/1")},
       "retirement operation ID is invalid"},
      {"operation id of 129",
       {.response = retired_with("operation_id", std::string(129, 'o'))},
       "retirement operation ID is invalid"},
      {"capability of 31",
       {.response = retired_with("ack_capability", std::string(31, 'c'))},
       "retirement ACK capability is invalid"},
      {"capability of 513",
       {.response = retired_with("ack_capability", std::string(513, 'c'))},
       "retirement ACK capability is invalid"},
      {"capability missing",
       {.response = retired_with("ack_capability", nullptr)},
       "retirement ACK capability is invalid"},
      {"expiry missing", {.response = retired_with("ack_expires_at_ms", nullptr)}, "retirement ACK expiry is missing"},
      {"expiry now",
       {.response = retired_with("ack_expires_at_ms", now)},
       "retirement ACK capability expiry is outside the allowed window"},
      {"expiry past",
       {.response = retired_with("ack_expires_at_ms", now - 1)},
       "retirement ACK capability expiry is outside the allowed window"},
      {"expiry beyond a day",
       {.response = retired_with("ack_expires_at_ms", now + kDayMs + 1)},
       "retirement ACK capability expiry is outside the allowed window"},
      {"signed by another key",
       {.response = active, .sign_with_other_key = true},
       std::string(message(VerifyError::kInvalidSignature))},
  };
  for (const Case& c : cases) {
    answer_ = c.answer;
    auto r = request();
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error(), HeartbeatError::transport(c.error)) << c.label << ": " << r.error().message();
  }

  transport_.answer = [](const std::string&) -> Result<HeartbeatReply, std::string> {
    return fail(std::string("HTTP status 500"));
  };
  auto refused = request();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "heartbeat transport failed: HTTP status 500");

  transport_.answer = [](const std::string&) -> Result<HeartbeatReply, std::string> { return HeartbeatReply{"", 200}; };
  auto empty = request();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), HeartbeatError::transport("invalid encrypted HTTP response"));

  expect_nothing_written();
}

TEST_F(RetirementRequestTest, VerifiedRetirementWritesReceiptRecordAndTombstone) {
  struct Case {
    const char* label;
    std::string capability;
    std::uint64_t expires_in_ms;
  };
  const std::vector<Case> cases = {
      {"32-character capability, one ms left", std::string(32, 'a'), 1},
      {"512-character capability, a whole day", std::string(512, 'Z'), kDayMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(id::persist_identity_record(record_path(), record_));
    fs::remove(receipt_path());
    fs::remove(tombstone_path());
    const std::uint64_t expires = clock_.wall_ms() + c.expires_in_ms;
    answer_.response = [&](const Json& request) {
      Json r = retired(request);
      r["ack_capability"] = c.capability;
      r["ack_expires_at_ms"] = expires;
      return r;
    };
    auto r = request("retire");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    const RetirementAckReceipt expected{"op-1.a_b", c.capability, expires, kOrigin};
    EXPECT_EQ(**r, expected);
    EXPECT_EQ(read_file(receipt_path()), serialize_retirement_receipt(expected).value());
    auto stored = id::read_identity_record(record_path());
    ASSERT_TRUE(stored.ok());
    id::AgentIdentityRecord pending = record_;
    pending.state = id::IdentityState::kRetirementPending;
    EXPECT_EQ(*stored, pending);
    EXPECT_EQ(read_file(tombstone_path()), id::kTombstoneBytes);
  }
}

// The three writes go in order: a write that fails leaves the later ones
// undone and the earlier ones in place.
TEST_F(RetirementRequestTest, WritesStopAtTheFirstFailure) {
  answer_.response = [this](const Json& request) { return retired(request); };
  {
    SCOPED_TRACE("receipt");
    fs::create_directory(receipt_path());
    auto r = request();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              HeartbeatError::credential_persistence(std::string(id::message(id::IdentityError::kUnsafePath))));
    EXPECT_EQ(read_file(record_path()), original_record_);
    EXPECT_FALSE(fs::exists(tombstone_path()));
    fs::remove(receipt_path());
  }
  {
    SCOPED_TRACE("record");
    fs::remove(record_path());
    fs::create_directory(record_path());
    auto r = request();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HeartbeatErrorKind::kCredentialPersistence);
    EXPECT_TRUE(fs::is_regular_file(receipt_path()));
    EXPECT_FALSE(fs::exists(tombstone_path()));
    fs::remove(record_path());
    fs::remove(receipt_path());
  }
  {
    SCOPED_TRACE("tombstone");
    write_file(tombstone_path(), std::string(id::kTombstoneBytes) + "\n");
    auto r = request();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              HeartbeatError::credential_persistence(std::string(id::message(id::IdentityError::kUnsafePath))));
    EXPECT_TRUE(fs::is_regular_file(receipt_path()));
    EXPECT_EQ(id::read_identity_record(record_path())->state, id::IdentityState::kRetirementPending);
  }
}

TEST_F(RetirementRequestTest, PreEpochClockIsInvalid) {
  answer_.response = [this](const Json& request) { return retired(request); };
  // Signed answers are checked at the wall clock as well; only the expiry
  // check reads the clock given to the call.
  struct PreEpoch final : WallClock {
    std::chrono::system_clock::time_point now() const override {
      return std::chrono::system_clock::time_point{} - std::chrono::seconds(1);
    }
  } before_epoch;
  auto r = request_retirement(*creds_, kOrigin, record_, kSigningKeyId, signer_.public_key_b64(), admin_->key_id(),
                              admin_->public_key_b64(), "status", transport_, before_epoch);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), HeartbeatError::transport("system clock is invalid"));
  expect_nothing_written();
}

// The check verifies with a verifier of its own; the process-wide one with
// the durable ledger stays installed and still refuses a message id it saw.
TEST_F(RetirementRequestTest, CheckLeavesTheDurableReplayLedgerInForce) {
  auto durable = AdminMessageVerifier::new_with_replay_store(kSigningKeyId, signer_.public_key_b64(), kEntity,
                                                             data() / kReplayDirectoryName, wall());
  ASSERT_TRUE(durable.ok());
  creds_->configure_admin_verifier(std::move(durable).value());

  const std::string url = std::string(kOrigin) + kRetirementPath;
  Answer seen{active};
  seen.message_id = "msg-seen";
  ASSERT_TRUE(creds_->open_http_response("POST", url, sealed_reply("{}", seen)).ok());

  auto r = request();
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto replay = creds_->open_http_response("POST", url, sealed_reply("{}", seen));
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error(), message(VerifyError::kReplayed));

  // The check's verifier has no ledger: an id the process saw passes it.
  answer_.message_id = "msg-seen";
  auto again = request();
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// --- Acknowledgement -----------------------------------------------------------

class AcknowledgeTest : public ::testing::Test {
 public:  // the case table's set-ups reach in through a reference
  void SetUp() override {
    fs::create_directories(data());
    receipt_ = {"op-7", kCapability, clock_.wall_ms() + 60'000, kOrigin};
  }

  fs::path data() const { return host_.root() / "data"; }
  const WallClock& wall() { return *clock_.clocks().wall; }
  fs::path receipt_path() const { return data() / "retirement-ack.json"; }

  void write_receipt(const RetirementAckReceipt& r) {
    write_file(receipt_path(), serialize_retirement_receipt(r).value());
  }
  // Receipt and tombstone in place, nothing owned left: cleanup complete.
  void complete_cleanup() {
    write_receipt(receipt_);
    ASSERT_TRUE(id::persist_retirement_tombstone(data()));
  }

  Result<bool, std::string> acknowledge() {
    return acknowledge_retirement(
        data(),
        [this](std::string_view url, std::string_view body) -> Result<HeartbeatReply, std::string> {
          posts_.push_back({std::string(url), std::string(body)});
          return reply_;
        },
        wall());
  }

  ScopedHostRoot host_;
  FakeClock clock_;
  RetirementAckReceipt receipt_;
  std::vector<std::pair<std::string, std::string>> posts_;
  Result<HeartbeatReply, std::string> reply_ =
      HeartbeatReply{R"({"operation_id":"op-7","status":"acknowledged"})", 200};
};

TEST_F(AcknowledgeTest, NoReceiptIsFalseWithoutNetworkOrCleanupCheck) {
  // A data directory behind a link fails the cleanup check; it is never made.
  testing::TempDir real;
  const fs::path linked = host_.root() / "linked";
  fs::create_directory_symlink(real.path(), linked);
  auto r = acknowledge_retirement(
      linked,
      [this](std::string_view url, std::string_view body) -> Result<HeartbeatReply, std::string> {
        posts_.push_back({std::string(url), std::string(body)});
        return reply_;
      },
      wall());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(posts_.empty());

  write_file(real.path() / "retirement-ack.json", serialize_retirement_receipt(receipt_).value());
  auto unverified = acknowledge_retirement(
      linked,
      [](std::string_view, std::string_view) -> Result<HeartbeatReply, std::string> { return fail(std::string("x")); },
      wall());
  ASSERT_FALSE(unverified.ok());
  EXPECT_EQ(unverified.error(), "could not verify completed local retirement cleanup");
}

TEST_F(AcknowledgeTest, ConfirmedAcknowledgementDeletesTheReceipt) {
  complete_cleanup();
  auto r = acknowledge();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "https://cp.example/api/v2/retirements/ack");
  EXPECT_EQ(posts_[0].second, R"({"ack_capability":")" + kCapability + R"(","operation_id":"op-7"})");
  EXPECT_FALSE(fs::exists(receipt_path()));
  EXPECT_TRUE(fs::exists(data() / "server-retired.json"));

  auto again = acknowledge();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(posts_.size(), 1u);
}

TEST_F(AcknowledgeTest, RefusalsKeepTheReceipt) {
  using Reply = Result<HeartbeatReply, std::string>;
  struct Case {
    const char* label;
    std::function<void(AcknowledgeTest&)> setup;
    Reply reply;
    std::string error;
    bool posts;  // whether the acknowledgement went out
  };
  const Reply ok = HeartbeatReply{R"({"operation_id":"op-7","status":"acknowledged"})", 200};
  const auto receipt_with = [](std::function<void(RetirementAckReceipt&)> change) {
    return [change](AcknowledgeTest& t) {
      t.complete_cleanup();
      RetirementAckReceipt r = t.receipt_;
      change(r);
      t.write_receipt(r);
    };
  };
  const auto complete = [](AcknowledgeTest& t) { t.complete_cleanup(); };
  const std::vector<Case> cases = {
      {"receipt is a directory", [](AcknowledgeTest& t) { fs::create_directory(t.receipt_path()); }, ok,
       "retirement ACK receipt is not a safe regular file", false},
      {"receipt is a link",
       [](AcknowledgeTest& t) {
         write_file(t.data() / "elsewhere.json", "{}");
         fs::create_symlink(t.data() / "elsewhere.json", t.receipt_path());
       },
       ok, "retirement ACK receipt is not a safe regular file", false},
      {"no tombstone", [](AcknowledgeTest& t) { t.write_receipt(t.receipt_); }, ok,
       "local retirement cleanup is incomplete; acknowledgement was not sent", false},
      {"owned file left",
       [](AcknowledgeTest& t) {
         t.complete_cleanup();
         write_file(t.data() / "device-credential.json", "{}");
       },
       ok, "local retirement cleanup is incomplete; acknowledgement was not sent", false},
      {"receipt over 16 KiB",
       [](AcknowledgeTest& t) {
         t.complete_cleanup();
         write_file(t.receipt_path(), std::string(16385, ' '));
       },
       ok, "retirement ACK receipt is not a safe regular file", false},
      {"receipt not JSON",
       [](AcknowledgeTest& t) {
         t.complete_cleanup();
         write_file(t.receipt_path(), "{");
       },
       ok, "retirement ACK receipt is invalid", false},
      {"receipt with unknown member",
       [](AcknowledgeTest& t) {
         t.complete_cleanup();
         write_file(t.receipt_path(), R"({"operation_id":"op-7","ack_capability":")" + kCapability +
                                          R"(","ack_expires_at_ms":1,"server_origin":"https://cp.example","x":0})");
       },
       ok, "retirement ACK receipt is invalid", false},
      {"receipt operation id invalid", receipt_with([](auto& r) { r.operation_id = "op 7"; }), ok,
       "retirement ACK receipt failed validation", false},
      {"receipt capability short", receipt_with([](auto& r) { r.ack_capability = std::string(31, 'c'); }), ok,
       "retirement ACK receipt failed validation", false},
      {"receipt origin not https", receipt_with([](auto& r) { r.server_origin = "http://cp.example"; }), ok,
       "retirement ACK receipt failed validation", false},
      {"receipt origin too short", receipt_with([](auto& r) { r.server_origin = "https:/"; }), ok,
       "retirement ACK receipt failed validation", false},
      {"expires now", receipt_with([](auto& r) { r.ack_expires_at_ms = 1'700'000'000'000; }), ok,
       "retirement ACK receipt expired; server-side status is required", false},
      {"transport error", complete, fail(std::string("HTTP status 404")), "retirement ACK request failed", true},
      {"status 202", complete, HeartbeatReply{R"({"operation_id":"op-7","status":"acknowledged"})", 202},
       "retirement ACK used unexpected HTTP status", true},
      {"reply not JSON", complete, HeartbeatReply{"ok", 200}, "retirement ACK response is invalid", true},
      {"another operation id", complete, HeartbeatReply{R"({"operation_id":"op-8","status":"acknowledged"})", 200},
       "retirement ACK response did not confirm this operation", true},
      {"not acknowledged", complete, HeartbeatReply{R"({"operation_id":"op-7","status":"pending"})", 200},
       "retirement ACK response did not confirm this operation", true},
      {"operation id as number", complete, HeartbeatReply{R"({"operation_id":7,"status":"acknowledged"})", 200},
       "retirement ACK response did not confirm this operation", true},
  };
  ASSERT_EQ(clock_.wall_ms(), 1'700'000'000'000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data());
    fs::create_directories(data());
    posts_.clear();
    c.setup(*this);
    const std::string before = fs::is_regular_file(receipt_path()) ? read_file(receipt_path()) : "";
    reply_ = c.reply;
    auto r = acknowledge();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(posts_.size(), c.posts ? 1u : 0u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(receipt_path())));
    if (!before.empty()) {
      EXPECT_EQ(read_file(receipt_path()), before);
    }
  }
}

TEST_F(AcknowledgeTest, PreEpochClockIsInvalid) {
  complete_cleanup();
  clock_.set_wall(std::chrono::system_clock::time_point{} - std::chrono::milliseconds(1));
  auto r = acknowledge();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "system clock is invalid");
  EXPECT_TRUE(posts_.empty());
}

}  // namespace
}  // namespace ostrel::core
