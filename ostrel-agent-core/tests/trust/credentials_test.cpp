#include "trust/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AdminSigner;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kDevice = "device-1";
constexpr const char* kSigningKeyId = "admin-signing-1";
const std::string kTokenA(32, 'a');
const std::string kTokenB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb-B.2_";

std::string record(std::uint32_t version, const std::string& token) {
  return R"({"version":)" + std::to_string(version) + R"(,"token":")" + token + R"("})";
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

fs::path temporary_path(const fs::path& dir) {
  return dir / (".device-credential.json." + std::to_string(platform::current_process_id()) + ".tmp");
}

class CredentialsTest : public ::testing::Test {
 protected:
  fs::path file(std::string_view name) const { return dir_.path() / "data" / name; }
  void put(std::string_view name, const std::string& bytes) {
    fs::create_directories(dir_.path() / "data");
    write_file(file(name), bytes);
  }
  Result<AgentCredentials, CredentialError> open() {
    return AgentCredentials::open(dir_.path() / "data", clock_.clocks());
  }
  AgentCredentials open_ok() {
    auto c = open();
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(c).value();
  }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(CredentialsTest, FreshDirectoryOpensWithoutTokensAndCreatesTheKey) {
  auto c = open_ok();
  EXPECT_EQ(c.agent_token(), std::nullopt);
  EXPECT_FALSE(c.has_agent_token());
  EXPECT_EQ(c.enrollment_token(), std::nullopt);
  EXPECT_TRUE(fs::exists(file("agent-hpke-key.json")));
  EXPECT_EQ(c.e2e_key_id().rfind("hpke-", 0), 0u);
  const std::string pub = c.e2e_public_key();
  EXPECT_EQ(pub.size(), 43u);
  EXPECT_EQ(pub.find_first_of("+/="), std::string::npos);
  auto admin = c.admin_hpke_identity();
  ASSERT_FALSE(admin.ok());
  EXPECT_EQ(admin.error(), "pinned admin HPKE key is not configured");
}

TEST_F(CredentialsTest, StoredCredentialRecords) {
  const std::optional<std::string> none;
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> token;  // when open succeeds
    const char* error;                 // when it fails
  } cases[] = {
      {"current", record(2, kTokenA), kTokenA, nullptr},
      {"extra member ignored", R"({"version":2,"other":[1,{"x":2}],"token":")" + kTokenA + R"("})", kTokenA, nullptr},
      {"array form", R"([2,")" + kTokenA + R"("])", kTokenA, nullptr},
      {"31-byte token", record(2, std::string(31, 'a')), none, "stored agent credential is invalid"},
      {"token with blank", record(2, std::string(31, 'a') + " "), none, "stored agent credential is invalid"},
      {"version 3", record(3, kTokenA), none, "stored agent credential is invalid"},
      {"version 0", record(0, kTokenA), none, "stored agent credential is invalid"},
      {"legacy with invalid token", record(1, "short"), none, "stored agent credential is invalid"},
      {"missing token", R"({"version":2})", none, "could not decode stored agent credential"},
      {"missing version", R"({"token":")" + kTokenA + R"("})", none, "could not decode stored agent credential"},
      {"duplicate version", R"({"version":2,"version":2,"token":")" + kTokenA + R"("})", none,
       "could not decode stored agent credential"},
      {"version as text", R"({"version":"2","token":")" + kTokenA + R"("})", none,
       "could not decode stored agent credential"},
      {"negative version", R"({"version":-1,"token":")" + kTokenA + R"("})", none,
       "could not decode stored agent credential"},
      {"three elements", R"([2,")" + kTokenA + R"(",3])", none, "could not decode stored agent credential"},
      {"not JSON", "{version:2}", none, "could not decode stored agent credential"},
      {"empty file", "", none, "could not decode stored agent credential"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "device-credential.json", c.content);
    auto opened = AgentCredentials::open(dir.path(), clock_.clocks());
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message();
      EXPECT_EQ(opened->agent_token(), c.token) << c.name;
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(CredentialsTest, RecordErrorsNameTheExpectedItem) {
  auto scalar = parse_persisted_credential(R"("text")");
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().field, "struct PersistedCredential");
  auto long_array = parse_persisted_credential(R"([2,"x",3])");
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error().field, "struct PersistedCredential with 2 elements");
  auto missing = parse_persisted_credential(R"({"version":2})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, json::ErrorKind::kMissingField);
}

TEST_F(CredentialsTest, CredentialPathThatIsADirectoryIsAStorageError) {
  fs::create_directories(file("device-credential.json"));
  auto c = open();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, CredentialErrorKind::kStorage);
  EXPECT_EQ(c.error().message().rfind("could not access protected agent credential storage: ", 0), 0u);
}

// What can stand at a secret file's name instead of a small regular file.
enum class Planted { kLinkToValidFile, kFifo, kSparseGiB, kOneByteOverTheBound };

void plant(const fs::path& at, Planted what, const std::string& valid, const fs::path& outside) {
  switch (what) {
    case Planted::kLinkToValidFile:
      write_file(outside, valid);
      fs::create_symlink(outside, at);
      return;
    case Planted::kFifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      return;
    case Planted::kSparseGiB:
      write_file(at, valid);
      fs::resize_file(at, 1ull << 30);
      return;
    case Planted::kOneByteOverTheBound:
      write_file(at, valid + std::string(kSecretFileMaxBytes + 1 - valid.size(), ' '));
      return;
  }
}

TEST_F(CredentialsTest, SecretFilesAreReadOnlyAsBoundedRegularFiles) {
  const std::string key_text = R"({"version":1,"private_key_b64":")" + std::string(43, 'A') + R"("})";
  const struct {
    const char* name;
    std::string valid;
    const char* prefix;
  } files[] = {
      {"device-credential.json", record(2, kTokenA), "could not access protected agent credential storage: "},
      {"enrollment-token.txt", "Ab1!xyzwqr", "could not access protected agent credential storage: "},
      {"agent-hpke-key.json", key_text,
       "could not open persisted agent encryption key: could not access persisted agent HPKE key: "},
  };
  const struct {
    Planted what;
    const char* text;
  } plants[] = {
      {Planted::kLinkToValidFile, "the path is a symbolic link or reparse point"},
      {Planted::kFifo, "the path is not a regular file"},
      {Planted::kSparseGiB, "the file is larger than 65536 bytes"},
      {Planted::kOneByteOverTheBound, "the file is larger than 65536 bytes"},
  };
  for (const auto& f : files) {
    for (const auto& p : plants) {
      SCOPED_TRACE(std::string(f.name) + " / " + p.text);
      TempDir dir;
      const fs::path at = dir.path() / f.name;
      const fs::path outside = dir.path() / "outside" / f.name;
      fs::create_directories(outside.parent_path());
      plant(at, p.what, f.valid, outside);
      const auto started = std::chrono::steady_clock::now();
      auto opened = AgentCredentials::open(dir.path(), clock_.clocks());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // refused unread, never blocked
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().message(), std::string(f.prefix) + p.text);
      // Nothing was taken from the planted file, and nothing replaced it.
      EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
      if (p.what == Planted::kLinkToValidFile) {
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_EQ(read_file(outside), f.valid);
      }
    }
  }

  // The bound itself is still read: a token padded to exactly 64 KiB.
  put("enrollment-token.txt", "Ab1!xyzwqr" + std::string(kSecretFileMaxBytes - 10, '\n'));
  EXPECT_EQ(open_ok().enrollment_token(), "Ab1!xyzwqr");
}

TEST_F(CredentialsTest, RefreshTakesNoTokenFromALinkOrAnOversizedFile) {
  put("device-credential.json", record(2, kTokenA));
  auto c = open_ok();
  const fs::path outside = dir_.path() / "outside.json";
  write_file(outside, record(2, kTokenB));
  fs::remove(file("device-credential.json"));
  fs::create_symlink(outside, file("device-credential.json"));
  clock_.advance(1s);
  EXPECT_EQ(c.agent_token(), std::nullopt);

  fs::remove(file("device-credential.json"));
  write_file(file("device-credential.json"), record(2, kTokenB));
  fs::resize_file(file("device-credential.json"), 1ull << 30);
  clock_.advance(1s);
  EXPECT_EQ(c.agent_token(), std::nullopt);
}

TEST_F(CredentialsTest, MissingDataDirectoryIsCreatedProtectedAndItsFilesInherit) {
  const fs::path data = dir_.path() / "OstrelControl" / "Agent";
  auto c = AgentCredentials::open(data, clock_.clocks());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(c->store_agent_token(kTokenA).ok());
  for (const fs::path& folder : {dir_.path() / "OstrelControl", data}) {
    EXPECT_EQ(platform::read_sddl(folder).value_or(""), platform::kSddlSystemAdministratorsFullControlFolder)
        << folder;
    EXPECT_TRUE(platform::security_matches(folder, platform::kSddlSystemAdministratorsFullControlFolder).value());
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::others_all, fs::perms::none) << folder;
  }
  for (const char* name : {"agent-hpke-key.json", "device-credential.json"}) {
    EXPECT_EQ(platform::read_sddl(data / name).value_or(""), "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)") << name;
    EXPECT_EQ(fs::status(data / name).permissions() & fs::perms::others_all, fs::perms::none) << name;
  }
}

TEST_F(CredentialsTest, LegacyRecordIsBackedUpOnceAndIgnored) {
  const std::string legacy = "{ \"version\": 1, \"token\": \"" + kTokenA + "\" }\n";
  put("device-credential.json", legacy);
  {
    auto c = open_ok();
    EXPECT_EQ(c.agent_token(), std::nullopt);
  }
  EXPECT_EQ(read_file(file("device-credential.v1-backup.json")), legacy);
  EXPECT_EQ(read_file(file("device-credential.json")), legacy);  // left until a new token replaces it

  // A second open finds the backup there and writes nothing.
  write_file(file("device-credential.v1-backup.json"), "kept");
  auto c = open_ok();
  EXPECT_EQ(read_file(file("device-credential.v1-backup.json")), "kept");

  ASSERT_TRUE(c.store_agent_token(kTokenB).ok());
  EXPECT_EQ(read_file(file("device-credential.json")), record(2, kTokenB));
  EXPECT_EQ(open_ok().agent_token(), kTokenB);
}

TEST_F(CredentialsTest, EnrollmentTokenFile) {
  const struct {
    const char* name;
    std::string content;
    std::optional<std::string> token;
    const char* error;
  } cases[] = {
      {"plain", "Ab1!xyzwqr", "Ab1!xyzwqr", nullptr},
      {"trimmed", "  \tAb1!xyzwqr \r\n", "Ab1!xyzwqr", nullptr},
      {"unicode white space trimmed", "\xC2\xA0" "Ab1!xyzwqr\xE3\x80\x80", "Ab1!xyzwqr", nullptr},
      {"only white space", "  \n\n \t", std::nullopt, nullptr},
      {"empty", "", std::nullopt, nullptr},
      // What remains after the trim is judged alone: 9 bytes.
      {"short after trim", "  Ab1!xyzw  ", std::nullopt, "stored agent credential is invalid"},
      {"inner blank", "Ab1!x yzwqr", std::nullopt, "stored agent credential is invalid"},
      {"two classes only", "abcdefghij0123456789", std::nullopt, "stored agent credential is invalid"},
      {"agent-token shape", std::string(32, 'k') + "\n", std::string(32, 'k'), nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "enrollment-token.txt", c.content);
    auto opened = AgentCredentials::open(dir.path(), clock_.clocks());
    if (c.error == nullptr) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message();
      EXPECT_EQ(opened->enrollment_token(), c.token) << c.name;
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().message(), c.error) << c.name;
    }
  }

  put("enrollment-token.txt", "Ab1!xyz\xFFwqr");
  auto bad_utf8 = open();
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind, CredentialErrorKind::kStorage);
}

TEST_F(CredentialsTest, UnreadableKeyFileFailsWithTheKeyError) {
  put("agent-hpke-key.json", "not a key");
  auto c = open();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "could not open persisted agent encryption key: persisted agent HPKE key is invalid");
}

TEST_F(CredentialsTest, StoreWritesTheCompactRecordAndRefusesBadTokens) {
  put("enrollment-token.txt", "Ab1!xyzwqr");
  put("device-credential.json", record(2, kTokenA));
  auto c = open_ok();

  for (const std::string& bad : {kTokenA.substr(1) + " ", std::string(), std::string(513, 'a')}) {
    auto st = c.store_agent_token(bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Control returned an invalid agent credential");
  }
  EXPECT_EQ(read_file(file("device-credential.json")), record(2, kTokenA));
  EXPECT_EQ(read_file(file("enrollment-token.txt")), "Ab1!xyzwqr");
  EXPECT_EQ(c.agent_token(), kTokenA);

  ASSERT_TRUE(c.store_agent_token(kTokenB).ok());
  EXPECT_EQ(read_file(file("device-credential.json")), R"({"version":2,"token":")" + kTokenB + R"("})");
  EXPECT_EQ(c.agent_token(), kTokenB);
  EXPECT_FALSE(fs::exists(temporary_path(file(""))));
}

TEST_F(CredentialsTest, StaleTemporaryOfThisProcessIdIsRemovedBeforeTheStore) {
  auto c = open_ok();
  write_file(temporary_path(file("")), "left by a crashed process");
  ASSERT_TRUE(c.store_agent_token(kTokenA).ok());
  EXPECT_FALSE(fs::exists(temporary_path(file(""))));
  EXPECT_EQ(read_file(file("device-credential.json")), record(2, kTokenA));
}

TEST_F(CredentialsTest, FailedStoreKeepsTheOldCredential) {
  put("device-credential.json", record(2, kTokenA));
  auto c = open_ok();
  // Something the store cannot clear sits at the temporary's name.
  fs::create_directories(temporary_path(file("")) / "x");
  auto st = c.store_agent_token(kTokenB);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, CredentialErrorKind::kStorage);
  EXPECT_EQ(read_file(file("device-credential.json")), record(2, kTokenA));
  EXPECT_EQ(c.agent_token(), kTokenA);
}

// Readers in other processes must always find a whole record while tokens
// are replaced: the old one stays in place until the new one moves over it.
TEST_F(CredentialsTest, ReplacedCredentialIsNeverMissing) {
  put("device-credential.json", record(2, kTokenA));
  auto c = open_ok();
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = platform::read_whole_file(file("device-credential.json"));
      if (!text) {
        missing.fetch_add(1);
      } else {
        auto rec = parse_persisted_credential(*text);
        if (!rec || !valid_bearer_token(rec->token)) missing.fetch_add(1);
      }
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.store_agent_token(i % 2 == 0 ? kTokenB : kTokenA).ok());
  core::request_stop(stop);
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(CredentialsTest, TokenIsRereadOnceASecondHasPassed) {
  put("device-credential.json", record(2, kTokenA));
  auto c = open_ok();
  // Another process stores a new token.
  write_file(file("device-credential.json"), record(2, kTokenB));
  clock_.advance(999ms);
  EXPECT_EQ(c.agent_token(), kTokenA);
  clock_.advance(1ms);
  EXPECT_EQ(c.agent_token(), kTokenB);

  // Whatever the file turns into, the refresh gives no token and no error.
  const std::string gone[] = {"", record(1, kTokenA), record(3, kTokenA), record(2, "short"), "junk"};
  for (const auto& content : gone) {
    write_file(file("device-credential.json"), record(2, kTokenA));
    clock_.advance(1s);
    ASSERT_EQ(c.agent_token(), kTokenA);
    write_file(file("device-credential.json"), content);
    clock_.advance(1s);
    EXPECT_EQ(c.agent_token(), std::nullopt) << content;
  }
  EXPECT_FALSE(fs::exists(file("device-credential.v1-backup.json")));  // the refresh never backs up
  fs::remove(file("device-credential.json"));
  clock_.advance(1s);
  EXPECT_FALSE(c.has_agent_token());

  // A store resets the load time: the cached token holds for a second.
  ASSERT_TRUE(c.store_agent_token(kTokenB).ok());
  write_file(file("device-credential.json"), record(2, kTokenA));
  clock_.advance(500ms);
  EXPECT_EQ(c.agent_token(), kTokenB);
}

TEST_F(CredentialsTest, CopiesShareOneState) {
  put("enrollment-token.txt", "Ab1!xyzwqr");
  auto a = open_ok();
  const AgentCredentials b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  ASSERT_TRUE(b.store_agent_token(kTokenA).ok());
  EXPECT_EQ(a.agent_token(), kTokenA);
  b.configure_admin_hpke("admin-hpke-1", "not decoded yet");
  auto identity = a.admin_hpke_identity();
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->key_id, "admin-hpke-1");
  EXPECT_EQ(identity->public_key, "not decoded yet");
  EXPECT_EQ(a.e2e_key_id(), b.e2e_key_id());

  ASSERT_TRUE(a.clear_enrollment_token().ok());
  EXPECT_EQ(b.enrollment_token(), std::nullopt);
  EXPECT_FALSE(fs::exists(file("enrollment-token.txt")));
  EXPECT_TRUE(b.clear_enrollment_token().ok());  // already gone
}

TEST_F(CredentialsTest, ClearEnrollmentTokenFailureKeepsTheCachedToken) {
  put("enrollment-token.txt", "Ab1!xyzwqr");
  auto c = open_ok();
  fs::remove(file("enrollment-token.txt"));
  fs::create_directories(file("enrollment-token.txt"));
  auto st = c.clear_enrollment_token();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, CredentialErrorKind::kStorage);
  EXPECT_EQ(c.enrollment_token(), "Ab1!xyzwqr");
}

TEST(EndpointPath, Table) {
  const struct {
    const char* url;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"https://cp.example:8443/api/v2/agents/heartbeat?x=1&y=2", "/api/v2/agents/heartbeat"},
      {"https://cp.example", "/"},
      {"https://cp.example:8443", "/"},
      {"http://cp.example/a/b?q", "/a/b"},
      {"https://cp.example?x=/a", "/a"},  // the path starts at the first "/"
      {"https://cp.example/a#frag?x", "/a#frag"},
      {"https://cp.example/a/b#frag", "/a/b#frag"},
      {"https://cp.example/?", "/"},
      {"HTTPS://cp.example/a", nullptr},
      {"Http://cp.example/a", nullptr},
      {"ftp://cp.example/a", nullptr},
      {"cp.example/a", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto path = endpoint_path(c.url);
    if (c.path == nullptr) {
      ASSERT_FALSE(path.ok()) << c.url;
      EXPECT_EQ(path.error(), "invalid secure endpoint");
    } else {
      ASSERT_TRUE(path.ok()) << c.url;
      EXPECT_EQ(*path, c.path) << c.url;
    }
  }
}

// --- Sealing and opening against an Admin built from the same primitives ----

constexpr const char* kUrl = "https://cp.example/api/v2/agents/policy?rev=3";
constexpr const char* kPath = "/api/v2/agents/policy";

struct Reply {
  std::string envelope_kind = "http_response";
  std::optional<std::string> envelope_key_id;  // default: the agent's
  std::string aad_method = "POST";
  std::string aad_path = kPath;
  std::optional<std::string> plaintext;  // replaces the signed envelope
  bool sign_with_other_key = false;
  std::string payload_kind = "http_response";
  std::optional<std::string> body = R"({"method":"POST","path":"/api/v2/agents/policy","status":200,"body_b64":"aGk"})";
  std::string message_id = "msg-1";
};

class SealedExchangeTest : public CredentialsTest {
 protected:
  void SetUp() override {
    auto admin = AgentE2eKey::open(admin_dir_.path());
    ASSERT_TRUE(admin.ok());
    admin_ = std::make_unique<AgentE2eKey>(std::move(admin).value());
    creds_ = std::make_unique<AgentCredentials>(open_ok());
    auto verifier = AdminMessageVerifier::create(kSigningKeyId, signer_.public_key_b64(), kDevice);
    ASSERT_TRUE(verifier.ok());
    verifier_ = std::move(verifier).value();
  }

  void configure_all() {
    creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());
    creds_->configure_admin_verifier(verifier_);
    ASSERT_TRUE(creds_->store_agent_token(kTokenA).ok());
  }

  std::string payload_text(const Reply& r) const {
    const std::uint64_t now = clock_.wall_ms();
    std::string text = R"({"device_id":")" + std::string(kDevice) + R"(","message_id":")" + r.message_id +
                       R"(","issued_at_ms":)" + std::to_string(now) + R"(,"expires_at_ms":)" +
                       std::to_string(now + 60'000) + R"(,"kind":")" + r.payload_kind + "\"";
    if (r.body) text += R"(,"body":)" + *r.body;
    return text + "}";
  }

  // The Admin's answer: a signed envelope sealed in auth mode to the agent.
  std::string reply(const Reply& r) {
    std::string plaintext;
    if (r.plaintext) {
      plaintext = *r.plaintext;
    } else {
      const AdminSigner& signer = r.sign_with_other_key ? other_signer_ : signer_;
      auto text = signer.envelope(payload_text(r), kSigningKeyId).to_compact_text();
      EXPECT_TRUE(text.ok());
      plaintext = text.value_or("");
    }
    auto envelope = admin_->seal_authenticated_to_admin_with_aad(
        creds_->e2e_public_key(), r.envelope_key_id.value_or(creds_->e2e_key_id()), kDevice, r.envelope_kind,
        http_aad(kDevice, r.aad_method, r.aad_path, "http_response"), bytes_of(plaintext));
    EXPECT_TRUE(envelope.ok());
    auto text = write_hpke_envelope(*envelope);
    EXPECT_TRUE(text.ok());
    return text.value_or("");
  }

  std::string open_error(const std::string& body, const char* method = "POST", const char* url = kUrl) {
    auto opened = creds_->open_http_response(method, url, body);
    EXPECT_FALSE(opened.ok());
    return opened.ok() ? std::string("(opened)") : opened.error();
  }

  TempDir admin_dir_;
  std::unique_ptr<AgentE2eKey> admin_;
  std::unique_ptr<AgentCredentials> creds_;
  AdminSigner signer_;
  AdminSigner other_signer_;
  std::shared_ptr<AdminMessageVerifier> verifier_;
};

TEST_F(SealedExchangeTest, SealingNeedsTheAdminKeyThenTheEndpointThenTheToken) {
  EXPECT_EQ(creds_->seal_http_request("POST", "ftp://x", kDevice, nullptr).error(),
            "pinned admin HPKE key is not configured");
  creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());
  EXPECT_EQ(creds_->seal_http_request("POST", "ftp://x", kDevice, nullptr).error(), "invalid secure endpoint");
  EXPECT_EQ(creds_->seal_http_request("POST", kUrl, kDevice, nullptr).error(),
            "agent credential is not available yet");

  // With a token but no Admin key (a fresh store on the same files).
  ASSERT_TRUE(creds_->store_agent_token(kTokenA).ok());
  auto other = open_ok();
  EXPECT_EQ(other.seal_http_request("POST", kUrl, kDevice, nullptr).error(),
            "pinned admin HPKE key is not configured");
}

TEST_F(SealedExchangeTest, SealedRequestOpensOnTheAdminSide) {
  configure_all();
  auto sealed = creds_->seal_http_request_with_id("post", kUrl, kDevice, json::Object{{"n", 7}});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(sealed->request_id.size(), 32u);
  auto envelope = parse_hpke_envelope(sealed->body);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->kind, "http_request");
  EXPECT_EQ(envelope->key_id, admin_->key_id());
  EXPECT_EQ(envelope->device_id, kDevice);
  auto opened = admin_->open_authenticated_from_admin(*envelope, creds_->e2e_public_key(),
                                                      http_aad(kDevice, "POST", kPath, "http_request"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const std::string plain = text_of(*opened);
  EXPECT_EQ(plain.rfind(R"({"device_id":"device-1","token":")" + kTokenA + R"(","request_id":")" +
                            sealed->request_id + R"(","issued_at_ms":)" + std::to_string(clock_.wall_ms()),
                        0),
            0u)
      << plain;
  EXPECT_NE(plain.find(R"("payload":{"n":7})"), std::string::npos) << plain;

  auto plain_body = creds_->seal_http_request("POST", kUrl, kDevice, nullptr);
  ASSERT_TRUE(plain_body.ok());
  EXPECT_TRUE(parse_hpke_envelope(*plain_body).ok());
}

TEST_F(SealedExchangeTest, OpenedResponseGivesSignedStatusAndBody) {
  configure_all();
  auto opened = creds_->open_http_response("post", kUrl, reply({}));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(text_of(opened->body), "hi");

  Reply empty;
  empty.message_id = "msg-2";
  empty.body = R"({"method":"POST","path":"/api/v2/agents/policy","status":204,"body_b64":""})";
  auto no_body = creds_->open_http_response("POST", kUrl, reply(empty));
  ASSERT_TRUE(no_body.ok()) << no_body.error();
  EXPECT_EQ(no_body->status, 204);
  EXPECT_TRUE(no_body->body.empty());
}

// Each step of the chain with its own text; every case also breaks the later
// steps, so a wrong order shows up as a later text.
TEST_F(SealedExchangeTest, OpeningChainFailsAtTheFirstBrokenStep) {
  const std::string good_body = reply({});  // valid for every step once configured
  Reply other_key;
  other_key.envelope_key_id = "hpke-someoneelse00000";

  EXPECT_EQ(open_error("junk", "POST", "ftp://x"), "pinned admin HPKE key is not configured");
  creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());
  EXPECT_EQ(open_error("junk", "POST", "ftp://x"), "invalid secure endpoint");
  EXPECT_EQ(open_error("junk"), "invalid encrypted HTTP response");
  EXPECT_EQ(open_error(R"({"version":1})"), "invalid encrypted HTTP response");

  Reply request_kind;
  request_kind.envelope_kind = "http_request";
  request_kind.aad_path = "/elsewhere";
  EXPECT_EQ(open_error(reply(request_kind)), "encrypted HTTP response metadata mismatch");
  other_key.aad_path = "/elsewhere";
  EXPECT_EQ(open_error(reply(other_key)), "encrypted HTTP response metadata mismatch");

  Reply wrong_route;
  wrong_route.aad_path = "/elsewhere";
  EXPECT_EQ(open_error(reply(wrong_route)), "HPKE message authentication failed");
  wrong_route.aad_path = kPath;
  wrong_route.aad_method = "GET";
  EXPECT_EQ(open_error(reply(wrong_route)), "HPKE message authentication failed");

  Reply not_signed;
  not_signed.plaintext = R"({"version":2})";
  EXPECT_EQ(open_error(reply(not_signed)), "invalid signed HTTP response");
  EXPECT_EQ(open_error(good_body), "pinned admin signing key is not configured");

  creds_->configure_admin_verifier(verifier_);
  Reply forged;
  forged.sign_with_other_key = true;
  forged.body.reset();
  EXPECT_EQ(open_error(reply(forged)), message(VerifyError::kInvalidSignature));

  // From here on each case passes verification, so each needs its own id.
  int next_id = 10;
  auto with = [&](std::optional<std::string> body, std::string kind = "http_response") {
    Reply r;
    r.body = std::move(body);
    r.payload_kind = std::move(kind);
    r.message_id = "msg-" + std::to_string(next_id++);
    return reply(r);
  };
  const std::string p = R"("path":"/api/v2/agents/policy")";
  EXPECT_EQ(open_error(with(std::nullopt)), "signed HTTP response body is missing");
  const struct {
    std::string body;
    std::string kind;
    const char* error;
  } cases[] = {
      {R"({"method":"post",)" + p + R"(,"status":200,"body_b64":"aGk"})", "http_response",
       "signed HTTP response route binding mismatch"},
      {R"({"method":"POST","path":"/api/v2/agents/policy?rev=3","status":"x","body_b64":"+"})", "http_response",
       "signed HTTP response route binding mismatch"},
      {R"({"method":"POST",)" + p + R"(,"status":"x","body_b64":"+"})", "order",
       "signed HTTP response route binding mismatch"},
      {R"({)" + p + R"(,"status":200})", "http_response", "signed HTTP response route binding mismatch"},
      {R"({"method":"POST","path":7,"status":200})", "http_response", "signed HTTP response route binding mismatch"},
      {R"("not an object")", "http_response", "signed HTTP response route binding mismatch"},
      {R"({"method":"POST",)" + p + R"(,"status":"200","body_b64":"+"})", "http_response",
       "signed HTTP response status is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":-1,"body_b64":"+"})", "http_response",
       "signed HTTP response status is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":200.0,"body_b64":"+"})", "http_response",
       "signed HTTP response status is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":2e2,"body_b64":"+"})", "http_response",
       "signed HTTP response status is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":65536,"body_b64":"+"})", "http_response",
       "signed HTTP response status is missing"},
      {R"({"method":"POST",)" + p + R"(,"body_b64":"+"})", "http_response", "signed HTTP response status is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":200,"body_b64":7})", "http_response",
       "signed HTTP response payload is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":200})", "http_response", "signed HTTP response payload is missing"},
      {R"({"method":"POST",)" + p + R"(,"status":200,"body_b64":"aGk="})", "http_response",
       "encrypted HTTP response body is invalid"},
      {R"({"method":"POST",)" + p + R"(,"status":200,"body_b64":"a+b/"})", "http_response",
       "encrypted HTTP response body is invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(with(c.body, c.kind)), c.error) << c.body;

  // Each of those was recorded as seen: its id cannot come again.
  Reply again;
  again.message_id = "msg-10";
  EXPECT_EQ(open_error(reply(again)), message(VerifyError::kReplayed));
}

TEST_F(SealedExchangeTest, SameResponseOpensOnce) {
  configure_all();
  const std::string body = reply({});
  ASSERT_TRUE(creds_->open_http_response("POST", kUrl, body).ok());
  EXPECT_EQ(open_error(body), message(VerifyError::kReplayed));
}

// Keys and verifier given for one exchange are used for it alone: the
// configured slots are neither needed nor changed, and the configured
// verifier's ledger does not learn the exchange's message id.
TEST_F(SealedExchangeTest, ExchangeWithGivenKeysLeavesTheConfiguredSlotsAlone) {
  ASSERT_TRUE(creds_->store_agent_token(kTokenA).ok());
  const AdminHpkeIdentity given{admin_->key_id(), admin_->public_key_b64()};
  auto sealed = creds_->seal_http_request_with_id(given, "POST", kUrl, kDevice, json::Object{{"n", 1}});
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto envelope = parse_hpke_envelope(sealed->body);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->key_id, admin_->key_id());
  EXPECT_TRUE(admin_->open_authenticated_from_admin(*envelope, creds_->e2e_public_key(),
                                                    http_aad(kDevice, "POST", kPath, "http_request"))
                  .ok());
  EXPECT_EQ(creds_->seal_http_request("POST", kUrl, kDevice, nullptr).error(),
            "pinned admin HPKE key is not configured");

  auto own = AdminMessageVerifier::create(kSigningKeyId, signer_.public_key_b64(), kDevice);
  ASSERT_TRUE(own.ok());
  const std::string body = reply({});
  auto opened = creds_->open_http_response(given, **own, "POST", kUrl, body);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(text_of(opened->body), "hi");
  EXPECT_EQ(creds_->open_http_response(given, **own, "POST", kUrl, body).error(),
            message(VerifyError::kReplayed));

  configure_all();
  auto through_slot = creds_->open_http_response("POST", kUrl, body);
  EXPECT_TRUE(through_slot.ok()) << through_slot.error();

  // The given key, not the configured one, opens the exchange.
  const AdminHpkeIdentity stranger{admin_->key_id(), creds_->e2e_public_key()};
  Reply fresh;
  fresh.message_id = "msg-2";
  EXPECT_FALSE(creds_->open_http_response(stranger, **own, "POST", kUrl, reply(fresh)).ok());
}

TEST_F(SealedExchangeTest, RouteBoundMessages) {
  const Bytes plaintext = bytes_of(R"({"sdp":"v=0"})");
  const std::string path = "/api/v2/agents/device-1/signal";
  EXPECT_EQ(creds_->seal_ws_signal_at_path(kDevice, path, plaintext).error(),
            "pinned admin HPKE key is not configured");
  creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());

  // Agent to Admin: auth mode over the route's associated data.
  auto sealed = creds_->seal_ws_signal_at_path(kDevice, path, plaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto envelope = parse_hpke_envelope(*sealed);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->kind, "session_signal");
  EXPECT_EQ(envelope->key_id, admin_->key_id());
  auto on_admin = admin_->open_authenticated_from_admin(*envelope, creds_->e2e_public_key(),
                                                        http_aad(kDevice, "WS", path, "session_signal"));
  ASSERT_TRUE(on_admin.ok());
  EXPECT_EQ(*on_admin, plaintext);

  auto custom = creds_->seal_authenticated_route(kDevice, "file_transfer_signal", "ws", path, plaintext);
  ASSERT_TRUE(custom.ok());
  auto custom_env = parse_hpke_envelope(*custom);
  ASSERT_TRUE(custom_env.ok());
  EXPECT_TRUE(admin_->open_authenticated_from_admin(*custom_env, creds_->e2e_public_key(),
                                                    http_aad(kDevice, "WS", path, "file_transfer_signal"))
                  .ok());

  // Admin to agent.
  auto admin_seal = [&](std::string_view kind, std::string_view device, std::string_view aad_path) {
    auto e = admin_->seal_authenticated_to_admin_with_aad(creds_->e2e_public_key(), creds_->e2e_key_id(), device,
                                                          kind, http_aad(device, "WS", aad_path, kind), plaintext);
    EXPECT_TRUE(e.ok());
    return e.value();
  };
  const HpkeEnvelope grant = admin_seal("session_grant", kDevice, path);
  auto opened = creds_->open_ws_grant_at_path(kDevice, path, grant);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, plaintext);
  EXPECT_EQ(creds_->open_ws_grant_at_path(kDevice, path + "x", grant).error(), "HPKE message authentication failed");
  EXPECT_EQ(creds_->open_ws_grant_at_path("device-2", path, grant).error(), "invalid session grant envelope metadata");
  EXPECT_EQ(creds_->open_ws_grant_at_path(kDevice, path, admin_seal("session_signal", kDevice, path)).error(),
            "invalid session grant envelope metadata");

  const HpkeEnvelope ack = admin_seal("control_ready_ack", kDevice, path);
  auto ack_open = creds_->open_authenticated_route(kDevice, "control_ready_ack", "WS", path, ack);
  ASSERT_TRUE(ack_open.ok()) << ack_open.error();
  EXPECT_EQ(creds_->open_authenticated_route(kDevice, "session_grant", "WS", path, ack).error(),
            "invalid authenticated envelope metadata");
  HpkeEnvelope other_key = ack;
  other_key.key_id = admin_->key_id();
  EXPECT_EQ(creds_->open_authenticated_route(kDevice, "control_ready_ack", "WS", path, other_key).error(),
            "invalid authenticated envelope metadata");

  // The metadata check comes before the pinned key is needed.
  auto unconfigured = AgentCredentials::open(dir_.path() / "data", clock_.clocks());
  ASSERT_TRUE(unconfigured.ok());
  EXPECT_EQ(unconfigured->open_authenticated_route(kDevice, "session_grant", "WS", path, ack).error(),
            "invalid authenticated envelope metadata");
  EXPECT_EQ(unconfigured->open_authenticated_route(kDevice, "control_ready_ack", "WS", path, ack).error(),
            "pinned admin HPKE key is not configured");
}

TEST_F(SealedExchangeTest, OpenE2eMessageUsesBaseModeToTheAgentKey) {
  const Bytes plaintext = bytes_of("order");
  auto envelope = AgentE2eKey::seal_to(creds_->e2e_public_key(), creds_->e2e_key_id(), kDevice, "remote_command",
                                       plaintext);
  ASSERT_TRUE(envelope.ok());
  auto opened = creds_->open_e2e_message(*envelope);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);
}

}  // namespace
}  // namespace ostrel::core
