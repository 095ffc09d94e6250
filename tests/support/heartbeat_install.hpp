// A provisioned installation with its publisher wired to the test control
// plane: credentials on the install's data directory, a durable verifier and
// the HTTP transport trusting the control plane's CA. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "control_plane.hpp"
#include "identity/heartbeat.hpp"
#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "provisioned_install.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::testing {

class HeartbeatInstallTest : public ::testing::Test {
 protected:
  // Provisions with `options_json` (POST /__control/provision options).
  void provision(const std::string& options_json = "{}") {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    ProvisionOptions options;
    options.options_json = options_json;
    options.data_directory = data_.path() / "data";
    options.write_registry = false;
    auto install = provisioned_install(*plane_, options);
    ASSERT_TRUE(install.ok()) << install.error();
    install_ = std::move(install).value();
    auto creds = core::AgentCredentials::open(install_->data_directory);
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    credentials_ = std::make_unique<core::AgentCredentials>(std::move(creds).value());
    auto verifier = core::AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), install_->device_id,
        install_->data_directory / core::kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok());
    verifier_ = std::move(verifier).value();
  }

  std::string endpoint() const { return *install_->environment_value("OSTREL_CONTROL_ENDPOINT"); }

  std::shared_ptr<core::HeartbeatTransport> transport(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    core::HeartbeatHttpOptions options;
    options.connect_timeout = options.read_timeout = options.write_timeout = options.request_timeout = timeout;
    options.extra_ca_file = plane_->ca_file();
    return std::make_shared<core::HttpHeartbeatTransport>(std::make_shared<core::HeartbeatHttpAgent>(options));
  }

  // The publisher as the agent loop builds it.
  core::HeartbeatPublisher publisher(std::shared_ptr<core::HeartbeatTransport> through = nullptr) {
    auto p = core::HeartbeatPublisher::create(endpoint(), install_->device_id, *credentials_,
                                              through ? through : transport(), *core::system_clocks().wall);
    EXPECT_TRUE(p.ok()) << p.error().message();
    auto with_agent = p->with_agent_id(*install_->environment_value("OSTREL_AGENT_ID"));
    EXPECT_TRUE(with_agent.ok());
    core::IdentitySyncContext context{plane_->origin(),
                                      plane_->admin_signing_key_id(),
                                      plane_->admin_signing_public_key(),
                                      plane_->admin_signing_fingerprint(),
                                      plane_->admin_hpke_key_id(),
                                      plane_->admin_hpke_public_key()};
    return with_agent->with_identity_sync_context(context).with_e2e_security(
        plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key(), verifier_);
  }

  std::optional<core::identity::AgentIdentityRecord> stored_record() const {
    auto r = core::identity::read_identity_record(install_->data_directory / "device-identity.json");
    if (!r) return std::nullopt;
    return std::move(r).value();
  }

  nlohmann::json last_opened(const std::string& route) {
    auto recorded = plane_->requests(route);
    EXPECT_TRUE(recorded.ok());
    if (!recorded || recorded->empty()) return {};
    EXPECT_EQ(recorded->back().error, "");
    return nlohmann::json::parse(recorded->back().opened, nullptr, false);
  }

  ScopedHostRoot host_;
  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<ProvisionedInstall> install_;
  std::unique_ptr<core::AgentCredentials> credentials_;
  std::shared_ptr<core::AdminMessageVerifier> verifier_;
};

}  // namespace ostrel::testing
