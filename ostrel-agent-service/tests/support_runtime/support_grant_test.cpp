#include "support_runtime/support_grant.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "support/support_world.hpp"
#include "support_runtime/runtime_config.hpp"

namespace ostrel::service::support_runtime {
namespace {

using Json = nlohmann::json;
using testing::GrantSpec;
using testing::participant;
using testing::SupportWorld;

constexpr std::uint64_t kNow = 1'700'000'000'000;

SupportGrant valid_grant() {
  SupportGrant g;
  g.room_id = "room-1";
  g.epoch = 1;
  g.grant_revision = 1;
  g.controller_kind = ControllerKind::kHuman;
  g.controller_session_id = "media-session-1";
  g.controller_connection_id = "7";
  g.expires_at_ms = kNow + 60'000;
  g.policy_revision = 3;
  g.participants = {{"p-1", "Alice", "viewer", false}};
  return g;
}

TEST(SupportGrantRules, ValidateGrantTable) {
  const struct {
    const char* name;
    std::function<void(SupportGrant&)> change;
    bool valid;
  } cases[] = {
      {"valid", [](SupportGrant&) {}, true},
      {"schema 2", [](SupportGrant& g) { g.schema_version = 2; }, false},
      {"expiry now", [](SupportGrant& g) { g.expires_at_ms = kNow; }, false},
      {"expiry in 8 h", [](SupportGrant& g) { g.expires_at_ms = kNow + 28'800'000; }, true},
      {"expiry beyond 8 h", [](SupportGrant& g) { g.expires_at_ms = kNow + 28'800'001; }, false},
      {"epoch 0", [](SupportGrant& g) { g.epoch = 0; }, false},
      {"epoch 2^53-1", [](SupportGrant& g) { g.epoch = 9'007'199'254'740'991; }, true},
      {"epoch 2^53", [](SupportGrant& g) { g.epoch = 9'007'199'254'740'992; }, false},
      {"revision 2^53", [](SupportGrant& g) { g.grant_revision = 9'007'199'254'740'992; }, false},
      {"policy revision 0", [](SupportGrant& g) { g.policy_revision = 0; }, false},
      {"another room", [](SupportGrant& g) { g.room_id = "room-2"; }, false},
      {"room with a slash", [](SupportGrant& g) { g.room_id = "room/1"; }, false},
      {"three participants",
       [](SupportGrant& g) { g.participants = {{"a", "A", "k", false}, {"b", "B", "k", false}, {"c", "C", "k", false}}; },
       false},
      {"two with one id", [](SupportGrant& g) { g.participants = {{"a", "A", "k", false}, {"a", "B", "k", false}}; },
       false},
      {"no participants", [](SupportGrant& g) { g.participants.clear(); }, true},
      {"label of 128", [](SupportGrant& g) { g.participants[0].label = std::string(128, 'x'); }, true},
      {"label of 129", [](SupportGrant& g) { g.participants[0].label = std::string(129, 'x'); }, false},
      {"label with a tab", [](SupportGrant& g) { g.participants[0].label = "a\tb"; }, false},
      {"label with DEL", [](SupportGrant& g) { g.participants[0].label = "a\x7f"; }, false},
      {"label with U+0085", [](SupportGrant& g) { g.participants[0].label = "a\xC2\x85"; }, false},
      {"accented label", [](SupportGrant& g) { g.participants[0].label = "J\xC3\xB6rg \xE2\x80\x94 \xF0\x9F\x98\x80"; },
       true},
      {"empty label", [](SupportGrant& g) { g.participants[0].label = ""; }, false},
      {"kind of 33", [](SupportGrant& g) { g.participants[0].kind = std::string(33, 'k'); }, false},
      {"id with a blank", [](SupportGrant& g) { g.participants[0].id = "p 1"; }, false},
      {"identifier alphabet", [](SupportGrant& g) { g.controller_session_id = "a-b.c:d_E9"; }, true},
      {"human with a bridge", [](SupportGrant& g) { g.ai_bridge_id = "bridge-1"; }, true},
      {"human without connection", [](SupportGrant& g) { g.controller_connection_id.reset(); }, false},
      {"ai without bridge", [](SupportGrant& g) { g.controller_kind = ControllerKind::kAi; }, false},
      {"ai with bridge",
       [](SupportGrant& g) {
         g.controller_kind = ControllerKind::kAi;
         g.ai_bridge_id = "bridge-1";
       },
       true},
      {"none with a session",
       [](SupportGrant& g) {
         g.controller_kind = ControllerKind::kNone;
         g.controller_connection_id.reset();
       },
       false},
      {"none without ids",
       [](SupportGrant& g) {
         g.controller_kind = ControllerKind::kNone;
         g.controller_session_id.reset();
         g.controller_connection_id.reset();
         g.ai_bridge_id = "bridge-1";
       },
       true},
      {"session id of 129", [](SupportGrant& g) { g.controller_session_id = std::string(129, 's'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SupportGrant g = valid_grant();
    c.change(g);
    auto result = validate_grant(g, g.room_id == "room-2" ? "room-1" : g.room_id, kNow);
    EXPECT_EQ(result.ok(), c.valid);
    if (!result.ok()) {
      EXPECT_EQ(result.error(), kGrantInvalid);
    }
  }
  SupportGrant g = valid_grant();
  g.expires_at_ms = UINT64_MAX;
  EXPECT_TRUE(validate_grant(g, "room-1", UINT64_MAX - 1).ok()) << "the upper bound saturates";
}

TEST(SupportGrantRules, TheJsonFormIsStrictAndWrittenInDeclaredOrder) {
  SupportGrant g = valid_grant();
  g.participants.push_back({"p-2", "Bob", "operator", true});
  const std::string text = support_grant_text(g);
  EXPECT_EQ(text,
            R"({"schema_version":1,"room_id":"room-1","epoch":1,"grant_revision":1,"controller_kind":"human",)"
            R"("controller_session_id":"media-session-1","controller_connection_id":"7","ai_bridge_id":null,)"
            R"("expires_at_ms":1700000060000,"policy_revision":3,"require_local_confirmation":false,)"
            R"("show_session_window_when_tray_active":false,"participants":[{"id":"p-1","label":"Alice",)"
            R"("kind":"viewer","can_control":false},{"id":"p-2","label":"Bob","kind":"operator","can_control":true}]})");
  auto back = parse_support_grant(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, g);

  const Json body = Json::parse(text);
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    bool ok;
  } cases[] = {
      {"ids missing", [](Json& j) { j.erase("ai_bridge_id"); }, true},
      {"participants missing", [](Json& j) { j.erase("participants"); }, false},
      {"an unknown key", [](Json& j) { j["grant_revison"] = 1; }, false},
      {"an unknown participant key", [](Json& j) { j["participants"][0]["role"] = "x"; }, false},
      {"kind in capitals", [](Json& j) { j["controller_kind"] = "HUMAN"; }, false},
      {"epoch 1.0", [](Json& j) { j["epoch"] = 1.0; }, false},
      {"epoch negative", [](Json& j) { j["epoch"] = -1; }, false},
      {"epoch as text", [](Json& j) { j["epoch"] = "1"; }, false},
      {"flag as number", [](Json& j) { j["require_local_confirmation"] = 0; }, false},
      {"null participants", [](Json& j) { j["participants"] = nullptr; }, false},
      {"schema beyond 32 bits", [](Json& j) { j["schema_version"] = 4294967296ull; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = body;
    c.change(j);
    EXPECT_EQ(parse_support_grant(j.dump()).ok(), c.ok);
  }
  std::string repeated = text;
  repeated.insert(1, R"("epoch":2,)");
  EXPECT_FALSE(parse_support_grant(repeated).ok());
}

TEST(SupportGrantRules, ParticipantSubsetComparesAllFourFields) {
  const std::vector<SupportParticipant> one = {{"a", "A", "k", false}};
  const std::vector<SupportParticipant> other = {{"a", "A", "k", true}};
  EXPECT_FALSE(participant_subset(one, other));
  EXPECT_TRUE(participant_subset({}, one));
  EXPECT_TRUE(participant_subset({}, {}));
  EXPECT_FALSE(participant_subset(one, {}));
  EXPECT_TRUE(participant_subset(one, {{"b", "B", "k", false}, {"a", "A", "k", false}}));
}

TEST(SupportGrantRules, EnvelopeDigestIsSha256OfTheCompactEnvelope) {
  core::SignedEnvelope e{2, "admin-signing-1", "eyJhIjoxfQ", "c2lnbmF0dXJl"};
  const std::string compact =
      R"({"version":2,"key_id":"admin-signing-1","payload_b64":"eyJhIjoxfQ","signature_b64":"c2lnbmF0dXJl"})";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(compact.data()), compact.size(), md);
  EXPECT_EQ(digest_envelope(e), core::encoding::hex_lower(std::span<const std::uint8_t>(md, sizeof md)));
  EXPECT_EQ(digest_envelope(e), digest_envelope(e));
  for (int field = 0; field < 4; ++field) {
    core::SignedEnvelope changed = e;
    switch (field) {
      case 0: changed.version = 3; break;
      case 1: changed.key_id += "x"; break;
      case 2: changed.payload_b64 += "A"; break;
      case 3: changed.signature_b64 += "A"; break;
    }
    EXPECT_NE(digest_envelope(changed), digest_envelope(e)) << field;
  }
}

class DecodeGrantTest : public ::testing::Test {
 protected:
  Result<SupportGrant, std::string> decode(const GrantSpec& spec) {
    return decode_grant(world_.grant(spec), now_ms());
  }
  SupportWorld world_;
};

TEST_F(DecodeGrantTest, EachStepHasItsCode) {
  const struct {
    const char* name;
    std::function<void(GrantSpec&)> change;
    std::string_view code;
  } cases[] = {
      {"wrong kind", [](GrantSpec& s) { s.kind = "support_control "; }, kMessageKindInvalid},
      {"no body", [](GrantSpec& s) { s.omit_body = true; }, kGrantMissing},
      {"null body", [](GrantSpec& s) { s.edit_body = [](Json& j) { j = nullptr; }; }, kGrantInvalid},
      {"body not a grant", [](GrantSpec& s) { s.edit_body = [](Json& j) { j.erase("epoch"); }; }, kGrantInvalid},
      {"no session id", [](GrantSpec& s) { s.omit_session_id = true; }, kRoomMissing},
      {"session id of another room", [](GrantSpec& s) { s.session_id = "room-2"; }, kGrantInvalid},
      {"invalid grant", [](GrantSpec& s) { s.epoch = 0; }, kGrantInvalid},
      {"envelope outlives the grant", [](GrantSpec& s) { s.payload_expires_in_ms = 600'001; }, kGrantExpiryInvalid},
      {"another policy revision", [](GrantSpec& s) { s.policy_revision = 4; }, kPolicyMismatch},
      {"another confirmation flag", [](GrantSpec& s) { s.require_local_confirmation = true; }, kPolicyMismatch},
      {"another window flag", [](GrantSpec& s) { s.show_session_window_when_tray_active = true; }, kPolicyMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrantSpec spec;
    c.change(spec);
    auto decoded = decode(spec);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.code);
  }
  GrantSpec same_ms;
  same_ms.payload_expires_in_ms = same_ms.expires_in_ms;
  EXPECT_TRUE(decode(same_ms).ok());
}

TEST_F(DecodeGrantTest, SignatureDeviceAndBodyAreTheAdminsAlone) {
  core::SignedEnvelope e = world_.grant();
  auto decoded = decode_grant(e, now_ms());
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->room_id, "room-1");
  EXPECT_EQ(decoded->controller_kind, ControllerKind::kHuman);
  auto again = decode_grant(e, now_ms());
  ASSERT_TRUE(again.ok()) << "no replay ledger: the same envelope decodes again";
  EXPECT_EQ(*again, *decoded);

  core::SignedEnvelope tampered = e;
  tampered.signature_b64[5] = tampered.signature_b64[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decode_grant(tampered, now_ms()).error(), kSignatureOrLeaseRejected);
  EXPECT_EQ(decode_grant(e, now_ms() + 700'000).error(), kSignatureOrLeaseRejected) << "expired";

  // A body given twice, or with a repeated member, is refused though the
  // signature holds.
  const std::string body = SupportWorld::grant_body({}).dump();
  const std::string payload = R"({"device_id":")" + std::string(testing::kSupportDevice) +
                              R"(","message_id":"m-2","issued_at_ms":)" + std::to_string(now_ms()) +
                              R"(,"expires_at_ms":)" + std::to_string(now_ms() + 60'000) +
                              R"(,"kind":"support_control","session_id":"room-1","body":)" + body;
  EXPECT_EQ(decode_grant(world_.signer().envelope(payload + R"(,"body":)" + body + "}", testing::kSupportSigningKeyId),
                         now_ms())
                .error(),
            kGrantInvalid);
  std::string repeated = body;
  repeated.insert(1, R"("epoch":1,)");
  EXPECT_EQ(decode_grant(world_.signer().envelope(payload.substr(0, payload.size() - body.size()) + repeated + "}",
                                                  testing::kSupportSigningKeyId),
                         now_ms())
                .error(),
            kGrantInvalid);
}

TEST_F(DecodeGrantTest, WithoutAPolicyInForceNoGrantDecodes) {
  world_.remove_policy();
  EXPECT_EQ(decode({}).error(), kPolicyUnavailable);
  EXPECT_EQ(policy_flags().error(), kPolicyUnavailable);
  world_.write_policy(5, true, true);
  auto flags = policy_flags();
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, (PolicyFlags{5, true, true}));
}

TEST_F(DecodeGrantTest, AnUnusableAdminKeyRefusesEveryEnvelope) {
  const std::string key = world_.signer().public_key_b64();
  const auto raw = *core::encoding::base64url_decode(key);
  const std::string padded = core::encoding::base64_encode(raw);  // with "=" padding
  const std::string short_key =
      core::encoding::base64url_encode(std::span<const std::uint8_t>(raw.data(), raw.size() - 1));
  const std::string long_key = core::encoding::base64url_encode(std::string(33, 'k'));
  for (const std::string& bad : {padded, short_key, long_key}) {
    SCOPED_TRACE(bad);
    reset_runtime_for_testing();
    ASSERT_TRUE(init(world_.data_dir(), testing::kSupportDevice, testing::kSupportSigningKeyId, bad,
                     RuntimeHost::kCaptureHelper)
                    .ok());
    EXPECT_EQ(decode({}).error(), kIdentityInvalidForGrants);
  }
  reset_runtime_for_testing();
  EXPECT_EQ(decode({}).error(), kNotInitialized);
}

}  // namespace
}  // namespace ostrel::service::support_runtime
