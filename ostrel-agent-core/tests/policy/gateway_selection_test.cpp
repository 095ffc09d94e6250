#include "policy/gateway_selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support/admin_signing.hpp"
#include "support/agent_policy_documents.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::core::gateway_policy {
namespace {

namespace fs = std::filesystem;
using testing::AdminSigner;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kDevice = "device-1";
constexpr const char* kKeyId = "admin-signing-1";
constexpr const char* kEndpoint = "https://cp.example/api/v2/agents/heartbeat";
constexpr const char* kConfigured = "https://cp.example";
const std::string kToken(40, 't');

GatewayCandidate gw(const char* id, const char* url, std::uint16_t priority, bool enabled = true) {
  return GatewayCandidate{id, url, priority, enabled, std::nullopt};
}

// gw-a then gw-b.
GatewayPolicy ab(std::uint64_t revision) {
  return GatewayPolicy{1, revision, {gw("gw-a", "https://a.example", 10), gw("gw-b", "https://b.example", 20)}};
}
GatewayPolicy only_c(std::uint64_t revision) { return GatewayPolicy{1, revision, {gw("gw-c", "https://c.example", 5)}}; }

// How one fake Gateway answers the policy request.
struct Answer {
  enum class Mode {
    kPolicy,         // `policy`, freshly signed
    kNewer,          // `policy`'s candidates under known_revision + 1
    kNoContent,      // transport 204, empty body
    kSignedStatus,   // signed status 500 around a good policy
    kNotEnvelope,    // signed body "hello"
    kReplayLast,     // the last inner envelope handed out, again
    kExpired,        // inner envelope past its validity
    kWrongDevice,    // inner envelope for another device
    kWrongKind,      // inner kind "agent_policy"
    kNoBody,         // inner payload without "body"
    kBadBody,        // inner body that is no policy
  };
  Mode mode = Mode::kPolicy;
  GatewayPolicy policy = ab(1);
};
Answer answers(GatewayPolicy p) { return Answer{Answer::Mode::kPolicy, std::move(p)}; }
Answer answers(Answer::Mode m, GatewayPolicy p = ab(1)) { return Answer{m, std::move(p)}; }

class GatewaySelectionTest : public ::testing::Test {
 public:
  struct Call {
    std::string url;
    std::string token;
    std::optional<std::uint64_t> known_revision;
  };

  // The Admin behind every fake Gateway: opens the sealed request, answers a
  // sealed reply around a second signed envelope. Unknown origins refuse.
  class FakeGateways final : public HeartbeatTransport {
   public:
    explicit FakeGateways(GatewaySelectionTest& t) : t_(t) {}
    Result<std::string, std::string> enroll_json(std::string_view, std::string_view) override {
      return fail(std::string("unused"));
    }
    Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                  std::string_view token) override {
      const std::string path(url.substr(url.find('/', 8)));
      calls.push_back({std::string(url), std::string(token), known_revision(body, path)});
      std::string origin(url.substr(0, url.find("/agents/")));
      if (origin.ends_with("/api/v2")) origin.resize(origin.size() - 7);
      auto it = by_origin.find(origin);
      if (it == by_origin.end()) return fail(std::string("could not connect"));
      const Answer& a = it->second;
      using M = Answer::Mode;
      if (a.mode == M::kNoContent) return HeartbeatReply{"", 204};

      GatewayPolicy policy = a.policy;
      if (a.mode == M::kNewer) policy.revision = calls.back().known_revision.value_or(0) + 1;
      std::string body_json = json::write_compact(to_json(policy)).value();
      if (a.mode == M::kBadBody) body_json = R"({"x":1})";
      std::string inner;
      if (a.mode == M::kReplayLast) {
        inner = last_inner;
      } else if (a.mode == M::kNotEnvelope) {
        inner = "hello";
      } else {
        const std::uint64_t now = t_.clock_.wall_ms();
        const bool expired = a.mode == M::kExpired;
        inner = t_.signer_
                    .envelope(t_.payload(a.mode == M::kWrongDevice ? "device-2" : kDevice,
                                         a.mode == M::kWrongKind ? "agent_policy" : "gateway_policy",
                                         expired ? now - 120'000 : now, expired ? now - 60'000 : now + 60'000,
                                         a.mode == M::kNoBody ? std::nullopt : std::optional(body_json)),
                              kKeyId)
                    .to_compact_text()
                    .value();
        last_inner = inner;
      }
      const int status = a.mode == M::kSignedStatus ? 500 : 200;
      const std::string signed_body = R"({"method":"POST","path":")" + path + R"(","status":)" +
                                      std::to_string(status) + R"(,"body_b64":")" +
                                      encoding::base64url_encode(inner) + "\"}";
      return HeartbeatReply{t_.seal_reply(path, signed_body), 200};
    }

    std::map<std::string, Answer> by_origin;
    std::vector<Call> calls;
    std::string last_inner;

   private:
    std::optional<std::uint64_t> known_revision(std::string_view body, const std::string& path) const {
      auto envelope = parse_hpke_envelope(body);
      if (!envelope) return std::nullopt;
      auto plain = t_.admin_->open_authenticated_from_admin(*envelope, t_.creds_->e2e_public_key(),
                                                           http_aad(kDevice, "POST", path, "http_request"));
      if (!plain) return std::nullopt;
      auto value = json::parse(std::string(plain->begin(), plain->end()));
      if (!value) return std::nullopt;
      const json::Value* payload = value->find("payload");
      const json::Value* known = payload ? payload->find("known_revision") : nullptr;
      if (known == nullptr || !known->is_number()) return std::nullopt;
      return known->as_number().as_u64();
    }
    GatewaySelectionTest& t_;
  };

  void SetUp() override {
    auto admin = AgentE2eKey::open(admin_dir_.path());
    ASSERT_TRUE(admin.ok());
    admin_ = std::make_unique<AgentE2eKey>(std::move(admin).value());
    auto creds = AgentCredentials::open(data(), clock_.clocks());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());
    auto verifier = AdminMessageVerifier::new_with_replay_store(kKeyId, signer_.public_key_b64(), kDevice,
                                                                data() / "admin-message-replay", *clock_.clocks().wall);
    ASSERT_TRUE(verifier.ok());
    verifier_ = std::move(verifier).value();
    creds_->configure_admin_verifier(verifier_);
    ASSERT_TRUE(creds_->store_agent_token(kToken).ok());
  }

  fs::path data() const { return dir_.path() / "data"; }

  std::string payload(const std::string& device, const std::string& kind, std::uint64_t issued,
                      std::uint64_t expires, const std::optional<std::string>& body) {
    std::string text = R"({"device_id":")" + device + R"(","message_id":"m-)" + std::to_string(++message_) +
                       R"(","issued_at_ms":)" + std::to_string(issued) + R"(,"expires_at_ms":)" +
                       std::to_string(expires) + R"(,"kind":")" + kind + "\"";
    if (body) text += R"(,"body":)" + *body;
    return text + "}";
  }

  std::string seal_reply(const std::string& path, const std::string& signed_body) {
    const std::uint64_t now = clock_.wall_ms();
    const std::string outer =
        signer_.envelope(payload(kDevice, "http_response", now, now + 60'000, signed_body), kKeyId)
            .to_compact_text()
            .value();
    auto sealed = admin_->seal_authenticated_to_admin_with_aad(
        creds_->e2e_public_key(), creds_->e2e_key_id(), kDevice, "http_response",
        http_aad(kDevice, "POST", path, "http_response"), Bytes(outer.begin(), outer.end()));
    return write_hpke_envelope(sealed.value()).value();
  }

  // A policy as if accepted earlier: signed for this device, stored whole.
  void store(const GatewayPolicy& policy) {
    const std::uint64_t now = clock_.wall_ms();
    const std::string body = json::write_compact(to_json(policy)).value();
    const PersistedPolicy record{1, now, policy,
                                 signer_.envelope(payload(kDevice, "gateway_policy", now, now + 60'000, body), kKeyId)};
    ASSERT_TRUE(persist_policy(data(), record).ok());
  }

  std::optional<std::uint64_t> stored_revision() {
    auto loaded = load_persisted_policy(data(), kDevice, kKeyId, signer_.public_key_b64());
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    if (!loaded.ok() || !*loaded) return std::nullopt;
    return (*loaded)->policy.revision;
  }

  void put_override(const std::string& url, std::uint64_t expires_at_ms) {
    fs::create_directories(data());
    write_file(data() / "gateway-override.json", R"({"version":1,"public_url":")" + url +
                                                     R"(","expires_at_ms":)" + std::to_string(expires_at_ms) + "}");
  }

  Result<GatewaySelection, std::string> resolve(const std::string& device = kDevice,
                                                const std::string& endpoint = kEndpoint) {
    HealthProbe probe = [this](std::string_view origin) {
      probes_.emplace_back(origin);
      return unhealthy_.count(std::string(origin)) == 0;
    };
    return resolve_startup_gateway_with_health(endpoint, device, kKeyId, signer_.public_key_b64(), data(), *creds_,
                                               *verifier_, gateways_, probe, agent_policy_, *clock_.clocks().wall);
  }

  TempDir dir_;
  TempDir admin_dir_;
  FakeClock clock_;
  AdminSigner signer_;
  std::unique_ptr<AgentE2eKey> admin_;
  std::unique_ptr<AgentCredentials> creds_;
  std::shared_ptr<AdminMessageVerifier> verifier_;
  FakeGateways gateways_{*this};
  std::set<std::string> unhealthy_;
  std::vector<std::string> probes_;
  AgentPolicyGatewaySource agent_policy_ = [] { return Result<std::optional<GatewayPolicy>, std::string>(std::nullopt); };
  int message_ = 0;
};

const std::string kNoSignedCandidate =
    "no Admin-signed Gateway candidate completed normal TLS, Gateway health, and authenticated policy roundtrip";

TEST_F(GatewaySelectionTest, SignedPolicyWalk) {
  using M = Answer::Mode;
  struct Case {
    const char* name;
    std::optional<GatewayPolicy> stored;
    std::optional<std::string> override_url;
    std::map<std::string, Answer> answers;
    std::set<std::string> unhealthy;
    std::string error;  // empty: a selection as below
    std::string id;
    std::string url;
    std::optional<std::uint64_t> revision;
    bool used_override = false;
    std::optional<std::uint64_t> stored_after;
    std::vector<std::string> probes;
    std::vector<std::uint64_t> known_revisions;  // empty: not checked
  };
  const std::string a = "https://a.example", b = "https://b.example", c = "https://c.example";
  const std::vector<Case> cases = {
      {"first policy from the configured origin, then its first candidate", std::nullopt, std::nullopt,
       {{kConfigured, answers(ab(1))}, {a, answers(ab(1))}}, {}, "", "gw-a", a, 1, false, 1,
       {kConfigured, a}, {0, 1}},
      {"unhealthy candidate skipped", ab(1), std::nullopt, {{a, answers(ab(1))}, {b, answers(ab(1))}}, {a}, "",
       "gw-b", b, 1, false, 1, {a, b}, {1}},
      {"failed fetch skipped", ab(1), std::nullopt, {{a, answers(M::kNoContent)}, {b, answers(ab(1))}}, {}, "",
       "gw-b", b, 1, false, 1, {a, b}, {1, 1}},
      {"lower revision discarded", ab(2), std::nullopt, {{a, answers(ab(1))}, {b, answers(ab(2))}}, {}, "", "gw-b",
       b, 2, false, 2, {a, b}, {2, 2}},
      {"same revision, other priority discarded", ab(1), std::nullopt,
       {{a, answers(GatewayPolicy{1, 1, {gw("gw-a", "https://a.example", 11), gw("gw-b", "https://b.example", 20)}})},
        {b, answers(ab(1))}},
       {}, "", "gw-b", b, 1, false, 1, {a, b}, {}},
      {"greater revision stored, next pass walks its candidates", ab(1), std::nullopt,
       {{a, answers(only_c(2))}, {c, answers(only_c(2))}}, {}, "", "gw-c", c, 2, false, 2, {a, c}, {1, 2}},
      {"replayed inner envelope skipped", std::nullopt, std::nullopt,
       {{kConfigured, answers(ab(1))}, {a, answers(M::kReplayLast)}, {b, answers(ab(1))}}, {}, "", "gw-b", b, 1,
       false, 1, {kConfigured, a, b}, {}},
      {"four newer policies, then no selection", std::nullopt, std::nullopt,
       {{kConfigured, answers(M::kNewer)}, {a, answers(M::kNewer)}, {b, answers(M::kNewer)}}, {}, kNoSignedCandidate,
       "", "", std::nullopt, false, 4, {kConfigured, a, a, a}, {0, 1, 2, 3}},
      {"stored policy newer than every answer", ab(5), std::nullopt, {{a, answers(ab(4))}, {b, answers(ab(3))}}, {},
       kNoSignedCandidate, "", "", std::nullopt, false, 5, {a, b}, {}},
      {"no answer and no policy: configured origin as bootstrap", std::nullopt, std::nullopt,
       {{kConfigured, answers(M::kNoContent)}}, {}, "", "configured-bootstrap", kConfigured, std::nullopt, false,
       std::nullopt, {kConfigured, kConfigured}, {0}},
      {"no policy and an unhealthy configured origin", std::nullopt, std::nullopt, {}, {kConfigured},
       "configured bootstrap Gateway failed normal TLS validation or /health", "", "", std::nullopt, false,
       std::nullopt, {kConfigured, kConfigured}, {}},
      {"override tried first, also when a candidate has its address", ab(1), a, {{a, answers(ab(1))}}, {}, "",
       "local-override", a, 1, true, 1, {a}, {}},
      {"override past the candidates when it fails", ab(1), "https://o.example", {{a, answers(ab(1))}}, {}, "",
       "gw-a", a, 1, false, 1, {"https://o.example", a}, {}},
      {"override equal to the configured origin replaces it", std::nullopt, std::string(kConfigured) + "/",
       {{kConfigured, answers(ab(1))}}, {}, "", "local-override", std::string(kConfigured) + "/", 1, true, 1,
       {std::string(kConfigured) + "/", std::string(kConfigured) + "/"}, {0, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(data() / "gateway-policy.json");
    fs::remove_all(data() / "gateway-selection.json");
    fs::remove_all(data() / "gateway-override.json");
    probes_.clear();
    gateways_.calls.clear();
    gateways_.by_origin = k.answers;
    unhealthy_ = k.unhealthy;
    if (k.stored) store(*k.stored);
    if (k.override_url) put_override(*k.override_url, clock_.wall_ms() + 60'000);

    auto got = resolve();
    if (k.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->id, k.id);
      EXPECT_EQ(got->public_url, k.url);
      EXPECT_EQ(got->policy_revision, k.revision);
      EXPECT_EQ(got->used_local_override, k.used_override);
      EXPECT_EQ(got->selected_at_ms, clock_.wall_ms());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), k.error);
    }
    EXPECT_EQ(stored_revision(), k.stored_after);
    EXPECT_EQ(probes_, k.probes);
    if (!k.known_revisions.empty()) {
      std::vector<std::uint64_t> sent;
      for (const auto& call : gateways_.calls) sent.push_back(call.known_revision.value_or(999));
      EXPECT_EQ(sent, k.known_revisions);
    }
  }
}

TEST_F(GatewaySelectionTest, EverySelectionIsRecorded) {
  gateways_.by_origin = {{kConfigured, answers(ab(1))}, {"https://a.example", answers(ab(1))}};
  auto got = resolve();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(read_file(data() / "gateway-selection.json"), write_selection(*got).value());

  // An unwritable record does not undo the choice.
  fs::remove(data() / "gateway-selection.json");
  fs::create_directories(data() / "gateway-selection.json" / "occupied");
  auto again = resolve();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->id, "gw-a");
}

TEST_F(GatewaySelectionTest, NewerPolicyThatCannotBeStoredEndsTheCall) {
  gateways_.by_origin = {{kConfigured, answers(ab(1))}};
  fs::create_directories(data() / ("gateway-policy." + std::to_string(platform::current_process_id()) + ".tmp") /
                         "occupied");
  auto got = resolve();
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().empty());
  EXPECT_EQ(got.error().find("Gateway"), std::string::npos) << got.error();  // the bare OS text
  EXPECT_FALSE(fs::exists(data() / "gateway-policy.json"));
  EXPECT_EQ(probes_.size(), 1u);
}

TEST_F(GatewaySelectionTest, PreparationFailsInOrderBeforeAnyProbe) {
  struct Case {
    const char* name;
    std::string device = kDevice;
    std::string endpoint = kEndpoint;
    bool corrupt_policy = false;
    bool invalid_override = false;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"129-character device id, before any file", std::string(129, 'd'), kEndpoint, true, true,
       "Gateway policy device ID is invalid"},
      {"device id with a dot", "device.1", kEndpoint, false, false, "Gateway policy device ID is invalid"},
      {"unsupported route", kDevice, "https://cp.example/heartbeat", true, true,
       "configured heartbeat endpoint has an unsupported route"},
      {"endpoint without HTTPS origin", kDevice, "http://cp.example/agents/heartbeat", false, false,
       "configured Gateway endpoint is not a valid HTTPS origin"},
      {"stored policy before the override", kDevice, kEndpoint, true, true, "protected Gateway policy is invalid"},
      {"invalid override", kDevice, kEndpoint, false, true, "stored local Gateway override is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data());
    fs::remove(data() / "gateway-policy.json");
    fs::remove(data() / "gateway-override.json");
    if (c.corrupt_policy) write_file(data() / "gateway-policy.json", "{}");
    if (c.invalid_override) write_file(data() / "gateway-override.json", R"({"version":2})");
    probes_.clear();
    auto got = resolve(c.device, c.endpoint);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_TRUE(probes_.empty());
    // Damaged files are reported, never repaired or removed.
    EXPECT_EQ(fs::exists(data() / "gateway-override.json"), c.invalid_override);
    EXPECT_EQ(fs::exists(data() / "gateway-policy.json"), c.corrupt_policy);
  }
}

TEST_F(GatewaySelectionTest, ExpiredOverrideIsDeletedAndNotTried) {
  put_override("https://o.example", clock_.wall_ms());
  gateways_.by_origin = {{kConfigured, answers(ab(1))}, {"https://a.example", answers(ab(1))}};
  auto got = resolve();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->id, "gw-a");
  EXPECT_FALSE(fs::exists(data() / "gateway-override.json"));
  EXPECT_EQ(probes_, (std::vector<std::string>{kConfigured, "https://a.example"}));
}

TEST_F(GatewaySelectionTest, AgentPolicyGatewayAloneDecides) {
  const GatewayPolicy agent{1, 7,
                            {gw("x", "https://x.example", 30), gw("off", "https://off.example", 1, false),
                             gw("y", "https://y.example", 20)}};
  struct Case {
    const char* name;
    std::optional<std::string> override_url;
    std::set<std::string> unhealthy;
    std::string error;
    std::string id;
    bool used_override = false;
    std::vector<std::string> probes;
  };
  const std::vector<Case> cases = {
      {"first healthy in priority order", std::nullopt, {"https://y.example"}, "", "x", false,
       {"https://y.example", "https://x.example"}},
      {"override first, with the Agent policy's revision", "https://o.example", {}, "", "local-override", true,
       {"https://o.example"}},
      {"none healthy", "https://o.example", {"https://o.example", "https://x.example", "https://y.example"},
       "no current Agent Policy Gateway candidate passed normal TLS and health checks", "", false,
       {"https://o.example", "https://y.example", "https://x.example"}},
  };
  store(ab(1));
  const std::string stored_before = read_file(data() / "gateway-policy.json");
  gateways_.by_origin = {{"https://x.example", answers(ab(9))}, {"https://a.example", answers(ab(9))}};
  agent_policy_ = [&] { return Result<std::optional<GatewayPolicy>, std::string>(std::optional(agent)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data() / "gateway-override.json");
    if (c.override_url) put_override(*c.override_url, clock_.wall_ms() + 1000);
    probes_.clear();
    unhealthy_ = c.unhealthy;
    auto got = resolve();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->id, c.id);
      EXPECT_EQ(got->policy_revision, 7u);
      EXPECT_EQ(got->used_local_override, c.used_override);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(probes_, c.probes);
  }
  EXPECT_TRUE(gateways_.calls.empty());
  EXPECT_EQ(read_file(data() / "gateway-policy.json"), stored_before);

  agent_policy_ = [] { return Result<std::optional<GatewayPolicy>, std::string>(fail(std::string("Agent policy body invalid"))); };
  auto refused = resolve();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Agent policy body invalid");
}

TEST_F(GatewaySelectionTest, FetchPolicyRoundTripAndItsErrors) {
  const std::string origin = "https://a.example/";
  auto fetch = [&](std::uint64_t known) {
    return fetch_policy(gateways_, *creds_, *verifier_, origin, kApiRouteV2, kDevice, known, *clock_.clocks().wall);
  };

  gateways_.by_origin = {{"https://a.example", answers(ab(3))}};
  auto fetched = fetch(2);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched->policy, ab(3));
  EXPECT_EQ(fetched->verified_at_ms, clock_.wall_ms());
  EXPECT_EQ(fetched->signed_envelope.to_compact_text().value(), gateways_.last_inner);
  ASSERT_EQ(gateways_.calls.size(), 1u);
  EXPECT_EQ(gateways_.calls[0].url, "https://a.example/api/v2/agents/device-1/gateway-policy");
  EXPECT_EQ(gateways_.calls[0].token, kToken);
  EXPECT_EQ(gateways_.calls[0].known_revision, 2u);

  using M = Answer::Mode;
  const std::string rejected = "Admin Gateway policy signature rejected: ";
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: the Gateway refuses the connection
    std::string expected;
  };
  // The replay comes first: it repeats the envelope accepted just above.
  const std::vector<Case> cases = {
      {"replay", answers(M::kReplayLast), rejected + std::string(core::message(VerifyError::kReplayed))},
      {"transport failure", std::nullopt, "could not connect"},
      {"204", answers(M::kNoContent), "Gateway policy HTTP request did not succeed"},
      {"signed status 500", answers(M::kSignedStatus),
       "Admin-signed Gateway policy response status was not successful"},
      {"body no envelope", answers(M::kNotEnvelope), "Gateway policy response was not an Admin signed envelope"},
      {"expired", answers(M::kExpired), rejected + std::string(core::message(VerifyError::kNotCurrentlyValid))},
      {"other device", answers(M::kWrongDevice), rejected + std::string(core::message(VerifyError::kWrongDevice))},
      {"other kind", answers(M::kWrongKind), "Admin Gateway policy response kind was unexpected"},
      {"no body", answers(M::kNoBody), "Admin Gateway policy body is missing"},
      {"body no policy", answers(M::kBadBody), "Admin Gateway policy body is invalid"},
      {"invalid policy", answers(GatewayPolicy{1, 0, ab(1).gateways}),
       "unsupported Admin Gateway policy schema or revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateways_.by_origin.clear();
    if (c.answer) gateways_.by_origin["https://a.example"] = *c.answer;
    auto got = fetch(0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.expected);
  }

  TempDir other;
  auto without_token = AgentCredentials::open(other.path(), clock_.clocks());
  ASSERT_TRUE(without_token.ok());
  const std::size_t calls_before = gateways_.calls.size();
  auto missing = fetch_policy(gateways_, *without_token, *verifier_, origin, kApiRouteV2, kDevice, 0,
                              *clock_.clocks().wall);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "agent credential is missing for Gateway policy request");
  EXPECT_EQ(gateways_.calls.size(), calls_before);
}


// The real Agent-policy source: the cache file as configured_policy reads it.
TEST(ConfiguredAgentGatewayPolicy, ConvertsTheActivePolicysGatewayComponent) {
  testing::ScopedHostRoot host;
  namespace rap = remote_agent_policy;
  TempDir dir;
  AdminSigner signer;
  auto env = testing::policy_environment(dir.path(), signer);
  auto cache = [&](const rap::ResolvedAgentPolicy& policy) {
    const std::uint64_t now = now_ms();
    testing::write_policy_cache(dir.path(), rap::Record{now, testing::signed_policy(signer, policy, now)});
  };

  auto absent = configured_agent_gateway_policy();
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_EQ(*absent, std::nullopt);

  rap::ResolvedAgentPolicy with_gateway = testing::sample_agent_policy(12);
  ASSERT_TRUE(with_gateway.effective.gateway.has_value());
  with_gateway.effective.gateway->gateways.push_back({"gw-2", "https://gw2.example/", 3, false, std::string("turn-2")});
  cache(with_gateway);
  auto converted = configured_agent_gateway_policy();
  ASSERT_TRUE(converted.ok()) << converted.error();
  ASSERT_TRUE(converted->has_value());
  EXPECT_EQ(**converted, rap::to_gateway_policy(*with_gateway.effective.gateway, 12));
  EXPECT_EQ((*converted)->schema_version, 1u);
  EXPECT_EQ((*converted)->gateways.back().turn_profile_id, "turn-2");

  rap::ResolvedAgentPolicy without_gateway = testing::sample_agent_policy(13);
  without_gateway.effective.gateway.reset();
  cache(without_gateway);
  auto none = configured_agent_gateway_policy();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  rap::ResolvedAgentPolicy duplicate = testing::sample_agent_policy(14);
  duplicate.effective.gateway->gateways.push_back(duplicate.effective.gateway->gateways.front());
  cache(duplicate);
  auto refused = configured_agent_gateway_policy();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Gateway IDs, priorities, and addresses must be unique and valid");
}

}  // namespace
}  // namespace ostrel::core::gateway_policy
