#include "agent_loop/service_config.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/admin_signing.hpp"
#include "base/encoding.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/environment.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace pf = ostrel::platform;
namespace enc = ostrel::core::encoding;
namespace identity = ostrel::core::identity;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;
constexpr std::string_view kOrigin = "https://cp.example.test:8443";
constexpr std::string_view kDevice = "3f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kSigningKeyId = "ed25519-pinned";
constexpr std::string_view kHpkeKeyId = "hpke-admin-1";
constexpr std::string_view kHpkePublicKey = "V1xRZqG0n3YdY7mH1Qw2p5bLr8sTtUu9vWwXxYyZz0A";

// SHA-256 of the raw key, 64 uppercase hex digits, as the installer records it.
std::string upper_fingerprint(const std::string& key_b64) {
  auto bytes = enc::base64url_decode(key_b64);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes->data(), bytes->size(), digest);
  return enc::hex_upper(std::span<const std::uint8_t>(digest, sizeof digest));
}

struct DescriptorOptions {
  std::string device_id{kDevice};
  std::string kind = "key_descriptor";
  std::uint64_t issued_at_ms = kNowMs - 1000;
  std::uint64_t expires_at_ms = kNowMs + 3'600'000;
  std::string body = R"({"admin_hpke_key_id":"hpke-admin-1","admin_hpke_public_key":"V1xRZqG0n3YdY7mH1Qw2p5bLr8sTtUu9vWwXxYyZz0A"})";
  bool tamper = false;
};

class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_environment();
    set_valid_environment();
    write_identity_record(valid_record());
    ostrel::testing::write_file(data_.path() / identity::kDeviceKeyReference, "{}");
  }
  void TearDown() override { clear_environment(); }

  static void clear_environment() {
    for (std::string_view name : kOwnedEnvironmentNames) pf::unset_env(name);
  }

  std::string fingerprint() const { return expected_fingerprint_; }

  identity::AgentIdentityRecord valid_record() const {
    identity::AgentIdentityRecord record;
    record.entity_id = std::string(kDevice);
    record.agent_id = "front-desk-pc";
    record.server_origin = std::string(kOrigin);
    record.admin_signing_key_id = std::string(kSigningKeyId);
    record.admin_signing_fingerprint = fingerprint();
    record.admin_hpke_key_id = std::string(kHpkeKeyId);
    record.device_key_reference = std::string(identity::kDeviceKeyReference);
    record.state = identity::IdentityState::kActive;
    return record;
  }

  void write_identity_record(const identity::AgentIdentityRecord& record) {
    auto text = identity::serialize_identity_record(record);
    ASSERT_TRUE(text.ok());
    ostrel::testing::write_file(data_.path() / identity::kIdentityRecordFileName, text.value());
  }

  std::string descriptor(const DescriptorOptions& o) const {
    const std::string payload = R"({"device_id":")" + o.device_id + R"(","message_id":"descriptor-1","issued_at_ms":)" +
                                std::to_string(o.issued_at_ms) + R"(,"expires_at_ms":)" +
                                std::to_string(o.expires_at_ms) + R"(,"kind":")" + o.kind + R"(","body":)" + o.body +
                                "}";
    core::SignedEnvelope envelope = signer_.envelope(payload, kSigningKeyId);
    if (o.tamper) envelope.signature_b64[0] = envelope.signature_b64[0] == 'A' ? 'B' : 'A';
    const std::string json = R"({"version":2,"key_id":")" + envelope.key_id + R"(","payload_b64":")" +
                             envelope.payload_b64 + R"(","signature_b64":")" + envelope.signature_b64 + R"("})";
    return enc::base64_encode(json);
  }

  void set_valid_environment() {
    pf::set_env("OSTREL_CONTROL_ENDPOINT", std::string(kOrigin) + "/api/v2/agents/heartbeat");
    pf::set_env("OSTREL_DEVICE_ID", kDevice);
    pf::set_env("OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_.path()));
    pf::set_env("OSTREL_ADMIN_SIGNING_KEY_ID", kSigningKeyId);
    pf::set_env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY", signer_.public_key_b64());
    pf::set_env("OSTREL_ADMIN_HPKE_KEY_ID", kHpkeKeyId);
    pf::set_env("OSTREL_ADMIN_HPKE_PUBLIC_KEY", kHpkePublicKey);
    pf::set_env("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", descriptor({}));
  }

  Result<ServiceConfig, std::string> load() const {
    core::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::milliseconds{kNowMs}}};
    struct View final : core::WallClock {
      const core::FakeClock* c;
      explicit View(const core::FakeClock* clock) : c(clock) {}
      std::chrono::system_clock::time_point now() const override { return c->wall_now(); }
    } view(&clock);
    return ServiceConfig::from_environment(view);
  }

  std::string rejection() const {
    auto config = load();
    return config.ok() ? std::string("<accepted>") : config.error();
  }

  ostrel::testing::ScopedHostRoot host_;  // its drive table names data_
  ostrel::testing::TempDir data_;
  ostrel::testing::AdminSigner signer_;
  std::string expected_fingerprint_ = upper_fingerprint(signer_.public_key_b64());
};


TEST_F(ServiceConfigTest, AcceptsProvisionedV2ConfigurationAndKeepsValuesAsWritten) {
  pf::set_env("OSTREL_AGENT_ID", "  Front Desk  ");
  pf::set_env("OSTREL_FRAME_CONTROL_ENDPOINT", "https://cp.example.test:8443/api/v2");
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->control_endpoint, std::string(kOrigin) + "/api/v2/agents/heartbeat");
  EXPECT_EQ(config->api_origin, kOrigin);
  EXPECT_EQ(config->device_id, kDevice);
  EXPECT_EQ(config->data_directory, data_.path());
  EXPECT_EQ(config->admin_signing_key_id, kSigningKeyId);
  EXPECT_EQ(config->admin_signing_public_key, signer_.public_key_b64());
  EXPECT_EQ(config->admin_hpke_key_id, kHpkeKeyId);
  EXPECT_EQ(config->admin_hpke_public_key, kHpkePublicKey);
  EXPECT_EQ(config->agent_id, std::optional<std::string>("Front Desk"));
  EXPECT_EQ(config->frame_control_endpoint, std::optional<std::string>("https://cp.example.test:8443/api/v2"));
  EXPECT_EQ(config->heartbeat_interval, std::chrono::seconds(30));
}

TEST_F(ServiceConfigTest, OptionalValuesThatAreBlankAreAbsent) {
  pf::set_env("OSTREL_AGENT_ID", "   ");
  pf::set_env("OSTREL_FRAME_CONTROL_ENDPOINT", " \t");
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->agent_id.has_value());
  EXPECT_FALSE(config->frame_control_endpoint.has_value());

  pf::set_env("OSTREL_AGENT_ID", "\xff\xfe");
  pf::set_env("OSTREL_FRAME_CONTROL_ENDPOINT", "\xc3");
  config = load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_FALSE(config->agent_id.has_value());
  EXPECT_FALSE(config->frame_control_endpoint.has_value());
}

TEST_F(ServiceConfigTest, RequiredValueKeepsSurroundingSpaces) {
  pf::set_env("OSTREL_DEVICE_ID", "  dev  ");
  auto value = required("OSTREL_DEVICE_ID");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "  dev  ");
}

TEST_F(ServiceConfigTest, HeartbeatIntervalIsClampedOrRejected) {
  struct Case {
    std::optional<std::string> value;
    std::optional<long> seconds;  // nothing: rejected
  };
  const Case cases[] = {
      {std::nullopt, 30}, {"1", 5},       {"0", 5},        {"5", 5},          {"300", 300},
      {"301", 300},       {"100000", 300}, {"+60", 60},    {"0060", 60},      {"18446744073709551615", 300},
      {"", {}},           {" 30", {}},     {"30 ", {}},    {"+", {}},         {"-5", {}},
      {"3.5", {}},        {"ten", {}},     {"18446744073709551616", {}},       {"++5", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      pf::set_env("OSTREL_HEARTBEAT_INTERVAL_SECONDS", *c.value);
    } else {
      pf::unset_env("OSTREL_HEARTBEAT_INTERVAL_SECONDS");
    }
    auto config = load();
    if (c.seconds) {
      ASSERT_TRUE(config.ok()) << config.error();
      EXPECT_EQ(config->heartbeat_interval, std::chrono::seconds(*c.seconds));
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error(), "OSTREL_HEARTBEAT_INTERVAL_SECONDS must be an integer");
    }
  }
  // Not Unicode counts as unset.
  pf::set_env("OSTREL_HEARTBEAT_INTERVAL_SECONDS", "\xff");
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->heartbeat_interval, std::chrono::seconds(30));
}

// One environment change and the message it must give.
TEST_F(ServiceConfigTest, EachRejectionHasItsOwnText) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nothing: unset
    std::string message;
  };
  const std::string missing = "missing required machine environment variable ";
  const std::string kNotOnADrive =
      "machine environment variable OSTREL_DATA_DIRECTORY is not a path on a drive of this machine";
  auto empty = [](const char* name) { return "machine environment variable " + std::string(name) + " must not be empty"; };
  const Case cases[] = {
      {"OSTREL_CONTROL_ENDPOINT", std::nullopt, missing + "OSTREL_CONTROL_ENDPOINT"},
      {"OSTREL_CONTROL_ENDPOINT", "\xff", missing + "OSTREL_CONTROL_ENDPOINT"},
      {"OSTREL_CONTROL_ENDPOINT", "", empty("OSTREL_CONTROL_ENDPOINT")},
      {"OSTREL_CONTROL_ENDPOINT", " \t ", empty("OSTREL_CONTROL_ENDPOINT")},
      {"OSTREL_CONTROL_ENDPOINT", "https://cp.example.test/api/v3/agents/heartbeat/x",
       "configured heartbeat endpoint has an unsupported route"},
      {"OSTREL_CONTROL_ENDPOINT", "http://cp.example.test/api/v2/agents/heartbeat",
       "configured Gateway endpoint is not a valid HTTPS origin"},
      {"OSTREL_DEVICE_ID", std::nullopt, missing + "OSTREL_DEVICE_ID"},
      {"OSTREL_DEVICE_ID", "   ", empty("OSTREL_DEVICE_ID")},
      {"OSTREL_AGENT_ID", "bad\x01id", "OSTREL_AGENT_ID is invalid"},
      {"OSTREL_AGENT_ID", std::string(201, 'a'), "OSTREL_AGENT_ID is invalid"},
      {"OSTREL_DATA_DIRECTORY", std::nullopt, missing + "OSTREL_DATA_DIRECTORY"},
      {"OSTREL_DATA_DIRECTORY", "", empty("OSTREL_DATA_DIRECTORY")},
      // Windows paths only: a host path, a folder and a drive the drive table does not know.
      {"OSTREL_DATA_DIRECTORY", "/var/lib/agent", kNotOnADrive},
      {"OSTREL_DATA_DIRECTORY", "Agent", kNotOnADrive},
      {"OSTREL_DATA_DIRECTORY", "Q:\\Agent", kNotOnADrive},
      {"OSTREL_ADMIN_SIGNING_KEY_ID", std::nullopt, missing + "OSTREL_ADMIN_SIGNING_KEY_ID"},
      {"OSTREL_ADMIN_SIGNING_KEY_ID", " ", empty("OSTREL_ADMIN_SIGNING_KEY_ID")},
      {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", std::nullopt, missing + "OSTREL_ADMIN_SIGNING_PUBLIC_KEY"},
      {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", "", empty("OSTREL_ADMIN_SIGNING_PUBLIC_KEY")},
      {"OSTREL_ADMIN_HPKE_KEY_ID", std::nullopt, missing + "OSTREL_ADMIN_HPKE_KEY_ID"},
      {"OSTREL_ADMIN_HPKE_KEY_ID", "\n", empty("OSTREL_ADMIN_HPKE_KEY_ID")},
      {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", std::nullopt, missing + "OSTREL_ADMIN_HPKE_PUBLIC_KEY"},
      {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", " ", empty("OSTREL_ADMIN_HPKE_PUBLIC_KEY")},
      {"OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", std::nullopt, missing + "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64"},
      {"OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", "", empty("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64")},
      {"OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", "not base64!", "admin HPKE key descriptor encoding is invalid"},
      {"OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", enc::base64_encode(std::string("[1,2,3]")),
       "admin HPKE key descriptor is invalid"},
      {"OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", enc::base64_encode(std::string("{\"version\":2}")),
       "admin HPKE key descriptor is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("<unset>"));
    clear_environment();
    set_valid_environment();
    if (c.value) {
      pf::set_env(c.name, *c.value);
    } else {
      pf::unset_env(c.name);
    }
    EXPECT_EQ(rejection(), c.message);
  }
}

TEST_F(ServiceConfigTest, FirstFailingVariableInReadingOrderDecides) {
  pf::unset_env("OSTREL_ADMIN_HPKE_PUBLIC_KEY");
  pf::set_env("OSTREL_DEVICE_ID", "");
  EXPECT_EQ(rejection(), "machine environment variable OSTREL_DEVICE_ID must not be empty");
  pf::set_env("OSTREL_DEVICE_ID", kDevice);
  pf::set_env("OSTREL_AGENT_ID", "bad\x7f");
  pf::unset_env("OSTREL_DATA_DIRECTORY");
  EXPECT_EQ(rejection(), "OSTREL_AGENT_ID is invalid");
}

TEST_F(ServiceConfigTest, DescriptorMustBeCanonicalPaddedStandardBase64) {
  const std::string good = descriptor({});
  ASSERT_TRUE(load().ok()) << load().error();
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  std::string url_safe = good;
  for (char& ch : url_safe) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  // A final "=" pair means the last character carries four spare bits:
  // setting one of them keeps the alphabet but is not canonical.
  std::string noncanonical = good;
  const std::size_t last = noncanonical.find_last_not_of('=');
  std::string non_canonical_texts[] = {unpadded, noncanonical, " " + good, good + "\n"};
  if (noncanonical.size() - last - 1 > 0) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t index = alphabet.find(noncanonical[last]);
    non_canonical_texts[1][last] = alphabet[index ^ 1];
  }
  for (const std::string& text : non_canonical_texts) {
    if (text == good) continue;
    SCOPED_TRACE(text);
    pf::set_env("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", text);
    EXPECT_EQ(rejection(), "admin HPKE key descriptor encoding is invalid");
  }
  if (url_safe != good) {
    pf::set_env("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", url_safe);
    EXPECT_EQ(rejection(), "admin HPKE key descriptor encoding is invalid");
  }
}

TEST_F(ServiceConfigTest, DescriptorSignatureWindowAndDeviceAreChecked) {
  struct Case {
    const char* what;
    DescriptorOptions options;
    std::string message;
  };
  const std::string rejected = "admin HPKE key descriptor signature rejected: ";
  DescriptorOptions expired;
  expired.issued_at_ms = kNowMs - 120'000;
  expired.expires_at_ms = kNowMs;
  DescriptorOptions short_lived_future;
  short_lived_future.issued_at_ms = kNowMs + 60'000;
  short_lived_future.expires_at_ms = kNowMs + 120'000;
  DescriptorOptions short_lived_current;
  short_lived_current.expires_at_ms = kNowMs + 1;
  DescriptorOptions other_device;
  other_device.device_id = "9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  DescriptorOptions tampered;
  tampered.tamper = true;
  DescriptorOptions other_kind;
  other_kind.kind = "gateway_policy";
  DescriptorOptions other_key;
  other_key.body = R"({"admin_hpke_key_id":"hpke-admin-2","admin_hpke_public_key":"V1xRZqG0n3YdY7mH1Qw2p5bLr8sTtUu9vWwXxYyZz0A"})";
  DescriptorOptions other_public;
  other_public.body = R"({"admin_hpke_key_id":"hpke-admin-1","admin_hpke_public_key":"V1xRZqG0n3YdY7mH1Qw2p5bLr8sTtUu9vWwXxYyZz0B"})";
  DescriptorOptions non_string;
  non_string.body = R"({"admin_hpke_key_id":"hpke-admin-1","admin_hpke_public_key":7})";
  DescriptorOptions missing_field;
  missing_field.body = R"({"admin_hpke_key_id":"hpke-admin-1"})";
  DescriptorOptions body_not_object;
  body_not_object.body = R"("hpke-admin-1")";
  const std::string mismatch = "admin HPKE key descriptor does not match configured encryption key";
  const Case cases[] = {
      {"expired", expired, rejected + "signed message is not currently valid"},
      {"not yet valid", short_lived_future, rejected + "signed message is not currently valid"},
      {"wrong device", other_device, rejected + "signed message targets another device"},
      {"tampered", tampered, rejected + "signed message signature is invalid"},
      {"other kind", other_kind, mismatch},
      {"other key id", other_key, mismatch},
      {"other public key", other_public, mismatch},
      {"non-string value", non_string, mismatch},
      {"missing field", missing_field, mismatch},
      {"body not an object", body_not_object, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pf::set_env("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", descriptor(c.options));
    EXPECT_EQ(rejection(), c.message);
  }
  pf::set_env("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", descriptor(short_lived_current));
  EXPECT_TRUE(load().ok());
}

TEST_F(ServiceConfigTest, PinnedKeyErrorsNeedARouteWithoutIdentityCheck) {
  // Without "/api/v2" the identity record is not consulted at all.
  pf::set_env("OSTREL_CONTROL_ENDPOINT", std::string(kOrigin) + "/agents/heartbeat");
  std::filesystem::remove(data_.path() / identity::kIdentityRecordFileName);
  auto config = load();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->api_origin, kOrigin);

  pf::set_env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY", "AAAA");
  EXPECT_EQ(rejection(), "invalid pinned administrator signing key: signed message encoding is invalid");
  set_valid_environment();
  pf::set_env("OSTREL_CONTROL_ENDPOINT", std::string(kOrigin) + "/agents/heartbeat");
  pf::set_env("OSTREL_ADMIN_SIGNING_KEY_ID", "ed25519-other");
  EXPECT_EQ(rejection(),
            "admin HPKE key descriptor signature rejected: signed message key id does not match the pinned key");
}

TEST_F(ServiceConfigTest, IdentityRecordMustMatchFieldByField) {
  using Record = identity::AgentIdentityRecord;
  struct Case {
    const char* what;
    std::function<void(Record&)> change;
  };
  const Case cases[] = {
      {"retirement pending", [](Record& r) { r.state = identity::IdentityState::kRetirementPending; }},
      {"lowercase fingerprint",
       [](Record& r) {
         r.admin_signing_fingerprint = enc::ascii_lowercase(r.admin_signing_fingerprint);
       }},
      {"other fingerprint", [](Record& r) { r.admin_signing_fingerprint = std::string(64, 'A'); }},
      {"other entity", [](Record& r) { r.entity_id = "9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"; }},
      {"legacy id differs", [](Record& r) { r.legacy_device_id = "legacy-device"; }},
      {"other origin", [](Record& r) { r.server_origin = "https://other.example.test:8443"; }},
      {"origin without port", [](Record& r) { r.server_origin = "https://cp.example.test"; }},
      {"other signing key id", [](Record& r) { r.admin_signing_key_id = "ed25519-other"; }},
      {"other HPKE key id", [](Record& r) { r.admin_hpke_key_id = "hpke-admin-2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record = valid_record();
    c.change(record);
    write_identity_record(record);
    EXPECT_EQ(rejection(), "v2 agent identity record does not match service configuration");
  }
  // The legacy device id, when present, stands for the device instead of the entity id.
  Record legacy = valid_record();
  legacy.entity_id = "9f1c2a4e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  legacy.legacy_device_id = std::string(kDevice);
  write_identity_record(legacy);
  EXPECT_TRUE(load().ok());
  // Pending is as good as active.
  Record pending = valid_record();
  pending.state = identity::IdentityState::kPending;
  write_identity_record(pending);
  EXPECT_TRUE(load().ok());
}

TEST_F(ServiceConfigTest, IdentityRecordFileProblemsHaveTheirOwnTexts) {
  const auto record_path = data_.path() / identity::kIdentityRecordFileName;
  const auto key_path = data_.path() / identity::kDeviceKeyReference;

  std::filesystem::remove(record_path);
  EXPECT_EQ(rejection(), "v2 agent identity record is missing");

  std::filesystem::create_directory(record_path);
  EXPECT_EQ(rejection(), "v2 agent identity record is not a safe regular file");
  std::filesystem::remove(record_path);

  const auto elsewhere = data_.path() / "elsewhere.json";
  auto text = identity::serialize_identity_record(valid_record());
  ostrel::testing::write_file(elsewhere, text.value());
  std::filesystem::create_symlink(elsewhere, record_path);
  EXPECT_EQ(rejection(), "v2 agent identity record is not a safe regular file");
  std::filesystem::remove(record_path);

  ostrel::testing::write_file(record_path, std::string(16385, ' '));
  EXPECT_EQ(rejection(), "v2 agent identity record is not a safe regular file");

  ostrel::testing::write_file(record_path, "{\"schema_version\":1}");
  EXPECT_EQ(rejection(), "v2 agent identity record is invalid");

  identity::AgentIdentityRecord bad = valid_record();
  bad.entity_id = "not-a-uuid";
  ostrel::testing::write_file(record_path, identity::serialize_identity_record(bad).value());
  EXPECT_EQ(rejection(), "v2 agent identity record failed validation");

  write_identity_record(valid_record());
  std::filesystem::remove(key_path);
  EXPECT_EQ(rejection(), "v2 agent device key is missing");

  std::filesystem::create_directory(key_path);
  EXPECT_EQ(rejection(), "v2 agent identity record does not match service configuration");
  std::filesystem::remove(key_path);
  std::filesystem::create_symlink(elsewhere, key_path);
  EXPECT_EQ(rejection(), "v2 agent identity record does not match service configuration");
}

TEST_F(ServiceConfigTest, ConfiguredSigningKeyMustDecodeForTheFingerprint) {
  const struct {
    std::string key;
  } keys[] = {{"not*base64"}, {signer_.public_key_b64() + "="}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    auto checked = validate_v2_identity_record(data_.path(), kOrigin, kDevice, kSigningKeyId, k.key, kHpkeKeyId);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "configured Admin signing key is invalid");
  }
  // A key that decodes to another length than 32 bytes has no fingerprint
  // the record could match.
  for (std::size_t bytes : {31u, 33u, 0u}) {
    SCOPED_TRACE(bytes);
    const std::string key = core::encoding::base64url_encode(std::string(bytes, 'k'));
    auto checked = validate_v2_identity_record(data_.path(), kOrigin, kDevice, kSigningKeyId, key, kHpkeKeyId);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "v2 agent identity record does not match service configuration");
  }
  EXPECT_TRUE(validate_v2_identity_record(data_.path(), kOrigin, kDevice, kSigningKeyId, signer_.public_key_b64(),
                                          kHpkeKeyId)
                  .ok());
}

TEST(ServiceConfigNames, OwnedNamesInRetirementOrder) {
  ASSERT_EQ(kOwnedEnvironmentNames.size(), 15u);
  EXPECT_EQ(kOwnedEnvironmentNames.front(), "OSTREL_CONTROL_ENDPOINT");
  EXPECT_EQ(kOwnedEnvironmentNames[9], "OSTREL_MINIMUM_PROTOCOL_VERSION");
  EXPECT_EQ(kOwnedEnvironmentNames[13], "OSTREL_ALLOW_SECURE_DESKTOP_INPUT");
  // The administration program writes the diagnostics switch; retirement
  // removes it with the others.
  EXPECT_EQ(kOwnedEnvironmentNames.back(), "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS");
}

}  // namespace
}  // namespace ostrel::service
