// Installation in process, as far as it goes without the network: the
// service's environment entries, the reconciliation of a fresh claim-based
// configuration with an enrolled identity, and install_config's refusals
// and its enrolled re-run (identity kept, consent kept, service restarted,
// no enrollment) through the icacls.exe and sc.exe stand-ins and a service
// that only runs.
#include "installation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "installation_settings.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/service_control.hpp"
#include "support/provision_fixtures.hpp"
#include "trust/credentials.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
namespace reg = ostrel::platform::registry;
namespace sc = ostrel::platform::service_control;
using testing::FixedWallClock;
using testing::TestAdmin;

constexpr std::uint64_t kNow = 1'700'000'001'000;
const std::string kEntity = "3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b";
const std::string kNonce = "00112233445566778899aabbccddeeff";

// Any enrollment here is a fault: the transport fails the test.
class NoNetwork final : public core::HeartbeatTransport {
 public:
  Result<std::string, std::string> enroll_json(std::string_view url, std::string_view) override {
    ADD_FAILURE() << "enrolled at " << url;
    return fail(std::string("no network"));
  }
  Result<core::HeartbeatReply, std::string> post_json(std::string_view url, std::string_view,
                                                      std::string_view) override {
    ADD_FAILURE() << "posted to " << url;
    return fail(std::string("no network"));
  }
};

ProvisioningConfig configuration(const TestAdmin& admin, std::uint8_t version, const std::string& device_id) {
  ProvisioningConfig c;
  c.provisioning_version = version;
  c.server.address = "https://control.example/";
  c.device = {device_id, "Front desk"};
  c.enrollment.token = testing::kToken;
  c.defaults = {45, "dxgi", "webrtc_only", false};
  c.expected_admin_fingerprint = admin.fingerprint();
  c.security = admin.security(device_id);
  return c;
}

TEST(ServiceEnvironment, TheEntriesInTheirOrder) {
  TestAdmin admin;
  ProvisioningConfig c = configuration(admin, 2, kEntity);
  const std::string descriptor =
      core::encoding::base64_encode(json::write(c.security.admin_hpke_descriptor, json::Layout::kCompact,
                                                json::KeyOrder::kSorted)
                                        .value());
  auto entries = service_environment_entries(c, true);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(*entries, (std::vector<std::string>{
                          "OSTREL_CONTROL_ENDPOINT=https://control.example/api/v2/agents/heartbeat",
                          "OSTREL_DEVICE_ID=" + kEntity,
                          "OSTREL_ADMIN_SIGNING_KEY_ID=" + admin.signing_key_id(),
                          "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + admin.signing_public_key(),
                          "OSTREL_ADMIN_HPKE_KEY_ID=" + admin.hpke_key_id(),
                          "OSTREL_ADMIN_HPKE_PUBLIC_KEY=" + admin.hpke_public_key(),
                          "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64=" + descriptor,
                          "OSTREL_MINIMUM_PROTOCOL_VERSION=2",
                          "OSTREL_ALLOW_SECURE_DESKTOP_INPUT=1",
                          "OSTREL_HEARTBEAT_INTERVAL_SECONDS=45",
                          "OSTREL_CAPTURE_BACKEND=dxgi",
                          "OSTREL_DATA_DIRECTORY=C:\\ProgramData\\OstrelControl\\Agent",
                          "OSTREL_FRAME_CONTROL_ENDPOINT=https://control.example/api/v2",
                          "OSTREL_AGENT_ID=Front desk",
                      }));
  // Version 1 has no route prefix; no Agent ID, no entry.
  c.provisioning_version = 1;
  c.device.agent_id.reset();
  entries = service_environment_entries(c, false);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->front(), "OSTREL_CONTROL_ENDPOINT=https://control.example/agents/heartbeat");
  EXPECT_EQ(entries->at(8), "OSTREL_ALLOW_SECURE_DESKTOP_INPUT=0");
  EXPECT_EQ(entries->back(), "OSTREL_FRAME_CONTROL_ENDPOINT=https://control.example");
  EXPECT_EQ(entries->size(), 13u);
}

class Reconcile : public ::testing::Test {
 public:  // the rows of EachRefusal change the fixture
  Reconcile() {
    fetch_ = [this](std::string_view origin, std::string_view device,
                    std::string_view fingerprint) -> Result<core::admin_identity::AdminIdentity, std::string> {
      fetched_.push_back(std::string(origin) + " " + std::string(device) + " " + std::string(fingerprint));
      return fetched_identity_;
    };
    fetched_identity_ = {admin_.signing_key_id(), admin_.signing_public_key(), admin_.hpke_key_id(),
                         admin_.hpke_public_key(), admin_.descriptor(kEntity)};
    stored_ = configuration(admin_, 2, kEntity);
    fresh_ = configuration(admin_, 2, "");
    fresh_.claim_nonce = kNonce;
    fresh_.security = admin_.security("claim-" + kNonce);
    fresh_.defaults.heartbeat_interval_seconds = 60;
  }
  std::string outcome() {
    json::Value stored = to_value(stored_);
    json::make_document(stored);
    auto r = reconcile_enrolled_config(fresh_, stored, kNow, fetch_);
    return r.ok() ? "accepted" : r.error();
  }

  TestAdmin admin_;
  AdminIdentityFetch fetch_;
  core::admin_identity::AdminIdentity fetched_identity_;
  std::vector<std::string> fetched_;
  ProvisioningConfig stored_;
  ProvisioningConfig fresh_;
};

TEST_F(Reconcile, TheStoredIdentityWithTheFetchedSecurity) {
  json::Value stored = to_value(stored_);
  json::make_document(stored);
  auto r = reconcile_enrolled_config(fresh_, stored, kNow, fetch_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fetched_, (std::vector<std::string>{"https://control.example " + kEntity + " " + admin_.fingerprint()}));
  EXPECT_EQ(r->device, stored_.device);
  EXPECT_EQ(r->server, stored_.server);
  EXPECT_EQ(r->claim_nonce, std::nullopt);
  EXPECT_EQ(r->provisioning_version, 2);
  EXPECT_EQ(r->security.admin_hpke_descriptor, admin_.descriptor(kEntity));
  EXPECT_EQ(r->defaults.heartbeat_interval_seconds, 60u);
}

TEST_F(Reconcile, EachRefusal) {
  struct Row {
    std::string name;
    std::function<void(Reconcile&)> change;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"a fresh config with a device id", [](Reconcile& t) { t.fresh_.device.id = "device-1"; },
       "only a fresh blank-ID V2 config can be reconciled to an enrolled identity"},
      {"no nonce", [](Reconcile& t) { t.fresh_.claim_nonce.reset(); },
       "only a fresh blank-ID V2 config can be reconciled to an enrolled identity"},
      {"stored version 3", [](Reconcile& t) { t.stored_.provisioning_version = 3; },
       "protected agent configuration has an unsupported identity"},
      {"stored protocol 1", [](Reconcile& t) { t.stored_.security.minimum_protocol_version = 1; },
       "protected agent configuration has an unsupported identity"},
      {"stored id no UUID", [](Reconcile& t) { t.stored_.device.id = "device-1"; },
       "protected agent configuration has an invalid UUID identity"},
      {"stored v2 without a label", [](Reconcile& t) { t.stored_.device.agent_id.reset(); },
       "protected V2 identity has no Agent ID"},
      {"stored v2 with a bad label", [](Reconcile& t) { t.stored_.device.agent_id = " "; },
       "protected V2 identity has an invalid Agent ID"},
      {"stored v1 with a slash",
       [](Reconcile& t) {
         t.stored_.provisioning_version = 1;
         t.stored_.device.id = "a/b";
       },
       "protected agent configuration has an invalid legacy identity"},
      {"stored v1 with a dot is fine",
       [](Reconcile& t) {
         t.stored_.provisioning_version = 1;
         t.stored_.device.id = "device.1";
         t.fetched_identity_.admin_hpke_descriptor = t.admin_.descriptor("device.1");
       },
       "accepted"},
      {"another server", [](Reconcile& t) { t.fresh_.server.address = "https://other.example"; },
       "protected agent state belongs to a different server or accepted Admin fingerprint"},
      {"the same server with another trailing slash", [](Reconcile& t) { t.stored_.server.address = "https://control.example"; },
       "accepted"},
      {"a stored key of another fingerprint", [](Reconcile& t) { t.stored_.expected_admin_fingerprint = std::string(64, 'A'); t.fresh_.expected_admin_fingerprint = std::string(64, 'A'); },
       "live Admin signing fingerprint does not match the accepted fingerprint"},
      {"another signing key", [](Reconcile& t) { t.fresh_.security.admin_signing_key_id = "ed25519-other"; },
       "current Admin signing identity does not match the protected agent trust"},
      {"a descriptor for the stored id", [](Reconcile& t) { t.fresh_.security.admin_hpke_descriptor = t.admin_.descriptor(kEntity); },
       "Admin HPKE descriptor signature is invalid for this device"},
      {"a refreshed signing key that differs", [](Reconcile& t) { t.fetched_identity_.admin_signing_key_id = "ed25519-new"; },
       "refreshed Admin signing identity does not match the protected agent trust"},
      {"a refreshed HPKE key id that differs", [](Reconcile& t) { t.fetched_identity_.admin_hpke_key_id = "hpke-new"; },
       "refreshed Admin HPKE identity does not match the protected agent trust"},
      {"a refreshed descriptor for another device",
       [](Reconcile& t) { t.fetched_identity_.admin_hpke_descriptor = t.admin_.descriptor("someone"); },
       "Admin HPKE descriptor signature is invalid for this device"},
  };
  const ProvisioningConfig stored = stored_;
  const ProvisioningConfig fresh = fresh_;
  const core::admin_identity::AdminIdentity fetched = fetched_identity_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stored_ = stored;
    fresh_ = fresh;
    fetched_identity_ = fetched;
    row.change(*this);
    EXPECT_EQ(outcome(), row.result);
  }
}

}  // namespace
}  // namespace ostrel::provision

namespace ostrel::provision {
namespace {

class InstallConfig : public ::testing::Test {
 protected:
  InstallConfig() {
    sc::ServiceConfig service;
    service.service_name = "OstrelAgent";
    service.binary_path = OSTREL_TEST_SERVICE;
    EXPECT_TRUE(sc::create_service(service).ok());
    context_.data_directory = data_;
    context_.fetch_admin_identity = [](std::string_view, std::string_view, std::string_view)
        -> Result<core::admin_identity::AdminIdentity, std::string> { return fail(std::string("no fetch here")); };
    context_.claim.post = [](std::string_view, std::string_view) -> Result<core::HttpsGetReply, core::HttpsGetError> {
      ADD_FAILURE() << "claimed";
      return fail(core::HttpsGetError::kTransport);
    };
    context_.claim.clock = &clock_;
    context_.clock = &clock_;
    context_.transport = std::make_shared<NoNetwork>();
    context_.warnings = &warnings_;
    source_ = host_.root() / "provisioning.json";
    ostrel::testing::write_file(source_, "{}");
  }
  ~InstallConfig() override {
    auto status = sc::query_service_status("OstrelAgent");
    if (status.ok() && status->status.current_state != sc::kServiceStopped) {
      (void)sc::stop_service("OstrelAgent", std::chrono::seconds(20));
    }
  }

  void enroll_machine(const std::string& stored_text) {
    fs::create_directories(data_);
    ostrel::testing::write_file(data_ / "device-credential.json",
                                core::write_persisted_credential({2, "at-" + std::string(40, 'k')}).value());
    if (!stored_text.empty()) ostrel::testing::write_file(data_ / "ostrel-agent.json", stored_text);
  }
  std::string install(const ProvisioningConfig& c) {
    InstallArguments arguments;
    arguments.source = source_;
    auto r = install_config(c, arguments, context_);
    return r.ok() ? "ok" : r.error();
  }
  std::vector<nlohmann::json> service_starts() const {
    std::vector<nlohmann::json> starts;
    auto text = pf::read_whole_file(host_.root() / "test-service.log");
    if (!text) return starts;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) starts.push_back(nlohmann::json::parse(line));
    return starts;
  }
  std::vector<nlohmann::json> wait_for_starts(std::size_t count) const {
    for (int i = 0; i < 1000 && service_starts().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return service_starts();
  }

  testing::StandinHost host_;
  TestAdmin admin_;
  FixedWallClock clock_{kNow};
  fs::path data_ = pf::default_data_directory();
  fs::path source_;
  std::ostringstream warnings_;
  InstallContext context_;
};

TEST_F(InstallConfig, RefusalsBeforeAnythingIsWritten) {
  const ProvisioningConfig v1 = configuration(admin_, 1, "device-1");
  auto stored_v1 = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json stored = nlohmann::json::parse(config_without_enrollment(v1).value());
    change(stored);
    return stored.dump();
  };
  struct Row {
    std::string name;
    std::string credential_and_stored;  // "none", or the stored text with a credential
    std::string result;
  };
  const std::string refused =
      "protected agent state belongs to a different server or accepted Admin fingerprint; refusing to overwrite it";
  const std::vector<Row> rows = {
      {"a credential without its configuration", "", "agent credential exists without its protected configuration; "
                                                      "refusing to guess its identity"},
      {"an unreadable configuration", "{", "protected agent configuration is invalid"},
      {"no server", stored_v1([](auto& s) { s.erase("server"); }), "protected agent configuration has no server identity"},
      {"no fingerprint", stored_v1([](auto& s) { s["expected_admin_fingerprint"] = nullptr; }),
       "protected agent configuration has no accepted Admin identity"},
      {"another server", stored_v1([](auto& s) { s["server"]["address"] = "https://other.example"; }), refused},
      {"another fingerprint", stored_v1([](auto& s) { s["expected_admin_fingerprint"] = std::string(64, 'B'); }), refused},
      {"no device", stored_v1([](auto& s) { s["device"]["id"] = ""; }), "protected agent configuration has no device identity"},
      {"version 3", stored_v1([](auto& s) { s["provisioning_version"] = 3; }),
       "protected agent configuration uses an unsupported identity version"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data_);
    enroll_machine(row.credential_and_stored);
    EXPECT_EQ(install(v1), row.result);
    EXPECT_FALSE(fs::exists(data_ / "enrollment-token.txt"));
  }
  fs::remove_all(data_);
  ProvisioningConfig no_token = v1;
  no_token.enrollment.token.clear();
  EXPECT_EQ(install(no_token), "a one-time enrollment token is required to finish setup");
  EXPECT_TRUE(pf::security_matches(data_, pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_TRUE(service_starts().empty());
}

TEST_F(InstallConfig, AnEnrolledReRunKeepsTheIdentityAndConsentAndRestartsTheService) {
  // As a first run left it: the stored configuration names "https://host/",
  // version "1" as text (read as 1), and the service runs with its consent.
  ProvisioningConfig first = configuration(admin_, 1, "device-1");
  nlohmann::json stored = nlohmann::json::parse(config_without_enrollment(first).value());
  stored["provisioning_version"] = "1";
  enroll_machine(stored.dump());
  ostrel::testing::write_file(data_ / "enrollment-token.txt", testing::kToken);  // left over
  ASSERT_TRUE(reg::seed::multi_sz_value(reg::RootKey::kLocalMachine, std::string(kServiceKeyPath), "Environment",
                                        {"OSTREL_ALLOW_SECURE_DESKTOP_INPUT=1"})
                  .ok());
  ASSERT_TRUE(sc::start_service("OstrelAgent").ok());
  ASSERT_EQ(wait_for_starts(1).size(), 1u);

  // The same server without the slash, another device id and interval: the
  // stored identity stays, the new defaults are written.
  ProvisioningConfig again = first;
  again.server.address = "https://control.example";
  again.device.id = "renamed";
  again.device.agent_id = "Other label";
  again.defaults.heartbeat_interval_seconds = 90;
  ASSERT_EQ(install(again), "ok");

  const auto starts = wait_for_starts(2);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["pid"], starts[0]["pid"]);
  const nlohmann::json& env = starts[1]["environment"];
  EXPECT_EQ(env["OSTREL_DEVICE_ID"], "device-1");
  EXPECT_EQ(env["OSTREL_AGENT_ID"], "Front desk");
  EXPECT_EQ(env["OSTREL_ALLOW_SECURE_DESKTOP_INPUT"], "1");
  EXPECT_EQ(env["OSTREL_HEARTBEAT_INTERVAL_SECONDS"], "90");
  EXPECT_EQ(env["OSTREL_CONTROL_ENDPOINT"], "https://control.example/agents/heartbeat");
  auto config = sc::query_service_config("OstrelAgent");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->start_type, sc::kServiceAutoStart);
  EXPECT_TRUE(config->delayed_auto_start);
  EXPECT_FALSE(fs::exists(data_ / "enrollment-token.txt"));
  EXPECT_FALSE(fs::exists(source_));
  EXPECT_EQ(warnings_.str(), "");
  // The stored configuration is the first run's.
  EXPECT_EQ(nlohmann::json::parse(ostrel::testing::read_file(data_ / "ostrel-agent.json")), stored);
}

TEST_F(InstallConfig, AFailedStartLeavesTheServiceDisabled) {
  ProvisioningConfig first = configuration(admin_, 1, "device-1");
  enroll_machine(config_without_enrollment(first).value());
  sc::ServiceConfigChange change;
  change.binary_path = (host_.root() / "no-such-program").string();
  ASSERT_TRUE(sc::change_service_config("OstrelAgent", change).ok());
  EXPECT_TRUE(install(first).starts_with("service command failed: [SC] StartService FAILED 2:"));
  auto config = sc::query_service_config("OstrelAgent");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->start_type, sc::kServiceDisabled);
  // The environment was written all the same; the source stays.
  EXPECT_EQ(installed_secure_desktop_consent(), SecureDesktopConsent::kNotAllowed);
  EXPECT_TRUE(fs::exists(source_));
}

}  // namespace
}  // namespace ostrel::provision
