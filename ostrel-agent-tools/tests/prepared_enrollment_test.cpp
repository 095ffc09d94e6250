// The signed claim answer: each check in its order with the text it gives,
// and the assignment that writes the pending identity record before the
// configuration takes anything.
#include "prepared_enrollment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "identity/identity.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/security.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

namespace pf = ostrel::platform;
using testing::ClaimAssignment;
using testing::TestAdmin;

constexpr std::uint64_t kNow = 1'700'000'001'000;
const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kLabel = "Front desk";

class PreparedEnrollment : public ::testing::Test {
 protected:
  PreparedEnrollment() { assignment_.agent_id = kLabel; }

  ClaimTrust trust() const {
    return ClaimTrust{admin_.signing_key_id(), admin_.signing_public_key(), admin_.hpke_key_id(),
                      admin_.hpke_public_key()};
  }
  core::SignedEnvelope answer(const ClaimAssignment& a, const std::string& kind = "enrollment_prepare",
                              const std::string& claim_id = "claim-" + kNonce, std::uint64_t expires = kNow + 60'000,
                              const std::string& extra_body = "") const {
    return admin_.sign(testing::claim_answer_payload(admin_, claim_id, kind, a, kNow - 1000, expires, extra_body));
  }
  std::string outcome(const core::SignedEnvelope& envelope, std::uint64_t now = kNow) const {
    auto r = validate_enrollment_prepared(envelope, trust(), kNonce, kLabel, now);
    return r.ok() ? "accepted" : r.error();
  }

  TestAdmin admin_;
  ClaimAssignment assignment_;
};

TEST_F(PreparedEnrollment, EachCheckInItsOrder) {
  EXPECT_EQ(outcome(answer(assignment_)), "accepted");
  EXPECT_EQ(outcome(answer(assignment_, "installer_claim")), "accepted");

  const std::string mismatch = "signed enrollment response does not match this installation";
  struct Row {
    std::string name;
    std::function<core::SignedEnvelope()> make;
    std::string result;
  };
  auto with = [this](std::function<void(ClaimAssignment&)> change) {
    return [this, change] {
      ClaimAssignment a = assignment_;
      change(a);
      return answer(a);
    };
  };
  const std::vector<Row> rows = {
      {"signed for another nonce", [&] { return answer(assignment_, "enrollment_prepare", "claim-" + std::string(32, 'f')); },
       "signed enrollment preparation response was rejected"},
      {"expired", [&] { return answer(assignment_, "enrollment_prepare", "claim-" + kNonce, kNow); },
       "signed enrollment preparation response was rejected"},
      {"the envelope's kind as purpose", [&] { return answer(assignment_, "enrollment_prepared"); },
       "signed enrollment response has an unexpected purpose"},
      {"a sixth member", [&] { return answer(assignment_, "enrollment_prepare", "claim-" + kNonce, kNow + 60'000, R"("x":1)"); },
       "signed enrollment response body is invalid"},
      {"an upper-case entity id", with([](ClaimAssignment& a) { a.entity_id = "3F1C2B4A-5D6E-4F70-8A9B-0C1D2E3F4A5B"; }),
       mismatch},
      {"a version-1 entity id", with([](ClaimAssignment& a) { a.entity_id = "3f1c2b4a-5d6e-1f70-8a9b-0c1d2e3f4a5b"; }),
       mismatch},
      {"another label", with([](ClaimAssignment& a) { a.agent_id = "front desk"; }), mismatch},
      {"another nonce", with([](ClaimAssignment& a) { a.claim_nonce = std::string(32, 'e'); }), mismatch},
      {"a ticket of 31", with([](ClaimAssignment& a) { a.enrollment_ticket = std::string(31, 't'); }), mismatch},
      {"a ticket of 513", with([](ClaimAssignment& a) { a.enrollment_ticket = std::string(513, 't'); }), mismatch},
      {"a ticket with '+'", with([](ClaimAssignment& a) { a.enrollment_ticket = std::string(40, 't') + "+"; }), mismatch},
      {"a ticket of 32", with([](ClaimAssignment& a) { a.enrollment_ticket = std::string(32, 't'); }), "accepted"},
      {"a ticket of 512", with([](ClaimAssignment& a) { a.enrollment_ticket = std::string(512, 't'); }), "accepted"},
      {"a descriptor for the claim id", with([](ClaimAssignment& a) { a.descriptor_device = "claim-" + kNonce; }),
       "assigned Admin key descriptor signature is invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(row.make()), row.result);
  }

  // The body itself: missing, null, not an object.
  for (const std::string& body : {std::string(""), std::string(R"("body":null,)"), std::string(R"("body":"x",)")}) {
    SCOPED_TRACE(body);
    const std::string payload = R"({"device_id":"claim-)" + kNonce +
                                R"(","message_id":"m1","issued_at_ms":1700000000000,"expires_at_ms":1700000060000,)" +
                                body + R"("kind":"enrollment_prepare"})";
    EXPECT_EQ(outcome(admin_.sign(payload)), "signed enrollment response body is missing");
  }
  // A descriptor that is no envelope, or names another HPKE key.
  ClaimAssignment a = assignment_;
  const std::string payload = testing::claim_answer_payload(admin_, "claim-" + kNonce, "enrollment_prepare", a,
                                                            kNow, kNow + 60'000);
  // As the payload writer lays it out.
  const auto laid_out = [](const json::Value& v) {
    return nlohmann::json::parse(json::write(v, json::Layout::kCompact, json::KeyOrder::kDocument).value()).dump();
  };
  const std::string ours = laid_out(admin_.descriptor(a.entity_id));
  ASSERT_NE(payload.find(ours), std::string::npos);
  std::string no_envelope = payload;
  no_envelope.replace(no_envelope.find(ours), ours.size(), "[1,2]");
  EXPECT_EQ(outcome(admin_.sign(no_envelope)), "assigned Admin key descriptor is invalid");
  TestAdmin::DescriptorOptions other;
  other.hpke_public_key = admin_.hpke_public_key() + "=";
  std::string padded = payload;
  padded.replace(padded.find(ours), ours.size(), laid_out(admin_.descriptor(a.entity_id, other)));
  EXPECT_EQ(outcome(admin_.sign(padded)), "assigned Admin descriptor does not match the accepted Admin identity");

  // A key that forms no verifier.
  auto bad = validate_enrollment_prepared(answer(assignment_), ClaimTrust{"", admin_.signing_public_key(), "", ""},
                                          kNonce, kLabel, kNow);
  EXPECT_EQ(bad.error(), "Admin signing identity is invalid");
}

TEST_F(PreparedEnrollment, TheAssignmentWritesThePendingRecordFirst) {
  testing::StandinHost host;
  const auto data = pf::default_data_directory();
  std::filesystem::create_directories(data);
  auto result = validate_enrollment_prepared(answer(assignment_), trust(), kNonce, kLabel, kNow);
  ASSERT_TRUE(result.ok()) << result.error();

  ProvisioningConfig config;
  config.provisioning_version = 2;
  config.server.address = "https://control.example//";
  config.device.agent_id = kLabel;
  config.enrollment.token = testing::kToken;
  config.expected_admin_fingerprint = admin_.fingerprint();
  config.security = admin_.security("claim-" + kNonce);

  ProvisioningConfig refused = config;
  refused.expected_admin_fingerprint = "not hex";
  EXPECT_EQ(assign_prepared_identity(*result, refused, data).error(), "assigned identity record failed validation");
  EXPECT_FALSE(std::filesystem::exists(data / "device-identity.json"));
  EXPECT_EQ(refused.device.id, "");

  ASSERT_TRUE(assign_prepared_identity(*result, config, data).ok());
  auto record = core::identity::read_identity_record(data / "device-identity.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->state, core::identity::IdentityState::kPending);
  EXPECT_EQ(record->server_origin, "https://control.example");
  EXPECT_EQ(record->device_key_reference, "agent-hpke-key.json");
  EXPECT_EQ(record->legacy_device_id, std::nullopt);
  EXPECT_EQ(record->entity_id, assignment_.entity_id);
  EXPECT_TRUE(pf::security_matches(data / "device-identity.json", pf::kSddlSystemAdministratorsOnly).value());
  EXPECT_EQ(config.device.id, assignment_.entity_id);
  EXPECT_EQ(config.enrollment.token, assignment_.enrollment_ticket);
  EXPECT_EQ(config.security.admin_hpke_descriptor, result->entity_descriptor);
}

}  // namespace
}  // namespace ostrel::provision
