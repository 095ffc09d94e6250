// resolve_config on both paths with keys of the test's own: the signed path
// against a pinned key, the plain path against a recording identity fetch.
#include "provisioning_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "installation_settings.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

using testing::FixedWallClock;
using testing::TestAdmin;

class ResolveConfig : public ::testing::Test {
 protected:
  ResolveConfig() {
    context_.pinned_admin_signing_key = pinned_.public_key_b64();
    context_.clock = &clock_;
    context_.fetch_admin_identity = [this](std::string_view origin, std::string_view label,
                                           std::string_view fingerprint)
        -> Result<core::admin_identity::AdminIdentity, std::string> {
      fetched_.push_back(std::string(origin) + " " + std::string(label) + " " + std::string(fingerprint));
      if (fetch_error_) return fail(*fetch_error_);
      return core::admin_identity::AdminIdentity{admin_.signing_key_id(), admin_.signing_public_key(),
                                                 admin_.hpke_key_id(), admin_.hpke_public_key(),
                                                 admin_.descriptor(std::string(label))};
    };
  }

  // A signed payload that passes every check.
  ProvisioningConfig signed_config() const {
    ProvisioningConfig c;
    c.server.address = "https://control.example";
    c.device = {"device-1", "front desk"};
    c.enrollment.token = testing::kToken;
    c.defaults = {30, "auto", "webrtc_only", false};
    c.security = admin_.security("device-1");
    return c;
  }

  Result<ProvisioningConfig, std::string> resolve(const std::string& text) { return resolve_config(text, context_); }
  Result<ProvisioningConfig, std::string> resolve_signed(const ProvisioningConfig& c) {
    return resolve(testing::signed_file(to_value(c), pinned_));
  }
  std::string signed_error(const ProvisioningConfig& c) {
    auto r = resolve_signed(c);
    return r.ok() ? "accepted" : r.error();
  }

  ostrel::testing::AdminSigner pinned_;
  TestAdmin admin_;
  FixedWallClock clock_;
  ResolveContext context_;
  std::vector<std::string> fetched_;
  std::optional<std::string> fetch_error_;
};

TEST_F(ResolveConfig, SignedFileVerifiesWhateverItsLayoutAndTakesTheFingerprintFromItsKey) {
  ProvisioningConfig c = signed_config();
  c.expected_admin_fingerprint = "whatever the payload held";
  c.device.agent_id = " front desk ";
  const json::Value payload = to_value(c);
  for (auto [layout, order] : {std::pair{json::Layout::kCompact, json::KeyOrder::kDocument},
                               std::pair{json::Layout::kPretty, json::KeyOrder::kSorted}}) {
    auto r = resolve(testing::signed_file(payload, pinned_, layout, order));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->expected_admin_fingerprint, admin_.fingerprint());
    EXPECT_EQ(r->device.agent_id, std::optional<std::string>("front desk"));
    Security expected = c.security;
    json::make_document(expected.admin_hpke_descriptor);
    EXPECT_EQ(r->security, expected);
  }
  // Without the member at all, too; and nothing is fetched on this path.
  json::Value without = to_value(signed_config());
  std::erase_if(without.as_object(), [](const json::Member& m) { return m.key == "expected_admin_fingerprint"; });
  EXPECT_TRUE(resolve(testing::signed_file(without, pinned_)).ok());
  EXPECT_TRUE(fetched_.empty());
}

TEST_F(ResolveConfig, SignedFileFaultsFailInTheirOrder) {
  const std::string good = testing::signed_file(to_value(signed_config()), pinned_);
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  ostrel::testing::AdminSigner stranger;
  json::Value unknown_member = to_value(signed_config());
  unknown_member.as_object().push_back({"extra", true});
  // A repeated key counts with its last value, for the signer and the reader.
  std::string repeated = testing::signed_file(to_value(signed_config()), pinned_);
  repeated = replace(repeated, R"({"payload":{)", R"({"payload":{"expected_admin_fingerprint":"decoy",)");

  struct Row {
    std::string name;
    std::string text;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"not JSON", "{", "provisioning JSON is invalid"},
      {"payload without signature", R"({"payload":{}})", "signed provisioning JSON is invalid or has unsupported fields"},
      {"signature without payload", R"({"signature":{"key_id":"k","signature_b64":"s"}})",
       "signed provisioning JSON is invalid or has unsupported fields"},
      {"third wrapper member", replace(good, R"({"payload":)", R"({"x":1,"payload":)"),
       "signed provisioning JSON is invalid or has unsupported fields"},
      {"repeated wrapper member", replace(good, R"({"payload":)", R"({"signature":1,"payload":)"),
       "signed provisioning JSON is invalid or has unsupported fields"},
      {"signed by another key", testing::signed_file(to_value(signed_config()), stranger),
       "provisioning config signer does not match the MSI-pinned Admin key"},
      {"padded signature", replace(good, R"("}})", R"(=="}})"), "provisioning config signature is invalid"},
      {"standard alphabet signature", replace(good, R"("signature_b64":")", R"("signature_b64":"+)"),
       "provisioning config signature is invalid"},
      {"changed value", replace(good, R"("heartbeat_interval_seconds":30)", R"("heartbeat_interval_seconds":31)"),
       "provisioning config signature is invalid"},
      {"added member", replace(good, R"("frame_relay_enabled":false)", R"("frame_relay_enabled":false,"x":1)"),
       "provisioning config signature is invalid"},
      {"member unknown to the record, validly signed", testing::signed_file(unknown_member, pinned_),
       "provisioning JSON is invalid or has unsupported fields"},
      {"repeated payload member with a decoy first", repeated, "accepted"},
      {"top-level string takes the plain path", R"("x")", "setup JSON is invalid or has unsupported fields"},
      {"top-level array takes the plain path", "[1]", "setup JSON is invalid or has unsupported fields"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = resolve(row.text);
    EXPECT_EQ(r.ok() ? "accepted" : r.error(), row.result);
  }
  context_.pinned_admin_signing_key = "short";
  EXPECT_EQ(resolve(good).error(), "embedded Admin signing key is invalid");
}

TEST_F(ResolveConfig, SignedSettingsAndDescriptorChecks) {
  struct Row {
    std::string name;
    std::function<void(ProvisioningConfig&)> change;
    std::string result;
  };
  const std::string settings(kSettingsInvalidText);
  const std::vector<Row> rows = {
      {"valid", [](ProvisioningConfig&) {}, "accepted"},
      {"version 2", [](ProvisioningConfig& c) { c.provisioning_version = 2; }, settings},
      {"protocol version 3", [](ProvisioningConfig& c) { c.security.minimum_protocol_version = 3; }, settings},
      {"frame relay on", [](ProvisioningConfig& c) { c.defaults.frame_relay_enabled = true; }, settings},
      {"interval 4", [](ProvisioningConfig& c) { c.defaults.heartbeat_interval_seconds = 4; }, settings},
      {"interval 300", [](ProvisioningConfig& c) { c.defaults.heartbeat_interval_seconds = 300; }, "accepted"},
      {"blank agent label", [](ProvisioningConfig& c) { c.device.agent_id = "   "; }, settings},
      {"bad token", [](ProvisioningConfig& c) { c.enrollment.token = "short"; }, settings},
      // The service refuses these, so the signed path does as well.
      {"device id with a dot", [this](ProvisioningConfig& c) {
         c.device.id = "dev.1";
         c.security = admin_.security("dev.1");
       }, settings},
      {"address with a path", [](ProvisioningConfig& c) { c.server.address = "https://control.example/base"; }, settings},
      {"id of 128", [this](ProvisioningConfig& c) {
         c.device.id = std::string(128, 'x');
         c.security = admin_.security(c.device.id);
       }, "accepted"},
      {"id of 129", [this](ProvisioningConfig& c) {
         c.device.id = std::string(129, 'x');
         c.security = admin_.security(c.device.id);
       }, settings},
      {"signing key in the standard alphabet",
       [](ProvisioningConfig& c) { c.security.admin_signing_public_key = "+" + c.security.admin_signing_public_key.substr(1); },
       "Admin signing public key is invalid"},
      {"empty signing key id", [](ProvisioningConfig& c) { c.security.admin_signing_key_id = ""; },
       "pinned Admin signing key is invalid"},
      {"descriptor not an envelope", [](ProvisioningConfig& c) { c.security.admin_hpke_descriptor = json::Value("x"); },
       "signed Admin HPKE descriptor is invalid"},
      {"descriptor for another device",
       [this](ProvisioningConfig& c) { c.security.admin_hpke_descriptor = admin_.descriptor("device-2"); },
       "Admin HPKE descriptor signature is invalid"},
      {"descriptor expired", [this](ProvisioningConfig& c) {
         TestAdmin::DescriptorOptions o;
         o.expires_at_ms = 1'700'000'000'500;
         c.security.admin_hpke_descriptor = admin_.descriptor("device-1", o);
       }, "Admin HPKE descriptor signature is invalid"},
      {"descriptor of another kind", [this](ProvisioningConfig& c) {
         TestAdmin::DescriptorOptions o;
         o.kind = "policy";
         c.security.admin_hpke_descriptor = admin_.descriptor("device-1", o);
       }, "Admin HPKE descriptor does not match the pinned keys"},
      {"descriptor naming another key", [](ProvisioningConfig& c) { c.security.admin_hpke_key_id = "hpke-other"; },
       "Admin HPKE descriptor does not match the pinned keys"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProvisioningConfig c = signed_config();
    row.change(c);
    EXPECT_EQ(signed_error(c), row.result);
  }
}

TEST_F(ResolveConfig, PlainFileFetchesTheIdentityUnderItsLabel) {
  BootstrapConfig plain = testing::valid_bootstrap();
  plain.expected_admin_fingerprint = admin_.fingerprint();
  auto r = resolve(write_bootstrap_config(plain).value());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fetched_, std::vector<std::string>{"https://control.example device-1 " + admin_.fingerprint()});
  EXPECT_EQ(r->security.admin_signing_public_key, admin_.signing_public_key());
  EXPECT_EQ(r->security.minimum_protocol_version, 2u);
  EXPECT_EQ(r->device, plain.device);
  EXPECT_EQ(r->expected_admin_fingerprint, admin_.fingerprint());

  // A version-1 file with a nonce, and a version-2 one, are fetched as the claim.
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  plain.claim_nonce = nonce;
  fetched_.clear();
  ASSERT_TRUE(resolve(write_bootstrap_config(plain).value()).ok());
  plain.provisioning_version = 2;
  plain.device.id = "";
  ASSERT_TRUE(resolve(write_bootstrap_config(plain).value()).ok());
  EXPECT_EQ(fetched_, (std::vector<std::string>{"https://control.example claim-" + nonce + " " + admin_.fingerprint(),
                                                "https://control.example claim-" + nonce + " " + admin_.fingerprint()}));
  EXPECT_EQ(resolve(write_bootstrap_config(plain).value())->claim_nonce, nonce);

  fetch_error_ = "Admin identity response was invalid";
  EXPECT_EQ(resolve(write_bootstrap_config(plain).value()).error(), "Admin identity response was invalid");

  BootstrapConfig lower = testing::valid_bootstrap();
  lower.expected_admin_fingerprint = std::string(64, 'a');
  EXPECT_EQ(resolve(write_bootstrap_config(lower).value()).error(),
            "expected Admin fingerprint must be 64 uppercase hexadecimal characters");
  lower.expected_admin_fingerprint = std::string(63, 'A');
  EXPECT_EQ(resolve(write_bootstrap_config(lower).value()).error(),
            "expected Admin fingerprint must be 64 uppercase hexadecimal characters");
  BootstrapConfig label = testing::valid_bootstrap();
  label.device.agent_id = " ";
  EXPECT_EQ(resolve(write_bootstrap_config(label).value()).error(), kAgentIdInvalidText);
  EXPECT_EQ(resolve(R"({"security":1})").error(), "setup JSON is invalid or has unsupported fields");
}

TEST_F(ResolveConfig, AddressesAreJudgedAlikeOnBothPaths) {
  struct Row {
    std::string address;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"https://host", true},           {"https://host/", true},           {"https://10.0.0.7:8443/", true},
      {"https://[::1]:443", true},      {"https://host/base", false},      {"https://user@host", false},
      {"http://host", false},           {"HTTPS://host", false},           {"https://", false},
      {"https:///x", false},            {"https://host?x", false},         {"https://host#f", false},
      {"https://host//", false},        {"https://ho st", false},          {"https://host:99999", false},
      {"https://host\\x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    BootstrapConfig plain = testing::valid_bootstrap();
    plain.server.address = row.address;
    plain.expected_admin_fingerprint = admin_.fingerprint();
    auto p = resolve(write_bootstrap_config(plain).value());
    EXPECT_EQ(p.ok(), row.accepted) << (p.ok() ? "" : p.error());
    ProvisioningConfig c = signed_config();
    c.server.address = row.address;
    auto s = resolve_signed(c);
    EXPECT_EQ(s.ok(), row.accepted) << (s.ok() ? "" : s.error());
  }
}

TEST(CanonicalPayload, GoldenVectorsOfTheControlPlane) {
  std::ifstream in(std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/control-plane/test/canonical_vectors.json");
  const auto vectors = nlohmann::json::parse(in);
  ASSERT_GE(vectors.size(), 5u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto parsed = json::parse_document(v["input"].get<std::string>());
    ASSERT_TRUE(parsed.ok());
    auto canonical = canonical_payload(parsed.value());
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(*canonical, v["canonical"].get<std::string>());
  }
}

}  // namespace
}  // namespace ostrel::provision
