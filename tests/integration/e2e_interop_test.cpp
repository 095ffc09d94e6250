// The agent's end-to-end crypto against the test control plane, whose Admin
// side (Node, @hpke/core) shares no code with it: sealed requests, sealed
// replies, and base and auth envelopes over aad(device, kind), each way.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "control_plane.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::core {
namespace {

using Json = nlohmann::json;
using testing::ControlPlane;
using testing::TempDir;

constexpr std::string_view kDevice = "dev-7";
constexpr std::uint64_t kIssuedAtMs = 1'700'000'000'123;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes decode(const std::string& b64) {
  auto raw = encoding::base64url_decode(b64);
  EXPECT_TRUE(raw.has_value()) << b64;
  return raw.value_or(Bytes{});
}

// Ed25519 over "ostrel/admin/v2" 0x00 payload, as the Admin signs.
bool signature_valid(const std::string& public_b64, const Bytes& payload, const Bytes& signature) {
  const Bytes pub = decode(public_b64);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (key == nullptr) return false;
  std::string message("ostrel/admin/v2");
  message.push_back('\0');
  message.append(payload.begin(), payload.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

class E2eInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    auto key = AgentE2eKey::open(data_.path());
    ASSERT_TRUE(key.ok()) << key.error().message();
    key_ = std::make_unique<AgentE2eKey>(std::move(key).value());
    // The control plane learns the agent's key as enrollment would tell it.
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", key_->public_key_b64()}}.dump()).ok());
  }

  std::string envelope_text(const HpkeEnvelope& e) {
    auto text = write_hpke_envelope(e);
    EXPECT_TRUE(text.ok());
    return text.value_or("");
  }

  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<AgentE2eKey> key_;
  FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{kIssuedAtMs}}};
};

TEST_F(E2eInteropTest, SealedRequestOpensOnTheAdminAndTheSealedReplyOpensOnTheAgent) {
  const Json payload = {{"hello", "w\u00f6rld"}, {"n", {1, 2, 3}}, {"none", nullptr}};
  auto value = json::Value(json::Object{
      {"hello", "w\xC3\xB6rld"}, {"n", json::Array{1, 2, 3}}, {"none", nullptr}});
  auto sealed = seal_http_request_with_id(*key_, plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key(),
                                          kDevice, "tok-1", "post", "/__test/interop/echo?probe=1",
                                          std::move(value), *clock_.clocks().wall);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();

  auto answer = plane_->control("POST", "/__test/interop/echo?probe=1", envelope_text(sealed->envelope));
  ASSERT_TRUE(answer.ok()) << answer.error();

  // What the Admin opened.
  auto recorded = plane_->requests("POST /__test/interop/echo");
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 1u);
  ASSERT_EQ(recorded->front().error, "");
  const Json opened = Json::parse(recorded->front().opened);
  EXPECT_EQ(opened["device_id"], kDevice);
  EXPECT_EQ(opened["token"], "tok-1");
  EXPECT_EQ(opened["request_id"], sealed->request_id);
  EXPECT_EQ(opened["issued_at_ms"], kIssuedAtMs);
  EXPECT_EQ(opened["payload"], payload);

  // The Admin's sealed reply.
  auto reply = parse_hpke_envelope(*answer);
  ASSERT_TRUE(reply.ok()) << reply.error().message() << ": " << *answer;
  EXPECT_EQ(reply->version, 1);
  EXPECT_EQ(reply->key_id, key_->key_id());  // both sides derive the same key id
  EXPECT_EQ(reply->device_id, kDevice);
  EXPECT_EQ(reply->kind, "http_response");
  auto inner = open_http_response(*key_, plane_->admin_hpke_public_key(), *reply, "POST", "/__test/interop/echo");
  ASSERT_TRUE(inner.ok()) << inner.error().message();

  const Json signed_envelope = Json::parse(text_of(*inner));
  EXPECT_EQ(signed_envelope["version"], 2);
  EXPECT_EQ(signed_envelope["key_id"], plane_->admin_signing_key_id());
  const Bytes payload_bytes = decode(signed_envelope["payload_b64"]);
  EXPECT_TRUE(signature_valid(plane_->admin_signing_public_key(), payload_bytes,
                              decode(signed_envelope["signature_b64"])));
  const Json admin_payload = Json::parse(text_of(payload_bytes));
  EXPECT_EQ(admin_payload["kind"], "http_response");
  EXPECT_EQ(admin_payload["device_id"], kDevice);
  EXPECT_EQ(admin_payload["body"]["method"], "POST");
  EXPECT_EQ(admin_payload["body"]["path"], "/__test/interop/echo");
  EXPECT_EQ(admin_payload["body"]["status"], 200);
  EXPECT_EQ(Json::parse(text_of(decode(admin_payload["body"]["body_b64"]))), payload);

  // The reply is bound to the route it answers.
  auto elsewhere = open_http_response(*key_, plane_->admin_hpke_public_key(), *reply, "POST", "/__test/interop/other");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().kind, E2eErrorKind::kAuthenticationFailed);
}

TEST_F(E2eInteropTest, RequestTamperedInTransitIsRefusedByTheAdmin) {
  auto sealed = seal_http_request_with_id(*key_, plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key(),
                                          kDevice, "tok-1", "POST", "/__test/interop/other-path", nullptr,
                                          *clock_.clocks().wall);
  ASSERT_TRUE(sealed.ok());
  // Sealed for another path than the one it is sent to.
  auto answer = plane_->control("POST", "/__test/interop/echo", envelope_text(sealed->envelope));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("400"), std::string::npos) << answer.error();
}

// The other associated-data form, aad(device, kind), both ways.
TEST_F(E2eInteropTest, BaseModeFromTheAdminOpensWithOpenMessage) {
  const std::string plaintext = R"({"order":"restart","id":42})";
  const Json request = {{"device_id", kDevice},
                        {"kind", "remote_command"},
                        {"plaintext_b64", encoding::base64url_encode(std::string_view(plaintext))}};
  auto answer = plane_->control("POST", "/__test/interop/seal-base", request.dump());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto envelope = parse_hpke_envelope(*answer);
  ASSERT_TRUE(envelope.ok()) << *answer;
  EXPECT_EQ(envelope->key_id, key_->key_id());
  EXPECT_EQ(envelope->kind, "remote_command");
  auto opened = key_->open_message(*envelope);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(text_of(*opened), plaintext);
}

TEST_F(E2eInteropTest, AgentSealsOpenOnTheAdmin) {
  const std::string plaintext = "enrollment body \xE2\x80\x93 with an en dash";
  const Bytes bytes(plaintext.begin(), plaintext.end());
  const struct {
    const char* route;
    const char* kind;
    bool auth;
  } cases[] = {
      {"/__test/interop/open-base", "enrollment", false},
      {"/__test/interop/open-auth", "file_transfer_offer", true},
  };
  for (const auto& c : cases) {
    auto envelope = c.auth ? key_->seal_authenticated_to_admin(plane_->admin_hpke_public_key(),
                                                               plane_->admin_hpke_key_id(), kDevice, c.kind, bytes)
                           : AgentE2eKey::seal_to(plane_->admin_hpke_public_key(), plane_->admin_hpke_key_id(),
                                                  kDevice, c.kind, bytes);
    ASSERT_TRUE(envelope.ok()) << envelope.error().message();
    const std::string body = std::string(R"({"kind":")") + c.kind + R"(","envelope":)" + envelope_text(*envelope) + "}";
    auto answer = plane_->control("POST", c.route, body);
    ASSERT_TRUE(answer.ok()) << c.route << ": " << answer.error();
    EXPECT_EQ(text_of(decode(Json::parse(*answer)["plaintext_b64"])), plaintext) << c.route;

    // Opened in the other mode, it fails on the Admin too.
    const char* other = c.auth ? "/__test/interop/open-base" : "/__test/interop/open-auth";
    EXPECT_FALSE(plane_->control("POST", other, body).ok()) << other;
  }
}

}  // namespace
}  // namespace ostrel::core
