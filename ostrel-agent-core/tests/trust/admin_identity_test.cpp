// The Admin identity bundle: its strict reader, the key fingerprint and id,
// the request URL, and the checked fetch over a scripted GET.
#include "trust/admin_identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "support/admin_signing.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::admin_identity {
namespace {

constexpr std::uint64_t kNowMs = 1'700'000'000'000;

class FixedClock final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{kNowMs}};
  }
};

TEST(AdminIdentityKeys, FingerprintAndIdentifierOfAFixedKey) {
  // The public key of RFC 8032's first test vector; digests worked out apart.
  const std::string key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  EXPECT_EQ(signing_fingerprint(key).value(), "21FE31DFA154A261626BF854046FD2271B7BED4B6ABE45AA58877EF47F9721B9");
  EXPECT_EQ(admin_signing_key_id(key), std::optional<std::string>("ed25519-If4x36FUomFia_hU"));
  for (const std::string& bad : {key + "=", "+" + key.substr(1), key.substr(1), std::string()}) {
    EXPECT_EQ(signing_fingerprint(bad).error(), "Admin signing public key is invalid") << bad;
    EXPECT_FALSE(admin_signing_key_id(bad).has_value());
  }
  EXPECT_TRUE(require_expected_fingerprint("AB", "AB").ok());
  EXPECT_EQ(require_expected_fingerprint("AB", "ab").error(),
            "live Admin signing fingerprint does not match the accepted fingerprint");
  EXPECT_FALSE(require_expected_fingerprint("A:B", "AB").ok());
}

TEST(AdminIdentityKeys, RequestUrlTrimsTheOriginAndEncodesTheDevice) {
  EXPECT_EQ(admin_identity_url("https://h///", "claim-0123abcd"),
            "https://h/installer/admin-identity?device_id=claim-0123abcd");
  EXPECT_EQ(admin_identity_url("https://h", "Dev_1-.~"), "https://h/installer/admin-identity?device_id=Dev_1-.~");
  EXPECT_EQ(admin_identity_url("https://h", "a&b=c d/\xC3\xA9#"),
            "https://h/installer/admin-identity?device_id=a%26b%3Dc%20d%2F%C3%A9%23");
}

TEST(AdminIdentityReader, FiveMembersExactlyOrTheirArray) {
  const std::string d = R"({"version":2})";
  struct Row {
    std::string text;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {R"({"admin_signing_key_id":"a","admin_signing_public_key":"b","admin_hpke_key_id":"c","admin_hpke_public_key":"d","admin_hpke_descriptor":)" + d + "}", true},
      {R"({"admin_hpke_descriptor":null,"admin_hpke_public_key":"d","admin_hpke_key_id":"c","admin_signing_public_key":"b","admin_signing_key_id":"a"})", true},
      {R"(["a","b","c","d",)" + d + "]", true},
      {R"(["a","b","c","d"])", false},
      {R"(["a","b","c","d",1,2])", false},
      {R"({"admin_signing_key_id":"a","admin_signing_public_key":"b","admin_hpke_key_id":"c","admin_hpke_public_key":"d"})", false},
      {R"({"admin_signing_key_id":"a","admin_signing_public_key":"b","admin_hpke_key_id":"c","admin_hpke_public_key":"d","admin_hpke_descriptor":1,"extra":1})", false},
      {R"({"admin_signing_key_id":"a","admin_signing_key_id":"a","admin_signing_public_key":"b","admin_hpke_key_id":"c","admin_hpke_public_key":"d","admin_hpke_descriptor":1})", false},
      {R"({"admin_signing_key_id":1,"admin_signing_public_key":"b","admin_hpke_key_id":"c","admin_hpke_public_key":"d","admin_hpke_descriptor":1})", false},
      {"\xEF\xBB\xBF[\"a\",\"b\",\"c\",\"d\",1]", false},
      {R"(["a","b","c","d",1] x)", false},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_admin_identity(row.text).ok(), row.accepted) << row.text;
  // The descriptor is kept in document form.
  auto read = parse_admin_identity(R"(["a","b","c","d",{"z":1,"a":2,"a":3}])");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(json::write_compact(read->admin_hpke_descriptor).value(), R"({"a":3,"z":1})");
}

class FetchAdminIdentity : public ::testing::Test {
 protected:
  FetchAdminIdentity() {
    std::string hpke(32, '\x07');
    hpke_public_key_ = encoding::base64url_encode(hpke);
    identity_.admin_signing_key_id = admin_signing_key_id(signer_.public_key_b64()).value();
    identity_.admin_signing_public_key = signer_.public_key_b64();
    identity_.admin_hpke_key_id = "hpke-key";
    identity_.admin_hpke_public_key = hpke_public_key_;
    identity_.admin_hpke_descriptor = descriptor("claim-1");
    fingerprint_ = admin_signing_fingerprint(signer_.public_key_b64()).value();
  }

  json::Value descriptor(const std::string& device, const std::string& kind = "key_descriptor",
                         std::uint64_t expires = kNowMs + 60'000, const std::string& body_key_id = "hpke-key") {
    json::Writer w;
    w.begin_object()
        .field("device_id", device)
        .field("message_id", "m-1")
        .field("issued_at_ms", kNowMs - 1000)
        .field("expires_at_ms", expires)
        .field("kind", kind)
        .key("body")
        .begin_object()
        .field("admin_hpke_key_id", body_key_id)
        .field("admin_hpke_public_key", identity_.admin_hpke_public_key)
        .end_object()
        .end_object();
    return signer_.envelope(std::move(w).finish().value(), admin_signing_key_id(signer_.public_key_b64()).value())
        .to_json_value();
  }

  std::string bundle_text(const AdminIdentity& id) const {
    return json::write_compact(json::Object{{"admin_signing_key_id", id.admin_signing_key_id},
                                            {"admin_signing_public_key", id.admin_signing_public_key},
                                            {"admin_hpke_key_id", id.admin_hpke_key_id},
                                            {"admin_hpke_public_key", id.admin_hpke_public_key},
                                            {"admin_hpke_descriptor", id.admin_hpke_descriptor}})
        .value();
  }

  Result<AdminIdentity, std::string> fetch(const Result<HttpsGetReply, HttpsGetError>& reply,
                                           const std::string& fingerprint) {
    auto get = [&](std::string_view url) {
      urls_.emplace_back(url);
      return reply;
    };
    return fetch_and_validate_admin_identity("https://h/", "claim-1", fingerprint, get, clock_);
  }
  std::string fetch_error(const AdminIdentity& id) {
    auto r = fetch(HttpsGetReply{200, bundle_text(id)}, fingerprint_);
    return r.ok() ? "accepted" : r.error();
  }

  testing::AdminSigner signer_;
  FixedClock clock_;
  AdminIdentity identity_;
  std::string hpke_public_key_;
  std::string fingerprint_;
  std::vector<std::string> urls_;
};

TEST_F(FetchAdminIdentity, AcceptsAConsistentBundleAndRefusesEachFault) {
  auto ok = fetch(HttpsGetReply{200, bundle_text(identity_)}, fingerprint_);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(urls_, std::vector<std::string>{"https://h/installer/admin-identity?device_id=claim-1"});
  AdminIdentity expected = identity_;
  json::make_document(expected.admin_hpke_descriptor);
  EXPECT_EQ(ok.value(), expected);

  const std::string fetch_failed = "could not fetch Admin identity over HTTPS";
  EXPECT_EQ(fetch(fail(HttpsGetError::kTransport), fingerprint_).error(), fetch_failed);
  for (long status : {0L, 199L, 302L, 404L, 500L}) {
    EXPECT_EQ(fetch(HttpsGetReply{status, bundle_text(identity_)}, fingerprint_).error(), fetch_failed) << status;
  }
  EXPECT_EQ(fetch(HttpsGetReply{200, "{}"}, fingerprint_).error(), "Admin identity response was invalid");
  EXPECT_EQ(fetch(HttpsGetReply{200, bundle_text(identity_)}, std::string(64, 'A')).error(),
            "live Admin signing fingerprint does not match the accepted fingerprint");

  struct Row {
    std::string name;
    std::function<void(AdminIdentity&)> change;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"signing key padded", [](AdminIdentity& id) { id.admin_signing_public_key += "="; },
       "Admin signing public key is invalid"},
      {"HPKE key undecodable", [](AdminIdentity& id) { id.admin_hpke_public_key = "a+b"; },
       "Admin HPKE public key is invalid"},
      {"HPKE key of 31 bytes", [this](AdminIdentity& id) {
         id.admin_hpke_public_key = encoding::base64url_encode(std::string(31, '\x07'));
         id.admin_hpke_descriptor = descriptor("claim-1");
       }, "Admin public identity fields are inconsistent"},
      {"key id in another form", [](AdminIdentity& id) { id.admin_signing_key_id += "="; },
       "Admin public identity fields are inconsistent"},
      {"descriptor not an envelope", [](AdminIdentity& id) { id.admin_hpke_descriptor = json::Value(1); },
       "signed Admin HPKE descriptor is invalid"},
      {"descriptor for another device", [this](AdminIdentity& id) { id.admin_hpke_descriptor = descriptor("claim-2"); },
       "signed Admin HPKE descriptor is invalid for this device"},
      {"descriptor expired", [this](AdminIdentity& id) {
         id.admin_hpke_descriptor = descriptor("claim-1", "key_descriptor", kNowMs);
       }, "signed Admin HPKE descriptor is invalid for this device"},
      {"descriptor of another kind", [this](AdminIdentity& id) {
         id.admin_hpke_descriptor = descriptor("claim-1", "policy");
       }, "signed Admin HPKE descriptor does not match its public key"},
      {"descriptor naming another key", [this](AdminIdentity& id) {
         id.admin_hpke_descriptor = descriptor("claim-1", "key_descriptor", kNowMs + 60'000, "hpke-other");
       }, "signed Admin HPKE descriptor does not match its public key"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AdminIdentity id = identity_;
    row.change(id);
    EXPECT_EQ(fetch_error(id), row.result);
  }
}

TEST_F(FetchAdminIdentity, PinnedSectionCheck) {
  const PinnedAdminKeys keys{identity_.admin_signing_key_id, identity_.admin_signing_public_key,
                             identity_.admin_hpke_key_id, identity_.admin_hpke_public_key,
                             identity_.admin_hpke_descriptor};
  EXPECT_TRUE(validate_admin_security_for_device(keys, "claim-1", fingerprint_, kNowMs).ok());
  EXPECT_EQ(validate_admin_security_for_device(keys, "claim-1", std::string(64, '0'), kNowMs).error(),
            "live Admin signing fingerprint does not match the accepted fingerprint");
  EXPECT_EQ(validate_admin_security_for_device(keys, "claim-2", fingerprint_, kNowMs).error(),
            "Admin HPKE descriptor signature is invalid for this device");
  EXPECT_EQ(validate_admin_security_for_device(keys, "", fingerprint_, kNowMs).error(),
            "pinned Admin signing key is invalid");
  const json::Value not_envelope("x");
  const PinnedAdminKeys bad{keys.admin_signing_key_id, keys.admin_signing_public_key, keys.admin_hpke_key_id,
                            keys.admin_hpke_public_key, not_envelope};
  EXPECT_EQ(validate_admin_security_for_device(bad, "claim-1", fingerprint_, kNowMs).error(),
            "signed Admin HPKE descriptor is invalid");
  const PinnedAdminKeys other{keys.admin_signing_key_id, keys.admin_signing_public_key, "hpke-other",
                              keys.admin_hpke_public_key, keys.admin_hpke_descriptor};
  EXPECT_EQ(validate_admin_security_for_device(other, "claim-1", fingerprint_, kNowMs).error(),
            "Admin HPKE descriptor does not match the pinned keys");
}

}  // namespace
}  // namespace ostrel::core::admin_identity
