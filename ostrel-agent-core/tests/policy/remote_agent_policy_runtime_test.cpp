#include "policy/remote_agent_policy_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/named_thread.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/system_info.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "support/admin_signing.hpp"
#include "support/agent_policy_documents.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::core::remote_agent_policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AdminSigner;
using testing::kPolicyDevice;
using testing::kPolicySigningKeyId;
using testing::read_file;
using testing::sample_agent_policy;
using testing::signed_policy;
using testing::TempDir;
using testing::write_file;

constexpr const char* kApiBase = "https://cp.example/api/v2/";
constexpr const char* kPolicyUrl = "https://cp.example/api/v2/agents/device-1/policy";
constexpr const char* kStatusUrl = "https://cp.example/api/v2/agents/device-1/policy/status";

std::string compact(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

// ---- verify ----

class VerifyTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000'000;

  Record record_of(const testing::PolicyPayload& payload, std::uint64_t accepted_at_ms = kNow) const {
    return Record{accepted_at_ms, signer_.envelope(testing::payload_text(payload), kPolicySigningKeyId)};
  }
  testing::PolicyPayload good_payload() const {
    testing::PolicyPayload p;
    p.issued_at_ms = kNow;
    p.expires_at_ms = kNow + 60'000;
    p.body = testing::agent_policy_body(sample_agent_policy(4));
    return p;
  }

  AdminSigner signer_;
  AdminSigner other_signer_;
};

TEST_F(VerifyTest, GoodRecordGivesPolicyAndExpiry) {
  auto verified = verify(record_of(good_payload()), kPolicyDevice, kPolicySigningKeyId, signer_.public_key_b64(), kNow);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->policy, sample_agent_policy(4));
  EXPECT_EQ(verified->expires_at_ms, kNow + 60'000);
}

TEST_F(VerifyTest, EachStepRefusesWithItsText) {
  struct Case {
    const char* name;
    std::function<void(testing::PolicyPayload&)> edit;
    std::uint64_t accepted_at_ms = kNow;
    std::uint64_t now_ms = kNow;
    const char* key_id = kPolicySigningKeyId;
    bool other_key = false;
    const char* error;
  };
  auto keep = [](testing::PolicyPayload&) {};
  const Case cases[] = {
      {"empty key id", keep, kNow, kNow, "", false, "Agent policy identity invalid"},
      {"signed by another key", keep, kNow, kNow, kPolicySigningKeyId, true,
       "Agent policy signature or lease rejected"},
      {"other device", [](auto& p) { p.device_id = "device-2"; }, kNow, kNow, kPolicySigningKeyId, false,
       "Agent policy signature or lease rejected"},
      {"envelope expired", keep, kNow, kNow + 60'000, kPolicySigningKeyId, false,
       "Agent policy signature or lease rejected"},
      {"other kind", [](auto& p) { p.kind = "gateway_policy"; }, kNow, kNow, kPolicySigningKeyId, false,
       "Agent policy lease invalid"},
      {"session id", [](auto& p) { p.extra_members = R"(,"session_id":"s-1")"; }, kNow, kNow, kPolicySigningKeyId,
       false, "Agent policy lease invalid"},
      {"lease longer than 120 s", [](auto& p) { p.expires_at_ms = p.issued_at_ms + 120'001; }, kNow, kNow,
       kPolicySigningKeyId, false, "Agent policy lease invalid"},
      {"accepted more than 30 s ahead", keep, kNow + 30'001, kNow, kPolicySigningKeyId, false,
       "Agent policy lease invalid"},
      {"accepted 120 s ago", [](auto& p) { p.expires_at_ms = p.issued_at_ms + 120'000; }, kNow - 120'000, kNow,
       kPolicySigningKeyId, false, "Agent policy lease invalid"},
      {"no body", [](auto& p) { p.body.reset(); }, kNow, kNow, kPolicySigningKeyId, false,
       "Agent policy body missing"},
      {"unknown key in body",
       [](auto& p) { p.body = p.body->substr(0, p.body->size() - 1) + R"(,"extra":1})"; }, kNow, kNow,
       kPolicySigningKeyId, false, "Agent policy body invalid"},
      {"revision 0", [](auto& p) { p.body = testing::agent_policy_body(sample_agent_policy(0)); }, kNow, kNow,
       kPolicySigningKeyId, false, "Agent policy values invalid"},
  };
  for (const Case& c : cases) {
    testing::PolicyPayload payload = good_payload();
    c.edit(payload);
    const AdminSigner& signer = c.other_key ? other_signer_ : signer_;
    Record record{c.accepted_at_ms, signer.envelope(testing::payload_text(payload), kPolicySigningKeyId)};
    auto verified = verify(record, kPolicyDevice, c.key_id, signer_.public_key_b64(), c.now_ms);
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST_F(VerifyTest, AcceptanceBoundsAreInclusiveWhereTheRulesSayAtMost) {
  testing::PolicyPayload p = good_payload();
  p.expires_at_ms = p.issued_at_ms + 120'000;
  const Record ahead = record_of(p, kNow + 30'000);
  EXPECT_TRUE(verify(ahead, kPolicyDevice, kPolicySigningKeyId, signer_.public_key_b64(), kNow).ok());
  const Record old = record_of(p, kNow - 119'999);
  EXPECT_TRUE(verify(old, kPolicyDevice, kPolicySigningKeyId, signer_.public_key_b64(), kNow).ok());
}

// ---- the cache file ----

class CacheFileTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "agent-policy.json"; }
  Record sample() const {
    return Record{5, SignedEnvelope{2, "admin-signing-1", "cGF5bG9hZA", "c2ln"}};
  }
  TempDir dir_;
};

TEST_F(CacheFileTest, RecordIsWrittenCompactAcceptedTimeFirstAndReadsBack) {
  auto text = write_record(sample());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"accepted_at_ms":5,"envelope":{"version":2,"key_id":"admin-signing-1","payload_b64":"cGF5bG9hZA","signature_b64":"c2ln"}})");
  write_file(path(), *text);
  auto read = read_record(path());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, sample());
}

TEST_F(CacheFileTest, MissingFileIsNothing) {
  auto read = read_record(path());
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
}

TEST_F(CacheFileTest, BadFilesGiveTheirTexts) {
  const std::string good = write_record(sample()).value();
  struct Case {
    const char* name;
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "{", "Agent policy cache invalid"},
      {"unknown key", good.substr(0, good.size() - 1) + R"(,"note":1})", "Agent policy cache invalid"},
      {"key twice", R"({"accepted_at_ms":5,"accepted_at_ms":6,"envelope":)" + good.substr(good.find("{\"version")),
       "Agent policy cache invalid"},
      {"missing envelope", R"({"accepted_at_ms":5})", "Agent policy cache invalid"},
      {"negative time", R"({"accepted_at_ms":-5,"envelope":)" + good.substr(good.find("{\"version")),
       "Agent policy cache invalid"},
      {"one byte too large", std::string(65'537, ' '), "Agent policy cache oversized"},
  };
  for (const Case& c : cases) {
    write_file(path(), c.content);
    auto read = read_record(path());
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  // Exactly 65536 bytes is not oversized: it fails on its content.
  write_file(path(), good + std::string(65'536 - good.size(), ' '));
  EXPECT_TRUE(read_record(path()).ok());

  fs::remove(path());
  fs::create_directory(path());
  EXPECT_EQ(read_record(path()).error(), "Agent policy cache unavailable");
}

TEST_F(CacheFileTest, AtomicReplaceMovesOverTheTargetOrNamesItsFailure) {
  write_file(dir_.path() / "new", "new");
  write_file(path(), "old");
  ASSERT_TRUE(atomic_replace(dir_.path() / "new", path()).ok());
  EXPECT_EQ(read_file(path()), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "new"));
  EXPECT_EQ(atomic_replace(dir_.path() / "gone", path()).error(), "Agent policy cache replace failed");
}

// ---- configured_policy ----

class ConfiguredPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = testing::policy_environment(dir_.path(), signer_); }
  void cache(std::uint64_t accepted_at_ms, std::uint64_t issued_at_ms) {
    testing::write_policy_cache(dir_.path(),
                                Record{accepted_at_ms, signed_policy(signer_, sample_agent_policy(3), issued_at_ms)});
  }

  testing::ScopedHostRoot host_;  // its drive table names dir_
  TempDir dir_;
  AdminSigner signer_;
  FakeClock clock_;
  std::unique_ptr<testing::ScopedEnvironment> env_;
};

TEST_F(ConfiguredPolicyTest, WithoutDataDirectoryItIsAbsentWhateverElseIsMissing) {
  testing::ScopedEnvironment unset({{"OSTREL_DATA_DIRECTORY", std::nullopt},
                                    {"OSTREL_DEVICE_ID", std::nullopt},
                                    {"OSTREL_ADMIN_SIGNING_KEY_ID", std::nullopt}});
  auto configured = configured_policy(*clock_.clocks().wall);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(configured->state, ConfiguredPolicyState::kAbsent);
}

TEST_F(ConfiguredPolicyTest, WithoutCacheFileItIsAbsent) {
  auto configured = configured_policy(*clock_.clocks().wall);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(configured->state, ConfiguredPolicyState::kAbsent);
  EXPECT_FALSE(configured->policy.has_value());
}

TEST_F(ConfiguredPolicyTest, MissingIdentityVariablesAreErrors) {
  cache(clock_.wall_ms(), clock_.wall_ms());
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"OSTREL_DEVICE_ID", "Agent policy device identity missing"},
      {"OSTREL_ADMIN_SIGNING_KEY_ID", "Agent policy identity missing"},
      {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", "Agent policy identity missing"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnvironment unset({{c.name, std::nullopt}});
    auto configured = configured_policy(*clock_.clocks().wall);
    ASSERT_FALSE(configured.ok()) << c.name;
    EXPECT_EQ(configured.error(), c.error) << c.name;
  }
  testing::ScopedEnvironment bad({{"OSTREL_DEVICE_ID", std::string("\xff")}});
  EXPECT_EQ(configured_policy(*clock_.clocks().wall).error(), "Agent policy device identity missing");
}

// A damaged cache is no policy for any consumer; it does not fail them.
TEST_F(ConfiguredPolicyTest, UnreadableCacheCountsAsAbsent) {
  for (const std::string& text : {std::string("{}"), std::string("not json"), std::string(65'537, ' ')}) {
    SCOPED_TRACE(text.substr(0, 8));
    write_file(dir_.path() / kCacheFileName, text);
    auto configured = configured_policy(*clock_.clocks().wall);
    ASSERT_TRUE(configured.ok()) << configured.error();
    EXPECT_EQ(configured->state, ConfiguredPolicyState::kAbsent);
    EXPECT_FALSE(configured->policy.has_value());
  }
}

TEST_F(ConfiguredPolicyTest, StateFollowsTheLeaseOverTime) {
  const std::uint64_t t0 = clock_.wall_ms();
  cache(t0, t0);  // the envelope expires at t0 + 60 s, the lease at t0 + 120 s
  const struct {
    std::uint64_t at;
    ConfiguredPolicyState state;
  } steps[] = {
      {t0, ConfiguredPolicyState::kActive},
      {t0 + 59'999, ConfiguredPolicyState::kActive},
      {t0 + 60'000, ConfiguredPolicyState::kRejected},   // the envelope ran out first
      {t0 + 119'999, ConfiguredPolicyState::kRejected},
      {t0 + 120'000, ConfiguredPolicyState::kLapsed},
  };
  for (const auto& s : steps) {
    clock_.set_wall_ms(s.at);
    auto configured = configured_policy(*clock_.clocks().wall);
    ASSERT_TRUE(configured.ok());
    EXPECT_EQ(configured->state, s.state) << s.at - t0;
    EXPECT_EQ(configured->policy.has_value(), s.state == ConfiguredPolicyState::kActive);
    if (s.state == ConfiguredPolicyState::kActive) {
      EXPECT_EQ(configured->policy->revision, 3u);
      EXPECT_EQ(configured->expires_at_ms, t0 + 60'000);
    }
  }
}

TEST_F(ConfiguredPolicyTest, AcceptanceFarInTheFutureIsRejected) {
  const std::uint64_t now = clock_.wall_ms();
  cache(now + 30'001, now);
  auto configured = configured_policy(*clock_.clocks().wall);
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(configured->state, ConfiguredPolicyState::kRejected);
}

// ---- status report ----

TEST(StatusReport, ComponentStatesFromMarkers) {
  using S = AgentPolicyComponentState;
  using R = AgentPolicyComponentReason;
  using C = AgentPolicyComponent;
  struct Case {
    const char* name;
    bool with_gateway;
    std::optional<std::map<C, ComponentMarker>> markers;  // none: unreadable
    const char* components;
    const char* reasons;
    const char* status;
  };
  const std::map<C, ComponentMarker> all_applied{{C::kGateway, {7, S::kApplied, {}}},
                                                 {C::kTray, {7, S::kApplied, {}}},
                                                 {C::kConsole, {7, S::kApplied, {}}},
                                                 {C::kRemoteSupport, {7, S::kApplied, {}}}};
  const Case cases[] = {
      {"no markers", true, std::map<C, ComponentMarker>{},
       R"({"gateway":"pending","tray":"pending","console":"pending","remote_support":"pending","ai_sessions":"applied"})",
       R"({"gateway":"awaiting_runtime","tray":"awaiting_runtime","console":"awaiting_runtime","remote_support":"awaiting_runtime"})",
       "pending"},
      {"unreadable markers, no gateway", false, std::nullopt,
       R"({"gateway":"unsupported","tray":"pending","console":"pending","remote_support":"pending","ai_sessions":"applied"})",
       R"({"gateway":"unsupported","tray":"awaiting_runtime","console":"awaiting_runtime","remote_support":"awaiting_runtime"})",
       "partial"},
      {"all applied", true, all_applied,
       R"({"gateway":"applied","tray":"applied","console":"applied","remote_support":"applied","ai_sessions":"applied"})",
       "{}", "applied"},
      {"all applied but no gateway component", false, all_applied,
       R"({"gateway":"unsupported","tray":"applied","console":"applied","remote_support":"applied","ai_sessions":"applied"})",
       R"({"gateway":"unsupported"})", "partial"},
      {"old revision, pending, error, unsupported", true,
       std::map<C, ComponentMarker>{{C::kGateway, {6, S::kApplied, {}}},
                                    {C::kTray, {7, S::kError, R::kApplyFailed}},
                                    {C::kConsole, {7, S::kPending, R::kLocalConsentRequired}},
                                    {C::kRemoteSupport, {7, S::kUnsupported, R::kInvalidConfiguration}}},
       R"({"gateway":"pending","tray":"error","console":"pending","remote_support":"unsupported","ai_sessions":"applied"})",
       R"({"gateway":"awaiting_runtime","tray":"apply_failed","console":"local_consent_required","remote_support":"invalid_configuration"})",
       "partial"},
  };
  for (const Case& c : cases) {
    ResolvedAgentPolicy policy = sample_agent_policy(7);
    if (!c.with_gateway) policy.effective.gateway.reset();
    ApplicationMarkers markers;
    markers.device_id = kPolicyDevice;
    if (c.markers) markers.components = *c.markers;
    const json::Value report = status_report(policy, c.markers ? &markers : nullptr, 1234);
    const std::string applied = std::string(c.status) == "applied" ? "7" : "null";
    EXPECT_EQ(compact(report), std::string(R"({"schema_version":1,"desired_revision":7,"applied_revision":)") +
                                   applied + R"(,"components":)" + c.components + R"(,"component_reasons":)" +
                                   c.reasons + R"(,"effective":)" + compact(to_json(policy.effective)) +
                                   R"(,"status":")" + c.status + R"(","reported_at_ms":1234})")
        << c.name;
  }
}

TEST(PolicyEndpoints, TrailingSlashesGoAndTheDeviceIdIsInsertedAsIs) {
  EXPECT_EQ(policy_url("https://cp.example//", "dev 1"), "https://cp.example/agents/dev 1/policy");
  EXPECT_EQ(policy_status_url("https://cp.example/api/v2", "d"), "https://cp.example/api/v2/agents/d/policy/status");
}

// ---- the refresh runtime against a fake Control Plane ----

// The Admin side of the sealed exchange: opens each request, lets the test
// answer it and seals the answer back to the agent.
class FakeControlPlane final : public HeartbeatTransport {
 public:
  struct Answer {
    std::uint16_t signed_status = 200;
    std::string body;               // the opened body text
    bool empty_reply = false;       // transport answer without body
    bool transport_failure = false;
  };
  struct Request {
    std::string url;
    json::Value payload;
  };
  using Handler = std::function<Answer(const Request&)>;

  FakeControlPlane(const AdminSigner& signer, FakeClock& clock) : signer_(signer), clock_(clock) {}

  void bind(const AgentE2eKey& admin, const AgentCredentials& credentials) {
    admin_ = &admin;
    credentials_ = &credentials;
  }
  Handler handler;
  std::vector<Request> requests;

  std::vector<Request> requests_to(const std::string& url) const {
    std::vector<Request> out;
    for (const auto& r : requests) {
      if (r.url == url) out.push_back(r);
    }
    return out;
  }

  Result<std::string, std::string> enroll_json(std::string_view, std::string_view) override {
    return fail(std::string("unused"));
  }

  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                std::string_view) override {
    const std::string path = endpoint_path(url).value();
    auto envelope = parse_hpke_envelope(body);
    EXPECT_TRUE(envelope.ok());
    auto opened = admin_->open_authenticated_from_admin(*envelope, credentials_->e2e_public_key(),
                                                       http_aad(kPolicyDevice, "POST", path, "http_request"));
    EXPECT_TRUE(opened.ok());
    auto plain = json::parse(std::string(opened->begin(), opened->end()));
    EXPECT_TRUE(plain.ok());
    const json::Value* payload = plain->find("payload");
    Request request{std::string(url), payload != nullptr ? *payload : json::Value()};
    requests.push_back(request);
    const Answer answer = handler(request);
    if (answer.transport_failure) return fail(std::string("connection refused"));
    if (answer.empty_reply) return HeartbeatReply{"", 204};

    const std::uint64_t now = clock_.wall_ms();
    const json::Value response_body = json::Object{{"method", "POST"},
                                                   {"path", path},
                                                   {"status", answer.signed_status},
                                                   {"body_b64", encoding::base64url_encode(answer.body)}};
    const std::string outer = R"({"device_id":")" + std::string(kPolicyDevice) + R"(","message_id":"reply-)" +
                              std::to_string(++replies_) + R"(","issued_at_ms":)" + std::to_string(now) +
                              R"(,"expires_at_ms":)" + std::to_string(now + 60'000) +
                              R"(,"kind":"http_response","body":)" + compact(response_body) + "}";
    const std::string signed_text = signer_.envelope(outer, kPolicySigningKeyId).to_compact_text().value();
    auto sealed = admin_->seal_authenticated_to_admin_with_aad(
        credentials_->e2e_public_key(), credentials_->e2e_key_id(), kPolicyDevice, "http_response",
        http_aad(kPolicyDevice, "POST", path, "http_response"), Bytes(signed_text.begin(), signed_text.end()));
    EXPECT_TRUE(sealed.ok());
    return HeartbeatReply{write_hpke_envelope(*sealed).value(), 200};
  }

 private:
  const AgentE2eKey* admin_ = nullptr;
  const AdminSigner& signer_;
  FakeClock& clock_;
  const AgentCredentials* credentials_ = nullptr;
  int replies_ = 0;
};

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = std::make_unique<AgentE2eKey>(AgentE2eKey::open(admin_dir_.path()).value());
    auto opened = AgentCredentials::open(data_, clock_.clocks());
    ASSERT_TRUE(opened.ok());
    credentials_ = std::make_unique<AgentCredentials>(std::move(opened).value());
    credentials_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());
    credentials_->configure_admin_verifier(
        AdminMessageVerifier::create(kPolicySigningKeyId, signer_.public_key_b64(), kPolicyDevice).value());
    ASSERT_TRUE(credentials_->store_agent_token(std::string(32, 'a')).ok());
    control_.bind(*admin_, *credentials_);
    runtime_ = std::make_unique<Runtime>(
        RuntimeSettings{kApiBase, kPolicyDevice, data_, kPolicySigningKeyId, signer_.public_key_b64()},
        *credentials_, control_, clock_.clocks(), [this](std::string_view line) { logs_.emplace_back(line); });
    env_ = testing::policy_environment(data_, signer_);
    serve(sample_agent_policy(5));
  }

  // Answers the policy request with `policy` signed now, the status report with 200.
  void serve(const ResolvedAgentPolicy& policy, const AdminSigner* signer = nullptr) {
    control_.handler = [this, policy, signer](const FakeControlPlane::Request& r) {
      FakeControlPlane::Answer a;
      if (r.url == kPolicyUrl) {
        a.body = signed_policy(signer ? *signer : signer_, policy, clock_.wall_ms(),
                               "policy-" + std::to_string(++policies_served_))
                     .to_compact_text()
                     .value();
      }
      return a;
    };
  }

  std::optional<Record> cached() const {
    auto r = read_record(data_ / kCacheFileName);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  std::uint64_t cached_revision() const {
    auto r = cached();
    if (!r) return 0;
    return verify(*r, kPolicyDevice, kPolicySigningKeyId, signer_.public_key_b64(), r->accepted_at_ms)
        .value()
        .policy.revision;
  }

  testing::ScopedHostRoot host_;  // its drive table names data_
  TempDir dir_;
  TempDir admin_dir_;
  fs::path data_ = dir_.path() / "data";
  FakeClock clock_;
  AdminSigner signer_;
  std::unique_ptr<AgentE2eKey> admin_;
  std::unique_ptr<AgentCredentials> credentials_;
  FakeControlPlane control_{signer_, clock_};
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<testing::ScopedEnvironment> env_;
  std::vector<std::string> logs_;
  int policies_served_ = 0;
};


TEST_F(RuntimeTest, FirstPassStoresThePolicyAndReportsIt) {
  const std::uint64_t now = clock_.wall_ms();
  ASSERT_TRUE(runtime_->run_pass().ok());

  const std::string text = read_file(data_ / kCacheFileName);
  EXPECT_EQ(text.rfind(R"({"accepted_at_ms":)" + std::to_string(now) + R"(,"envelope":{"version":2,)", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);

  ASSERT_EQ(control_.requests.size(), 2u);
  EXPECT_EQ(control_.requests[0].url, kPolicyUrl);
  EXPECT_EQ(compact(control_.requests[0].payload), "{}");
  EXPECT_EQ(control_.requests[1].url, kStatusUrl);
  ApplicationMarkers none;
  none.device_id = kPolicyDevice;
  EXPECT_EQ(compact(control_.requests[1].payload), compact(status_report(sample_agent_policy(5), &none, now)));

  auto configured = configured_policy(*clock_.clocks().wall);
  ASSERT_TRUE(configured.ok()) << configured.error();
  EXPECT_EQ(configured->state, ConfiguredPolicyState::kActive);
  EXPECT_EQ(configured->policy, sample_agent_policy(5));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(RuntimeTest, ReportCarriesTheMarkersOfThePolicyJustStored) {
  write_file(data_ / kApplicationMarkersFileName,
             R"({"schema_version":1,"device_id":"device-1","components":{"tray":{"revision":5,"state":"applied","reason":null}}})");
  ASSERT_TRUE(runtime_->run_pass().ok());
  const json::Value report = control_.requests_to(kStatusUrl).at(0).payload;
  EXPECT_EQ(compact(*report.find("components")),
            R"({"gateway":"pending","tray":"applied","console":"pending","remote_support":"pending","ai_sessions":"applied"})");
}

TEST_F(RuntimeTest, RefusedAnswersStoreNothingAndSendNoReport) {
  struct Case {
    const char* name;
    std::function<FakeControlPlane::Answer(const ResolvedAgentPolicy&)> answer;
    FailureCategory category;
  };
  auto signed_text = [this](const testing::PolicyPayload& p) {
    return signer_.envelope(testing::payload_text(p), kPolicySigningKeyId).to_compact_text().value();
  };
  auto payload = [this](const ResolvedAgentPolicy& policy) {
    testing::PolicyPayload p;
    p.issued_at_ms = clock_.wall_ms();
    p.expires_at_ms = p.issued_at_ms + 60'000;
    p.body = testing::agent_policy_body(policy);
    return p;
  };
  const Case cases[] = {
      {"empty reply", [](auto&) { return FakeControlPlane::Answer{200, "", true, false}; }, FailureCategory::kOpen},
      {"transport failure", [](auto&) { return FakeControlPlane::Answer{200, "", false, true}; },
       FailureCategory::kTransport},
      {"signed status 201",
       [&](auto& policy) {
         return FakeControlPlane::Answer{201, signed_policy(signer_, policy, clock_.wall_ms()).to_compact_text().value()};
       },
       FailureCategory::kValidation},
      {"body is no envelope", [](auto&) { return FakeControlPlane::Answer{200, "{}"}; }, FailureCategory::kValidation},
      {"invalid UTF-8 body", [](auto&) { return FakeControlPlane::Answer{200, "\xff"}; }, FailureCategory::kOpen},
      {"other kind",
       [&](auto& policy) {
         auto p = payload(policy);
         p.kind = "gateway_policy";
         return FakeControlPlane::Answer{200, signed_text(p)};
       },
       FailureCategory::kValidation},
      {"lease over 120 s",
       [&](auto& policy) {
         auto p = payload(policy);
         p.expires_at_ms = p.issued_at_ms + 120'001;
         return FakeControlPlane::Answer{200, signed_text(p)};
       },
       FailureCategory::kValidation},
      {"session id",
       [&](auto& policy) {
         auto p = payload(policy);
         p.extra_members = R"(,"session_id":"s")";
         return FakeControlPlane::Answer{200, signed_text(p)};
       },
       FailureCategory::kValidation},
      {"other device",
       [&](auto& policy) {
         auto p = payload(policy);
         p.device_id = "device-2";
         return FakeControlPlane::Answer{200, signed_text(p)};
       },
       FailureCategory::kValidation},
  };
  for (const Case& c : cases) {
    control_.requests.clear();
    control_.handler = [&](const FakeControlPlane::Request&) { return c.answer(sample_agent_policy(5)); };
    auto pass = runtime_->run_pass();
    ASSERT_FALSE(pass.ok()) << c.name;
    EXPECT_EQ(pass.error(), c.category) << c.name;
    EXPECT_FALSE(fs::exists(data_ / kCacheFileName)) << c.name;
    EXPECT_EQ(control_.requests.size(), 1u) << c.name;
    clock_.advance(61s);  // each case's failure line is logged
  }
  EXPECT_EQ(logs_.size(), std::size(cases));
  EXPECT_EQ(logs_.front(), "Agent policy refresh failed (category=open); authorization-sensitive actions fail closed");
}

TEST_F(RuntimeTest, WithoutAgentTokenThePassFailsToSeal) {
  auto opened = AgentCredentials::open(dir_.path() / "other", clock_.clocks());
  ASSERT_TRUE(opened.ok());
  FakeControlPlane control(signer_, clock_);
  Runtime runtime(RuntimeSettings{kApiBase, kPolicyDevice, data_, kPolicySigningKeyId, signer_.public_key_b64()},
                  *opened, control, clock_.clocks(), [](std::string_view) {});
  auto pass = runtime.run_pass();
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error(), FailureCategory::kSeal);
  EXPECT_TRUE(control.requests.empty());
}

TEST_F(RuntimeTest, RevisionsOnlyMoveForward) {
  ASSERT_TRUE(runtime_->run_pass().ok());
  const Record first = *cached();

  ResolvedAgentPolicy changed = sample_agent_policy(5);
  changed.effective.console.allow_login_input = !changed.effective.console.allow_login_input;
  const struct {
    const char* name;
    ResolvedAgentPolicy policy;
  } refused[] = {{"lower revision", sample_agent_policy(4)}, {"same revision, other document", changed}};
  for (const auto& c : refused) {
    control_.requests.clear();
    clock_.advance(30s);
    serve(c.policy);
    auto pass = runtime_->run_pass();
    ASSERT_FALSE(pass.ok()) << c.name;
    EXPECT_EQ(pass.error(), FailureCategory::kValidation) << c.name;
    EXPECT_EQ(*cached(), first) << c.name;
    EXPECT_TRUE(control_.requests_to(kStatusUrl).empty()) << c.name;
  }

  // The same document again renews the lease with the fresh envelope.
  clock_.advance(30s);
  serve(sample_agent_policy(5));
  control_.requests.clear();
  ASSERT_TRUE(runtime_->run_pass().ok());
  EXPECT_EQ(cached()->accepted_at_ms, clock_.wall_ms());
  EXPECT_NE(cached()->envelope, first.envelope);
  EXPECT_EQ(control_.requests_to(kStatusUrl).size(), 1u);

  serve(sample_agent_policy(6));
  ASSERT_TRUE(runtime_->run_pass().ok());
  EXPECT_EQ(cached_revision(), 6u);
}

TEST_F(RuntimeTest, CacheThatNoLongerVerifiesIsReplacedByTheNextVerifiedPolicy) {
  AdminSigner retired_key;
  const struct {
    const char* name;
    Record stale;
  } cases[] = {
      {"signed by a rotated key",
       Record{clock_.wall_ms(), signed_policy(retired_key, sample_agent_policy(9), clock_.wall_ms())}},
      {"for another device id",
       Record{clock_.wall_ms(), signed_policy(signer_, sample_agent_policy(9), clock_.wall_ms(), "p", "device-old")}},
  };
  for (const auto& c : cases) {
    logs_.clear();
    testing::write_policy_cache(data_, c.stale);
    serve(sample_agent_policy(2));  // lower than the stale one's revision
    auto pass = runtime_->run_pass();
    ASSERT_TRUE(pass.ok()) << c.name;
    EXPECT_EQ(cached_revision(), 2u) << c.name;
    ASSERT_EQ(logs_.size(), 1u) << c.name;
    EXPECT_EQ(logs_[0],
              "Agent policy cache no longer verifies (Agent policy signature or lease rejected); replacing it")
        << c.name;
  }
}

// A cache that cannot be read no longer blocks every later policy: it counts
// as absent, is logged once however many passes meet it, and the next
// verified policy replaces it.
TEST_F(RuntimeTest, CacheThatCannotBeReadIsReplacedByTheNextVerifiedPolicy) {
  write_file(data_ / kCacheFileName, "not json");
  // Something the pass may not remove holds the temporary's name: the store
  // fails, and the damaged cache stays for the next pass.
  const fs::path temporary = data_ / ("agent-policy." + std::to_string(platform::current_process_id()) + ".tmp");
  fs::create_directory(temporary);
  for (int i = 0; i < 2; ++i) {
    auto pass = runtime_->run_pass();
    ASSERT_FALSE(pass.ok());
    EXPECT_EQ(pass.error(), FailureCategory::kCache);
    EXPECT_EQ(read_file(data_ / kCacheFileName), "not json");
  }
  fs::remove(temporary);
  ASSERT_TRUE(runtime_->run_pass().ok());
  EXPECT_EQ(cached_revision(), 5u);
  const std::string replacing = "Agent policy cache cannot be read (Agent policy cache invalid); replacing it";
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(), replacing), 1) << ::testing::PrintToString(logs_);

  // Damaged again later: logged again.
  write_file(data_ / kCacheFileName, "[]");
  ASSERT_TRUE(runtime_->run_pass().ok());
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(), replacing), 2);
}

TEST_F(RuntimeTest, LeftoverTemporaryOfThisProcessIsReplaced) {
  const fs::path temporary = data_ / ("agent-policy." + std::to_string(platform::current_process_id()) + ".tmp");
  write_file(temporary, "leftover");
  ASSERT_TRUE(runtime_->run_pass().ok());
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(cached_revision(), 5u);
}

TEST_F(RuntimeTest, FailedStatusReportKeepsTheStoredPolicy) {
  const struct {
    const char* name;
    FakeControlPlane::Answer status_answer;
    FailureCategory category;
  } cases[] = {
      {"signed status 500", {500, ""}, FailureCategory::kValidation},
      {"transport failure", {200, "", false, true}, FailureCategory::kTransport},
  };
  for (const auto& c : cases) {
    fs::remove(data_ / kCacheFileName);
    control_.handler = [&](const FakeControlPlane::Request& r) {
      if (r.url == kStatusUrl) return c.status_answer;
      return FakeControlPlane::Answer{
          200, signed_policy(signer_, sample_agent_policy(5), clock_.wall_ms(), "p-" + std::to_string(++policies_served_))
                   .to_compact_text()
                   .value()};
    };
    auto pass = runtime_->run_pass();
    ASSERT_FALSE(pass.ok()) << c.name;
    EXPECT_EQ(pass.error(), c.category) << c.name;
    EXPECT_EQ(cached_revision(), 5u) << c.name;
  }
  // Any 2xx completes the pass.
  control_.handler = [&](const FakeControlPlane::Request& r) {
    if (r.url == kStatusUrl) return FakeControlPlane::Answer{204, ""};
    return FakeControlPlane::Answer{
        200, signed_policy(signer_, sample_agent_policy(5), clock_.wall_ms(), "p-" + std::to_string(++policies_served_))
                 .to_compact_text()
                 .value()};
  };
  EXPECT_TRUE(runtime_->run_pass().ok());
}

TEST_F(RuntimeTest, FailureLinesAreLoggedOnceAMinutePerCategory) {
  const std::string transport = "Agent policy refresh failed (category=transport); authorization-sensitive actions fail closed";
  const std::string open = "Agent policy refresh failed (category=open); authorization-sensitive actions fail closed";
  enum class Next { kTransport, kOpen, kSuccess };
  const struct {
    std::chrono::seconds advance;
    Next next;
    const char* logged;  // nullptr: nothing
  } steps[] = {
      {0s, Next::kTransport, "transport"}, {30s, Next::kTransport, nullptr}, {29s, Next::kTransport, nullptr},
      {1s, Next::kTransport, "transport"}, {1s, Next::kOpen, "open"},        {1s, Next::kTransport, "transport"},
      {1s, Next::kSuccess, nullptr},       {1s, Next::kTransport, "transport"},
  };
  Next next = Next::kTransport;
  control_.handler = [&](const FakeControlPlane::Request&) {
    switch (next) {
      case Next::kTransport:
        return FakeControlPlane::Answer{200, "", false, true};
      case Next::kOpen:
        return FakeControlPlane::Answer{200, "", true, false};
      case Next::kSuccess:
        break;
    }
    return FakeControlPlane::Answer{
        200, signed_policy(signer_, sample_agent_policy(5), clock_.wall_ms(), "p-" + std::to_string(++policies_served_))
                 .to_compact_text()
                 .value()};
  };
  int index = 0;
  for (const auto& s : steps) {
    clock_.advance(s.advance);
    next = s.next;
    logs_.clear();
    (void)runtime_->run_pass();
    if (s.logged == nullptr) {
      EXPECT_TRUE(logs_.empty()) << "step " << index;
    } else {
      ASSERT_EQ(logs_.size(), 1u) << "step " << index;
      EXPECT_EQ(logs_[0], std::string(s.logged) == "open" ? open : transport) << "step " << index;
    }
    ++index;
  }
}

TEST_F(RuntimeTest, PassesRunThirtySecondsApartUntilStopped) {
  std::atomic<bool> stop{false};
  std::vector<std::chrono::steady_clock::time_point> starts;
  control_.handler = [&](const FakeControlPlane::Request& r) {
    if (r.url == kPolicyUrl) {
      starts.push_back(clock_.monotonic_now());
      if (starts.size() == 3) core::request_stop(stop);
      // Nothing valid: the pass fails, which changes nothing about the cadence.
      return FakeControlPlane::Answer{200, "", true, false};
    }
    return FakeControlPlane::Answer{};
  };
  clock_.set_real_pause(1us);
  NamedThread thread("ostrel-agent-policy", [&] { runtime_->run(stop); });
  EXPECT_EQ(thread.join(), ThreadEnd::kNormal);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1] - starts[0], std::chrono::steady_clock::duration(kRefreshInterval));
  EXPECT_EQ(starts[2] - starts[1], std::chrono::steady_clock::duration(kRefreshInterval));
  EXPECT_EQ(logs_.size(), 2u);  // at 0 s and again once 60 s have passed, not at 30 s
}

TEST_F(RuntimeTest, StoppedRuntimeReturnsWithoutAPass) {
  std::atomic<bool> stop{true};
  runtime_->run(stop);
  EXPECT_TRUE(control_.requests.empty());
}

TEST_F(RuntimeTest, ConsumersLoseThePolicyWhenRefreshingStops) {
  control_.handler = [&](const FakeControlPlane::Request& r) {
    FakeControlPlane::Answer a;
    if (r.url == kPolicyUrl) {
      testing::PolicyPayload p;
      p.message_id = "p-" + std::to_string(++policies_served_);
      p.issued_at_ms = clock_.wall_ms();
      p.expires_at_ms = p.issued_at_ms + 120'000;
      p.body = testing::agent_policy_body(sample_agent_policy(5));
      a.body = signer_.envelope(testing::payload_text(p), kPolicySigningKeyId).to_compact_text().value();
    }
    return a;
  };
  ASSERT_TRUE(runtime_->run_pass().ok());
  clock_.advance(119'999ms);
  EXPECT_EQ(configured_policy(*clock_.clocks().wall)->state, ConfiguredPolicyState::kActive);
  clock_.advance(1ms);
  EXPECT_EQ(configured_policy(*clock_.clocks().wall)->state, ConfiguredPolicyState::kLapsed);
}

}  // namespace
}  // namespace ostrel::core::remote_agent_policy
