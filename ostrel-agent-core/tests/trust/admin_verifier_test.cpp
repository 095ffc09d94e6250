#include "trust/admin_verifier.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/security.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {

// Fills a verifier's ledger directly, so capacity is tested at its real size
// without 65,536 signature checks.
class AdminMessageVerifierTestPeer {
 public:
  static void seed(const AdminMessageVerifier& v, std::size_t count, std::uint64_t expiry,
                   const std::string& prefix) {
    std::lock_guard<std::mutex> lock(v.ledger_mutex_);
    for (std::size_t i = 0; i < count; ++i) v.ledger_.entries.emplace(prefix + std::to_string(i), expiry);
    v.ledger_.earliest_expiry_ms = std::min(v.ledger_.earliest_expiry_ms, expiry);
  }
  static std::size_t size(const AdminMessageVerifier& v) {
    std::lock_guard<std::mutex> lock(v.ledger_mutex_);
    return v.ledger_.entries.size();
  }
  static bool holds(const AdminMessageVerifier& v, const std::string& key) {
    std::lock_guard<std::mutex> lock(v.ledger_mutex_);
    return v.ledger_.entries.count(key) != 0;
  }
};

namespace {

namespace fs = std::filesystem;
using Peer = AdminMessageVerifierTestPeer;
using testing::AdminSigner;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr const char* kKeyId = "admin-key-1";
constexpr const char* kDevice = "device-1";

class FixedWallClock final : public WallClock {
 public:
  explicit FixedWallClock(std::uint64_t ms) : ms_(ms) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms_}};
  }

 private:
  std::uint64_t ms_;
};

struct Message {
  std::string device_id = kDevice;
  std::string message_id = "msg-1";
  std::uint64_t issued_at_ms = kNow;
  std::uint64_t expires_at_ms = kNow + 60'000;
  std::string kind = "agent_order";
  std::string more;  // raw members appended after the named ones

  std::string text() const {
    return R"({"device_id":")" + device_id + R"(","message_id":")" + message_id +
           R"(","issued_at_ms":)" + std::to_string(issued_at_ms) + R"(,"expires_at_ms":)" +
           std::to_string(expires_at_ms) + R"(,"kind":")" + kind + "\"" + more + "}";
  }
};

Message with_id(std::string id) {
  Message m;
  m.message_id = std::move(id);
  return m;
}

std::shared_ptr<AdminMessageVerifier> in_memory(const AdminSigner& signer) {
  auto v = AdminMessageVerifier::create(kKeyId, signer.public_key_b64(), kDevice);
  EXPECT_TRUE(v);
  return v ? *v : nullptr;
}

std::shared_ptr<AdminMessageVerifier> durable(const AdminSigner& signer, const fs::path& dir,
                                              std::uint64_t clock_ms = kNow) {
  auto v = AdminMessageVerifier::new_with_replay_store(kKeyId, signer.public_key_b64(), kDevice, dir,
                                                       FixedWallClock(clock_ms));
  EXPECT_TRUE(v) << (v ? "" : message(v.error()));
  return v ? *v : nullptr;
}

// ---- texts and keys ----

TEST(VerifyErrorText, EveryVariantHasItsMessage) {
  const std::pair<VerifyError, const char*> cases[] = {
      {VerifyError::kUnsupportedVersion, "unsupported signed message protocol version"},
      {VerifyError::kKeyMismatch, "signed message key id does not match the pinned key"},
      {VerifyError::kInvalidEncoding, "signed message encoding is invalid"},
      {VerifyError::kInvalidSignature, "signed message signature is invalid"},
      {VerifyError::kInvalidPayload, "signed message payload is invalid"},
      {VerifyError::kWrongDevice, "signed message targets another device"},
      {VerifyError::kNotCurrentlyValid, "signed message is not currently valid"},
      {VerifyError::kReplayed, "signed message was already processed"},
      {VerifyError::kReplayPersistence, "could not durably record signed message id"},
      {VerifyError::kReplayCapacity, "signed message replay ledger is at capacity"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(message(error), text);
  EXPECT_EQ(static_cast<int>(VerifyError::kReplayCapacity), 9);
}

TEST(MessageKey, IsTheLowercaseHexSha256OfTheId) {
  EXPECT_EQ(message_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(message_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- construction ----

TEST(AdminVerifierCreate, RefusesBadKeyTextKeyIdAndDeviceId) {
  const std::string k31 = encoding::base64url_encode(std::string(31, 'k'));
  const std::string k32 = encoding::base64url_encode(std::string(32, 'k'));
  const std::string k33 = encoding::base64url_encode(std::string(33, 'k'));
  struct Case {
    std::string key_id, key, device;
  };
  const Case cases[] = {
      {kKeyId, k31, kDevice}, {kKeyId, k33, kDevice}, {"", k32, kDevice},   {kKeyId, k32, ""},
      {kKeyId, k32 + "=", kDevice}, {kKeyId, "", kDevice}, {kKeyId, k32.substr(0, 42) + "+", kDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_id + " / " + c.key + " / " + c.device);
    auto v = AdminMessageVerifier::create(c.key_id, c.key, c.device);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), VerifyError::kInvalidEncoding);
  }
  EXPECT_TRUE(AdminMessageVerifier::create(kKeyId, k32, kDevice));
}

TEST(AdminVerifierCreate, DurableRefusesWhatCreateRefusesThenAnUncreatableDirectory) {
  TempDir tmp;
  auto bad_key = AdminMessageVerifier::new_with_replay_store(kKeyId, "AAAA", kDevice, tmp.path() / "ledger");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error(), VerifyError::kInvalidEncoding);
  EXPECT_FALSE(fs::exists(tmp.path() / "ledger"));

  AdminSigner signer;
  write_file(tmp.path() / "plain-file", "x");
  auto blocked = AdminMessageVerifier::new_with_replay_store(kKeyId, signer.public_key_b64(), kDevice,
                                                             tmp.path() / "plain-file" / "ledger");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), VerifyError::kReplayPersistence);

  auto nested = durable(signer, tmp.path() / "a" / "b" / kReplayDirectoryName);
  ASSERT_TRUE(nested);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "admin-message-replay"));
}

// ---- the checks and their order ----

struct Fixture {
  AdminSigner signer;
  AdminSigner other_signer;

  SignedEnvelope sign(const Message& m) const { return signer.envelope(m.text(), kKeyId); }
  SignedEnvelope sign_text(const std::string& text) const { return signer.envelope(text, kKeyId); }
};

SignedEnvelope bad_signature(SignedEnvelope e) {
  e.signature_b64 = encoding::base64url_encode(std::string(64, 's'));
  return e;
}

TEST(AdminVerifierVerify, FirstFailingCheckDecides) {
  Fixture f;
  const std::string too_long_id(129, 'a');
  struct Case {
    const char* name;
    std::function<SignedEnvelope()> make;
    VerifyError expected;
  };
  const Case cases[] = {
      {"version 1 with wrong key id and bad signature",
       [&] {
         SignedEnvelope e = bad_signature(f.sign(Message{}));
         e.version = 1;
         e.key_id = "other";
         return e;
       },
       VerifyError::kUnsupportedVersion},
      {"version 3", [&] { SignedEnvelope e = f.sign(Message{}); e.version = 3; return e; },
       VerifyError::kUnsupportedVersion},
      {"key id differs in case, payload not decodable",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.key_id = "Admin-key-1";
         e.payload_b64 = "!!";
         return e;
       },
       VerifyError::kKeyMismatch},
      {"payload padded, signature not decodable",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.payload_b64 = encoding::base64url_encode(std::string("ab")) + "=";
         e.signature_b64 = "+";
         return e;
       },
       VerifyError::kInvalidEncoding},
      {"payload with '+'",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.payload_b64 = "ab+c";
         return e;
       },
       VerifyError::kInvalidEncoding},
      {"payload with a line break",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.payload_b64.insert(4, "\n");
         return e;
       },
       VerifyError::kInvalidEncoding},
      {"signature with '/', payload empty",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.payload_b64.clear();
         e.signature_b64[0] = '/';
         return e;
       },
       VerifyError::kInvalidEncoding},
      {"empty payload with bad signature",
       [&] {
         SignedEnvelope e = bad_signature(f.sign(Message{}));
         e.payload_b64.clear();
         return e;
       },
       VerifyError::kInvalidPayload},
      {"1,048,577-byte payload with bad signature",
       [&] {
         SignedEnvelope e = bad_signature(f.sign(Message{}));
         e.payload_b64 = encoding::base64url_encode(std::string(kMaxAdminPayloadBytes + 1, ' '));
         return e;
       },
       VerifyError::kInvalidPayload},
      {"signature without the prefix",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.signature_b64 = encoding::base64url_encode(f.signer.sign_raw(Message{}.text()));
         return e;
       },
       VerifyError::kInvalidSignature},
      {"signature of 63 bytes",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         auto sig = encoding::base64url_decode(e.signature_b64);
         sig->pop_back();
         e.signature_b64 = encoding::base64url_encode(*sig);
         return e;
       },
       VerifyError::kInvalidSignature},
      {"signed by another key",
       [&] { return f.other_signer.envelope(Message{}.text(), kKeyId); }, VerifyError::kInvalidSignature},
      {"payload changed after signing, payload unreadable",
       [&] {
         SignedEnvelope e = f.sign(Message{});
         e.payload_b64 = encoding::base64url_encode(std::string("not json"));
         return e;
       },
       VerifyError::kInvalidSignature},
      {"signed payload that is not JSON", [&] { return f.sign_text("not json"); }, VerifyError::kInvalidPayload},
      {"signed payload with a fractional issue time",
       [&] {
         std::string t = Message{}.text();
         t.replace(t.find(std::to_string(kNow)), std::to_string(kNow).size(), "1.5");
         return f.sign_text(t);
       },
       VerifyError::kInvalidPayload},
      {"signed payload followed by a second value", [&] { return f.sign_text(Message{}.text() + "{}"); },
       VerifyError::kInvalidPayload},
      {"signed payload with a repeated named member",
       [&] {
         Message m;
         m.more = R"(,"kind":"x")";
         return f.sign(m);
       },
       VerifyError::kInvalidPayload},
      {"signed payload without kind",
       [&] {
         std::string t = Message{}.text();
         t.replace(t.find(R"(,"kind":"agent_order")"), std::string(R"(,"kind":"agent_order")").size(), "");
         return f.sign_text(t);
       },
       VerifyError::kInvalidPayload},
      {"another device with an empty message id",
       [&] {
         Message m;
         m.device_id = "device-2";
         m.message_id = "";
         return f.sign(m);
       },
       VerifyError::kWrongDevice},
      {"device id differs in case",
       [&] {
         Message m;
         m.device_id = "Device-1";
         return f.sign(m);
       },
       VerifyError::kWrongDevice},
      {"empty message id", [&] { return f.sign(with_id("")); }, VerifyError::kNotCurrentlyValid},
      {"129-byte message id", [&] { return f.sign(with_id(too_long_id)); }, VerifyError::kNotCurrentlyValid},
      {"129-byte message id with a blank",
       [&] { return f.sign(with_id(" " + too_long_id.substr(1))); }, VerifyError::kNotCurrentlyValid},
      {"empty kind with a bad id character",
       [&] {
         Message m = with_id("a/b");
         m.kind = "";
         return f.sign(m);
       },
       VerifyError::kNotCurrentlyValid},
      {"issued 30,001 ms ahead",
       [&] {
         Message m;
         m.issued_at_ms = kNow + 30'001;
         m.expires_at_ms = kNow + 90'000;
         return f.sign(m);
       },
       VerifyError::kNotCurrentlyValid},
      {"expires now",
       [&] {
         Message m;
         m.issued_at_ms = kNow - 10;
         m.expires_at_ms = kNow;
         return f.sign(m);
       },
       VerifyError::kNotCurrentlyValid},
      {"expires when issued",
       [&] {
         Message m;
         m.issued_at_ms = kNow + 5;
         m.expires_at_ms = kNow + 5;
         return f.sign(m);
       },
       VerifyError::kNotCurrentlyValid},
      {"expired with a bad id character",
       [&] {
         Message m = with_id("a/b");
         m.issued_at_ms = kNow - 20;
         m.expires_at_ms = kNow - 10;
         return f.sign(m);
       },
       VerifyError::kNotCurrentlyValid},
      {"id with a blank", [&] { return f.sign(with_id("a b")); }, VerifyError::kInvalidPayload},
      {"id with '/'", [&] { return f.sign(with_id("a/b")); }, VerifyError::kInvalidPayload},
      {"id with a non-ASCII letter", [&] { return f.sign(with_id("caf\xc3\xa9")); },
       VerifyError::kInvalidPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = in_memory(f.signer);
    auto result = verifier->verify(c.make(), kNow);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << message(result.error());
    EXPECT_EQ(Peer::size(*verifier), 0u) << "a refused message was recorded";
  }
}

TEST(AdminVerifierVerify, BoundariesThatPass) {
  Fixture f;
  struct Case {
    const char* name;
    std::function<SignedEnvelope()> make;
    std::uint64_t now;
  };
  const Case cases[] = {
      {"issued 30,000 ms ahead",
       [&] {
         Message m;
         m.issued_at_ms = kNow + 30'000;
         m.expires_at_ms = kNow + 30'001;
         return f.sign(m);
       },
       kNow},
      {"expires 1 ms from now, issued long ago",
       [&] {
         Message m;
         m.issued_at_ms = 0;
         m.expires_at_ms = kNow + 1;
         return f.sign(m);
       },
       kNow},
      {"128-byte message id of every allowed character",
       [&] {
         std::string id = "ABCXYZabcxyz0189-._";
         id += std::string(128 - id.size(), 'q');
         return f.sign(with_id(id));
       },
       kNow},
      {"1,048,576-byte payload",
       [&] {
         Message m;
         m.more = R"(,"pad":"")";
         const std::size_t base = m.text().size();
         m.more = R"(,"pad":")" + std::string(kMaxAdminPayloadBytes - base, 'p') + "\"";
         EXPECT_EQ(m.text().size(), kMaxAdminPayloadBytes);
         return f.sign(m);
       },
       kNow},
      {"skew saturates near the end of time",
       [&] {
         Message m;
         m.issued_at_ms = UINT64_MAX - 5;
         m.expires_at_ms = UINT64_MAX;
         return f.sign(m);
       },
       UINT64_MAX - 20},
      {"now 0 (clock before the epoch)",
       [&] {
         Message m;
         m.issued_at_ms = 0;
         m.expires_at_ms = 1;
         return f.sign(m);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = in_memory(f.signer)->verify(c.make(), c.now);
    EXPECT_TRUE(result) << (result ? "" : message(result.error()));
  }
}

TEST(AdminVerifierVerify, ReturnsThePayloadWithItsExtraMembers) {
  Fixture f;
  Message m;
  m.more = R"(,"trace":"t","session_id":"sess-1","body":{"order":"reboot"})";
  auto p = in_memory(f.signer)->verify(f.sign(m), kNow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message_id, "msg-1");
  EXPECT_EQ(p->kind, "agent_order");
  EXPECT_EQ(p->session_id, "sess-1");
  ASSERT_EQ(p->extra.as_object().size(), 2u);
  EXPECT_EQ(p->extra.as_object()[0].key, "body");
  EXPECT_EQ(p->find_extra("body")->find("order")->as_string(), "reboot");
}

TEST(AdminVerifierVerify, KeyThatIsNotACurvePointVerifiesNothing) {
  Fixture f;
  // y = 2 has no x on the curve.
  std::string bad(32, '\0');
  bad[0] = 2;
  auto v = AdminMessageVerifier::create(kKeyId, encoding::base64url_encode(bad), kDevice);
  ASSERT_TRUE(v);
  auto r = (*v)->verify(f.sign(Message{}), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kInvalidSignature);
}

// ---- in-memory replay ledger ----

TEST(AdminVerifierReplay, SecondVerificationIsRefusedFreshVerifiersAcceptAgain) {
  Fixture f;
  const SignedEnvelope e = f.sign(Message{});
  auto v = in_memory(f.signer);
  ASSERT_TRUE(v->verify(e, kNow));
  auto again = v->verify(e, kNow + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), VerifyError::kReplayed);
  EXPECT_EQ(message(again.error()), "signed message was already processed");

  EXPECT_TRUE(in_memory(f.signer)->verify(e, kNow));
  EXPECT_TRUE(in_memory(f.signer)->verify(e, kNow));
}

TEST(AdminVerifierReplay, ARefusedMessageLeavesItsIdFree) {
  Fixture f;
  auto v = in_memory(f.signer);
  Message wrong_device;
  wrong_device.device_id = "device-2";
  ASSERT_FALSE(v->verify(f.sign(wrong_device), kNow));
  EXPECT_TRUE(v->verify(f.sign(Message{}), kNow));
}

TEST(AdminVerifierReplay, AnIdIsAcceptedAgainOnlyAfterItsEntryExpired) {
  Fixture f;
  auto v = in_memory(f.signer);
  Message first;
  first.expires_at_ms = kNow + 100;
  ASSERT_TRUE(v->verify(f.sign(first), kNow));

  Message reuse;
  reuse.issued_at_ms = kNow + 50;
  reuse.expires_at_ms = kNow + 10'000;
  auto early = v->verify(f.sign(reuse), kNow + 99);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), VerifyError::kReplayed);
  EXPECT_TRUE(v->verify(f.sign(reuse), kNow + 100));
}

TEST(AdminVerifierReplay, FullLedgerRefusesUntilAnEntryExpires) {
  Fixture f;
  auto v = in_memory(f.signer);
  Peer::seed(*v, kReplayLedgerCapacity - 2, kNow + 1'000'000, "long-");
  Peer::seed(*v, 1, kNow + 10, "short-");
  ASSERT_TRUE(v->verify(f.sign(with_id("fills-the-last-slot")), kNow));
  ASSERT_EQ(Peer::size(*v), kReplayLedgerCapacity);

  auto full = v->verify(f.sign(with_id("one-too-many")), kNow + 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), VerifyError::kReplayCapacity);
  EXPECT_EQ(message(full.error()), "signed message replay ledger is at capacity");

  EXPECT_TRUE(v->verify(f.sign(with_id("one-too-many")), kNow + 10));
  auto full_again = v->verify(f.sign(with_id("and-another")), kNow + 11);
  ASSERT_FALSE(full_again);
  EXPECT_EQ(full_again.error(), VerifyError::kReplayCapacity);
}

TEST(AdminVerifierReplay, ManyThreadsAcceptEachMessageOnce) {
  Fixture f;
  auto v = in_memory(f.signer);
  std::vector<SignedEnvelope> envelopes;
  for (int i = 0; i < 16; ++i) envelopes.push_back(f.sign(with_id("t-" + std::to_string(i))));
  std::atomic<int> accepted{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (const SignedEnvelope& e : envelopes) {
        auto r = v->verify(e, kNow);
        if (r) {
          ++accepted;
        } else if (r.error() == VerifyError::kReplayed) {
          ++replayed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 16);
  EXPECT_EQ(replayed.load(), 48);
}

// ---- durable replay ledger ----

class DurableLedger : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "data" / kReplayDirectoryName; }
  fs::path file_of(const std::string& id) const { return dir() / message_key(id); }

  TempDir tmp_;
  Fixture f_;
};

TEST_F(DurableLedger, FileHoldsExactlyTheDecimalExpiryAndSurvivesARestart) {
  Message m;
  m.expires_at_ms = 1'700'000'123'456;
  const SignedEnvelope e = f_.sign(m);
  {
    auto v = durable(f_.signer, dir());
    ASSERT_TRUE(v->verify(e, kNow));
  }
  EXPECT_EQ(read_file(file_of("msg-1")), "1700000123456");
  EXPECT_EQ(message_key("msg-1").size(), 64u);

  auto restarted = durable(f_.signer, dir(), kNow + 1);
  EXPECT_TRUE(Peer::holds(*restarted, message_key("msg-1")));
  auto again = restarted->verify(e, kNow + 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), VerifyError::kReplayed);
}

TEST_F(DurableLedger, AnotherVerifierOnTheSameDirectoryIsRefusedByTheFile) {
  auto a = durable(f_.signer, dir());
  auto b = durable(f_.signer, dir());
  const SignedEnvelope e = f_.sign(Message{});
  ASSERT_TRUE(a->verify(e, kNow));
  auto r = b->verify(e, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayed);
  EXPECT_FALSE(Peer::holds(*b, message_key("msg-1")));
}

TEST_F(DurableLedger, ExpiredFileStaysUntilTheNextScanAndBlocksItsIdTillThen) {
  auto v = durable(f_.signer, dir());
  Message first;
  first.expires_at_ms = kNow + 1'000;
  ASSERT_TRUE(v->verify(f_.sign(first), kNow));  // first recording: scans at kNow

  Message reuse;
  reuse.issued_at_ms = kNow + 50'000;
  reuse.expires_at_ms = kNow + 500'000;
  // The memory entry is gone, the file is not: still a replay.
  auto blocked = v->verify(f_.sign(reuse), kNow + 59'999);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), VerifyError::kReplayed);

  Message other = with_id("other-1");
  other.expires_at_ms = kNow + 500'000;
  ASSERT_TRUE(v->verify(f_.sign(other), kNow + 59'999));  // no scan yet
  EXPECT_TRUE(fs::exists(file_of("msg-1")));
  other.message_id = "other-2";
  ASSERT_TRUE(v->verify(f_.sign(other), kNow + 60'000));  // 60 s since the last scan
  EXPECT_FALSE(fs::exists(file_of("msg-1")));
  EXPECT_TRUE(fs::exists(file_of("other-1")));

  EXPECT_TRUE(v->verify(f_.sign(reuse), kNow + 60'001));
  EXPECT_EQ(read_file(file_of("msg-1")), std::to_string(kNow + 500'000));
}

// What a file's content means: the expiry it records, or never expiring.
struct ContentCase {
  const char* content;
  bool expires;  // holds a value at or before kNow
};
const ContentCase kContents[] = {
    {"1000", true},
    {"+1000", true},
    {"0001000", true},
    {"0", true},
    {"1000\n", false},
    {"", false},
    {"+", false},
    {"++1000", false},
    {"-1", false},
    {" 1000", false},
    {"10a0", false},
    {"18446744073709551616", false},
    {"\xff\xfe", false},
};

TEST_F(DurableLedger, LoadingDeletesExpiredFilesAndKeepsUnreadableOnesForGood) {
  ASSERT_TRUE(platform::create_directories(dir()));
  for (const ContentCase& c : kContents) write_file(dir() / message_key(c.content), c.content);
  write_file(dir() / message_key("live"), std::to_string(kNow + 1));

  auto v = durable(f_.signer, dir());
  for (const ContentCase& c : kContents) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(fs::exists(dir() / message_key(c.content)), !c.expires);
    EXPECT_EQ(Peer::holds(*v, message_key(c.content)), !c.expires);
  }
  EXPECT_TRUE(Peer::holds(*v, message_key("live")));

  // An unparsable entry never leaves memory.
  Message late = with_id("x");
  late.expires_at_ms = UINT64_MAX;
  ASSERT_TRUE(v->verify(f_.sign(late), UINT64_MAX - 1'000'000));
  EXPECT_TRUE(Peer::holds(*v, message_key("1000\n")));
  EXPECT_FALSE(Peer::holds(*v, message_key("live")));
}

TEST_F(DurableLedger, ScanDeletesExpiredFilesAndLeavesUnreadableOnes) {
  auto v = durable(f_.signer, dir(), kNow - 10'000);
  for (const ContentCase& c : kContents) write_file(dir() / message_key(c.content), c.content);
  ASSERT_TRUE(fs::create_directory(dir() / "subfolder"));
  ASSERT_TRUE(v->verify(f_.sign(Message{}), kNow));
  for (const ContentCase& c : kContents) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(fs::exists(dir() / message_key(c.content)), !c.expires);
  }
  EXPECT_TRUE(fs::is_directory(dir() / "subfolder"));
}

TEST_F(DurableLedger, ATrailingLineBreakBlocksItsIdForGood) {
  ASSERT_TRUE(platform::create_directories(dir()));
  write_file(file_of("msg-1"), "1000\n");
  auto v = durable(f_.signer, dir());
  auto r = v->verify(f_.sign(Message{}), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayed);
  EXPECT_EQ(read_file(file_of("msg-1")), "1000\n");
}

TEST_F(DurableLedger, FailedScanRefusesAndIsRetriedByTheNextRecording) {
  auto v = durable(f_.signer, dir());
  fs::remove_all(dir());
  auto r = v->verify(f_.sign(with_id("a")), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayPersistence);
  EXPECT_EQ(message(r.error()), "could not durably record signed message id");
  EXPECT_FALSE(Peer::holds(*v, message_key("a")));

  // The scan did not complete, so the next recording scans again (and
  // deletes what expired meanwhile) even though little time passed.
  ASSERT_TRUE(platform::create_directories(dir()));
  write_file(file_of("old"), std::to_string(kNow));
  ASSERT_TRUE(v->verify(f_.sign(with_id("a")), kNow + 1));
  EXPECT_FALSE(fs::exists(file_of("old")));
  EXPECT_EQ(read_file(file_of("a")), std::to_string(kNow + 60'000));
}

TEST_F(DurableLedger, ALinkInPlaceOfTheFolderIsRefusedAndNothingLandsBehindIt) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  ASSERT_TRUE(fs::create_directories(elsewhere));
  write_file(elsewhere / message_key("old"), "1");  // expired: loading would delete it
  ASSERT_TRUE(fs::create_directories(dir().parent_path()));
  fs::create_directory_symlink(elsewhere, dir());

  auto refused = AdminMessageVerifier::new_with_replay_store(kKeyId, f_.signer.public_key_b64(), kDevice, dir(),
                                                             FixedWallClock(kNow));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), VerifyError::kReplayPersistence);

  // Swapped in after construction: every recording is refused, nothing is
  // created, scanned or deleted through the link.
  fs::remove(dir());
  auto v = durable(f_.signer, dir());
  fs::remove(dir());
  fs::create_directory_symlink(elsewhere, dir());
  Message m;
  m.expires_at_ms = kNow + 500'000;
  for (std::uint64_t at : {kNow, kNow + 120'000}) {  // the second one is due a scan
    auto r = v->verify(f_.sign(m), at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), VerifyError::kReplayPersistence);
  }
  EXPECT_FALSE(Peer::holds(*v, message_key("msg-1")));
  EXPECT_EQ(platform::list_directory(elsewhere).value(), std::vector<std::string>{message_key("old")});
}

TEST_F(DurableLedger, MissingDataDirectoryIsCreatedProtected) {
  auto v = durable(f_.signer, dir());
  ASSERT_TRUE(v->verify(f_.sign(Message{}), kNow));
  EXPECT_EQ(platform::read_sddl(dir().parent_path()).value_or(""),
            platform::kSddlSystemAdministratorsFullControlFolder);
  // The ledger folder and its files inherit from it.
  EXPECT_EQ(platform::read_sddl(dir()).value_or(""), "D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)");
  EXPECT_EQ(platform::read_sddl(file_of("msg-1")).value_or(""), "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
}

TEST_F(DurableLedger, CreateFailureOtherThanExistsIsPersistenceAndRecordsNothing) {
  auto v = durable(f_.signer, dir());
  ASSERT_TRUE(v->verify(f_.sign(with_id("first")), kNow));  // scans now
  fs::remove_all(dir());  // no scan is due, so the create itself fails
  auto r = v->verify(f_.sign(Message{}), kNow + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayPersistence);
  EXPECT_FALSE(Peer::holds(*v, message_key("msg-1")));
  ASSERT_TRUE(platform::create_directories(dir()));
  EXPECT_TRUE(v->verify(f_.sign(Message{}), kNow + 2));
}

TEST_F(DurableLedger, AnExistingEntryOfAnyKindAtTheNameIsAReplay) {
  auto v = durable(f_.signer, dir());
  ASSERT_TRUE(fs::create_directory(file_of("msg-1")));  // unreadable: left by the scan
  auto r = v->verify(f_.sign(Message{}), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayed);
  EXPECT_FALSE(Peer::holds(*v, message_key("msg-1")));
}

TEST_F(DurableLedger, FullLedgerRefusesWithoutCreatingAFile) {
  auto v = durable(f_.signer, dir());
  Peer::seed(*v, kReplayLedgerCapacity, kNow + 1'000'000, "seed-");
  auto r = v->verify(f_.sign(Message{}), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayCapacity);
  EXPECT_FALSE(fs::exists(file_of("msg-1")));
}

TEST_F(DurableLedger, AboveTheCapacityNewMessagesWaitForRoom) {
  ASSERT_TRUE(platform::create_directories(dir()));
  auto v = durable(f_.signer, dir());
  Peer::seed(*v, kReplayLedgerCapacity + 3, kNow + 100, "loaded-");
  auto r = v->verify(f_.sign(Message{}), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VerifyError::kReplayCapacity);
  Message later;
  later.issued_at_ms = kNow + 100;
  later.expires_at_ms = kNow + 200;
  EXPECT_TRUE(v->verify(f_.sign(later), kNow + 100));
}

TEST_F(DurableLedger, PersistMessageIdWithACallersLedger) {
  auto v = durable(f_.signer, dir());
  AdminMessageVerifier::Ledger ledger;
  const std::string key = message_key("direct");
  ASSERT_TRUE(v->persist_message_id(dir(), key, kNow + 5, kNow, ledger));
  EXPECT_EQ(ledger.entries.at(key), kNow + 5);
  EXPECT_EQ(read_file(dir() / key), std::to_string(kNow + 5));

  AdminMessageVerifier::Ledger other;
  auto again = v->persist_message_id(dir(), key, kNow + 5, kNow, other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), VerifyError::kReplayed);
  EXPECT_TRUE(other.entries.empty());
}

// Another process (here: another verifier) deletes the same expired files
// while this one scans; a file that is already gone counts as deleted.
TEST_F(DurableLedger, ConcurrentScansOfTheSameExpiredFilesAllSucceed) {
  constexpr int kVerifiers = 4;
  constexpr int kRounds = 10;
  constexpr int kExpiredFiles = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path d = tmp_.path() / ("race-" + std::to_string(round));
    std::vector<std::shared_ptr<AdminMessageVerifier>> verifiers;
    for (int i = 0; i < kVerifiers; ++i) verifiers.push_back(durable(f_.signer, d, kNow - 100'000));
    for (int i = 0; i < kExpiredFiles; ++i) {
      write_file(d / message_key("old-" + std::to_string(i)), std::to_string(kNow - 1));
    }
    std::vector<SignedEnvelope> envelopes;
    for (int i = 0; i < kVerifiers; ++i) envelopes.push_back(f_.sign(with_id("new-" + std::to_string(i))));

    std::atomic<int> ready{0};
    std::vector<Result<AdminPayload, VerifyError>> results(kVerifiers, fail(VerifyError::kInvalidPayload));
    std::vector<std::thread> threads;
    for (int i = 0; i < kVerifiers; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kVerifiers) {
        }
        results[i] = verifiers[i]->verify(envelopes[i], kNow);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kVerifiers; ++i) {
      EXPECT_TRUE(results[i]) << message(results[i].error());
    }
    for (int i = 0; i < kExpiredFiles; ++i) EXPECT_FALSE(fs::exists(d / message_key("old-" + std::to_string(i))));
  }
}

// ---- two processes on one ledger directory ----

// Writes or reads exactly `size` bytes; false on end of file or error.
bool write_exact(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Two forked processes run many rounds. In each round both build a durable
// verifier on one fresh directory (which holds expired files for both to
// prune, at load and in the first scan), start together and verify the same
// envelopes. Every message must be accepted by exactly one of them, refused
// by the other as a replay, and have its file.
TEST_F(DurableLedger, TwoProcessesAcceptEachMessageExactlyOnce) {
  constexpr int kRounds = 50;
  constexpr int kMessages = 12;
  constexpr int kExpiredAtLoad = 8;
  constexpr int kExpiredAtScan = 8;
  const std::uint64_t load_ms = kNow - 100'000;
  auto round_dir = [&](int round) { return tmp_.path() / ("round-" + std::to_string(round)); };

  std::vector<SignedEnvelope> envelopes;
  for (int i = 0; i < kMessages; ++i) envelopes.push_back(f_.sign(with_id("order-" + std::to_string(i))));

  // Per child: commands in ('b' build the round's verifier, 's' start), and
  // answers out ('r' ready or 'f' failed, then one result byte per message).
  int command[2][2], answer[2][2];
  pid_t pids[2];
  int started = 0;
  // However the test ends (an ASSERT returns early): closing the command
  // pipes ends children that are still waiting, and they are reaped.
  struct Children {
    int (&command)[2][2];
    int (&answer)[2][2];
    pid_t (&pids)[2];
    int& started;
    std::vector<int> statuses;
    ~Children() { finish(); }
    void finish() {
      for (int p = 0; p < started; ++p) {
        close(command[p][1]);
        close(answer[p][0]);
        int status = 0;
        waitpid(pids[p], &status, 0);
        statuses.push_back(status);
      }
      started = 0;
    }
  } children{command, answer, pids, started, {}};
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(pipe(command[p]), 0);
    ASSERT_EQ(pipe(answer[p]), 0);
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      // Only its own two ends stay open: a write end of a command pipe left
      // in a child would keep that pipe's reader from ever seeing its end.
      close(command[p][1]);
      close(answer[p][0]);
      for (int q = 0; q < p; ++q) {
        close(command[q][1]);
        close(answer[q][0]);
      }
      const int in = command[p][0];
      const int out = answer[p][1];
      for (int round = 0; round < kRounds; ++round) {
        char c = 0;
        if (!read_exact(in, &c, 1) || c != 'b') _exit(2);
        auto v = AdminMessageVerifier::new_with_replay_store(kKeyId, f_.signer.public_key_b64(), kDevice,
                                                             round_dir(round), FixedWallClock(load_ms));
        c = v ? 'r' : 'f';
        if (!write_exact(out, &c, 1) || !read_exact(in, &c, 1) || c != 's') _exit(3);
        std::string results(kMessages, '?');
        const bool reverse = round % 2 == 1 && p == 1;
        for (int k = 0; v && k < kMessages; ++k) {
          const int i = reverse ? kMessages - 1 - k : k;
          auto r = (*v)->verify(envelopes[i], kNow);
          results[i] = r ? 'A' : static_cast<char>('0' + static_cast<int>(r.error()));
        }
        if (!write_exact(out, results.data(), results.size())) _exit(4);
      }
      _exit(0);
    }
    close(command[p][0]);
    close(answer[p][1]);
    started = p + 1;
  }

  const char replayed = static_cast<char>('0' + static_cast<int>(VerifyError::kReplayed));
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const fs::path d = round_dir(round);
    ASSERT_TRUE(platform::create_directories(d));
    for (int i = 0; i < kExpiredAtLoad; ++i) {
      write_file(d / message_key("gone-at-load-" + std::to_string(i)), std::to_string(load_ms - 1));
    }
    for (int i = 0; i < kExpiredAtScan; ++i) {
      write_file(d / message_key("gone-at-scan-" + std::to_string(i)), std::to_string(kNow - 1));
    }

    for (int p = 0; p < 2; ++p) ASSERT_TRUE(write_exact(command[p][1], "b", 1));
    for (int p = 0; p < 2; ++p) {
      char c = 0;
      ASSERT_TRUE(read_exact(answer[p][0], &c, 1));
      ASSERT_EQ(c, 'r') << "a child could not build its verifier";
    }
    for (int p = 0; p < 2; ++p) ASSERT_TRUE(write_exact(command[p][1], "s", 1));
    std::string results[2];
    for (int p = 0; p < 2; ++p) {
      results[p].resize(kMessages);
      ASSERT_TRUE(read_exact(answer[p][0], results[p].data(), results[p].size()));
    }

    for (int i = 0; i < kMessages; ++i) {
      SCOPED_TRACE(i);
      const char a = results[0][i];
      const char b = results[1][i];
      EXPECT_TRUE((a == 'A' && b == replayed) || (a == replayed && b == 'A'))
          << "results " << a << " and " << b << " (digits are VerifyError values)";
      const fs::path file = d / message_key("order-" + std::to_string(i));
      ASSERT_TRUE(fs::exists(file)) << "an accepted message left no file";
      EXPECT_EQ(read_file(file), std::to_string(kNow + 60'000));
    }
    for (int i = 0; i < kExpiredAtScan; ++i) {
      EXPECT_FALSE(fs::exists(d / message_key("gone-at-scan-" + std::to_string(i))));
    }
    for (int i = 0; i < kExpiredAtLoad; ++i) {
      EXPECT_FALSE(fs::exists(d / message_key("gone-at-load-" + std::to_string(i))));
    }
  }

  children.finish();
  ASSERT_EQ(children.statuses.size(), 2u);
  if (!HasFailure()) {
    for (int status : children.statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace ostrel::core
