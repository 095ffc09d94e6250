// The agent's HPKE key file, envelope format, associated data and the sealed
// HTTP exchange. The Admin side is played by a second AgentE2eKey: auth-mode
// sealing and opening are symmetric, so one key type serves both parties.
// Cross-implementation checks against the test control plane live in
// tests/integration/e2e_interop_test.cpp.

#include "trust/e2e_crypto.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/random.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Golden key: private key bytes 0x01..0x20; public key and key id computed
// with Node's crypto.
constexpr std::string_view kGoldenPrivateB64 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr std::string_view kGoldenPublicB64 = "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw";
constexpr std::string_view kGoldenKeyId = "hpke-qqj_9wO1CyKX9Pbh";
// Private key bytes 0x41..0x60.
constexpr std::string_view kAdminPrivateB64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpbXF1eX2A";
constexpr std::string_view kAdminPublicB64 = "ZLEBsdC-WocEvQePmJUAH8A-jp-VIvGI3RKNmEbUhGY";
constexpr std::string_view kAdminKeyId = "hpke-vIQduP6j79hFVaf4";

AgentE2eKey key_from_b64(std::string_view private_b64) {
  auto raw = encoding::base64url_decode(private_b64);
  EXPECT_TRUE(raw.has_value());
  auto key = AgentE2eKey::from_private_key(*raw);
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string key_file_text(std::string_view private_b64) {
  return R"({"version":1,"private_key_b64":")" + std::string(private_b64) + R"("})";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// ---- Error texts ---------------------------------------------------------------------

TEST(E2eErrorTest, DisplayTextsAreExact) {
  const struct {
    E2eErrorKind kind;
    std::string_view text;
  } cases[] = {
      {E2eErrorKind::kInvalidKey, "persisted agent HPKE key is invalid"},
      {E2eErrorKind::kInvalidEnvelope, "HPKE message envelope is invalid"},
      {E2eErrorKind::kAuthenticationFailed, "HPKE message authentication failed"},
      {E2eErrorKind::kEncryptionFailed, "HPKE encryption failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(E2eError::of(c.kind).message(), c.text);
  EXPECT_EQ(E2eError::key_access(platform::IoError::make(platform::IoErrorKind::kPermissionDenied,
                                                         "Permission denied", 13))
                .message(),
            "could not access persisted agent HPKE key: Permission denied");
}

// ---- Key file ---------------------------------------------------------------------------

TEST(AgentE2eKeyFileTest, CreatesTheKeyFileOnceAndLoadsItAfterwards) {
  TempDir dir;
  const fs::path data = dir.path() / "Ostrel" / "Agent";  // missing parents are created
  auto first = AgentE2eKey::open(data);
  ASSERT_TRUE(first.ok()) << first.error().message();

  const std::string text = read_file(data / "agent-hpke-key.json");
  const std::string prefix = R"({"version":1,"private_key_b64":")";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  ASSERT_EQ(text.size(), prefix.size() + 43 + 2) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\"}");
  const std::string private_b64 = text.substr(prefix.size(), 43);
  EXPECT_EQ(first->key_id(), key_from_b64(private_b64).key_id());
  // Nothing else is left behind, no temporary in particular.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"agent-hpke-key.json"});

  EXPECT_EQ(first->public_key_b64().size(), 43u);
  EXPECT_EQ(first->key_id().size(), 21u);
  EXPECT_EQ(first->key_id().rfind("hpke-", 0), 0u);

  auto second = AgentE2eKey::open(data);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->public_key_b64(), first->public_key_b64());
  EXPECT_EQ(second->key_id(), first->key_id());
  EXPECT_EQ(read_file(data / "agent-hpke-key.json"), text);
}

TEST(AgentE2eKeyFileTest, AcceptedFormsGiveTheGoldenKey) {
  const std::string k(kGoldenPrivateB64);
  const std::string cases[] = {
      key_file_text(k),
      "[1,\"" + k + "\"]",
      " \n{\"private_key_b64\":\"" + k + "\",\"version\":1}\r\n",
      // Other members are ignored, whatever they hold.
      R"({"version":1,"note":{"a":1,"a":2},"private_key_b64":")" + k + R"(","public_key_b64":"x"})",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    write_file(dir.path() / "agent-hpke-key.json", text);
    auto key = AgentE2eKey::open(dir.path());
    ASSERT_TRUE(key.ok()) << text << ": " << key.error().message();
    EXPECT_EQ(key->public_key_b64(), kGoldenPublicB64) << text;
    EXPECT_EQ(key->key_id(), kGoldenKeyId) << text;
  }
}

TEST(AgentE2eKeyFileTest, InvalidKeyFilesAreRefusedAndLeftAlone) {
  const std::string k(kGoldenPrivateB64);
  const std::string k31 = encoding::base64url_encode(Bytes(31, 0x11));
  const std::string k33 = encoding::base64url_encode(Bytes(33, 0x11));
  const std::string cases[] = {
      R"({"version":2,"private_key_b64":")" + k + R"("})",
      R"({"version":0,"private_key_b64":")" + k + R"("})",
      R"({"version":256,"private_key_b64":")" + k + R"("})",
      R"({"version":"1","private_key_b64":")" + k + R"("})",
      R"({"version":1.0,"private_key_b64":")" + k + R"("})",
      "",
      "not json",
      R"({"version":1})",
      R"({"private_key_b64":")" + k + R"("})",
      R"({"version":1,"version":1,"private_key_b64":")" + k + R"("})",
      R"({"version":1,"private_key_b64":")" + k + R"(","private_key_b64":")" + k + R"("})",
      "[1]",
      "[1,\"" + k + "\",0]",
      key_file_text(k) + "{}",
      key_file_text(k + "="),                                 // padded
      key_file_text("+" + k.substr(1)),                       // standard alphabet
      key_file_text("/" + k.substr(1)),
      key_file_text(k31),                                      // 31 bytes
      key_file_text(k33),
      key_file_text(k.substr(0, 42) + "B"),                    // non-zero unused bits
      key_file_text(""),
  };
  for (const std::string& text : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "agent-hpke-key.json";
    write_file(file, text);
    auto key = AgentE2eKey::open(dir.path());
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error().kind, E2eErrorKind::kInvalidKey) << text;
    EXPECT_EQ(key.error().message(), "persisted agent HPKE key is invalid");
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(names_in(dir.path()).size(), 1u) << text;
  }
}

TEST(AgentE2eKeyFileTest, SomethingUnreadableInPlaceOfTheFileIsAKeyAccessError) {
  TempDir dir;
  fs::create_directory(dir.path() / "agent-hpke-key.json");
  auto key = AgentE2eKey::open(dir.path());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, E2eErrorKind::kKeyAccess);
  EXPECT_EQ(key.error().message().rfind("could not access persisted agent HPKE key: ", 0), 0u);
  EXPECT_GT(key.error().message().size(), std::string("could not access persisted agent HPKE key: ").size());
  EXPECT_TRUE(fs::is_directory(dir.path() / "agent-hpke-key.json"));

  // A dangling link is something too: loaded, not replaced.
  TempDir other;
  fs::create_symlink(other.path() / "nowhere", other.path() / "agent-hpke-key.json");
  auto dangling = AgentE2eKey::open(other.path());
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().kind, E2eErrorKind::kKeyAccess);
  EXPECT_TRUE(fs::is_symlink(other.path() / "agent-hpke-key.json"));
}

TEST(AgentE2eKeyFileTest, DataDirectoryThatCannotBeCreatedIsAKeyAccessError) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  auto key = AgentE2eKey::open(dir.path() / "file" / "Agent");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, E2eErrorKind::kKeyAccess);
}

TEST(AgentE2eKeyFileTest, LoadExistingOfAMissingFileIsAKeyAccessError) {
  TempDir dir;
  auto key = AgentE2eKey::load_existing(dir.path() / "agent-hpke-key.json");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().kind, E2eErrorKind::kKeyAccess);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// Several processes create the key on one empty data directory at once. A
// key file is never replaced, so every one of them ends up with the key the
// file holds, whichever published first.
TEST(AgentE2eKeyFileTest, ConcurrentCreatorsAllUseTheKeyInTheFile) {
  constexpr int kRounds = 4;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    const fs::path data = dir.path() / "Agent";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);  // returns once the parent closes the gate
        auto key = AgentE2eKey::open(data);
        if (!key.ok()) ::_exit(2);
        write_file(dir.path() / ("result-" + std::to_string(i)), key->key_id());
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    auto in_file = AgentE2eKey::load_existing(data / "agent-hpke-key.json");
    ASSERT_TRUE(in_file.ok()) << in_file.error().message();
    for (int i = 0; i < kProcesses; ++i) {
      EXPECT_EQ(read_file(dir.path() / ("result-" + std::to_string(i))), in_file->key_id())
          << "round " << round << ", process " << i;
    }
    EXPECT_EQ(names_in(data), std::vector<std::string>{"agent-hpke-key.json"}) << "round " << round;
  }
}

// ---- Envelope --------------------------------------------------------------------------

HpkeEnvelope sample_envelope() {
  return HpkeEnvelope{1, "hpke-abc", "dev-7", "remote_command", "ENC", "CT"};
}

TEST(HpkeEnvelopeTest, WritesCompactInKeyOrder) {
  auto text = write_hpke_envelope(sample_envelope());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"version":1,"key_id":"hpke-abc","device_id":"dev-7","kind":"remote_command",)"
            R"("enc_b64":"ENC","ciphertext_b64":"CT"})");
  auto from_value = json::write_compact(hpke_envelope_to_value(sample_envelope()));
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, *text);
  auto back = parse_hpke_envelope(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, sample_envelope());
}

TEST(HpkeEnvelopeTest, ReaderAcceptsArrayFormAndIgnoresOtherKeys) {
  const std::string accepted[] = {
      R"([1,"hpke-abc","dev-7","remote_command","ENC","CT"])",
      R"({"ciphertext_b64":"CT","enc_b64":"ENC","kind":"remote_command","device_id":"dev-7",)"
      R"("key_id":"hpke-abc","version":1})",
      R"({"version":1,"key_id":"hpke-abc","device_id":"dev-7","kind":"remote_command",)"
      R"("enc_b64":"ENC","ciphertext_b64":"CT","extra":[1,{"x":1,"x":2}],"extra":null})",
  };
  for (const std::string& text : accepted) {
    auto e = parse_hpke_envelope(text);
    ASSERT_TRUE(e.ok()) << text << ": " << e.error().message();
    EXPECT_EQ(*e, sample_envelope()) << text;
  }
  // Only parsing: version 2 and empty fields are read as they are.
  auto loose = parse_hpke_envelope(R"({"version":2,"key_id":"","device_id":"","kind":"","enc_b64":"",)"
                                   R"("ciphertext_b64":""})");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->version, 2);
}

TEST(HpkeEnvelopeTest, ReaderRefusals) {
  const std::string cases[] = {
      R"({"version":1,"key_id":"a","key_id":"a","device_id":"d","kind":"k","enc_b64":"e","ciphertext_b64":"c"})",
      R"({"version":1,"key_id":"a","device_id":"d","enc_b64":"e","ciphertext_b64":"c"})",
      R"({"version":256,"key_id":"a","device_id":"d","kind":"k","enc_b64":"e","ciphertext_b64":"c"})",
      R"({"version":"1","key_id":"a","device_id":"d","kind":"k","enc_b64":"e","ciphertext_b64":"c"})",
      R"({"version":-1,"key_id":"a","device_id":"d","kind":"k","enc_b64":"e","ciphertext_b64":"c"})",
      R"({"version":1,"key_id":null,"device_id":"d","kind":"k","enc_b64":"e","ciphertext_b64":"c"})",
      R"([1,"a","d","k","e"])",
      R"([1,"a","d","k","e","c","x"])",
      R"("text")",
      "",
      R"({"version":1,"key_id":"a","device_id":"d","kind":"k","enc_b64":"e","ciphertext_b64":"c"} x)",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_hpke_envelope(text).ok()) << text;
}

// ---- Associated data ---------------------------------------------------------------------

TEST(E2eAadTest, GoldenBytes) {
  const Bytes got = aad("dev-7", "enrollment");
  const std::string want = "ostrel/e2e/v1\0dev-7/enrollment"s;
  EXPECT_EQ(text_of(got), want);
  EXPECT_EQ(got.size(), 13u + 1u + 16u);
  // Nothing is escaped: a "/" in either part is just a byte.
  EXPECT_EQ(text_of(aad("a/b", "c")), "ostrel/e2e/v1\0a/b/c"s);
}

TEST(E2eHttpAadTest, GoldenBytesOfTheHeartbeatExample) {
  const std::string want = "ostrel/e2e/http/v2\0dev-7\0POST\0/api/v2/agents/heartbeat\0http_request"s;
  EXPECT_EQ(text_of(http_aad("dev-7", "post", "/api/v2/agents/heartbeat?probe=1", "http_request")), want);
}

TEST(E2eHttpAadTest, MethodUpperCasingAndQueryCut) {
  const Bytes reference = http_aad("d", "POST", "/api/v2/x", "k");
  const struct {
    std::string_view method;
    std::string_view path;
  } same[] = {{"post", "/api/v2/x"},       {"Post", "/api/v2/x"},          {"POST", "/api/v2/x?a=1"},
              {"pOsT", "/api/v2/x?a=1?b=2"}, {"POST", "/api/v2/x?"}};
  for (const auto& c : same) EXPECT_EQ(http_aad("d", c.method, c.path, "k"), reference) << c.method << c.path;

  // Only a-z change: other bytes (UTF-8 of "ö", digits, "-") stay.
  EXPECT_EQ(text_of(http_aad("d", "p\xC3\xB6st-1", "/", "k")),
            "ostrel/e2e/http/v2\0d\0P\xC3\xB6ST-1\0/\0k"s);
  // A path that begins with "?" contributes nothing: two 0x00 side by side.
  EXPECT_EQ(text_of(http_aad("d", "GET", "?a=1", "k")), "ostrel/e2e/http/v2\0d\0GET\0\0k"s);
  // The kind is last and has no terminator; the device id is taken as it is.
  EXPECT_EQ(text_of(http_aad("", "", "", "")), "ostrel/e2e/http/v2\0\0\0\0"s);
}

// ---- Seal and open -----------------------------------------------------------------------

class E2eSealTest : public ::testing::Test {
 protected:
  AgentE2eKey agent_ = key_from_b64(kGoldenPrivateB64);
  AgentE2eKey admin_ = key_from_b64(kAdminPrivateB64);
  const Bytes plaintext_ = bytes_of("{\"kind\":\"remote_command\",\"x\":1}");

  HpkeEnvelope base_to_agent(std::string_view device = "dev-7", std::string_view kind = "remote_command",
                             const Bytes& plaintext = {}) {
    auto e = AgentE2eKey::seal_to(kGoldenPublicB64, kGoldenKeyId, device, kind,
                                  plaintext.empty() ? plaintext_ : plaintext);
    EXPECT_TRUE(e.ok());
    return std::move(e).value();
  }
  // What the Admin sends in auth mode with aad(device, kind).
  HpkeEnvelope auth_to_agent(std::string_view device = "dev-7", std::string_view kind = "remote_command") {
    auto e = admin_.seal_authenticated_to_admin(kGoldenPublicB64, kGoldenKeyId, device, kind, plaintext_);
    EXPECT_TRUE(e.ok());
    return std::move(e).value();
  }
};

TEST_F(E2eSealTest, GoldenKeyIsDerivedFromThePrivateKey) {
  EXPECT_EQ(agent_.public_key_b64(), kGoldenPublicB64);
  EXPECT_EQ(agent_.key_id(), kGoldenKeyId);
  EXPECT_EQ(admin_.key_id(), kAdminKeyId);
  EXPECT_EQ(key_id_of(admin_.public_key()), kAdminKeyId);
}

TEST_F(E2eSealTest, BaseModeRoundTripAndEnvelopeShape) {
  const HpkeEnvelope e = base_to_agent();
  EXPECT_EQ(e.version, 1);
  EXPECT_EQ(e.key_id, kGoldenKeyId);
  EXPECT_EQ(e.device_id, "dev-7");
  EXPECT_EQ(e.kind, "remote_command");
  EXPECT_EQ(e.enc_b64.size(), 43u);
  auto ct = encoding::base64url_decode(e.ciphertext_b64);
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ct->size(), plaintext_.size() + 16);

  auto opened = agent_.open_message(e);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plaintext_);
}

TEST_F(E2eSealTest, AuthModeRoundTripWithTheSendersKey) {
  auto opened = agent_.open_authenticated_from_admin(auth_to_agent(), kAdminPublicB64, aad("dev-7", "remote_command"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, plaintext_);

  // The caller's associated data is used as it is.
  const Bytes custom = bytes_of("any bytes \x01");
  auto e = admin_.seal_authenticated_to_admin_with_aad(kGoldenPublicB64, "kid", "dev-7", "file", custom, plaintext_);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->key_id, "kid");
  auto with_custom = agent_.open_authenticated_from_admin(*e, kAdminPublicB64, custom);
  ASSERT_TRUE(with_custom.ok());
  EXPECT_EQ(*with_custom, plaintext_);
  auto with_default = agent_.open_authenticated_from_admin(*e, kAdminPublicB64, aad("dev-7", "file"));
  ASSERT_FALSE(with_default.ok());
  EXPECT_EQ(with_default.error().kind, E2eErrorKind::kAuthenticationFailed);
}

TEST_F(E2eSealTest, EmptyPlaintextIsSixteenBytesOfTag) {
  auto e = AgentE2eKey::seal_to(kGoldenPublicB64, kGoldenKeyId, "d", "k", Bytes{});
  ASSERT_TRUE(e.ok());
  auto ct = encoding::base64url_decode(e->ciphertext_b64);
  ASSERT_TRUE(ct.has_value());
  EXPECT_EQ(ct->size(), 16u);
  auto opened = agent_.open_message(*e);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(opened->empty());

  HpkeEnvelope short_one = *e;
  short_one.ciphertext_b64 = encoding::base64url_encode(Bytes(ct->begin(), ct->end() - 1));
  auto refused = agent_.open_message(short_one);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, E2eErrorKind::kInvalidEnvelope);
}

TEST_F(E2eSealTest, EnvelopeRefusedBeforeAnyDecoding) {
  const HpkeEnvelope good = base_to_agent();
  const std::string enc(good.enc_b64);
  const struct {
    const char* what;
    void (*change)(HpkeEnvelope&);
  } cases[] = {
      {"version 0", [](HpkeEnvelope& e) { e.version = 0; }},
      {"version 2", [](HpkeEnvelope& e) { e.version = 2; }},
      {"empty device_id", [](HpkeEnvelope& e) { e.device_id.clear(); }},
      {"empty kind", [](HpkeEnvelope& e) { e.kind.clear(); }},
      {"enc padded", [](HpkeEnvelope& e) { e.enc_b64 += "="; }},
      {"enc standard alphabet", [](HpkeEnvelope& e) { e.enc_b64[0] = '+'; }},
      {"enc 31 bytes", [](HpkeEnvelope& e) { e.enc_b64 = encoding::base64url_encode(Bytes(31, 9)); }},
      {"enc 33 bytes", [](HpkeEnvelope& e) { e.enc_b64 = encoding::base64url_encode(Bytes(33, 9)); }},
      {"ciphertext not Base64", [](HpkeEnvelope& e) { e.ciphertext_b64 = "a*b"; }},
      {"ciphertext padded", [](HpkeEnvelope& e) { e.ciphertext_b64 += "=="; }},
      {"ciphertext 15 bytes", [](HpkeEnvelope& e) { e.ciphertext_b64 = encoding::base64url_encode(Bytes(15, 1)); }},
      {"ciphertext empty", [](HpkeEnvelope& e) { e.ciphertext_b64.clear(); }},
  };
  for (const auto& c : cases) {
    HpkeEnvelope e = good;
    c.change(e);
    auto base = agent_.open_message(e);
    ASSERT_FALSE(base.ok()) << c.what;
    EXPECT_EQ(base.error().kind, E2eErrorKind::kInvalidEnvelope) << c.what;
    auto auth = agent_.open_authenticated_from_admin(e, kAdminPublicB64, aad("dev-7", "remote_command"));
    ASSERT_FALSE(auth.ok()) << c.what;
    EXPECT_EQ(auth.error().kind, E2eErrorKind::kInvalidEnvelope) << c.what;
  }
}

TEST_F(E2eSealTest, TamperingFailsAuthentication) {
  const HpkeEnvelope good = base_to_agent();
  const struct {
    const char* what;
    void (*change)(HpkeEnvelope&);
  } cases[] = {
      {"device_id", [](HpkeEnvelope& e) { e.device_id = "dev-8"; }},
      {"kind", [](HpkeEnvelope& e) { e.kind = "agent_operation"; }},
      {"ciphertext", [](HpkeEnvelope& e) {
         Bytes ct = *encoding::base64url_decode(e.ciphertext_b64);
         ct[0] ^= 1;
         e.ciphertext_b64 = encoding::base64url_encode(ct);
       }},
      {"tag", [](HpkeEnvelope& e) {
         Bytes ct = *encoding::base64url_decode(e.ciphertext_b64);
         ct.back() ^= 0x80;
         e.ciphertext_b64 = encoding::base64url_encode(ct);
       }},
      {"enc", [](HpkeEnvelope& e) {
         Bytes enc = *encoding::base64url_decode(e.enc_b64);
         enc[5] ^= 1;
         e.enc_b64 = encoding::base64url_encode(enc);
       }},
  };
  for (const auto& c : cases) {
    HpkeEnvelope e = good;
    c.change(e);
    auto opened = agent_.open_message(e);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.error().kind, E2eErrorKind::kAuthenticationFailed) << c.what;
  }

  // key_id is not the opener's business: it names another key but opens.
  HpkeEnvelope other_id = good;
  other_id.key_id = "hpke-somebodyelse0000";
  EXPECT_TRUE(agent_.open_message(other_id).ok());

  // Sealed to another key.
  auto to_admin = AgentE2eKey::seal_to(kAdminPublicB64, kGoldenKeyId, "dev-7", "remote_command", plaintext_);
  ASSERT_TRUE(to_admin.ok());
  auto wrong_recipient = agent_.open_message(*to_admin);
  ASSERT_FALSE(wrong_recipient.ok());
  EXPECT_EQ(wrong_recipient.error().kind, E2eErrorKind::kAuthenticationFailed);
}

TEST_F(E2eSealTest, ModesDoNotOpenEachOther) {
  auto auth_as_base = agent_.open_message(auth_to_agent());
  ASSERT_FALSE(auth_as_base.ok());
  EXPECT_EQ(auth_as_base.error().kind, E2eErrorKind::kAuthenticationFailed);

  auto base_as_auth = agent_.open_authenticated_from_admin(base_to_agent(), kAdminPublicB64,
                                                           aad("dev-7", "remote_command"));
  ASSERT_FALSE(base_as_auth.ok());
  EXPECT_EQ(base_as_auth.error().kind, E2eErrorKind::kAuthenticationFailed);

  // Auth mode from a sender other than the one named.
  const AgentE2eKey stranger = key_from_b64(encoding::base64url_encode(Bytes(32, 0x77)));
  auto wrong_sender = agent_.open_authenticated_from_admin(auth_to_agent(), stranger.public_key_b64(),
                                                           aad("dev-7", "remote_command"));
  ASSERT_FALSE(wrong_sender.ok());
  EXPECT_EQ(wrong_sender.error().kind, E2eErrorKind::kAuthenticationFailed);
}

TEST_F(E2eSealTest, BadPublicKeyTextsAreInvalidEnvelope) {
  const std::string k(kAdminPublicB64);
  const std::string cases[] = {
      k.substr(0, 42),                              // 42 characters
      "+" + k.substr(1),                            // standard alphabet
      k.substr(0, 42) + "/",
      k + "=",                                      // padded
      encoding::base64url_encode(Bytes(31, 3)),
      encoding::base64url_encode(Bytes(33, 3)),
      "",
  };
  for (const std::string& key : cases) {
    auto base = AgentE2eKey::seal_to(key, "kid", "d", "k", plaintext_);
    ASSERT_FALSE(base.ok()) << key;
    EXPECT_EQ(base.error().kind, E2eErrorKind::kInvalidEnvelope) << key;
    auto auth = agent_.seal_authenticated_to_admin(key, "kid", "d", "k", plaintext_);
    ASSERT_FALSE(auth.ok()) << key;
    EXPECT_EQ(auth.error().kind, E2eErrorKind::kInvalidEnvelope) << key;
    auto open = agent_.open_authenticated_from_admin(auth_to_agent(), key, aad("dev-7", "remote_command"));
    ASSERT_FALSE(open.ok()) << key;
    EXPECT_EQ(open.error().kind, E2eErrorKind::kInvalidEnvelope) << key;
  }
}

// ---- Sealed HTTP -------------------------------------------------------------------------

class E2eHttpTest : public E2eSealTest {
 protected:
  FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'123}}};

  Result<SealedHttpRequest, E2eError> seal(json::Value payload, std::string_view token = "tok-1",
                                           std::string_view device = "dev-7") {
    return seal_http_request_with_id(agent_, kAdminKeyId, kAdminPublicB64, device, token, "post",
                                     "/api/v2/agents/heartbeat?probe=1", std::move(payload), *clock_.clocks().wall);
  }
  // The Admin's side: opens the request with the agent as sender.
  std::string admin_opens(const HpkeEnvelope& e, std::string_view path = "/api/v2/agents/heartbeat") {
    auto opened = admin_.open_authenticated_from_admin(
        e, kGoldenPublicB64, http_aad(e.device_id, "POST", path, "http_request"));
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return opened.ok() ? text_of(*opened) : std::string();
  }
  HpkeEnvelope response(std::string_view device = "dev-7", std::string_view method = "POST",
                        std::string_view path = "/api/v2/agents/heartbeat") {
    auto e = admin_.seal_authenticated_to_admin_with_aad(kGoldenPublicB64, kGoldenKeyId, device, "http_response",
                                                         http_aad(device, method, path, "http_response"),
                                                         plaintext_);
    EXPECT_TRUE(e.ok());
    return std::move(e).value();
  }
};

TEST_F(E2eHttpTest, SealedRequestCarriesTheExactPlaintext) {
  auto sealed = seal(json::Object{{"status", "online"}, {"n", 3}});
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  const HpkeEnvelope& e = sealed->envelope;
  EXPECT_EQ(e.version, 1);
  EXPECT_EQ(e.key_id, kAdminKeyId);
  EXPECT_EQ(e.device_id, "dev-7");
  EXPECT_EQ(e.kind, "http_request");
  EXPECT_EQ(admin_opens(e), R"({"device_id":"dev-7","token":"tok-1","request_id":")" + sealed->request_id +
                                R"(","issued_at_ms":1700000000123,"payload":{"status":"online","n":3}})");
  // The query never enters the binding, but the path does.
  EXPECT_FALSE(admin_.open_authenticated_from_admin(e, kGoldenPublicB64,
                                                    http_aad("dev-7", "POST", "/api/v2/agents/other", "http_request"))
                   .ok());
}

TEST_F(E2eHttpTest, RequestIdsAreFreshHexAndSealsDiffer) {
  std::set<std::string> ids;
  HpkeEnvelope previous;
  for (int i = 0; i < 8; ++i) {
    auto sealed = seal(nullptr);
    ASSERT_TRUE(sealed.ok());
    const std::string& id = sealed->request_id;
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(ids.insert(id).second);
    if (i > 0) {
      EXPECT_NE(sealed->envelope.enc_b64, previous.enc_b64);
      EXPECT_NE(sealed->envelope.ciphertext_b64, previous.ciphertext_b64);
    }
    previous = sealed->envelope;
  }
  auto short_form = seal_http_request(agent_, kAdminKeyId, kAdminPublicB64, "dev-7", "tok-1", "post",
                                      "/api/v2/agents/heartbeat", nullptr, *clock_.clocks().wall);
  ASSERT_TRUE(short_form.ok());
  EXPECT_EQ(short_form->kind, "http_request");
}

TEST_F(E2eHttpTest, PayloadIsCarriedUnchanged) {
  const struct {
    json::Value payload;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {json::Object{}, "{}"},
      {json::Array{1, "a", nullptr}, R"([1,"a",null])"},
      {json::Object{{"z", 1}, {"a", json::Object{{"b", true}}}}, R"({"z":1,"a":{"b":true}})"},
      {"text", R"("text")"},
  };
  for (const auto& c : cases) {
    auto sealed = seal(c.payload);
    ASSERT_TRUE(sealed.ok());
    const std::string plain = admin_opens(sealed->envelope);
    EXPECT_EQ(plain.substr(plain.find("\"payload\":") + 10), c.text + "}");
  }
}

TEST_F(E2eHttpTest, SealFailures) {
  // Before the epoch.
  clock_.set_wall(std::chrono::system_clock::time_point{} - std::chrono::milliseconds{1});
  auto early = seal(nullptr);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, E2eErrorKind::kEncryptionFailed);
  clock_.set_wall(std::chrono::system_clock::time_point{});
  auto at_epoch = seal(nullptr);
  ASSERT_TRUE(at_epoch.ok());
  EXPECT_NE(admin_opens(at_epoch->envelope).find(R"("issued_at_ms":0,)"), std::string::npos);

  // Text that cannot be written as JSON.
  auto bad_token = seal(nullptr, "tok-\xFF");
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().kind, E2eErrorKind::kInvalidEnvelope);

  auto bad_key = seal_http_request_with_id(agent_, kAdminKeyId, "not-a-key", "dev-7", "tok", "POST", "/", nullptr,
                                           *clock_.clocks().wall);
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().kind, E2eErrorKind::kInvalidEnvelope);

  // An empty device id is sealed without complaint...
  auto empty_device = seal(nullptr, "tok", "");
  ASSERT_TRUE(empty_device.ok());
  EXPECT_EQ(empty_device->envelope.device_id, "");
  // ...but an answer that carries one is refused.
  auto answer = open_http_response(agent_, kAdminPublicB64, response(""), "POST", "/api/v2/agents/heartbeat");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, E2eErrorKind::kInvalidEnvelope);
}

TEST_F(E2eHttpTest, ResponseOpensForTheSameMethodAndPath) {
  const HpkeEnvelope e = response();
  const std::string_view methods[] = {"POST", "post", "Post"};
  for (std::string_view m : methods) {
    auto opened = open_http_response(agent_, kAdminPublicB64, e, m, "/api/v2/agents/heartbeat?probe=1");
    ASSERT_TRUE(opened.ok()) << m << ": " << opened.error().message();
    EXPECT_EQ(*opened, plaintext_);
  }
  const struct {
    std::string_view method;
    std::string_view path;
  } wrong[] = {{"GET", "/api/v2/agents/heartbeat"}, {"POST", "/api/v2/agents/heartbeat/"}, {"POST", "/api/v2/x"}};
  for (const auto& w : wrong) {
    auto opened = open_http_response(agent_, kAdminPublicB64, e, w.method, w.path);
    ASSERT_FALSE(opened.ok()) << w.method << " " << w.path;
    EXPECT_EQ(opened.error().kind, E2eErrorKind::kAuthenticationFailed);
  }
  // Another sender, and another device in the envelope than was sealed.
  auto by_agent_key = open_http_response(agent_, kGoldenPublicB64, e, "POST", "/api/v2/agents/heartbeat");
  ASSERT_FALSE(by_agent_key.ok());
  EXPECT_EQ(by_agent_key.error().kind, E2eErrorKind::kAuthenticationFailed);
  HpkeEnvelope moved = e;
  moved.device_id = "dev-8";
  auto other_device = open_http_response(agent_, kAdminPublicB64, moved, "POST", "/api/v2/agents/heartbeat");
  ASSERT_FALSE(other_device.ok());
  EXPECT_EQ(other_device.error().kind, E2eErrorKind::kAuthenticationFailed);
}

TEST_F(E2eHttpTest, ResponseKindMustBeExactBeforeAnyDecryption) {
  const std::string_view kinds[] = {"http_request", "HTTP_RESPONSE", "http_response ", ""};
  for (std::string_view kind : kinds) {
    HpkeEnvelope e = response();
    e.kind = std::string(kind);
    e.enc_b64 = "!";  // would be InvalidEnvelope too, but the kind is checked first
    auto opened = open_http_response(agent_, kAdminPublicB64, e, "POST", "/api/v2/agents/heartbeat");
    ASSERT_FALSE(opened.ok()) << kind;
    EXPECT_EQ(opened.error().kind, E2eErrorKind::kInvalidEnvelope) << kind;
  }
  // A valid request-kind envelope is refused although it would decrypt as such.
  HpkeEnvelope as_request = response();
  as_request.kind = "http_request";
  auto opened = open_http_response(agent_, kAdminPublicB64, as_request, "POST", "/api/v2/agents/heartbeat");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, E2eErrorKind::kInvalidEnvelope);
}

// ---- A secure random source that refuses ----------------------------------------

// While the generator refuses, nothing is made of its bytes and nothing is
// written: the key is not created (invalid key), no request or message is
// sealed (HPKE encryption failed), and the process goes on.
class RefusingRandom : public E2eHttpTest {
 protected:
  void SetUp() override { platform::simulate_random_failure(true); }
  void TearDown() override { platform::simulate_random_failure(false); }
};

TEST_F(RefusingRandom, NothingIsMadeOfIt) {
  TempDir dir;
  auto opened = AgentE2eKey::open(dir.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "persisted agent HPKE key is invalid");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto request = seal(json::Object{});
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message(), "HPKE encryption failed");

  auto base = AgentE2eKey::seal_to(kGoldenPublicB64, kGoldenKeyId, "dev-7", "enrollment", plaintext_);
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error().message(), "HPKE encryption failed");
  auto auth = agent_.seal_authenticated_to_admin(kAdminPublicB64, kAdminKeyId, "dev-7", "x", plaintext_);
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error().message(), "HPKE encryption failed");

  platform::simulate_random_failure(false);
  EXPECT_TRUE(seal(json::Object{}).ok());
  EXPECT_TRUE(AgentE2eKey::open(dir.path()).ok());
}

}  // namespace
}  // namespace ostrel::core
