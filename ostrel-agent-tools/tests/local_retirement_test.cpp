// Local retirement in process, as far as it goes before the request: the
// identity record, the two configuration mirrors with their safe-file rule
// and agreement, the credentials; and the removal of an earlier
// retirement's tombstone after a fresh UUID claim.
#include "local_retirement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/identity.hpp"
#include "protected_paths.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "identity/retirement.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
using testing::TestAdmin;

const std::string kEntity = "3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b";

class LocalRetirement : public ::testing::Test {
 public:  // the rows change the fixture
  LocalRetirement() {
    fs::create_directories(data_);
    config_.provisioning_version = 2;
    config_.server.address = "https://control.example/";
    config_.device = {kEntity, "Front desk"};
    config_.defaults = {30, "auto", "webrtc_only", false};
    config_.expected_admin_fingerprint = admin_.fingerprint();
    config_.security = admin_.security(kEntity);
    record_.entity_id = kEntity;
    record_.agent_id = "Front desk";
    record_.server_origin = "https://control.example";
    record_.admin_signing_key_id = admin_.signing_key_id();
    record_.admin_signing_fingerprint = admin_.fingerprint();
    record_.admin_hpke_key_id = admin_.hpke_key_id();
    record_.device_key_reference = "agent-hpke-key.json";
    record_.state = core::identity::IdentityState::kActive;
  }
  static std::string text(const ProvisioningConfig& c) { return write_provisioning_config(c).value(); }
  std::string retire() {
    std::ostringstream out;
    auto r = retire_local_identity(data_, out);
    EXPECT_EQ(out.str(), "");
    return r.ok() ? "ok" : r.error();
  }
  void write_record() const {
    ostrel::testing::write_file(data_ / "device-identity.json",
                                core::identity::serialize_identity_record(record_).value());
  }

  testing::StandinHost host_;
  TestAdmin admin_;
  fs::path data_ = host_.root() / "data";
  ProvisioningConfig config_;
  core::identity::AgentIdentityRecord record_;
};

TEST_F(LocalRetirement, TheProtectedFilesMustProveOneInstallationFirst) {
  const std::string no_token = "agent credential is unavailable; authenticated retirement cannot be requested";
  const std::string unsafe = "protected agent config is not a safe regular file";
  struct Row {
    std::string name;
    std::function<void(LocalRetirement&)> arrange;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"no record", [](auto& t) { fs::remove(t.data_ / "device-identity.json"); }, "could not read protected agent identity"},
      {"a record that is no record", [](auto& t) { ostrel::testing::write_file(t.data_ / "device-identity.json", "{"); },
       "protected agent identity is invalid"},
      {"a record that fails validation",
       [](auto& t) {
         t.record_.entity_id = "x";
         t.write_record();
       },
       "protected agent identity failed validation"},
      {"no mirror", [](auto& t) { fs::remove(t.data_ / "ostrel-agent.json"); }, "could not find protected agent config"},
      {"only agent.json",
       [](auto& t) { fs::rename(t.data_ / "ostrel-agent.json", t.data_ / "agent.json"); }, no_token},
      {"both, but for a slash and the token",
       [](auto& t) {
         ProvisioningConfig other = t.config_;
         other.server.address = "https://control.example";
         other.enrollment.token = testing::kToken;
         ostrel::testing::write_file(t.data_ / "agent.json", text(other));
       },
       no_token},
      {"both, another HPKE key",
       [](auto& t) {
         ProvisioningConfig other = t.config_;
         other.security.admin_hpke_public_key = t.admin_.signing_public_key();
         ostrel::testing::write_file(t.data_ / "agent.json", text(other));
       },
       "protected agent config mirrors disagree on identity or trust"},
      {"a mirror that is a directory",
       [](auto& t) {
         fs::remove(t.data_ / "ostrel-agent.json");
         fs::create_directory(t.data_ / "ostrel-agent.json");
       },
       unsafe},
      {"a mirror that is a link",
       [](auto& t) {
         fs::rename(t.data_ / "ostrel-agent.json", t.host_.root() / "elsewhere.json");
         fs::create_symlink(t.host_.root() / "elsewhere.json", t.data_ / "ostrel-agent.json");
       },
       unsafe},
      {"a mirror of 1,048,577 bytes",
       [](auto& t) {
         std::string big = text(t.config_);
         big.resize(1'048'577, ' ');
         ostrel::testing::write_file(t.data_ / "ostrel-agent.json", big);
       },
       unsafe},
      {"a mirror of 1,048,576 bytes",
       [](auto& t) {
         std::string big = text(t.config_);
         big.resize(1'048'576, ' ');
         ostrel::testing::write_file(t.data_ / "ostrel-agent.json", big);
       },
       no_token},
      {"a mirror that is no configuration", [](auto& t) { ostrel::testing::write_file(t.data_ / "ostrel-agent.json", "[]"); },
       "protected agent config is invalid"},
      {"a record of another server",
       [](auto& t) {
         t.record_.server_origin = "https://other.example";
         t.write_record();
       },
       "protected config does not match the active installation identity"},
      {"a legacy id compared instead of the entity id",
       [](auto& t) {
         t.record_.legacy_device_id = "device-1";
         t.write_record();
       },
       "protected config does not match the active installation identity"},
      {"a legacy id that matches",
       [](auto& t) {
         t.record_.legacy_device_id = "device-1";
         t.write_record();
         ProvisioningConfig legacy = t.config_;
         legacy.device.id = "device-1";
         ostrel::testing::write_file(t.data_ / "ostrel-agent.json", text(legacy));
       },
       no_token},
  };
  const ProvisioningConfig config = config_;
  const core::identity::AgentIdentityRecord record = record_;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    config_ = config;
    record_ = record;
    write_record();
    ostrel::testing::write_file(data_ / "ostrel-agent.json", text(config_));
    row.arrange(*this);
    EXPECT_EQ(retire(), row.result);
  }
  // Nothing was deleted or written by the refusals.
  EXPECT_FALSE(fs::exists(data_ / "retirement-ack.json"));
  EXPECT_FALSE(fs::exists(data_ / "server-retired.json"));
}

TEST_F(LocalRetirement, TheTombstoneGoesOnlyAfterAFreshUuidClaim) {
  const std::string only_uuid = "only an activated UUID identity can replace a retired installation";
  ProvisioningConfig v1 = config_;
  v1.provisioning_version = 1;
  EXPECT_EQ(clear_retired_tombstone_after_fresh_uuid_claim(v1, data_).error(), only_uuid);
  ProvisioningConfig upper = config_;
  upper.device.id = "3F1C2B4A-5D6E-4F70-8A9B-0C1D2E3F4A5B";
  EXPECT_EQ(clear_retired_tombstone_after_fresh_uuid_claim(upper, data_).error(), only_uuid);
  EXPECT_EQ(clear_retired_tombstone_after_fresh_uuid_claim(config_, data_).error(),
            "protected device identity record is missing");
  write_record();
  EXPECT_TRUE(clear_retired_tombstone_after_fresh_uuid_claim(config_, data_).ok());  // none there
  fs::create_directory(data_ / "server-retired.json");
  EXPECT_EQ(clear_retired_tombstone_after_fresh_uuid_claim(config_, data_).error(), "prior retirement tombstone is unsafe");
  fs::remove(data_ / "server-retired.json");
  ostrel::testing::write_file(data_ / "server-retired.json", std::string(core::identity::kTombstoneBytes));
  EXPECT_TRUE(clear_retired_tombstone_after_fresh_uuid_claim(config_, data_).ok());
  EXPECT_FALSE(fs::exists(data_ / "server-retired.json"));
}

// A finished cleanup behind a link in the data directory's path is someone
// else's folder: nothing is acknowledged for it and its receipt stays.
TEST_F(LocalRetirement, AcknowledgementRefusesADataDirectoryBehindALink) {
  core::FakeClock clock;
  const core::RetirementAckReceipt receipt{"op-7", std::string(43, 'c'), clock.wall_ms() + 60'000,
                                           "https://control.example"};
  ASSERT_TRUE(core::persist_retirement_receipt(data_, receipt));
  ASSERT_TRUE(core::identity::persist_retirement_tombstone(data_));
  fs::create_directory_symlink(host_.root(), host_.root() / "via");
  fs::create_directory_symlink(data_, host_.root() / "data-link");
  int posts = 0;
  const core::RetirementAckPost post = [&](std::string_view, std::string_view) -> Result<core::HeartbeatReply, std::string> {
    ++posts;
    return core::HeartbeatReply{R"({"operation_id":"op-7","status":"acknowledged"})", 200};
  };
  for (const fs::path& linked : {host_.root() / "via" / "data", host_.root() / "data-link"}) {
    SCOPED_TRACE(linked.string());
    auto refused = acknowledge_local_retirement(linked, post, *clock.clocks().wall);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kReparsePathText);
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(fs::exists(data_ / "retirement-ack.json"));
  }
  auto plain = acknowledge_local_retirement(data_, post, *clock.clocks().wall);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(*plain);
  EXPECT_EQ(posts, 1);
}

}  // namespace
}  // namespace ostrel::provision
