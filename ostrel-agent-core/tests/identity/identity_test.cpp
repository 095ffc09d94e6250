#include "identity/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::identity {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kEntity = "3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f6";
constexpr const char* kFingerprint = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

AgentIdentityRecord valid_record() {
  AgentIdentityRecord r;
  r.schema_version = 1;
  r.entity_id = kEntity;
  r.agent_id = "agent-7";
  r.server_origin = "https://cp.example.test:8443";
  r.admin_signing_key_id = "admin-sign-1";
  r.admin_signing_fingerprint = kFingerprint;
  r.admin_hpke_key_id = "admin-hpke-1";
  r.device_key_reference = "agent-hpke-key.json";
  r.state = IdentityState::kActive;
  return r;
}

// The file text of valid_record() with one line replaced or added, for the
// reader tables. `members` are the lines between the braces, in order.
std::vector<std::string> valid_members() {
  return {
      R"("schema_version": 1)",
      std::string(R"("entity_id": ")") + kEntity + "\"",
      R"("agent_id": "agent-7")",
      R"("server_origin": "https://cp.example.test:8443")",
      R"("admin_signing_key_id": "admin-sign-1")",
      std::string(R"("admin_signing_fingerprint": ")") + kFingerprint + "\"",
      R"("admin_hpke_key_id": "admin-hpke-1")",
      R"("device_key_reference": "agent-hpke-key.json")",
      R"("state": "active")",
  };
}

std::string object_of(const std::vector<std::string>& members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += (i == 0 ? "\n  " : ",\n  ") + members[i];
  }
  return text + "\n}";
}

// valid_members() with the member whose key starts the line `key` replaced by
// `line` (removed when `line` is empty).
std::string with_member(const std::string& key, const std::string& line) {
  std::vector<std::string> members;
  for (const auto& m : valid_members()) {
    if (m.starts_with("\"" + key + "\"")) {
      if (!line.empty()) members.push_back(line);
    } else {
      members.push_back(m);
    }
  }
  return object_of(members);
}

std::string with_extra(const std::string& line) {
  auto members = valid_members();
  members.push_back(line);
  return object_of(members);
}

std::string temporary_name() {
  return ".device-identity-" + std::to_string(platform::current_process_id()) + ".tmp";
}

TEST(IdentityErrorTest, TextsAreFixed) {
  const std::pair<IdentityError, std::string_view> cases[] = {
      {IdentityError::kUnsupportedSchema, "identity record schema is unsupported"},
      {IdentityError::kInvalidEntityId, "entity_id must be a canonical UUID v4"},
      {IdentityError::kInvalidAgentId, "agent_id is empty, too long, or contains control characters"},
      {IdentityError::kInvalidServerOrigin, "server_origin must be an HTTPS origin"},
      {IdentityError::kInvalidTrustBinding, "identity trust binding is incomplete or invalid"},
      {IdentityError::kInvalidLegacyDeviceId, "legacy_device_id is invalid"},
      {IdentityError::kUnsafePath, "identity path is not a safe regular file in a regular directory"},
      {IdentityError::kPersistFailed, "could not persist the identity record"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(message(kind), text);
}

TEST(IdentityUuidTest, CanonicalVersionFourOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f6", true},
      {"00000000-0000-4000-9000-000000000000", true},
      {"00000000-0000-4000-a000-000000000000", true},
      {"00000000-0000-4000-b000-000000000000", true},
      {"3F2B8C1E-9D4A-4B6E-8F10-A1B2C3D4E5F6", false},  // uppercase
      {"3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5F6", false},  // one uppercase letter
      {"3f2b8c1e-9d4a-3b6e-8f10-a1b2c3d4e5f6", false},  // version 3
      {"3f2b8c1e-9d4a-5b6e-8f10-a1b2c3d4e5f6", false},  // version 5
      {"3f2b8c1e-9d4a-4b6e-cf10-a1b2c3d4e5f6", false},  // variant c
      {"3f2b8c1e-9d4a-4b6e-7f10-a1b2c3d4e5f6", false},  // variant 7
      {"3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f", false},   // 35 bytes
      {"3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f60", false}, // 37 bytes
      {"3f2b8c1e9d4a-4b6e-8f10-a1b2c3d4e5f6a", false},  // dash moved
      {"3f2b8c1e-9d4a-4b6e-8f10_a1b2c3d4e5f6", false},  // "_" for "-"
      {"3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5g6", false},  // not hex
      {"{3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5}", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_canonical_uuid_v4(text), ok) << text;
}

TEST(IdentityAgentIdTest, NormalisesAndTrims) {
  const std::pair<std::string, std::string> cases[] = {
      {"agent-7", "agent-7"},
      {"  agent-7  ", "agent-7"},
      {"e\xCC\x81", "\xC3\xA9"},                       // e + combining acute -> é
      {"\xE2\x84\xAB", "\xC3\x85"},                    // Angstrom sign -> Å
      {"a b\xC2\xA0" "c", "a b\xC2\xA0" "c"},          // blanks inside stay
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},        // U+200B is not white space
  };
  for (const auto& [in, out] : cases) {
    auto r = validate_agent_id(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out);
  }
}

TEST(IdentityAgentIdTest, TrimsEveryWhiteSpaceKindAtBothEnds) {
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                  0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                  0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                                  0x3000};
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  };
  for (char32_t c : white_space) {
    const std::string ws = utf8(c);
    auto r = validate_agent_id(ws + "id" + ws + ws);
    ASSERT_TRUE(r.ok()) << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(*r, "id") << std::hex << static_cast<unsigned>(c);
    EXPECT_FALSE(validate_agent_id(ws).ok()) << "only white space " << std::hex << static_cast<unsigned>(c);
  }
}

TEST(IdentityAgentIdTest, CountsScalarValuesAfterNormalisingAndTrimming) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {repeat("a", 200), true},
      {repeat("a", 201), false},
      {"  " + repeat("a", 200) + "\t", true},         // blanks do not count
      {repeat("e\xCC\x81", 200), true},               // 400 before NFC, 200 after
      {repeat("e\xCC\x81", 201), false},
      {repeat("\xC3\xA9", 200), true},                // 400 bytes, 200 scalar values
      {repeat("\xF0\x9F\x98\x80", 200), true},        // 800 bytes
      {repeat("\xF0\x9F\x98\x80", 201), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_agent_id(c.text).ok(), c.ok) << c.text.size();
}

TEST(IdentityAgentIdTest, RefusesEmptyControlsAndBrokenText) {
  const std::string cases[] = {
      "",
      "   ",
      std::string("a\0b", 3),
      "a\x01" "b",
      "a\x1F" "b",
      "a\tb",              // tab inside
      "a\nb",
      "a\x7F" "b",         // DEL
      "a\xC2\x80" "b",     // U+0080
      "a\xC2\x85" "b",     // U+0085 inside
      "a\xC2\x9F" "b",     // U+009F
      "a\xFF" "b",         // not UTF-8
      "a\xED\xA0\x80" "b", // encoded surrogate
      "\xC3",              // truncated sequence
  };
  for (const auto& text : cases) {
    auto r = validate_agent_id(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), IdentityError::kInvalidAgentId);
  }
  EXPECT_TRUE(validate_agent_id("a\xC2\xA0" "b").ok());  // U+00A0 follows the C1 range
}

TEST(IdentityRecordTest, ValidRecordPasses) {
  EXPECT_TRUE(valid_record().validate().ok());
  auto r = valid_record();
  r.legacy_device_id = std::string(128, 'x');
  EXPECT_TRUE(r.validate().ok());
  for (auto state : {IdentityState::kPending, IdentityState::kRetirementPending}) {
    r.state = state;
    EXPECT_TRUE(r.validate().ok());
  }
}

TEST(IdentityRecordTest, EachRuleRefusesWithItsKind) {
  struct Case {
    const char* what;
    std::function<void(AgentIdentityRecord&)> change;
    IdentityError error;
  };
  const Case cases[] = {
      {"schema 0", [](auto& r) { r.schema_version = 0; }, IdentityError::kUnsupportedSchema},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, IdentityError::kUnsupportedSchema},
      {"uuid upper", [](auto& r) { r.entity_id = "3F2B8C1E-9D4A-4B6E-8F10-A1B2C3D4E5F6"; },
       IdentityError::kInvalidEntityId},
      {"uuid v1", [](auto& r) { r.entity_id = "3f2b8c1e-9d4a-1b6e-8f10-a1b2c3d4e5f6"; },
       IdentityError::kInvalidEntityId},
      {"uuid variant c", [](auto& r) { r.entity_id = "3f2b8c1e-9d4a-4b6e-cf10-a1b2c3d4e5f6"; },
       IdentityError::kInvalidEntityId},
      {"agent empty", [](auto& r) { r.agent_id = ""; }, IdentityError::kInvalidAgentId},
      {"agent control", [](auto& r) { r.agent_id = "a\x01"; }, IdentityError::kInvalidAgentId},
      {"origin bare scheme", [](auto& r) { r.server_origin = "https://"; }, IdentityError::kInvalidServerOrigin},
      {"origin http", [](auto& r) { r.server_origin = "http://cp.example.test"; },
       IdentityError::kInvalidServerOrigin},
      {"origin upper scheme", [](auto& r) { r.server_origin = "HTTPS://cp.example.test"; },
       IdentityError::kInvalidServerOrigin},
      {"origin path", [](auto& r) { r.server_origin = "https://cp.example.test/"; },
       IdentityError::kInvalidServerOrigin},
      {"origin api path", [](auto& r) { r.server_origin = "https://cp.example.test/api/v2"; },
       IdentityError::kInvalidServerOrigin},
      {"origin query", [](auto& r) { r.server_origin = "https://cp.example.test?x=1"; },
       IdentityError::kInvalidServerOrigin},
      {"origin fragment", [](auto& r) { r.server_origin = "https://cp.example.test#x"; },
       IdentityError::kInvalidServerOrigin},
      {"origin userinfo", [](auto& r) { r.server_origin = "https://user@cp.example.test"; },
       IdentityError::kInvalidServerOrigin},
      {"origin blank", [](auto& r) { r.server_origin = "https://cp example.test"; },
       IdentityError::kInvalidServerOrigin},
      {"origin leading dot", [](auto& r) { r.server_origin = "https://.example.test"; },
       IdentityError::kInvalidServerOrigin},
      {"origin trailing dot", [](auto& r) { r.server_origin = "https://example.test."; },
       IdentityError::kInvalidServerOrigin},
      {"signing key id blank", [](auto& r) { r.admin_signing_key_id = " \t\xE3\x80\x80"; },
       IdentityError::kInvalidTrustBinding},
      {"hpke key id empty", [](auto& r) { r.admin_hpke_key_id = ""; }, IdentityError::kInvalidTrustBinding},
      {"fingerprint 63", [](auto& r) { r.admin_signing_fingerprint.pop_back(); },
       IdentityError::kInvalidTrustBinding},
      {"fingerprint 65", [](auto& r) { r.admin_signing_fingerprint += "a"; }, IdentityError::kInvalidTrustBinding},
      {"fingerprint g", [](auto& r) { r.admin_signing_fingerprint[10] = 'g'; },
       IdentityError::kInvalidTrustBinding},
      {"key reference case", [](auto& r) { r.device_key_reference = "Agent-HPKE-Key.json"; },
       IdentityError::kInvalidTrustBinding},
      {"key reference path", [](auto& r) { r.device_key_reference = "./agent-hpke-key.json"; },
       IdentityError::kInvalidTrustBinding},
      {"legacy empty", [](auto& r) { r.legacy_device_id = ""; }, IdentityError::kInvalidLegacyDeviceId},
      {"legacy 129", [](auto& r) { r.legacy_device_id = std::string(129, 'x'); },
       IdentityError::kInvalidLegacyDeviceId},
      {"legacy 65 two-byte chars (130 bytes)",
       [](auto& r) {
         r.legacy_device_id.emplace();
         for (int i = 0; i < 65; ++i) *r.legacy_device_id += "\xC3\xA9";
       },
       IdentityError::kInvalidLegacyDeviceId},
      // The first failing rule decides.
      {"schema before uuid",
       [](auto& r) {
         r.schema_version = 2;
         r.entity_id = "x";
       },
       IdentityError::kUnsupportedSchema},
      {"origin before binding",
       [](auto& r) {
         r.server_origin = "https://";
         r.device_key_reference = "";
       },
       IdentityError::kInvalidServerOrigin},
  };
  for (const auto& c : cases) {
    auto r = valid_record();
    c.change(r);
    auto s = r.validate();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), c.error) << c.what;
  }
}

TEST(IdentityRecordTest, OriginsThatPass) {
  for (const char* origin : {"https://cp.example.test", "https://cp.example.test:8443", "https://10.0.0.1:443",
                             "https://[::1]:8443", "https://x"}) {
    auto r = valid_record();
    r.server_origin = origin;
    EXPECT_TRUE(r.validate().ok()) << origin;
  }
}

TEST(IdentityParseTest, ReadsEveryField) {
  auto parsed = parse_identity_record(with_extra(R"("legacy_device_id": "LEGACY-01")"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  auto expected = valid_record();
  expected.legacy_device_id = "LEGACY-01";
  EXPECT_EQ(*parsed, expected);

  for (const std::string& text : {object_of(valid_members()), with_extra(R"("legacy_device_id": null)")}) {
    auto r = parse_identity_record(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(r->legacy_device_id.has_value());
  }

  const std::pair<std::string_view, IdentityState> states[] = {{"pending", IdentityState::kPending},
                                                               {"active", IdentityState::kActive},
                                                               {"retirement_pending",
                                                                IdentityState::kRetirementPending}};
  for (const auto& [name, state] : states) {
    auto r = parse_identity_record(with_member("state", "\"state\": \"" + std::string(name) + "\""));
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r->state, state);
  }
}

TEST(IdentityParseTest, UnsupportedSchemaReadsButFailsValidation) {
  auto r = parse_identity_record(with_member("schema_version", R"("schema_version": 2)"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->validate().error(), IdentityError::kUnsupportedSchema);
}

// Files in the data directory, read as the service reads them.
class IdentityFileTest : public ::testing::Test {
 protected:
  stdfs::path at(const std::string& name) const { return dir_.path() / name; }
  stdfs::path record_path() const { return at("device-identity.json"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
};

TEST_F(IdentityFileTest, ReaderRefusesEachMalformedRecord) {
  using F = IdentityReadFault;
  struct Case {
    const char* what;
    std::string text;
    IdentityReadFault fault;
    IdentityError validation = IdentityError::kUnsafePath;  // for kValidationFailed
  };
  const std::string good = object_of(valid_members());
  const Case cases[] = {
      {"unknown member", with_extra(R"("comment": "x")"), F::kInvalid},
      {"unknown null member", with_extra(R"("extra": null)"), F::kInvalid},
      {"missing entity_id", with_member("entity_id", ""), F::kInvalid},
      {"missing state", with_member("state", ""), F::kInvalid},
      {"missing schema_version", with_member("schema_version", ""), F::kInvalid},
      {"duplicate member", with_extra(R"("agent_id": "agent-8")"), F::kInvalid},
      {"duplicate legacy", with_extra(R"("legacy_device_id": "a", "legacy_device_id": "b")"), F::kInvalid},
      {"agent_id number", with_member("agent_id", R"("agent_id": 7)"), F::kInvalid},
      {"agent_id null", with_member("agent_id", R"("agent_id": null)"), F::kInvalid},
      {"legacy number", with_extra(R"("legacy_device_id": 5)"), F::kInvalid},
      {"schema string", with_member("schema_version", R"("schema_version": "1")"), F::kInvalid},
      {"schema negative", with_member("schema_version", R"("schema_version": -1)"), F::kInvalid},
      {"schema fraction", with_member("schema_version", R"("schema_version": 1.0)"), F::kInvalid},
      {"schema over 32 bits", with_member("schema_version", R"("schema_version": 4294967297)"), F::kInvalid},
      {"state unknown", with_member("state", R"("state": "retired")"), F::kInvalid},
      {"state case", with_member("state", R"("state": "Active")"), F::kInvalid},
      {"state number", with_member("state", R"("state": 1)"), F::kInvalid},
      {"array form", "[1, \"" + std::string(kEntity) + "\"]", F::kInvalid},
      {"not JSON", "{", F::kInvalid},
      {"trailing data", good + "x", F::kInvalid},
      {"empty file", "", F::kInvalid},
      {"schema 2", with_member("schema_version", R"("schema_version": 2)"), F::kValidationFailed,
       IdentityError::kUnsupportedSchema},
      {"uuid uppercase", with_member("entity_id", R"("entity_id": "3F2B8C1E-9D4A-4B6E-8F10-A1B2C3D4E5F6")"),
       F::kValidationFailed, IdentityError::kInvalidEntityId},
      {"uuid version", with_member("entity_id", R"("entity_id": "3f2b8c1e-9d4a-6b6e-8f10-a1b2c3d4e5f6")"),
       F::kValidationFailed, IdentityError::kInvalidEntityId},
      {"uuid variant", with_member("entity_id", R"("entity_id": "3f2b8c1e-9d4a-4b6e-cf10-a1b2c3d4e5f6")"),
       F::kValidationFailed, IdentityError::kInvalidEntityId},
      {"uuid length", with_member("entity_id", R"("entity_id": "3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f")"),
       F::kValidationFailed, IdentityError::kInvalidEntityId},
      {"uuid dashes", with_member("entity_id", R"("entity_id": "3f2b8c1e9-d4a-4b6e-8f10-a1b2c3d4e5f6")"),
       F::kValidationFailed, IdentityError::kInvalidEntityId},
      {"agent control", with_member("agent_id", R"("agent_id": "a\u0085b")"), F::kValidationFailed,
       IdentityError::kInvalidAgentId},
      {"origin path", with_member("server_origin", R"("server_origin": "https://cp.example.test/api")"),
       F::kValidationFailed, IdentityError::kInvalidServerOrigin},
      {"fingerprint short",
       with_member("admin_signing_fingerprint", R"("admin_signing_fingerprint": "0123456789abcdef")"),
       F::kValidationFailed, IdentityError::kInvalidTrustBinding},
      {"key reference",
       with_member("device_key_reference", R"("device_key_reference": "agent-hpke-key.JSON")"),
       F::kValidationFailed, IdentityError::kInvalidTrustBinding},
      {"legacy empty", with_extra(R"("legacy_device_id": "")"), F::kValidationFailed,
       IdentityError::kInvalidLegacyDeviceId},
      {"legacy 129 bytes", with_extra("\"legacy_device_id\": \"" + std::string(129, 'd') + "\""),
       F::kValidationFailed, IdentityError::kInvalidLegacyDeviceId},
  };
  for (const auto& c : cases) {
    write_file(record_path(), c.text);
    auto r = read_identity_record(record_path());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().fault, c.fault) << c.what;
    if (c.fault == F::kValidationFailed) {
      EXPECT_EQ(r.error().validation, c.validation) << c.what;
    }
  }
}

TEST_F(IdentityFileTest, ReaderBoundsTheSizeAndRefusesWhatIsNotAFile) {
  const std::string good = object_of(valid_members());
  // JSON white space after the object pads the file to the bound.
  write_file(record_path(), good + std::string(kMaxIdentityRecordBytes - good.size(), ' '));
  EXPECT_TRUE(read_identity_record(record_path()).ok());
  write_file(record_path(), good + std::string(kMaxIdentityRecordBytes + 1 - good.size(), ' '));
  EXPECT_EQ(read_identity_record(record_path()).error().fault, IdentityReadFault::kTooLarge);

  EXPECT_EQ(read_identity_record(at("absent.json")).error().fault, IdentityReadFault::kMissing);

  stdfs::create_directory(at("as-directory.json"));
  EXPECT_EQ(read_identity_record(at("as-directory.json")).error().fault, IdentityReadFault::kNotRegularFile);

  write_file(at("real.json"), good);
  stdfs::create_symlink(at("real.json"), at("link.json"));
  EXPECT_EQ(read_identity_record(at("link.json")).error().fault, IdentityReadFault::kNotRegularFile);
  stdfs::create_directory(at("real-dir"));
  stdfs::create_directory_symlink(at("real-dir"), at("dir-link.json"));
  EXPECT_EQ(read_identity_record(at("dir-link.json")).error().fault, IdentityReadFault::kNotRegularFile);
  stdfs::create_symlink(at("nowhere.json"), at("dangling.json"));
  EXPECT_EQ(read_identity_record(at("dangling.json")).error().fault, IdentityReadFault::kNotRegularFile);
}

TEST_F(IdentityFileTest, WritesTheGoldenBytes) {
  auto r = valid_record();
  r.agent_id = "Agent \xC3\xA9t\xC3\xA9";  // raw UTF-8, not escaped
  ASSERT_TRUE(persist_identity_record(record_path(), r).ok());
  EXPECT_EQ(read_file(record_path()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"entity_id\": \"3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f6\",\n"
            "  \"agent_id\": \"Agent \xC3\xA9t\xC3\xA9\",\n"
            "  \"server_origin\": \"https://cp.example.test:8443\",\n"
            "  \"admin_signing_key_id\": \"admin-sign-1\",\n"
            "  \"admin_signing_fingerprint\": "
            "\"0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef\",\n"
            "  \"admin_hpke_key_id\": \"admin-hpke-1\",\n"
            "  \"device_key_reference\": \"agent-hpke-key.json\",\n"
            "  \"state\": \"active\"\n"
            "}");

  r.state = IdentityState::kRetirementPending;
  r.legacy_device_id = "LEGACY \"7\"";
  ASSERT_TRUE(persist_identity_record(record_path(), r).ok());
  const std::string text = read_file(record_path());
  EXPECT_TRUE(text.ends_with(
      "  \"device_key_reference\": \"agent-hpke-key.json\",\n"
      "  \"state\": \"retirement_pending\",\n"
      "  \"legacy_device_id\": \"LEGACY \\\"7\\\"\"\n"
      "}"))
      << text;

  auto back = read_identity_record(record_path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
  EXPECT_EQ(names(), std::vector<std::string>{"device-identity.json"});
}

TEST_F(IdentityFileTest, InvalidRecordIsNotWritten) {
  write_file(record_path(), "previous");
  auto r = valid_record();
  r.legacy_device_id = "";
  auto s = persist_identity_record(record_path(), r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), IdentityError::kInvalidLegacyDeviceId);
  EXPECT_EQ(read_file(record_path()), "previous");
  EXPECT_EQ(names(), std::vector<std::string>{"device-identity.json"});
}

TEST_F(IdentityFileTest, UnsafePlacesAreRefusedAndLeaveNothingBehind) {
  write_file(at("elsewhere.json"), "outside");
  stdfs::create_directory(at("real-parent"));

  // Target is a directory.
  stdfs::create_directory(at("dir-target"));
  EXPECT_EQ(persist_identity_record(at("dir-target"), valid_record()).error(), IdentityError::kUnsafePath);
  EXPECT_TRUE(stdfs::is_directory(at("dir-target")));

  // Target is a link: the file it points at stays as it was.
  stdfs::create_symlink(at("elsewhere.json"), at("link-target.json"));
  EXPECT_EQ(persist_identity_record(at("link-target.json"), valid_record()).error(), IdentityError::kUnsafePath);
  EXPECT_EQ(read_file(at("elsewhere.json")), "outside");

  // Parent is a link (a junction on Windows).
  stdfs::create_directory_symlink(at("real-parent"), at("linked-parent"));
  EXPECT_EQ(persist_identity_record(at("linked-parent") / "device-identity.json", valid_record()).error(),
            IdentityError::kUnsafePath);
  EXPECT_TRUE(stdfs::is_empty(at("real-parent")));

  // Parent missing, parent a file, no parent at all.
  EXPECT_EQ(persist_identity_record(at("missing") / "device-identity.json", valid_record()).error(),
            IdentityError::kUnsafePath);
  EXPECT_EQ(persist_identity_record(at("elsewhere.json") / "device-identity.json", valid_record()).error(),
            IdentityError::kUnsafePath);
  EXPECT_EQ(persist_identity_record("device-identity.json", valid_record()).error(), IdentityError::kUnsafePath);

  EXPECT_EQ(names(), (std::vector<std::string>{"dir-target", "elsewhere.json", "link-target.json",
                                               "linked-parent", "real-parent"}));
}

TEST_F(IdentityFileTest, StaleTemporaryOfThisProcessIdIsReplaced) {
  // Left by a crashed earlier process that had our id.
  write_file(at(temporary_name()), "half a record");
  write_file(record_path(), "previous");
  ASSERT_TRUE(persist_identity_record(record_path(), valid_record()).ok());
  EXPECT_EQ(*parse_identity_record(read_file(record_path())), valid_record());
  EXPECT_EQ(names(), std::vector<std::string>{"device-identity.json"});

  // A stale link at the temporary name is removed itself; its target is not written.
  write_file(at("outside.json"), "outside");
  stdfs::create_symlink(at("outside.json"), at(temporary_name()));
  ASSERT_TRUE(persist_identity_record(record_path(), valid_record()).ok());
  EXPECT_EQ(read_file(at("outside.json")), "outside");
  EXPECT_EQ(names(), (std::vector<std::string>{"device-identity.json", "outside.json"}));
}

// Two writers of the record in one process share its temporary name; each
// must wait for the other, or one moves the other's half-written temporary
// over the record. A reader meanwhile sees one whole record or the other.
TEST_F(IdentityFileTest, ConcurrentWritersInOneProcessNeverTearTheRecord) {
  constexpr int kWritesPerThread = 3000;
  auto second = valid_record();
  second.agent_id = "agent-8-with-a-longer-name";
  ASSERT_TRUE(persist_identity_record(record_path(), valid_record()).ok());
  const std::string first_text = *serialize_identity_record(valid_record());
  const std::string second_text = *serialize_identity_record(second);

  std::atomic<int> writers_left{2};
  std::atomic<int> failed_writes{0};
  auto writer = [&](const AgentIdentityRecord& record) {
    for (int i = 0; i < kWritesPerThread; ++i) {
      if (!persist_identity_record(record_path(), record).ok()) ++failed_writes;
    }
    --writers_left;
  };
  std::thread a(writer, valid_record());
  std::thread b(writer, second);
  int reads = 0;
  int torn = 0;
  std::string example;
  while (writers_left.load() > 0) {
    const std::string text = read_file(record_path());
    ++reads;
    if (text != first_text && text != second_text) {
      ++torn;
      example = text;
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads; e.g. " << example.size() << " bytes: " << example;
  EXPECT_GT(reads, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"device-identity.json"});
}

TEST_F(IdentityFileTest, FailedWriteKeepsThePreviousRecord) {
  auto previous = valid_record();
  previous.state = IdentityState::kPending;
  ASSERT_TRUE(persist_identity_record(record_path(), previous).ok());
  const std::string before = read_file(record_path());

  // Something we must not remove holds the temporary name: the create fails
  // before anything reaches the target.
  stdfs::create_directory(at(temporary_name()));
  write_file(at(temporary_name()) / "keep", "x");
  auto s = persist_identity_record(record_path(), valid_record());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), IdentityError::kPersistFailed);
  EXPECT_EQ(read_file(record_path()), before);
  EXPECT_EQ(read_file(at(temporary_name()) / "keep"), "x");
}

}  // namespace
}  // namespace ostrel::core::identity
