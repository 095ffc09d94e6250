// The shared settings check, the stored configuration form, the installed
// identity record and the secure-desktop consent read from raw registry bytes.
#include "installation_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/utf16.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

namespace pf = ostrel::platform;
namespace reg = ostrel::platform::registry;

using namespace std::literals;

constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

TEST(CommonSettings, EachRuleInItsOrder) {
  struct Row {
    std::string name;
    std::function<void(BootstrapConfig&)> change;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"valid", [](BootstrapConfig&) {}, true},
      {"IPv4 with port and one slash", [](BootstrapConfig& c) { c.server.address = "https://192.0.2.1:8443/"; }, true},
      {"scheme in capitals", [](BootstrapConfig& c) { c.server.address = "HTTPS://h"; }, false},
      {"bare scheme", [](BootstrapConfig& c) { c.server.address = "https://"; }, false},
      {"user information", [](BootstrapConfig& c) { c.server.address = "https://u@h"; }, false},
      {"path", [](BootstrapConfig& c) { c.server.address = "https://h/p"; }, false},
      {"two slashes", [](BootstrapConfig& c) { c.server.address = "https://h//"; }, false},
      {"query", [](BootstrapConfig& c) { c.server.address = "https://h?q"; }, false},
      {"fragment", [](BootstrapConfig& c) { c.server.address = "https://h#f"; }, false},
      {"not an origin the service takes", [](BootstrapConfig& c) { c.server.address = "https://h:0x50"; }, false},
      {"id of 128", [](BootstrapConfig& c) { c.device.id = std::string(128, 'a'); }, true},
      {"id of 129", [](BootstrapConfig& c) { c.device.id = std::string(129, 'a'); }, false},
      {"id with a dot", [](BootstrapConfig& c) { c.device.id = "a.b"; }, false},
      {"empty id", [](BootstrapConfig& c) { c.device.id = ""; }, false},
      {"version 2", [](BootstrapConfig& c) {
         c.provisioning_version = 2;
         c.device.id = "";
         c.claim_nonce = kNonce;
       }, true},
      {"version 2 with an id", [](BootstrapConfig& c) {
         c.provisioning_version = 2;
         c.claim_nonce = kNonce;
       }, false},
      {"version 2 without a label", [](BootstrapConfig& c) {
         c.provisioning_version = 2;
         c.device = {"", std::nullopt};
         c.claim_nonce = kNonce;
       }, false},
      {"version 2 with an upper-case nonce", [](BootstrapConfig& c) {
         c.provisioning_version = 2;
         c.device.id = "";
         c.claim_nonce = "0123456789ABCDEF0123456789abcdef";
       }, false},
      {"version 2 without a nonce", [](BootstrapConfig& c) {
         c.provisioning_version = 2;
         c.device.id = "";
       }, false},
      {"version 3", [](BootstrapConfig& c) { c.provisioning_version = 3; }, false},
      {"interval 4", [](BootstrapConfig& c) { c.defaults.heartbeat_interval_seconds = 4; }, false},
      {"interval 5", [](BootstrapConfig& c) { c.defaults.heartbeat_interval_seconds = 5; }, true},
      {"interval 300", [](BootstrapConfig& c) { c.defaults.heartbeat_interval_seconds = 300; }, true},
      {"interval 301", [](BootstrapConfig& c) { c.defaults.heartbeat_interval_seconds = 301; }, false},
      {"GDI", [](BootstrapConfig& c) { c.defaults.capture_backend = "GDI"; }, false},
      {"dxgi", [](BootstrapConfig& c) { c.defaults.capture_backend = "dxgi"; }, true},
      {"webrtc", [](BootstrapConfig& c) { c.defaults.media_transport = "webrtc"; }, false},
      {"relay on", [](BootstrapConfig& c) { c.defaults.frame_relay_enabled = true; }, false},
      {"empty token", [](BootstrapConfig& c) { c.enrollment.token = ""; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BootstrapConfig c = testing::valid_bootstrap();
    row.change(c);
    auto s = validate_common_settings(c.server.address, c.device, c.enrollment.token, c.defaults,
                                      c.provisioning_version, c.claim_nonce);
    EXPECT_EQ(s.ok(), row.accepted);
    if (!s.ok()) {
      EXPECT_EQ(s.error(), kSettingsInvalidText);
    }
  }
  // The agent label has a sentence of its own, unless an earlier rule failed.
  BootstrapConfig blank = testing::valid_bootstrap();
  blank.device.agent_id = "   ";
  auto s = validate_common_settings(blank.server.address, blank.device, blank.enrollment.token, blank.defaults, 1,
                                    std::nullopt);
  EXPECT_EQ(s.error(), "device.agent_id must contain 1\u2013200 characters and no control characters");
  blank.enrollment.token = "";
  s = validate_common_settings(blank.server.address, blank.device, blank.enrollment.token, blank.defaults, 1,
                               std::nullopt);
  EXPECT_EQ(s.error(), kSettingsInvalidText);
}

TEST(StoredConfiguration, WithoutTheTokenKeysSortedAtEveryLevel) {
  ProvisioningConfig c;
  c.server.address = "https://h/";
  c.device = {"d", std::nullopt};
  c.enrollment.token = "secret-Token-1!";
  c.defaults = {30, "auto", "webrtc_only", false};
  c.expected_admin_fingerprint = "F";
  c.security = {"k", "p", "h", "q", json::Value(json::Object{{"z", 1}, {"a", 2}}), 2};
  auto text = config_without_enrollment(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret"), std::string::npos);
  EXPECT_EQ(*text,
            "{\n"
            "  \"claim_nonce\": null,\n"
            "  \"defaults\": {\n"
            "    \"capture_backend\": \"auto\",\n"
            "    \"frame_relay_enabled\": false,\n"
            "    \"heartbeat_interval_seconds\": 30,\n"
            "    \"media_transport\": \"webrtc_only\"\n"
            "  },\n"
            "  \"device\": {\n"
            "    \"id\": \"d\"\n"
            "  },\n"
            "  \"enrollment\": {},\n"
            "  \"expected_admin_fingerprint\": \"F\",\n"
            "  \"provisioning_version\": 1,\n"
            "  \"security\": {\n"
            "    \"admin_hpke_descriptor\": {\n"
            "      \"a\": 2,\n"
            "      \"z\": 1\n"
            "    },\n"
            "    \"admin_hpke_key_id\": \"h\",\n"
            "    \"admin_hpke_public_key\": \"q\",\n"
            "    \"admin_signing_key_id\": \"k\",\n"
            "    \"admin_signing_public_key\": \"p\",\n"
            "    \"minimum_protocol_version\": 2\n"
            "  },\n"
            "  \"server\": {\n"
            "    \"address\": \"https://h/\"\n"
            "  }\n"
            "}");
  // It reads back as the configuration with an empty token.
  auto back = parse_provisioning_config_text(*text);
  ASSERT_TRUE(back.ok());
  c.enrollment.token = "";
  c.security.admin_hpke_descriptor = json::Value(json::Object{{"a", 2}, {"z", 1}});
  EXPECT_EQ(back.value(), c);
}

class InstalledIdentity : public ::testing::Test {
 protected:
  InstalledIdentity() {
    config_.server.address = "https://control.example//";
    config_.device = {"0d7e1b52-3c4a-4b8e-9f00-1a2b3c4d5e6f", "front desk"};
    config_.expected_admin_fingerprint = std::string(64, 'B');
    config_.security.admin_signing_key_id = "ed25519-signing";
    config_.security.admin_hpke_key_id = "hpke-key";
    record_.entity_id = config_.device.id;
    record_.agent_id = "front desk";
    record_.server_origin = "https://control.example";
    record_.admin_signing_key_id = "ed25519-signing";
    record_.admin_signing_fingerprint = std::string(64, 'B');
    record_.admin_hpke_key_id = "hpke-key";
    record_.device_key_reference = "agent-hpke-key.json";
    record_.state = core::identity::IdentityState::kPending;
    EXPECT_TRUE(pf::create_directories(data_).ok());
  }

  void write_record(const core::identity::AgentIdentityRecord& r) {
    ostrel::testing::write_file(data_ / "device-identity.json", core::identity::serialize_identity_record(r).value());
  }

  testing::StandinHost host_;
  std::filesystem::path data_ = pf::default_data_directory();
  ProvisioningConfig config_;
  core::identity::AgentIdentityRecord record_;
};

TEST_F(InstalledIdentity, MatchesByteForByteOrIsRefused) {
  EXPECT_EQ(validate_installed_identity(config_).error(), "protected device identity record is missing");
  ostrel::testing::write_file(data_ / "device-identity.json", "{");
  EXPECT_EQ(validate_installed_identity(config_).error(), "protected device identity record is invalid");
  auto invalid = record_;
  invalid.entity_id = "not-a-uuid";
  write_record(invalid);
  EXPECT_EQ(validate_installed_identity(config_).error(), "protected device identity record failed validation");
  write_record(record_);
  EXPECT_TRUE(validate_installed_identity(config_).ok());

  const std::string mismatch = "protected device identity does not match the selected config; refusing to replace it";
  std::vector<std::function<void(ProvisioningConfig&)>> changes = {
      [](ProvisioningConfig& c) { c.device.id = "0d7e1b52-3c4a-4b8e-9f00-1a2b3c4d5e60"; },
      [](ProvisioningConfig& c) { c.device.agent_id.reset(); },
      [](ProvisioningConfig& c) { c.device.agent_id = "Front desk"; },
      [](ProvisioningConfig& c) { c.server.address = "https://other.example"; },
      [](ProvisioningConfig& c) { c.security.admin_signing_key_id = "ed25519-other"; },
      [](ProvisioningConfig& c) { c.expected_admin_fingerprint = std::string(64, 'b'); },
      [](ProvisioningConfig& c) { c.security.admin_hpke_key_id = "hpke-other"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    ProvisioningConfig c = config_;
    changes[i](c);
    EXPECT_EQ(validate_installed_identity(c).error(), mismatch);
  }
  auto other_reference = record_;
  other_reference.device_key_reference = "Agent-HPKE-key.json";
  write_record(other_reference);
  EXPECT_FALSE(validate_installed_identity(config_).ok());
}

TEST_F(InstalledIdentity, ActivationRewritesTheRecordAndProtectsIt) {
  EXPECT_EQ(set_installed_identity_state().error(), "protected device identity record is missing");
  EXPECT_TRUE(host_.icacls_calls().empty());
  write_record(record_);
  ASSERT_TRUE(set_installed_identity_state().ok());
  auto record = core::identity::read_identity_record(data_ / "device-identity.json");
  ASSERT_TRUE(record.ok());
  auto expected = record_;
  expected.state = core::identity::IdentityState::kActive;
  EXPECT_EQ(record.value(), expected);
  EXPECT_EQ(host_.icacls_calls().size(), 3u);
  EXPECT_TRUE(pf::security_matches(data_ / "device-identity.json", pf::kSddlSystemAdministratorsOnly).value());

  // A link anywhere on the way stops it before anything is written.
  std::filesystem::rename(data_, data_.parent_path() / "Real");
  std::filesystem::create_directory_symlink(data_.parent_path() / "Real", data_);
  EXPECT_EQ(set_installed_identity_state().error(), "setup handoff contains a reparse point");
  EXPECT_EQ(validate_installed_identity(config_).error(), "setup handoff contains a reparse point");
}

std::vector<std::uint8_t> utf16_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(SecureDesktopConsent, ReadFromTheRawEnvironmentValue) {
  ostrel::testing::ScopedHostRoot host;
  using C = SecureDesktopConsent;
  EXPECT_EQ(installed_secure_desktop_consent(), C::kNotSet);  // no service key
  const std::string key(kServiceKeyPath);
  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, key).ok());
  EXPECT_EQ(installed_secure_desktop_consent(), C::kNotSet);  // no value

  std::vector<std::uint8_t> big = utf16_bytes(u"OSTREL_ALLOW_SECURE_DESKTOP_INPUT=1\0"s);
  big.resize(1'048'576 - 4, 0x41);  // 'A' bytes: "AA" units
  big.insert(big.end(), {0, 0, 0, 0});
  std::vector<std::uint8_t> too_big = big;
  too_big.insert(too_big.begin(), {0x41, 0x00});
  struct Row {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    C expected;
  };
  const std::u16string entry = u"OSTREL_ALLOW_SECURE_DESKTOP_INPUT=";
  const std::vector<Row> rows = {
      {"allowed", reg::kRegMultiSz, utf16_bytes(u"A=b\0"s + entry + u"1\0\0"s), C::kAllowed},
      {"not allowed", reg::kRegMultiSz, utf16_bytes(entry + u"0\0\0"s), C::kNotAllowed},
      {"name in lower case", reg::kRegMultiSz, utf16_bytes(u"ostrel_allow_secure_desktop_input=1\0\0"s), C::kAllowed},
      {"entry twice", reg::kRegMultiSz, utf16_bytes(entry + u"1\0"s + entry + u"1\0\0"s), C::kNotSet},
      {"other value", reg::kRegMultiSz, utf16_bytes(entry + u"yes\0\0"s), C::kNotSet},
      {"value with a blank", reg::kRegMultiSz, utf16_bytes(entry + u"1 \0\0"s), C::kNotSet},
      {"longer name is another entry", reg::kRegMultiSz,
       utf16_bytes(u"OSTREL_ALLOW_SECURE_DESKTOP_INPUTS=1\0"s + entry + u"0\0\0"s), C::kNotAllowed},
      {"no entry", reg::kRegMultiSz, utf16_bytes(u"A=1\0\0"s), C::kNotSet},
      {"empty list", reg::kRegMultiSz, utf16_bytes(u"\0\0"s), C::kNotSet},
      {"too small", reg::kRegMultiSz, utf16_bytes(u"\0"s), C::kNotSet},
      {"odd size", reg::kRegMultiSz, [&] {
         auto b = utf16_bytes(entry + u"1\0\0"s);
         b.push_back(0);
         return b;
       }(), C::kNotSet},
      {"one final zero unit only", reg::kRegMultiSz, utf16_bytes(entry + u"1\0"s), C::kNotSet},
      {"unpaired surrogate", reg::kRegMultiSz, utf16_bytes(u"X=\xD800\0"s + entry + u"1\0\0"s), C::kNotSet},
      {"REG_SZ", reg::kRegSz, utf16_bytes(entry + u"1\0\0"s), C::kNotSet},
      {"1 MiB", reg::kRegMultiSz, big, C::kAllowed},
      {"over 1 MiB", reg::kRegMultiSz, too_big, C::kNotSet},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, key, "Environment", row.type, row.bytes).ok());
    EXPECT_EQ(installed_secure_desktop_consent(), row.expected);
  }
}

}  // namespace
}  // namespace ostrel::provision
