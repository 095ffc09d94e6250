// Enrollment of a provisioned installation against the test control plane:
// base-mode envelope out, a signed agent token sealed to our key back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "heartbeat_install.hpp"
#include "ostrel/platform/security.hpp"
#include "reports/inventory/inventory.hpp"

namespace ostrel::core {
namespace {

using Json = nlohmann::json;

inventory::HostInventory host() {
  inventory::HostInventory inv;
  inv.hostname = "pc-enroll";
  inv.os = {"Windows", 10, 0, 22631};
  inv.cpu_logical_count = 2;
  return inv;
}

class EnrollmentInteropTest : public testing::HeartbeatInstallTest {};

TEST_F(EnrollmentInteropTest, PendingInstallationEnrollsAndStoresItsToken) {
  provision(R"({"state":"pending","agent_id":"agent-enroll"})");
  ASSERT_TRUE(plane_->set_state(Json{{"enrollment_token", install_->enrollment_token}}.dump()).ok());
  auto st = publisher().enroll(host());
  ASSERT_TRUE(st.ok()) << st.error().message();

  auto state = Json::parse(*plane_->control("GET", "/__control/state"));
  EXPECT_EQ(credentials_->agent_token(), state["agent_token"].get<std::string>());
  EXPECT_EQ(state["agent_public_key"], credentials_->e2e_public_key());
  EXPECT_FALSE(credentials_->enrollment_token().has_value());
  EXPECT_FALSE(std::filesystem::exists(install_->data_directory / "enrollment-token.txt"));
  EXPECT_EQ(stored_record()->state, identity::IdentityState::kActive);

  const Json body = last_opened("POST /api/v2/devices");
  EXPECT_EQ(body["id"], install_->device_id);
  EXPECT_EQ(body["name"], "pc-enroll");
  EXPECT_EQ(body["metadata"], (Json{{"agent", "ostrel-agent"},
                                    {"os", {{"family", "Windows"}, {"major", 10}, {"minor", 0}, {"build", 22631}}},
                                    {"agent_id", "agent-enroll"}}));
  EXPECT_EQ(body["enrollment_token"], install_->enrollment_token);
  EXPECT_FALSE(body.contains("initial_console_policy"));

  // Enrolled: the next call only reconciles.
  ASSERT_TRUE(publisher().enroll(host()).ok());
  EXPECT_EQ(plane_->requests("POST /api/v2/devices")->size(), 1u);
}

TEST_F(EnrollmentInteropTest, DataDirectoryAndStoredCredentialReadBackProtected) {
  provision(R"({"state":"pending"})");
  ASSERT_TRUE(plane_->set_state(Json{{"enrollment_token", install_->enrollment_token}}.dump()).ok());
  auto st = publisher().enroll(host());
  ASSERT_TRUE(st.ok()) << st.error().message();

  namespace pf = platform;
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  const auto& data = install_->data_directory;
  EXPECT_EQ(pf::read_sddl(data).value_or(""), pf::kSddlSystemAdministratorsFullControlFolder);
  EXPECT_TRUE(pf::security_matches(data, pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_EQ(mode(data), perms::owner_all | perms::group_all);
  EXPECT_EQ(pf::read_owner_sid(data).value_or(""), pf::kSidSystem);

  // What the agent wrote itself (the token, its key, the identity record it
  // turned active) inherits the folder's entries.
  for (const char* name : {"device-credential.json", "agent-hpke-key.json", "device-identity.json"}) {
    const auto file = data / name;
    EXPECT_EQ(pf::read_sddl(file).value_or(""), "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)") << name;
    EXPECT_EQ(mode(file), perms::owner_all | perms::group_all) << name;
    EXPECT_EQ(pf::read_owner_sid(file).value_or(""), pf::kSidSystem) << name;
  }
}

TEST_F(EnrollmentInteropTest, LegacyInstallationEnrollsAtDevices) {
  provision(R"({"api_route":"","device_id":"legacy-dev-1"})");
  ASSERT_TRUE(publisher().enroll(host()).ok());
  EXPECT_EQ(plane_->requests("POST /devices")->size(), 1u);
  EXPECT_EQ(last_opened("POST /devices")["id"], "legacy-dev-1");
}

TEST_F(EnrollmentInteropTest, RefusedOrUnprovenAnswersChangeNothing) {
  provision();
  const struct {
    const char* behaviour;
    const char* error;
  } cases[] = {
      {R"({"mode":"refuse"})", "heartbeat transport failed: HTTP status 403"},
      {R"({"status":500})", "heartbeat transport failed: HTTP status 500"},
      {R"({"mode":"reply","faults":{"envelopeKind":"enrollment"}})",
       "heartbeat transport failed: encrypted enrollment response metadata mismatch"},
      {R"({"mode":"reply","faults":{"envelopeDeviceId":"someone-else"}})",
       "heartbeat transport failed: encrypted enrollment response metadata mismatch"},
      {R"({"mode":"reply","faults":{"tamperCiphertext":true}})",
       "heartbeat transport failed: HPKE message authentication failed"},
      {R"({"mode":"reply","payload_kind":"session_grant"})",
       "heartbeat transport failed: unexpected signed enrollment response kind"},
      {R"({"mode":"reply","agent_token":7})",
       "heartbeat transport failed: signed enrollment response omitted agent token"},
      {R"({"mode":"reply","payload":{"expired":true}})",
       "heartbeat transport failed: signed message is not currently valid"},
      {R"({"mode":"reply","sign":{"wrongKey":true}})",
       "heartbeat transport failed: signed message signature is invalid"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(plane_->script("POST /api/v2/devices", std::string("[") + c.behaviour + "]").ok());
    auto st = publisher().enroll(host());
    ASSERT_FALSE(st.ok()) << c.behaviour;
    EXPECT_EQ(st.error().message(), c.error) << c.behaviour;
    EXPECT_FALSE(credentials_->has_agent_token()) << c.behaviour;
    EXPECT_EQ(credentials_->enrollment_token(), install_->enrollment_token) << c.behaviour;
  }
  // The signed answer of an accepted enrollment is not accepted twice.
  ASSERT_TRUE(publisher().enroll(host()).ok());
  ASSERT_TRUE(std::filesystem::remove(install_->data_directory / "device-credential.json"));
  testing::write_file(install_->data_directory / "enrollment-token.txt", install_->enrollment_token);
  auto reopened = AgentCredentials::open(install_->data_directory);
  ASSERT_TRUE(reopened.ok());
  *credentials_ = std::move(reopened).value();
  ASSERT_TRUE(plane_->script("POST /api/v2/devices", R"([{"mode":"reply","payload":{"reuseMessageId":true}}])").ok());
  auto replayed = publisher().enroll(host());
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().message(), "heartbeat transport failed: signed message was already processed");
}

}  // namespace
}  // namespace ostrel::core
