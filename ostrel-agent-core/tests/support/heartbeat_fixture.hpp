// A publisher wired to a fake transport and a fake Admin in a temporary data
// directory, with a fixed clock and a small inventory; shared by the
// publisher, enrollment and identity sync tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "identity/heartbeat.hpp"
#include "identity/identity.hpp"
#include "reports/inventory/inventory.hpp"
#include "support/heartbeat_fakes.hpp"
#include "temp_dir.hpp"
#include "trust/credentials.hpp"

namespace ostrel::testing {

inline constexpr const char* kHeartbeatOrigin = "https://cp.example";
inline constexpr const char* kV2Endpoint = "https://cp.example/api/v2/agents/heartbeat";
inline constexpr const char* kLegacyEndpoint = "https://cp.example/agents/heartbeat";
inline constexpr const char* kEntityId = "0b6f3c1e-8d2a-4f5b-9c7d-1e2f3a4b5c6d";
inline constexpr const char* kEnrollmentToken = "Ek-abcdefA1!";
inline const std::string kAgentToken = "at-" + std::string(40, 'x');

inline core::inventory::HostInventory small_inventory() {
  core::inventory::HostInventory inv;
  inv.capabilities = {"support_room_v1"};
  inv.hostname = "pc-1";
  inv.os = {"Windows", 10, 0, 19045};
  inv.cpu_logical_count = 4;
  inv.physical_memory_bytes = 8;
  inv.fixed_disks = {{"C:\\", 100, 40}};
  inv.user_state = core::inventory::UserState::kInteractiveUser;
  return inv;
}

class HeartbeatFixture : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return dir_.path() / "data"; }
  std::filesystem::path record_path() const { return data_dir() / "device-identity.json"; }

  core::AgentCredentials& credentials() {
    if (!credentials_) {
      auto c = core::AgentCredentials::open(data_dir(), clock_.clocks());
      EXPECT_TRUE(c.ok());
      credentials_ = std::make_unique<core::AgentCredentials>(std::move(c).value());
    }
    return *credentials_;
  }

  void put_enrollment_token(const std::string& token = kEnrollmentToken) {
    std::filesystem::create_directories(data_dir());
    write_file(data_dir() / "enrollment-token.txt", token);
    credentials_.reset();
  }

  // A publisher with every builder step done.
  core::HeartbeatPublisher publisher(const std::string& endpoint = kV2Endpoint,
                                     const std::string& device_id = kEntityId, bool with_context = true,
                                     bool with_security = true) {
    auto p = core::HeartbeatPublisher::create(endpoint, device_id, credentials(), transport_, *clock_.clocks().wall);
    EXPECT_TRUE(p.ok()) << p.error().message();
    core::HeartbeatPublisher out = std::move(p).value();
    if (with_context) out = out.with_identity_sync_context(admin_.context(kHeartbeatOrigin));
    if (with_security) {
      if (!verifier_ || verifier_->device_id() != device_id) verifier_ = admin_.verifier(device_id);
      out = out.with_e2e_security(admin_.hpke_key_id(), admin_.hpke_public_key(), verifier_);
    }
    return out;
  }

  // A record that matches the context, for device `entity` (legacy id optional).
  core::identity::AgentIdentityRecord record(core::identity::IdentityState state,
                                             const std::string& entity = kEntityId,
                                             std::optional<std::string> legacy = std::nullopt) const {
    core::identity::AgentIdentityRecord r;
    r.entity_id = entity;
    r.agent_id = "agent-old";
    r.server_origin = kHeartbeatOrigin;
    r.admin_signing_key_id = admin_.signing_key_id();
    r.admin_signing_fingerprint = admin_.signing_fingerprint();
    r.admin_hpke_key_id = admin_.hpke_key_id();
    r.device_key_reference = "agent-hpke-key.json";
    r.state = state;
    r.legacy_device_id = std::move(legacy);
    return r;
  }

  void put_record(const core::identity::AgentIdentityRecord& r) {
    std::filesystem::create_directories(data_dir());
    auto text = core::identity::serialize_identity_record(r);
    ASSERT_TRUE(text.ok());
    write_file(record_path(), *text);
  }

  std::optional<core::identity::AgentIdentityRecord> stored_record() const {
    auto r = core::identity::read_identity_record(record_path());
    if (!r) return std::nullopt;
    return std::move(r).value();
  }

  TempDir dir_;
  core::FakeClock clock_;
  FakeAdmin admin_{dir_.path() / "admin"};
  std::unique_ptr<core::AgentCredentials> credentials_;
  std::shared_ptr<FakeHeartbeatTransport> transport_ = std::make_shared<FakeHeartbeatTransport>();
  std::shared_ptr<core::AdminMessageVerifier> verifier_;
};

}  // namespace ostrel::testing
