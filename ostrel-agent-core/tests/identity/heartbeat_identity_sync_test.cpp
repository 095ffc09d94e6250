#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/encoding.hpp"
#include "identity/heartbeat.hpp"
#include "support/heartbeat_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using identity::AgentIdentityRecord;
using identity::IdentityState;
using testing::kEntityId;
using testing::kLegacyEndpoint;
using testing::kV2Endpoint;

constexpr const char* kOtherEntity = "5a1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

ByteView bytes(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string sync(const std::string& entity, const std::string& agent = "agent-new") {
  return R"({"identity_sync":{"entity_id":")" + entity + R"(","agent_id":")" + agent + R"("}})";
}

class IdentitySyncTest : public testing::HeartbeatFixture {
 protected:
  Status<HeartbeatError> apply(const std::string& plaintext, const std::string& device = kEntityId) {
    return publisher(kV2Endpoint, device).persist_identity_sync(bytes(plaintext));
  }
  std::string record_bytes() const { return fs::exists(record_path()) ? testing::read_file(record_path()) : ""; }
};

TEST_F(IdentitySyncTest, PlaintextShapesThatChangeNothingOrFail) {
  const struct {
    std::string plaintext;
    const char* error;  // nullptr: success, no record
  } cases[] = {
      {"", nullptr},
      {"{}", nullptr},
      {R"({"other":1})", nullptr},
      {"[1]", nullptr},
      {"\"text\"", nullptr},
      {"{", "heartbeat payload serialization failed: JSON syntax error at byte 1"},
      {R"({"identity_sync":null})",
       "heartbeat payload serialization failed: record is not a JSON object `struct IdentitySync`"},
      {R"({"identity_sync":{"entity_id":")" + std::string(kEntityId) + R"("}})",
       "heartbeat payload serialization failed: missing field `agent_id`"},
      {R"({"identity_sync":{"entity_id":")" + std::string(kEntityId) + R"(","agent_id":"a","x":1}})",
       "heartbeat payload serialization failed: unknown field `struct IdentitySync`"},
      {sync("0B6F3C1E-8D2A-4F5B-9C7D-1E2F3A4B5C6D"),
       "heartbeat transport failed: signed identity sync returned an invalid entity UUID"},
      {sync(kEntityId, "bad\\u0001id"),
       "heartbeat payload serialization failed: agent_id is empty, too long, or contains control characters"},
      {sync(kOtherEntity), "heartbeat transport failed: signed identity sync does not match the active entity UUID"},
  };
  for (const auto& c : cases) {
    auto st = apply(c.plaintext);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << c.plaintext << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.plaintext;
      EXPECT_EQ(st.error().message(), c.error) << c.plaintext;
    }
    EXPECT_FALSE(fs::exists(record_path())) << c.plaintext;
  }
}

TEST_F(IdentitySyncTest, WithoutContextNothingIsWritten) {
  auto st = publisher(kV2Endpoint, kEntityId, /*with_context=*/false).persist_identity_sync(bytes(sync(kEntityId)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "heartbeat transport failed: identity sync trust context is not configured");
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(IdentitySyncTest, MissingRecordIsCreatedFromTheContext) {
  const struct {
    const char* device;
    std::optional<std::string> legacy;
  } cases[] = {{kEntityId, std::nullopt}, {"legacy-dev-7", "legacy-dev-7"}};
  for (const auto& c : cases) {
    fs::remove(record_path());
    ASSERT_TRUE(apply(sync(kEntityId, " agent-new "), c.device).ok()) << c.device;
    AgentIdentityRecord expected = record(IdentityState::kActive);
    expected.agent_id = "agent-new";
    expected.legacy_device_id = c.legacy;
    EXPECT_EQ(stored_record(), expected) << c.device;
  }
}

TEST_F(IdentitySyncTest, ExistingRecordMustMatchExactly) {
  auto fingerprint_lower = [this] {
    AgentIdentityRecord r = record(IdentityState::kActive);
    r.admin_signing_fingerprint = encoding::ascii_lowercase(r.admin_signing_fingerprint);
    return r;
  };
  auto with = [this](auto change) {
    AgentIdentityRecord r = record(IdentityState::kActive);
    change(r);
    return r;
  };
  const struct {
    const char* name;
    AgentIdentityRecord stored;
    const char* device;
    const char* error;  // nullptr: rewritten active with the synced agent id
  } cases[] = {
      {"active", record(IdentityState::kActive), kEntityId, nullptr},
      {"pending", record(IdentityState::kPending), kEntityId, nullptr},
      {"legacy id equal", record(IdentityState::kActive, kEntityId, "legacy-7"), "legacy-7", nullptr},
      {"legacy id differs", record(IdentityState::kActive, kEntityId, "legacy-8"), "legacy-7",
       "heartbeat transport failed: identity sync conflicts with protected installation identity"},
      {"other entity", record(IdentityState::kActive, kOtherEntity), "legacy-7",
       "heartbeat transport failed: identity sync conflicts with protected installation identity"},
      {"fingerprint case", fingerprint_lower(), kEntityId,
       "heartbeat transport failed: identity sync conflicts with protected installation identity"},
      {"origin", with([](auto& r) { r.server_origin = "https://other.example"; }), kEntityId,
       "heartbeat transport failed: identity sync conflicts with protected installation identity"},
      {"signing key id", with([](auto& r) { r.admin_signing_key_id = "ed25519-other"; }), kEntityId,
       "heartbeat transport failed: identity sync conflicts with protected installation identity"},
      {"hpke key id", with([](auto& r) { r.admin_hpke_key_id = "hpke-other"; }), kEntityId,
       "heartbeat transport failed: identity sync conflicts with protected installation identity"},
      // A retirement the server accepted is not undone by a sync.
      {"retirement pending", record(IdentityState::kRetirementPending), kEntityId,
       "heartbeat transport failed: identity sync refused: protected installation identity is pending retirement"},
  };
  for (const auto& c : cases) {
    put_record(c.stored);
    const std::string before = record_bytes();
    auto st = apply(sync(kEntityId), c.device);
    if (c.error != nullptr) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      EXPECT_EQ(record_bytes(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    AgentIdentityRecord expected = c.stored;
    expected.agent_id = "agent-new";
    expected.state = IdentityState::kActive;
    EXPECT_EQ(stored_record(), expected) << c.name;
  }
}

// Entries at the record path that are not a usable record, with each
// reader's text.
class RecordPathTest : public IdentitySyncTest {
 protected:
  enum class Entry { kDirectory, kLink, kFifo, kNotJson, kInvalidOrigin, kLargePadded };

  void make(Entry e) {
    fs::remove_all(record_path());
    fs::create_directories(data_dir());
    switch (e) {
      case Entry::kDirectory:
        fs::create_directory(record_path());
        break;
      case Entry::kLink:
        put_record(record(IdentityState::kActive));
        fs::rename(record_path(), data_dir() / "real.json");
        fs::create_symlink(data_dir() / "real.json", record_path());
        break;
      case Entry::kFifo:
        ASSERT_EQ(::mkfifo(record_path().c_str(), 0600), 0);
        break;
      case Entry::kNotJson:
        testing::write_file(record_path(), "{not json");
        break;
      case Entry::kInvalidOrigin: {
        AgentIdentityRecord r = record(IdentityState::kPending);
        r.server_origin = "http://cp.example";
        testing::write_file(record_path(), *identity::serialize_identity_record(r));
        break;
      }
      case Entry::kLargePadded: {
        // A valid record padded beyond the retirement check's 16384 bytes.
        std::string text = *identity::serialize_identity_record(record(IdentityState::kPending));
        text.append(16385 - text.size(), ' ');
        testing::write_file(record_path(), text);
        break;
      }
    }
  }
};

TEST_F(RecordPathTest, EachReaderNamesTheFaultInItsOwnWords) {
  const struct {
    Entry entry;
    const char* sync;       // nullptr: accepted
    const char* reconcile;  // nullptr: accepted
    const char* retirement;
  } cases[] = {
      {Entry::kDirectory, "heartbeat transport failed: protected identity record is not a regular file",
       "could not persist the issued agent credential: pending identity record is not a regular file",
       "heartbeat transport failed: protected identity record is not a safe regular file"},
      {Entry::kLink, "heartbeat transport failed: protected identity record is not a regular file",
       "could not persist the issued agent credential: pending identity record is not a regular file",
       "heartbeat transport failed: protected identity record is not a safe regular file"},
      // Refused at once, never waited on.
      {Entry::kFifo, "heartbeat transport failed: protected identity record is not a regular file",
       "could not persist the issued agent credential: pending identity record is not a regular file",
       "heartbeat transport failed: protected identity record is not a safe regular file"},
      {Entry::kNotJson, "heartbeat transport failed: protected identity record is invalid",
       "could not persist the issued agent credential: pending identity record is invalid",
       "heartbeat transport failed: protected identity record is invalid"},
      {Entry::kInvalidOrigin,
       "heartbeat transport failed: protected identity record failed validation: server_origin must be an HTTPS "
       "origin",
       "could not persist the issued agent credential: server_origin must be an HTTPS origin",
       "heartbeat transport failed: server_origin must be an HTTPS origin"},
      // Every reader stops at the record's size limit.
      {Entry::kLargePadded, "heartbeat transport failed: could not read identity record",
       "could not persist the issued agent credential: could not read pending identity record",
       "heartbeat transport failed: protected identity record is not a safe regular file"},
  };
  for (const auto& c : cases) {
    const auto label = static_cast<int>(c.entry);
    make(c.entry);
    auto synced = apply(sync(kEntityId));
    if (c.sync) {
      EXPECT_EQ(synced.ok() ? "(ok)" : synced.error().message(), c.sync) << label;
    } else {
      EXPECT_TRUE(synced.ok()) << label << ": " << synced.error().message();
    }
    make(c.entry);
    auto reconciled = publisher().reconcile_identity_state();
    if (c.reconcile) {
      EXPECT_EQ(reconciled.ok() ? "(ok)" : reconciled.error().message(), c.reconcile) << label;
    } else {
      EXPECT_TRUE(reconciled.ok()) << label << ": " << reconciled.error().message();
    }
    make(c.entry);
    auto retired = publisher().check_server_retirement();
    ASSERT_FALSE(retired.ok()) << label;
    EXPECT_EQ(retired.error().message(), c.retirement) << label;
  }
}

TEST_F(IdentitySyncTest, ReconcileByState) {
  const struct {
    const char* name;
    std::optional<AgentIdentityRecord> stored;
    const char* device;
    const char* error;  // nullptr: success
    std::optional<IdentityState> after;
  } cases[] = {
      {"no record", std::nullopt, kEntityId, nullptr, std::nullopt},
      {"pending", record(IdentityState::kPending), kEntityId, nullptr, IdentityState::kActive},
      {"active", record(IdentityState::kActive), kEntityId, nullptr, IdentityState::kActive},
      {"retirement pending", record(IdentityState::kRetirementPending), kEntityId,
       "could not persist the issued agent credential: device identity is not eligible for enrollment activation",
       IdentityState::kRetirementPending},
      {"legacy wire id", record(IdentityState::kPending, kEntityId, "legacy-7"), "legacy-7", nullptr,
       IdentityState::kActive},
      {"entity id is not the wire id", record(IdentityState::kPending, kEntityId, "legacy-7"), kEntityId,
       "could not persist the issued agent credential: pending identity does not match the enrolled device",
       IdentityState::kPending},
      {"other device", record(IdentityState::kPending, kOtherEntity), kEntityId,
       "could not persist the issued agent credential: pending identity does not match the enrolled device",
       IdentityState::kPending},
  };
  for (const auto& c : cases) {
    fs::remove(record_path());
    if (c.stored) put_record(*c.stored);
    auto st = publisher(kV2Endpoint, c.device).reconcile_identity_state();
    if (c.error) {
      EXPECT_EQ(st.ok() ? "(ok)" : st.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    }
    if (c.after) {
      EXPECT_EQ(stored_record()->state, *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(record_path())) << c.name;
    }
  }
}

TEST_F(IdentitySyncTest, ReconcilingAnActiveRecordWritesNothing) {
  // Written compact: any rewrite would make it pretty.
  const std::string compact = std::string(R"({"schema_version":1,"entity_id":")") + kEntityId +
                              R"(","agent_id":"a","server_origin":"https://cp.example","admin_signing_key_id":")" +
                              admin_.signing_key_id() + R"(","admin_signing_fingerprint":")" +
                              admin_.signing_fingerprint() + R"(","admin_hpke_key_id":")" + admin_.hpke_key_id() +
                              R"(","device_key_reference":"agent-hpke-key.json","state":"active"})";
  fs::create_directories(data_dir());
  testing::write_file(record_path(), compact);
  ASSERT_TRUE(publisher().reconcile_identity_state().ok());
  EXPECT_EQ(record_bytes(), compact);
}

TEST_F(IdentitySyncTest, RetirementCheckJudgesTheRecordBeforeAsking) {
  auto no_context = publisher(kV2Endpoint, kEntityId, /*with_context=*/false).check_server_retirement();
  EXPECT_EQ(no_context.error().message(), "heartbeat transport failed: retirement trust context is not configured");
  auto missing = publisher().check_server_retirement();
  EXPECT_EQ(missing.error().message(), "heartbeat transport failed: protected identity record is unavailable");

  const struct {
    AgentIdentityRecord stored;
    const char* device;
  } mismatches[] = {
      {record(IdentityState::kActive, kEntityId, "legacy-7"), kEntityId},
      {record(IdentityState::kActive, kOtherEntity), kEntityId},
  };
  for (const auto& m : mismatches) {
    put_record(m.stored);
    auto r = publisher(kV2Endpoint, m.device).check_server_retirement();
    EXPECT_EQ(r.error().message(),
              "heartbeat transport failed: protected identity does not match this service configuration");
  }
  AgentIdentityRecord other_origin = record(IdentityState::kActive);
  other_origin.server_origin = "https://other.example";
  put_record(other_origin);
  EXPECT_EQ(publisher().check_server_retirement().error().message(),
            "heartbeat transport failed: protected identity does not match this service configuration");
  EXPECT_TRUE(transport_->calls.empty());
}

TEST_F(IdentitySyncTest, RetirementCheckAcceptsARecordOfExactlyTheLimit) {
  std::string text = *identity::serialize_identity_record(record(IdentityState::kActive));
  text.append(16384 - text.size(), ' ');
  fs::create_directories(data_dir());
  testing::write_file(record_path(), text);
  ASSERT_TRUE(credentials().store_agent_token(testing::kAgentToken).ok());
  auto r = publisher().check_server_retirement();
  // The record passed: the request went out (and the fake transport failed it).
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "heartbeat transport failed: connection failed");
  EXPECT_EQ(transport_->calls.size(), 1u);
}

}  // namespace
}  // namespace ostrel::core
