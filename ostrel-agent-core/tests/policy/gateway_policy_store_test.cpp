#include "policy/gateway_policy_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::gateway_policy {
namespace {

namespace fs = std::filesystem;
using testing::AdminSigner;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kDevice = "device-1";
constexpr const char* kKeyId = "admin-signing-1";
// 2023-11-14: long before the tests run, so an envelope valid then has expired.
constexpr std::uint64_t kAcceptedAt = 1'700'000'000'000;

GatewayPolicy two_gateways(std::uint64_t revision) {
  GatewayPolicy p;
  p.revision = revision;
  p.gateways.push_back({"gw-a", "https://a.example", 10, true, std::nullopt});
  p.gateways.push_back({"gw-b", "https://b.example:8443/", 20, true, std::string("turn-1")});
  return p;
}

std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

struct Payload {
  std::string kind = "gateway_policy";
  std::string device = kDevice;
  std::uint64_t issued_at_ms = kAcceptedAt - 1000;
  std::uint64_t expires_at_ms = kAcceptedAt + 60'000;
  std::optional<std::string> body;  // JSON text; none leaves the member out
};

std::string payload_text(const Payload& p) {
  std::string text = R"({"device_id":")" + p.device + R"(","message_id":"msg-1","issued_at_ms":)" +
                     std::to_string(p.issued_at_ms) + R"(,"expires_at_ms":)" + std::to_string(p.expires_at_ms) +
                     R"(,"kind":")" + p.kind + "\"";
  if (p.body) text += R"(,"body":)" + *p.body;
  return text + "}";
}

class GatewayPolicyStoreTest : public ::testing::Test {
 public:  // the case tables below reach in through a reference
  fs::path data() const { return dir_.path() / "data"; }
  fs::path policy_file() const { return data() / "gateway-policy.json"; }

  PersistedPolicy record(const GatewayPolicy& policy, Payload payload = {}) const {
    if (!payload.body) payload.body = compact(to_json(policy));
    return PersistedPolicy{1, kAcceptedAt, policy, signer_.envelope(payload_text(payload), kKeyId)};
  }

  Result<std::optional<PersistedPolicy>, StoreError> load(const std::string& device = kDevice,
                                                          const std::string& key_id = kKeyId) const {
    return load_persisted_policy(data(), device, key_id, signer_.public_key_b64());
  }

  std::string load_error(const std::string& device = kDevice) const {
    auto loaded = load(device);
    EXPECT_FALSE(loaded.ok());
    return loaded.ok() ? "(loaded)" : loaded.error().message();
  }

  TempDir dir_;
  AdminSigner signer_;
  AdminSigner other_signer_;
};

TEST_F(GatewayPolicyStoreTest, NoFileIsNoPolicyAndWritesNothing) {
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(GatewayPolicyStoreTest, StoredPolicyRoundTripsAndReloadsWithoutReplayRefusal) {
  const PersistedPolicy stored = record(two_gateways(3));
  ASSERT_TRUE(persist_policy(data(), stored).ok());
  // The same message id loads again and again: no ledger is involved.
  for (int i = 0; i < 2; ++i) {
    auto loaded = load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, stored);
  }
}

TEST_F(GatewayPolicyStoreTest, FileIsPrettyInRecordOrderWithoutFinalLineFeed) {
  const PersistedPolicy stored = record(two_gateways(3));
  ASSERT_TRUE(persist_policy(data(), stored).ok());
  const std::string expected = std::string("{\n") +
                               "  \"store_version\": 1,\n"
                               "  \"accepted_at_ms\": 1700000000000,\n"
                               "  \"policy\": {\n"
                               "    \"schema_version\": 1,\n"
                               "    \"revision\": 3,\n"
                               "    \"gateways\": [\n"
                               "      {\n"
                               "        \"id\": \"gw-a\",\n"
                               "        \"public_url\": \"https://a.example\",\n"
                               "        \"priority\": 10,\n"
                               "        \"enabled\": true\n"
                               "      },\n"
                               "      {\n"
                               "        \"id\": \"gw-b\",\n"
                               "        \"public_url\": \"https://b.example:8443/\",\n"
                               "        \"priority\": 20,\n"
                               "        \"enabled\": true,\n"
                               "        \"turn_profile_id\": \"turn-1\"\n"
                               "      }\n"
                               "    ]\n"
                               "  },\n"
                               "  \"signed_envelope\": {\n"
                               "    \"version\": 2,\n"
                               "    \"key_id\": \"admin-signing-1\",\n"
                               "    \"payload_b64\": \"" +
                               stored.signed_envelope.payload_b64 +
                               "\",\n"
                               "    \"signature_b64\": \"" +
                               stored.signed_envelope.signature_b64 +
                               "\"\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(read_file(policy_file()), expected);
}

TEST_F(GatewayPolicyStoreTest, StoredEnvelopeIsCheckedAsOfItsAcceptance) {
  // Expired for years, but valid when accepted: still usable.
  ASSERT_TRUE(persist_policy(data(), record(two_gateways(3))).ok());
  ASSERT_TRUE(load().ok());

  // Moving the acceptance past the envelope's expiry breaks it.
  PersistedPolicy moved = record(two_gateways(3));
  moved.accepted_at_ms = kAcceptedAt + 60'000;
  ASSERT_TRUE(persist_policy(data(), moved).ok());
  EXPECT_EQ(load_error(), "stored Gateway policy signature is invalid: " +
                              std::string(core::message(VerifyError::kNotCurrentlyValid)));
}

// Each case rewrites a valid stored file (or stores another record) and
// expects the load to fail with one text; the file is never touched.
TEST_F(GatewayPolicyStoreTest, DamagedOrForeignFilesFailWithTheirText) {
  const std::string sig_invalid = "stored Gateway policy signature is invalid: ";
  struct Case {
    const char* name;
    std::function<std::string(GatewayPolicyStoreTest&)> file;  // the file's bytes
    std::string expected;
    std::string device = kDevice;
  };
  auto text_of = [](const PersistedPolicy& r) { return write_persisted_policy(r).value(); };
  auto edited = [&](std::function<void(std::string&)> edit) {
    return [=](GatewayPolicyStoreTest& t) {
      std::string text = text_of(t.record(two_gateways(3)));
      edit(text);
      return text;
    };
  };
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  const std::vector<Case> cases = {
      {"empty file", [](auto&) { return std::string(); }, "protected Gateway policy is invalid"},
      {"empty object", [](auto&) { return std::string("{}"); }, "protected Gateway policy is invalid"},
      {"extra top-level key",
       edited([&](std::string& t) { replace(t, "\"store_version\": 1,", "\"store_version\": 1, \"note\": 1,"); }),
       "protected Gateway policy is invalid"},
      {"extra candidate key",
       edited([&](std::string& t) { replace(t, "\"id\": \"gw-a\",", "\"id\": \"gw-a\", \"weight\": 1,"); }),
       "protected Gateway policy is invalid"},
      {"extra envelope key",
       edited([&](std::string& t) { replace(t, "\"version\": 2,", "\"version\": 2, \"note\": \"x\","); }),
       "protected Gateway policy is invalid"},
      {"repeated key",
       edited([&](std::string& t) { replace(t, "\"store_version\": 1,", "\"store_version\": 1, \"store_version\": 1,"); }),
       "protected Gateway policy is invalid"},
      {"store version 2", edited([&](std::string& t) { replace(t, "\"store_version\": 1", "\"store_version\": 2"); }),
       "protected Gateway policy version is unsupported"},
      {"stored policy invalid",
       edited([&](std::string& t) { replace(t, "\"revision\": 3", "\"revision\": 0"); }),
       "unsupported Admin Gateway policy schema or revision"},
      {"signed by another key",
       [](GatewayPolicyStoreTest& t) {
         PersistedPolicy r = t.record(two_gateways(3));
         r.signed_envelope = t.other_signer_.envelope(
             payload_text(Payload{.body = compact(to_json(two_gateways(3)))}), kKeyId);
         return write_persisted_policy(r).value();
       },
       sig_invalid + std::string(core::message(VerifyError::kInvalidSignature))},
      {"for another device", [&](auto& t) { return text_of(t.record(two_gateways(3))); },
       sig_invalid + std::string(core::message(VerifyError::kWrongDevice)), "device-2"},
      {"no body",
       [&](auto& t) {
         Payload p;
         p.body = std::nullopt;
         PersistedPolicy r = t.record(two_gateways(3));
         r.signed_envelope = t.signer_.envelope(payload_text(p), kKeyId);
         return text_of(r);
       },
       "stored signed Gateway policy body is missing"},
      {"body not a policy", [&](auto& t) { return text_of(t.record(two_gateways(3), Payload{.body = R"({"x":1})"})); },
       "stored signed Gateway policy body is invalid"},
      {"other kind",
       [&](auto& t) {
         return text_of(t.record(two_gateways(3),
                                 Payload{.kind = "agent_policy", .body = compact(to_json(two_gateways(3)))}));
       },
       "stored Gateway policy does not match its Admin signature"},
      {"policy edited, envelope kept",
       edited([&](std::string& t) { replace(t, "\"enabled\": true", "\"enabled\": false"); }),
       "stored Gateway policy does not match its Admin signature"},
      {"signed body of another revision",
       [&](auto& t) { return text_of(t.record(two_gateways(3), Payload{.body = compact(to_json(two_gateways(4)))})); },
       "stored Gateway policy does not match its Admin signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data());
    const std::string bytes = c.file(*this);
    write_file(policy_file(), bytes);
    EXPECT_EQ(load_error(c.device), c.expected);
    EXPECT_EQ(read_file(policy_file()), bytes);
  }
}

TEST_F(GatewayPolicyStoreTest, UnusablePinnedKeyAndUnreadableFileAreReported) {
  ASSERT_TRUE(persist_policy(data(), record(two_gateways(3))).ok());
  auto bad_key = load_persisted_policy(data(), kDevice, kKeyId, "not-a-key");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().message(),
            "configured Admin identity is invalid: " + std::string(core::message(VerifyError::kInvalidEncoding)));

  // Whatever stands in the file's place, the read fails with its reason;
  // a link is not followed even to a valid policy, a FIFO is not waited on.
  fs::rename(policy_file(), data() / "elsewhere.json");
  const std::function<void()> plants[] = {
      [&] { fs::create_directories(policy_file() / "inner"); },
      [&] { fs::create_symlink(data() / "elsewhere.json", policy_file()); },
      [&] { ASSERT_EQ(::mkfifo(policy_file().c_str(), 0600), 0); },
      [&] { write_file(policy_file(), std::string(kMaxPolicyFileBytes + 1, ' ')); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(policy_file());
    plant();
    const std::string text = load_error();
    EXPECT_EQ(text.rfind("could not read protected Gateway policy: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("could not read protected Gateway policy: ").size());
  }
}

TEST(GatewayPolicyUpdate, OnlyAGreaterRevisionOrTheFirstPolicyIsAccepted) {
  GatewayPolicy changed_priority = two_gateways(5);
  changed_priority.gateways[1].priority = 30;
  GatewayPolicy dropped_profile = two_gateways(5);
  dropped_profile.gateways[1].turn_profile_id.reset();
  GatewayPolicy invalid_older = two_gateways(4);
  invalid_older.gateways[0].public_url = "http://a.example";

  using Kind = UpdateError::Kind;
  struct Case {
    const char* name;
    std::optional<GatewayPolicy> current;
    GatewayPolicy fetched;
    std::optional<GatewayPolicyUpdate> outcome;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"first policy", std::nullopt, two_gateways(5), GatewayPolicyUpdate::kAccept, {}},
      {"greater", two_gateways(5), two_gateways(6), GatewayPolicyUpdate::kAccept, {}},
      {"identical", two_gateways(5), two_gateways(5), GatewayPolicyUpdate::kUnchanged, {}},
      {"older", two_gateways(5), two_gateways(4), {}, Kind::kOlderRevision},
      {"same revision, other priority", two_gateways(5), changed_priority, {}, Kind::kDifferentAtRevision},
      {"same revision, profile dropped", two_gateways(5), dropped_profile, {}, Kind::kDifferentAtRevision},
      {"invalid beats older", two_gateways(5), invalid_older, {}, Kind::kPolicyInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify_policy_update(c.current, c.fetched);
    if (c.outcome) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.outcome);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, *c.error);
    }
  }
  EXPECT_EQ(classify_policy_update(two_gateways(5), two_gateways(4)).error().message(),
            "Admin Gateway policy revision is older than the accepted policy");
  EXPECT_EQ(classify_policy_update(two_gateways(5), changed_priority).error().message(),
            "Admin returned a different Gateway policy at the same revision");
  EXPECT_EQ(classify_policy_update(std::nullopt, invalid_older).error().message(),
            "Gateway candidate must be a public HTTPS origin");
}

TEST(GatewayAtomicWrite, CreatesMissingFoldersAndReplacesWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "gateway-policy.json";
  ASSERT_TRUE(write_atomic(target, "one").ok());
  ASSERT_TRUE(write_atomic(target, "two").ok());
  EXPECT_EQ(read_file(target), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}), 1);
}

TEST(GatewayAtomicWrite, FailedMoveLeavesThePidTemporaryAndReturnsTheBareOsText) {
  TempDir dir;
  const fs::path target = dir.path() / "gateway-policy.json";
  fs::create_directories(target / "occupied");  // a move over it fails
  auto written = write_atomic(target, "bytes");
  ASSERT_FALSE(written.ok());
  const fs::path temporary =
      dir.path() / ("gateway-policy." + std::to_string(platform::current_process_id()) + ".tmp");
  ASSERT_TRUE(fs::exists(temporary));
  EXPECT_EQ(read_file(temporary), "bytes");

  AdminSigner signer;
  const PersistedPolicy r{1, kAcceptedAt, two_gateways(1), signer.envelope("{}", kKeyId)};
  fs::remove_all(dir.path() / "data");
  fs::create_directories(dir.path() / "data" / "gateway-policy.json" / "occupied");
  auto persisted = persist_policy(dir.path() / "data", r);
  ASSERT_FALSE(persisted.ok());
  EXPECT_EQ(persisted.error().kind, StoreError::Kind::kWriteFailed);
  EXPECT_EQ(persisted.error().message(), written.error().text());
}

TEST(GatewaySelectionRecord, WrittenPrettyWithNullRevisionWhenChosenWithoutPolicy) {
  TempDir dir;
  const GatewaySelection chosen{"gw-a", "https://a.example/", 7, false, 1'700'000'000'123};
  EXPECT_EQ(record_selection(dir.path(), chosen), chosen);
  EXPECT_EQ(read_file(dir.path() / "gateway-selection.json"),
            "{\n"
            "  \"id\": \"gw-a\",\n"
            "  \"public_url\": \"https://a.example/\",\n"
            "  \"policy_revision\": 7,\n"
            "  \"used_local_override\": false,\n"
            "  \"selected_at_ms\": 1700000000123\n"
            "}");

  const GatewaySelection bootstrap{"configured-bootstrap", "https://cp.example", std::nullopt, false, 5};
  record_selection(dir.path(), bootstrap);
  EXPECT_EQ(read_file(dir.path() / "gateway-selection.json"),
            "{\n"
            "  \"id\": \"configured-bootstrap\",\n"
            "  \"public_url\": \"https://cp.example\",\n"
            "  \"policy_revision\": null,\n"
            "  \"used_local_override\": false,\n"
            "  \"selected_at_ms\": 5\n"
            "}");
}

TEST(GatewaySelectionRecord, WhatTheWriterWritesReadsBackAndNothingElseDoes) {
  TempDir dir;
  EXPECT_EQ(load_gateway_selection(dir.path()).value(), std::nullopt) << "no file: none";
  for (const GatewaySelection& s : {GatewaySelection{"gw-a", "https://a.example/", 7, false, 1'700'000'000'123},
                                    GatewaySelection{"configured-bootstrap", "https://cp.example", std::nullopt,
                                                     false, 5}}) {
    record_selection(dir.path(), s);
    EXPECT_EQ(load_gateway_selection(dir.path()).value(), s);
  }
  write_file(dir.path() / "gateway-selection.json",
             R"({"id":"x","public_url":"https://x.example","used_local_override":true,"selected_at_ms":3})");
  EXPECT_EQ(load_gateway_selection(dir.path()).value(),
            (GatewaySelection{"x", "https://x.example", std::nullopt, true, 3}))
      << "an absent revision is none";

  const std::string invalid = "stored Gateway selection status is invalid";
  for (const char* text : {
           R"({"id":"","public_url":"https://x.example","used_local_override":true,"selected_at_ms":3})",
           R"({"id":"x","public_url":"https://x.example/path","used_local_override":true,"selected_at_ms":3})",
           R"({"id":"x","public_url":"http://x.example","used_local_override":true,"selected_at_ms":3})",
           R"({"id":"x","public_url":"https://x.example","used_local_override":true,"selected_at_ms":3,"z":1})",
           R"({"id":"x","id":"y","public_url":"https://x.example","used_local_override":true,"selected_at_ms":3})",
           R"({"id":"x","public_url":"https://x.example","selected_at_ms":3})",
           R"({"id":"x","public_url":"https://x.example","used_local_override":1,"selected_at_ms":3})",
           R"({"id":"x","public_url":"https://x.example","used_local_override":true,"selected_at_ms":-3})",
           R"({"id":"x","public_url":"https://x.example","policy_revision":"2","used_local_override":true,"selected_at_ms":3})",
           "{\"id\":\"x\"",
           "",
       }) {
    write_file(dir.path() / "gateway-selection.json", text);
    auto loaded = load_gateway_selection(dir.path());
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_EQ(loaded.error(), invalid) << text;
    EXPECT_TRUE(fs::exists(dir.path() / "gateway-selection.json")) << "a bad record is reported, never removed";
  }

  fs::remove(dir.path() / "gateway-selection.json");
  fs::create_directories(dir.path() / "gateway-selection.json");
  auto unreadable = load_gateway_selection(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("could not read Gateway selection status: ")) << unreadable.error();
}

TEST(GatewaySelectionRecord, UnwritableFolderStillReturnsTheSelection) {
  TempDir dir;
  write_file(dir.path() / "not-a-folder", "x");
  const GatewaySelection chosen{"local-override", "https://o.example", 2, true, 9};
  EXPECT_EQ(record_selection(dir.path() / "not-a-folder", chosen), chosen);
}

}  // namespace
}  // namespace ostrel::core::gateway_policy
