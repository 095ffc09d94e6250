// A provisioned installation issued by the test control plane and laid out in
// a host root is accepted by the service configuration as it stands, and the
// control plane's faults are refused with the service's own texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_loop/service_config.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "provisioned_install.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {
namespace {

namespace reg = ostrel::platform::registry;
using service::kOwnedEnvironmentNames;
using service::ServiceConfig;

class ProvisioningFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
  }
  void TearDown() override {
    for (std::string_view name : kOwnedEnvironmentNames) platform::unset_env(name);
  }

  // Provisions, adds the agent's own device key (made at enrollment) and
  // exports the environment as the service control manager would.
  ProvisionedInstall provision(const std::string& options_json = "{}") {
    ProvisionOptions options;
    options.options_json = options_json;
    auto install = provisioned_install(*plane_, options);
    EXPECT_TRUE(install.ok()) << install.error();
    if (!install.ok()) return {};
    auto key = core::AgentE2eKey::open(install->data_directory);
    EXPECT_TRUE(key.ok());
    install->export_environment(kOwnedEnvironmentNames);
    return std::move(install).value();
  }

  std::string rejection() {
    auto config = ServiceConfig::from_environment();
    return config.ok() ? std::string("<accepted>") : config.error();
  }

  ScopedHostRoot host_;
  std::unique_ptr<ControlPlane> plane_;
};

TEST_F(ProvisioningFixture, ServiceConfigurationAcceptsProvisionedInstallation) {
  const ProvisionedInstall install = provision(R"({"heartbeat_interval_seconds": 12})");
  EXPECT_EQ(install.data_directory, platform::default_data_directory());

  auto config = ServiceConfig::from_environment();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->api_origin, plane_->origin());
  EXPECT_EQ(config->control_endpoint, plane_->origin() + "/api/v2/agents/heartbeat");
  EXPECT_EQ(config->device_id, install.device_id);
  EXPECT_EQ(config->device_id, install.entity_id);
  EXPECT_EQ(config->data_directory, install.data_directory);
  EXPECT_EQ(config->admin_signing_key_id, plane_->admin_signing_key_id());
  EXPECT_EQ(config->admin_hpke_key_id, plane_->admin_hpke_key_id());
  EXPECT_EQ(config->admin_hpke_public_key, plane_->admin_hpke_public_key());
  EXPECT_EQ(config->agent_id, std::optional<std::string>("ostrel-test-agent"));
  EXPECT_EQ(config->heartbeat_interval, std::chrono::seconds(12));

  // The record is byte for byte what the agent itself would write.
  auto record = core::identity::read_identity_record(install.data_directory / "device-identity.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->admin_signing_fingerprint, plane_->admin_signing_fingerprint());
  EXPECT_EQ(core::identity::serialize_identity_record(record.value()).value(), install.identity_record_text);
  EXPECT_EQ(read_file(install.data_directory / "enrollment-token.txt"), install.enrollment_token);

  // The service Environment value holds the same entries.
  auto key = reg::open_key(reg::Key::root(reg::RootKey::kLocalMachine),
                           platform::utf16::from_utf8_lossy(kServiceKeyPath), 0, reg::kKeyRead);
  ASSERT_TRUE(key.ok());
  auto value = reg::read_value(key.value(), u"Environment");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->type, reg::kRegMultiSz);
  EXPECT_EQ(value->data, reg::multi_sz_bytes(install.environment));
}

TEST_F(ProvisioningFixture, ShortLivedDescriptorIsAcceptedWhileCurrent) {
  provision(R"({"descriptor": {"ttl_ms": 600000}})");
  EXPECT_EQ(rejection(), "<accepted>");
}

TEST_F(ProvisioningFixture, ProvisioningFaultsAreRefused) {
  const std::string signature = "admin HPKE key descriptor signature rejected: ";
  const std::string mismatch = "v2 agent identity record does not match service configuration";
  const struct {
    const char* options;
    std::string message;
  } cases[] = {
      {R"({"descriptor": {"expired": true}})", signature + "signed message is not currently valid"},
      {R"({"descriptor": {"device_id": "another-device"}})", signature + "signed message targets another device"},
      {R"({"descriptor": {"tamper": true}})", signature + "signed message signature is invalid"},
      {R"({"state": "retirement_pending"})", mismatch},
      {R"({"fingerprint_case": "lower"})", mismatch},
      {R"({"record_server_origin": "https://elsewhere.example.test"})", mismatch},
      {R"({"omit_identity_record": true})", "v2 agent identity record is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    provision(c.options);
    EXPECT_EQ(rejection(), c.message);
  }
}

TEST_F(ProvisioningFixture, KeyDescriptorControlCallIssuesRequestedDescriptors) {
  const ProvisionedInstall install = provision();
  ASSERT_EQ(rejection(), "<accepted>");
  const struct {
    std::string query;
    std::string message;
  } cases[] = {
      {"", "<accepted>"},
      {"&ttl_ms=600000", "<accepted>"},
      {"&expired=1", "admin HPKE key descriptor signature rejected: signed message is not currently valid"},
      {"&for_device=another-device",
       "admin HPKE key descriptor signature rejected: signed message targets another device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = plane_->control("GET", "/__control/key-descriptor?device_id=" + install.device_id + c.query);
    ASSERT_TRUE(answer.ok()) << answer.error();
    const std::string marker = "\"descriptor_b64\":\"";
    const auto start = answer->find(marker) + marker.size();
    platform::set_env("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", answer->substr(start, answer->find('"', start) - start));
    EXPECT_EQ(rejection(), c.message);
  }
}

}  // namespace
}  // namespace ostrel::testing
