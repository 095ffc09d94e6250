// The enrollment claim against the in-process claim server: nonce rules,
// the retry state through its four states, the one fallback after 404, the
// failure texts of the exchange, and what every failure leaves behind.
#include "enrollment_preparation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "identity/identity.hpp"
#include "installation_settings.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/security.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
using testing::FakeClaimServer;
using testing::FixedWallClock;
using testing::TestAdmin;

const std::string kNonce = "00112233445566778899aabbccddeeff";

class EnrollmentPreparation : public ::testing::Test {
 protected:
  EnrollmentPreparation() {
    context_.post = server_.post();
    context_.clock = &clock_;
  }

  ProvisioningConfig config(const std::string& nonce = kNonce) const {
    ProvisioningConfig c;
    c.provisioning_version = 2;
    c.claim_nonce = nonce;
    c.server.address = "https://control.example/";
    c.device.agent_id = "Front desk";
    c.enrollment.token = testing::kToken;
    c.defaults = {30, "auto", "webrtc_only", false};
    c.expected_admin_fingerprint = admin_.fingerprint();
    c.security = admin_.security("claim-" + nonce);
    return c;
  }
  BootstrapConfig blank_template() const {
    BootstrapConfig t = testing::valid_bootstrap();
    t.provisioning_version = 2;
    t.device.id = "";
    t.expected_admin_fingerprint = admin_.fingerprint();
    return t;
  }
  std::string prepare(ProvisioningConfig& c, const std::string& token = testing::kToken) {
    auto r = prepare_enrollment(c, data_, token, context_);
    return r.ok() ? "ok" : r.error();
  }
  std::string prepare() {
    ProvisioningConfig c = config();
    return prepare(c);
  }
  nlohmann::json claim_state() const {
    auto text = pf::read_whole_file(data_ / "installer-claim.json");
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  void set_claim_state(const nlohmann::json& state) const {
    ostrel::testing::write_file(data_ / "installer-claim.json", state.dump());
  }

  testing::StandinHost host_;
  TestAdmin admin_;
  FakeClaimServer server_{admin_};
  FixedWallClock clock_;
  ClaimContext context_;
  fs::path data_ = pf::default_data_directory();
};

TEST_F(EnrollmentPreparation, SmallRules) {
  EXPECT_EQ(enrollment_token_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(accepts_enrollment_response_kind("enrollment_prepared"));
  EXPECT_TRUE(accepts_enrollment_response_kind("installer_claim_response"));
  EXPECT_FALSE(accepts_enrollment_response_kind("Enrollment_Prepared"));
  EXPECT_FALSE(accepts_enrollment_response_kind("enrollment_prepare"));
  const std::string retry(kClaimRetryableText);
  EXPECT_EQ(enrollment_request_error(401, R"({"code":"enrollment-token-rejected"})"), "enrollment-token-rejected");
  EXPECT_EQ(enrollment_request_error(401, ""), retry);
  EXPECT_EQ(enrollment_request_error(401, R"({"code":"other"})"), retry);
  EXPECT_EQ(enrollment_request_error(401, R"(["enrollment-token-rejected"])"), retry);
  EXPECT_EQ(enrollment_request_error(403, R"({"code":"enrollment-token-rejected"})"), retry);
  EXPECT_EQ(enrollment_request_error(std::nullopt, ""), retry);
}

TEST_F(EnrollmentPreparation, OtherVersionsPassUnchanged) {
  ProvisioningConfig c = config();
  c.provisioning_version = 1;
  const ProvisioningConfig before = c;
  EXPECT_EQ(prepare(c), "ok");
  EXPECT_EQ(c, before);
  BootstrapConfig t = testing::valid_bootstrap();
  EXPECT_TRUE(prepare_enrollment_nonce(t, data_, context_).ok());
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_TRUE(server_.seen.empty());
}

TEST_F(EnrollmentPreparation, TheNonceComesFromTheStoredAttemptThenTheTemplateThenRandom) {
  BootstrapConfig no_label = blank_template();
  no_label.device.agent_id.reset();
  EXPECT_EQ(prepare_enrollment_nonce(no_label, data_, context_).error(),
            "device.agent_id must be supplied before preparing device enrollment");
  EXPECT_FALSE(fs::exists(data_));

  BootstrapConfig upper = blank_template();
  upper.claim_nonce = std::string(32, 'A');
  EXPECT_EQ(prepare_enrollment_nonce(upper, data_, context_).error(), "installer handoff nonce is invalid");
  EXPECT_TRUE(fs::exists(data_ / "agent-hpke-key.json"));
  EXPECT_FALSE(fs::exists(data_ / "installer-claim.json"));
  EXPECT_TRUE(pf::security_matches(data_, pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_TRUE(pf::security_matches(data_.parent_path(), pf::kSddlSystemAdministratorsFullControlFolder).value());

  pf::simulate_random_failure(true);
  BootstrapConfig fresh = blank_template();
  EXPECT_EQ(prepare_enrollment_nonce(fresh, data_, context_).error(), "could not create a secure enrollment nonce");
  pf::simulate_random_failure(false);
  ASSERT_TRUE(prepare_enrollment_nonce(fresh, data_, context_).ok());
  ASSERT_TRUE(fresh.claim_nonce);
  EXPECT_TRUE(valid_claim_nonce(*fresh.claim_nonce));
  const nlohmann::json state = claim_state();
  EXPECT_EQ(state["claim_nonce"], *fresh.claim_nonce);
  EXPECT_EQ(state["server_origin"], "https://control.example");
  EXPECT_FALSE(state.contains("result"));
  EXPECT_TRUE(pf::security_matches(data_ / "installer-claim.json", pf::kSddlSystemAdministratorsOnly).value());

  // The stored attempt's nonce wins over a template's; the origin's
  // trailing "/" do not matter.
  BootstrapConfig again = blank_template();
  again.claim_nonce = kNonce;
  again.server.address = "https://control.example/";
  ASSERT_TRUE(prepare_enrollment_nonce(again, data_, context_).ok());
  EXPECT_EQ(again.claim_nonce, fresh.claim_nonce);

  BootstrapConfig other_token = blank_template();
  other_token.enrollment.token = "Ek-other-Abc123!";
  EXPECT_EQ(prepare_enrollment_nonce(other_token, data_, context_).error(), kClaimForeignText);
  nlohmann::json schema = state;
  schema["schema_version"] = 2;
  set_claim_state(schema);
  EXPECT_EQ(prepare_enrollment_nonce(again, data_, context_).error(), kClaimForeignText);
  nlohmann::json bad_nonce = state;
  bad_nonce["claim_nonce"] = std::string(31, 'a');
  set_claim_state(bad_nonce);
  EXPECT_EQ(prepare_enrollment_nonce(again, data_, context_).error(), "protected enrollment nonce is invalid");
  ostrel::testing::write_file(data_ / "installer-claim.json", "{");
  EXPECT_EQ(prepare_enrollment_nonce(again, data_, context_).error(), "protected enrollment state is invalid");
  EXPECT_TRUE(server_.seen.empty());
}

TEST_F(EnrollmentPreparation, AClaimIsWrittenBeforeItIsSentAndAnsweredOnceForGood) {
  server_.on_post = [this] {
    // Claimed, not answered, when the request goes out.
    const nlohmann::json state = claim_state();
    EXPECT_EQ(state.value("claim_nonce", ""), kNonce);
    EXPECT_FALSE(state.contains("signed_response"));
  };
  ProvisioningConfig c = config();
  ASSERT_EQ(prepare(c), "ok");
  ASSERT_EQ(server_.seen.size(), 1u);
  EXPECT_EQ(server_.seen[0].url, "https://control.example/api/v2/enrollment/prepare");
  EXPECT_EQ(server_.seen[0].envelope_kind, "enrollment_prepare");
  auto key = core::AgentE2eKey::load_existing(data_ / "agent-hpke-key.json");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(server_.seen[0].claim, R"({"version":1,"claim_nonce":")" + kNonce +
                                       R"(","agent_id":"Front desk","enrollment_token":")" + testing::kToken +
                                       R"(","device_public_key_b64":")" + key->public_key_b64() + R"("})");
  EXPECT_EQ(c.device.id, server_.assignment.entity_id);
  EXPECT_EQ(c.enrollment.token, server_.assignment.enrollment_ticket);
  const nlohmann::json completed = claim_state();
  EXPECT_TRUE(completed.contains("result") && completed.contains("signed_response"));
  EXPECT_EQ(completed["token_sha256"], enrollment_token_digest(testing::kToken));
  EXPECT_TRUE(fs::exists(data_ / "device-identity.json"));

  // Completed: no network; the identity is written again.
  server_.on_post = [] { ADD_FAILURE() << "a completed claim was sent again"; };
  fs::remove(data_ / "device-identity.json");
  ProvisioningConfig again = config();
  again.server.address = "https://control.example//";  // the same origin
  EXPECT_EQ(prepare(again), "ok");
  again.server.address = c.server.address;
  EXPECT_EQ(again, c);
  EXPECT_TRUE(fs::exists(data_ / "device-identity.json"));

  // Answered but not completed (a crash before the result was stored).
  nlohmann::json answered = completed;
  answered.erase("result");
  set_claim_state(answered);
  ProvisioningConfig resumed = config();
  EXPECT_EQ(prepare(resumed), "ok");
  EXPECT_EQ(resumed, c);

  // A stored result that differs from the answer's.
  nlohmann::json tampered = claim_state();
  tampered["result"]["enrollment_ticket"] = std::string(40, 'x');
  set_claim_state(tampered);
  EXPECT_EQ(prepare(), "protected enrollment response changed after preparation");
  EXPECT_EQ(claim_state(), tampered);

  // Other inputs are refused; the nonce counts here.
  set_claim_state(completed);
  EXPECT_EQ(prepare(resumed = config(std::string(32, 'e'))), kClaimForeignText);
  ProvisioningConfig other = config();
  EXPECT_EQ(prepare(other, "Ek-other-Abc123!"), kClaimForeignText);
}

TEST_F(EnrollmentPreparation, AnExpiredStoredAnswerFailsEveryRunAndStays) {
  ASSERT_EQ(prepare(), "ok");
  const nlohmann::json stored = claim_state();
  FixedWallClock later(1'700'000'001'000 + 300'000);
  context_.clock = &later;
  server_.on_post = [] { ADD_FAILURE() << "a stored answer was requested again"; };
  EXPECT_EQ(prepare(), "signed enrollment preparation response was rejected");
  EXPECT_EQ(prepare(), "signed enrollment preparation response was rejected");
  EXPECT_EQ(claim_state(), stored);
}

TEST_F(EnrollmentPreparation, TheExchangeFailsWithItsTextAndLeavesTheClaimToRetry) {
  using Answer = FakeClaimServer::Answer;
  struct Row {
    std::string name;
    std::vector<Answer> answers;
    std::string response_kind;
    std::string result;
    std::vector<std::string> routes;
  };
  const std::string prepare_route = "https://control.example/api/v2/enrollment/prepare";
  const std::string claims_route = "https://control.example/api/v2/installer/claims";
  const std::string retry(kClaimRetryableText);
  const std::vector<Row> rows = {
      {"404 then the fallback", {{404, ""}}, "", "ok", {prepare_route, claims_route}},
      {"404 on both", {{404, ""}, {404, ""}}, "", retry, {prepare_route, claims_route}},
      {"410 is no fallback", {{410, ""}}, "", retry, {prepare_route}},
      {"500 is no fallback", {{500, ""}}, "", retry, {prepare_route}},
      {"a rejected token", {{401, R"({"code":"enrollment-token-rejected"})"}}, "", "enrollment-token-rejected",
       {prepare_route}},
      {"401 without a body", {{401, ""}}, "", retry, {prepare_route}},
      {"an empty 2xx", {{200, ""}}, "", "encrypted enrollment response was invalid", {prepare_route}},
      {"a 2xx of another shape", {{204, R"({"version":1})"}}, "", "encrypted enrollment response was invalid",
       {prepare_route}},
      {"the fallback's kind on the primary route", {}, "installer_claim_response", "ok", {prepare_route}},
      {"a kind in other letter case", {}, "Enrollment_Prepared", "encrypted enrollment response binding is invalid",
       {prepare_route}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data_);
    server_.seen.clear();
    server_.scripted = row.answers;
    server_.response_kind = row.response_kind;
    EXPECT_EQ(prepare(), row.result);
    std::vector<std::string> routes;
    for (const auto& s : server_.seen) routes.push_back(s.url);
    EXPECT_EQ(routes, row.routes);
    if (row.result != "ok") {
      // The claim stays for the next run, which sends the same nonce.
      EXPECT_EQ(claim_state()["claim_nonce"], kNonce);
      EXPECT_FALSE(claim_state().contains("signed_response"));
      EXPECT_FALSE(fs::exists(data_ / "device-identity.json"));
    }
  }
  // The fallback seals the same claim as "installer_claim".
  fs::remove_all(data_);
  server_.seen.clear();
  server_.scripted = {{404, ""}};
  server_.response_kind.clear();
  ASSERT_EQ(prepare(), "ok");
  ASSERT_EQ(server_.seen.size(), 2u);
  EXPECT_EQ(server_.seen[1].envelope_kind, "installer_claim");
  EXPECT_EQ(server_.seen[1].claim, server_.seen[0].claim);

  // A malformed Admin HPKE key fails the sealing before anything is sent.
  fs::remove_all(data_);
  server_.seen.clear();
  ProvisioningConfig c = config();
  c.security.admin_hpke_public_key = "short";
  EXPECT_EQ(prepare(c), "could not encrypt enrollment preparation");
  EXPECT_TRUE(server_.seen.empty());
  EXPECT_EQ(claim_state()["claim_nonce"], kNonce);

  ProvisioningConfig no_nonce = config();
  no_nonce.claim_nonce = std::string(32, 'A');
  EXPECT_EQ(prepare(no_nonce), "enrollment nonce is invalid");
  ProvisioningConfig no_label = config();
  no_label.device.agent_id.reset();
  EXPECT_EQ(prepare(no_label), "enrollment Agent ID is missing");
}

}  // namespace
}  // namespace ostrel::provision
