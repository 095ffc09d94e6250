#include "policy/remote_console_policy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "eventually.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/environment.hpp"
#include "scoped_environment.hpp"
#include "support/admin_side.hpp"
#include "support/agent_policy_documents.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::remote_console_policy {
namespace {

namespace rap = remote_agent_policy;

TEST(RemoteConsolePolicy, ActivePolicyGivesItsRevisionAndFlagsAnythingElseTheClosedDefault) {
  rap::ResolvedAgentPolicy policy = testing::sample_agent_policy(12);
  policy.effective.console = {true, true};
  const RemoteConsolePolicy closed{1, 1, false, false};
  const struct {
    const char* name;
    Result<rap::ConfiguredPolicy, std::string> configured;
    RemoteConsolePolicy expected;
  } cases[] = {
      {"active", rap::ConfiguredPolicy{rap::ConfiguredPolicyState::kActive, policy, 5}, {1, 12, true, true}},
      {"absent", rap::ConfiguredPolicy{}, closed},
      {"lapsed", rap::ConfiguredPolicy{rap::ConfiguredPolicyState::kLapsed, std::nullopt, std::nullopt}, closed},
      {"rejected", rap::ConfiguredPolicy{rap::ConfiguredPolicyState::kRejected, std::nullopt, std::nullopt}, closed},
      {"error", fail(std::string("Agent policy cache invalid")), closed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_configured(c.configured), c.expected) << c.name;
  }
}


using rap::FailureCategory;
using namespace std::chrono_literals;

constexpr const char* kDevice = "device-1";
constexpr const char* kKeyId = "admin-signing-1";
constexpr const char* kBase = "https://gw.example/api/v2/";
constexpr const char* kPolicyPath = "/api/v2/agents/device-1/console-policy";
constexpr const char* kStatusPath = "/api/v2/agents/device-1/console-policy/status";
constexpr const char* kEventsPath = "/api/v2/agents/device-1/desktop-events";

std::string compact(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

// The Gateway side: opens each sealed request and answers per path. The
// answers are set before a runtime thread posts; `paths` may be read while
// it does.
class ConsoleGateway final : public HeartbeatTransport {
 public:
  struct Answer {
    std::uint16_t signed_status = 200;
    std::string body = "{}";
    bool transport_failure = false;
    bool empty = false;
  };
  explicit ConsoleGateway(const testing::AdminSide& admin) : admin_(admin) {}

  Result<std::string, std::string> enroll_json(std::string_view, std::string_view) override {
    return fail(std::string("unused"));
  }
  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                std::string_view) override {
    const std::string path(url.substr(std::string_view("https://gw.example").size()));
    const Bytes plain = admin_.open_request(path, body);
    auto request = json::parse(std::string(plain.begin(), plain.end()));
    json::Value payload = request ? *request->find("payload") : json::Value();
    {
      std::lock_guard lock(mutex_);
      requests.push_back({path, payload});
    }
    Answer a = answers.count(path) ? answers[path](payload) : Answer{};
    if (a.transport_failure) return fail(std::string("connection refused"));
    if (a.empty) return HeartbeatReply{"", 200};
    return HeartbeatReply{admin_.sealed_reply(path, a.signed_status, a.body, "r-" + std::to_string(requests.size())),
                          200};
  }

  // The requests so far, while a runtime thread may post.
  std::vector<std::pair<std::string, json::Value>> posted() const {
    std::lock_guard lock(mutex_);
    return requests;
  }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& [p, payload] : posted()) n += p == path ? 1 : 0;
    return n;
  }

  std::map<std::string, std::function<Answer(const json::Value&)>> answers;
  std::vector<std::pair<std::string, json::Value>> requests;

 private:
  const testing::AdminSide& admin_;
  mutable std::mutex mutex_;
};

class ConsoleRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    serve(policy_text(3, true, false));
    runtime_ = std::make_unique<Runtime>(RuntimeSettings{kBase, kDevice, admin_.data_directory(), kKeyId,
                                                         admin_.signer().public_key_b64()},
                                         admin_.credentials(), gateway_, clock_.clocks(),
                                         [this](std::string_view l) { logs_.emplace_back(l); },
                                         [this] { return enforced_; });
  }
  RuntimeSettings settings() const {
    return {kBase, kDevice, admin_.data_directory(), kKeyId, admin_.signer().public_key_b64()};
  }

  // A signed console policy envelope issued now.
  std::string policy_text(std::uint64_t revision, bool login, bool secure, std::uint64_t lease_ms = 60000,
                          std::string kind = "console_policy", std::string extra = "") {
    testing::PolicyPayload p;
    p.device_id = kDevice;
    p.message_id = "console-" + std::to_string(++issued_);
    p.issued_at_ms = clock_.wall_ms();
    p.expires_at_ms = clock_.wall_ms() + lease_ms;
    p.kind = std::move(kind);
    p.body = R"({"schema_version":1,"revision":)" + std::to_string(revision) + R"(,"allow_login_input":)" +
             (login ? "true" : "false") + R"(,"allow_secure_desktop_input":)" + (secure ? "true" : "false") + "}";
    p.extra_members = std::move(extra);
    return admin_.signed_text(testing::payload_text(p));
  }
  void serve(std::string envelope) {
    gateway_.answers[kPolicyPath] = [envelope](const json::Value&) { return ConsoleGateway::Answer{200, envelope}; };
  }
  std::filesystem::path cache() const { return admin_.data_directory() / std::string(kCacheFileName); }
  std::optional<std::uint64_t> cached_revision() {
    auto record = rap::read_record(cache(), kMaxCacheBytes);
    if (!record || !record->has_value()) return std::nullopt;
    auto v = remote_console_policy::verify(**record, kDevice, kKeyId, admin_.signer().public_key_b64(), (*record)->accepted_at_ms);
    return v ? std::optional<std::uint64_t>(v->policy.revision) : std::nullopt;
  }
  std::vector<json::Value> status_reports() const {
    std::vector<json::Value> out;
    for (const auto& [path, payload] : gateway_.requests) {
      if (path == kStatusPath) out.push_back(payload);
    }
    return out;
  }

  FakeClock clock_;
  testing::AdminSide admin_{clock_, kDevice, kKeyId};
  ConsoleGateway gateway_{admin_};
  std::unique_ptr<Runtime> runtime_;
  // What input admission applies: the Agent policy's console flags.
  RemoteConsolePolicy enforced_{1, 8, true, false};
  std::vector<std::string> logs_;
  int issued_ = 0;
  testing::ScopedEnvironment consent_{{{std::string(kConsentVariable), std::nullopt}}};
};

TEST_F(ConsoleRuntime, RefreshStoresThePolicyAndReportsItsEffectiveValues) {
  ASSERT_TRUE(runtime_->refresh().ok());
  EXPECT_EQ(cached_revision(), 3u);
  const std::string text = testing::read_file(cache());
  EXPECT_EQ(text.rfind(R"({"accepted_at_ms":)" + std::to_string(clock_.wall_ms()) + R"(,"envelope":{)", 0), 0u);
  ASSERT_EQ(gateway_.requests.size(), 2u);
  EXPECT_EQ(compact(gateway_.requests[0].second), "{}");
  EXPECT_EQ(compact(status_reports().at(0)),
            R"({"schema_version":1,"desired_revision":3,"applied_revision":3,"allow_login_input":true,)"
            R"("allow_secure_desktop_input":false,"effective_login_input":true,"effective_secure_desktop_input":false,)"
            R"("secure_desktop_reason":"admin_denied","applied_at_ms":)" + std::to_string(clock_.wall_ms()) + "}");
  EXPECT_TRUE(logs_.empty());
  EXPECT_FALSE(std::filesystem::exists(pid_temporary_path(cache())));
}

TEST_F(ConsoleRuntime, LocalConsentForTheSecureDesktop) {
  enforced_.allow_secure_desktop_input = true;
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "local_consent_missing"}, {"true", "local_consent_missing"}, {" 1", "local_consent_missing"},
      {"1", "allowed"}};
  std::uint64_t revision = 10;
  for (const auto& [value, reason] : cases) {
    if (value) {
      platform::set_env(kConsentVariable, *value);
    } else {
      platform::unset_env(kConsentVariable);
    }
    serve(policy_text(++revision, false, true));
    ASSERT_TRUE(runtime_->refresh().ok());
    const json::Value report = status_reports().back();
    EXPECT_EQ(report.find("secure_desktop_reason")->as_string(), reason) << value.value_or("(unset)");
    EXPECT_EQ(report.find("effective_secure_desktop_input")->as_bool(), std::string(reason) == "allowed");
  }
}

TEST_F(ConsoleRuntime, TheReportTellsWhatInputAdmissionApplies) {
  // The console policy's flags are reported as asked; the effective values
  // are the Agent policy's, which input admission follows.
  platform::set_env(kConsentVariable, "1");
  struct Case {
    bool login, secure;                  // the console policy
    bool enforced_login, enforced_secure;  // the Agent policy's console component
    bool effective_login, effective_secure;
    const char* reason;
  };
  const Case cases[] = {
      {true, true, true, true, true, true, "allowed"},
      {true, true, false, false, false, false, "admin_denied"},
      {false, false, true, true, true, true, "allowed"},
      {false, true, false, false, false, false, "admin_denied"},
  };
  std::uint64_t revision = 20;
  for (const Case& c : cases) {
    enforced_ = {1, 8, c.enforced_login, c.enforced_secure};
    serve(policy_text(++revision, c.login, c.secure));
    ASSERT_TRUE(runtime_->refresh().ok());
    const json::Value report = status_reports().back();
    const std::string name = std::to_string(revision);
    EXPECT_EQ(report.find("desired_revision")->as_number().as_u64(), revision) << name;
    EXPECT_EQ(report.find("applied_revision")->as_number().as_u64(), revision) << name;
    EXPECT_EQ(report.find("allow_login_input")->as_bool(), c.login) << name;
    EXPECT_EQ(report.find("allow_secure_desktop_input")->as_bool(), c.secure) << name;
    EXPECT_EQ(report.find("effective_login_input")->as_bool(), c.effective_login) << name;
    EXPECT_EQ(report.find("effective_secure_desktop_input")->as_bool(), c.effective_secure) << name;
    EXPECT_EQ(report.find("secure_desktop_reason")->as_string(), c.reason) << name;
  }
}

TEST_F(ConsoleRuntime, RefreshFailureCategories) {
  ASSERT_TRUE(runtime_->refresh().ok());  // revision 3, login true, secure false
  struct Case {
    const char* name;
    std::function<void()> arrange;
    FailureCategory category;
    std::uint64_t cached;  // revision in the cache afterwards
  };
  const Case cases[] = {
      {"lease of 121 s", [&] { serve(policy_text(4, true, false, 121000)); }, FailureCategory::kValidation, 3},
      {"another kind", [&] { serve(policy_text(4, true, false, 60000, "agent_policy")); }, FailureCategory::kValidation, 3},
      {"with a session id", [&] { serve(policy_text(4, true, false, 60000, "console_policy", R"(,"session_id":"s")")); },
       FailureCategory::kValidation, 3},
      {"lower revision", [&] { serve(policy_text(2, true, false)); }, FailureCategory::kValidation, 3},
      {"same revision, flag changed", [&] { serve(policy_text(3, true, true)); }, FailureCategory::kValidation, 3},
      {"signed 404", [&] {
         gateway_.answers[kPolicyPath] = [](const json::Value&) { return ConsoleGateway::Answer{404, "{}"}; };
       }, FailureCategory::kValidation, 3},
      {"no envelope", [&] {
         gateway_.answers[kPolicyPath] = [](const json::Value&) { return ConsoleGateway::Answer{200, "[]"}; };
       }, FailureCategory::kValidation, 3},
      {"transport", [&] {
         gateway_.answers[kPolicyPath] = [](const json::Value&) { return ConsoleGateway::Answer{200, "", true}; };
       }, FailureCategory::kTransport, 3},
      {"empty reply", [&] {
         gateway_.answers[kPolicyPath] = [](const json::Value&) { return ConsoleGateway::Answer{200, "", false, true}; };
       }, FailureCategory::kOpen, 3},
      {"status refused", [&] {
         serve(policy_text(5, true, false));
         gateway_.answers[kStatusPath] = [](const json::Value&) { return ConsoleGateway::Answer{500, "{}"}; };
       }, FailureCategory::kTransport, 5},
      {"higher revision replaces", [&] {
         gateway_.answers.erase(kStatusPath);
         serve(policy_text(6, false, false));
       }, FailureCategory::kValidation, 6},
  };
  for (const Case& c : cases) {
    logs_.clear();
    c.arrange();
    auto r = runtime_->refresh();
    if (std::string(c.name) == "higher revision replaces") {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.category) << c.name;
      EXPECT_EQ(logs_, std::vector<std::string>{"console policy refresh failed (category=" +
                                                std::string(rap::to_string(c.category)) +
                                                "); no expired grant is used"})
          << c.name;
    }
    EXPECT_EQ(cached_revision(), c.cached) << c.name;
  }
}

TEST_F(ConsoleRuntime, TheCacheIsCheckedAgainstItsOwnAcceptance) {
  ASSERT_TRUE(runtime_->refresh().ok());
  // Three minutes later the stored record is past its lease but still verifies
  // as of its own acceptance time.
  clock_.advance(180s);
  serve(policy_text(4, true, false));
  EXPECT_TRUE(runtime_->refresh().ok());
  EXPECT_EQ(cached_revision(), 4u);

  // A damaged or oversized cache blocks every refresh and is left alone.
  for (const std::string& text : {std::string("{\"accepted_at_ms\":1}"), std::string(16385, ' ')}) {
    testing::write_file(cache(), text);
    serve(policy_text(9, true, false));
    auto r = runtime_->refresh();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), FailureCategory::kCache);
    EXPECT_EQ(testing::read_file(cache()), text);
  }
}

TEST_F(ConsoleRuntime, DeliveriesAndTheLoop) {
  Event e{"0f8fad5b-d9cb-469f-a165-70867728950e", "session-1", 2, 7, "user_desktop", true, clock_.wall_ms()};
  std::uint16_t status = 200;
  gateway_.answers[kEventsPath] = [&](const json::Value& payload) {
    EXPECT_EQ(compact(payload), compact(e.to_json()));
    return ConsoleGateway::Answer{status, "{}"};
  };
  const std::pair<std::uint16_t, Runtime::Delivery> cases[] = {
      {200, Runtime::Delivery::kDelivered}, {404, Runtime::Delivery::kUnassociated},
      {409, Runtime::Delivery::kUnassociated}, {500, Runtime::Delivery::kRetry}, {204, Runtime::Delivery::kRetry}};
  for (const auto& [answer, delivery] : cases) {
    status = answer;
    EXPECT_EQ(runtime_->deliver(e), delivery) << answer;
  }
  EXPECT_EQ(std::count(logs_.begin(), logs_.end(), "desktop audit event could not be associated with an active session"), 2);
  clock_.advance(std::chrono::milliseconds(kEventExpiryMs + 1));
  const std::size_t posts = gateway_.requests.size();
  EXPECT_EQ(runtime_->deliver(e), Runtime::Delivery::kExpired);
  EXPECT_EQ(gateway_.requests.size(), posts);
  EXPECT_EQ(logs_.back(), "desktop audit event expired before delivery");

  // The loop: a refresh at once, the pending event kept after a failure and
  // sent on the next pass; the next refresh 30 s after the first.
  gateway_.requests.clear();
  serve(policy_text(4, true, false));
  e.occurred_at_ms = clock_.wall_ms();
  EventQueue queue;
  const std::atomic<bool> stop{false};
  ASSERT_EQ(queue.offer(e), EventQueue::Offer::kAccepted);
  status = 503;
  runtime_->step(queue, stop);
  status = 200;
  runtime_->step(queue, stop);
  runtime_->step(queue, stop);  // nothing pending: waits for the queue
  std::vector<std::string> paths;
  for (const auto& [path, payload] : gateway_.requests) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{kPolicyPath, kStatusPath, kEventsPath, kEventsPath}));
  clock_.advance(kRefreshInterval);
  serve(policy_text(5, true, false));
  runtime_->step(queue, stop);
  EXPECT_EQ(gateway_.requests.size(), 6u);
}

// Every wait that watches a flag lasts until the flag is set; a wait that
// watches none is counted and returns at once.
class StopOnlySleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds) override { ++unwatched; }
  bool sleep_watching(const std::atomic<bool>& stop, std::chrono::nanoseconds, std::chrono::nanoseconds) override {
    ++watched;
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    return true;
  }
  std::atomic<int> unwatched{0};
  std::atomic<int> watched{0};
};

TEST_F(ConsoleRuntime, AStopEndsTheRetryWaitAndTheRunWithoutAnotherDelivery) {
  gateway_.answers[kEventsPath] = [](const json::Value&) { return ConsoleGateway::Answer{503, "{}"}; };
  StopOnlySleeper sleeper;
  Clocks clocks = clock_.clocks();
  clocks.sleeper = &sleeper;
  Runtime runtime(settings(), admin_.credentials(), gateway_, clocks, [](std::string_view) {},
                  [this] { return enforced_; });
  EventQueue queue;
  ASSERT_EQ(queue.offer(Event{"0f8fad5b-d9cb-469f-a165-70867728950e", "s", 1, 1, "desktop", true, clock_.wall_ms()}),
            EventQueue::Offer::kAccepted);
  std::atomic<bool> stop{false};
  std::thread thread([&] { runtime.run(queue, stop); });
  // The refused delivery leaves the runtime in its retry wait.
  EXPECT_TRUE(testing::eventually([&] { return sleeper.watched.load() > 0; }, 30s));
  request_stop(stop);
  queue.close();
  thread.join();
  EXPECT_EQ(sleeper.unwatched.load(), 0);
  EXPECT_EQ(sleeper.watched.load(), 1);
  EXPECT_EQ(gateway_.count(kEventsPath), 1u);
}

TEST_F(ConsoleRuntime, TheHostStartsStopsAndStartsAgain) {
  RuntimeHost host(&gateway_, clock_.clocks(), [](std::string_view) {}, [this] { return enforced_; });
  // Nothing runs yet: a report is dropped, a stop does nothing.
  host.report("s", 1, 1, "desktop", true);
  EXPECT_FALSE(host.stop());

  ASSERT_TRUE(host.start(settings(), admin_.credentials()).ok());
  auto again = host.start(settings(), admin_.credentials());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "console management runtime already started");
  host.report("s", 1, 2, "desktop", true);
  ASSERT_TRUE(testing::eventually([&] { return gateway_.count(kEventsPath) == 1; }, 30s));
  EXPECT_GE(gateway_.count(kStatusPath), 1u);  // the first refresh came at once

  // The stop joins the thread, which waited for the next event.
  EXPECT_TRUE(host.stop());
  EXPECT_FALSE(host.stop());
  const auto stopped = gateway_.posted().size();
  host.report("s", 1, 3, "locked", false);  // dropped without a word
  EXPECT_EQ(gateway_.posted().size(), stopped);

  // A new start: a fresh queue and a fresh refresh; the state reported last
  // before the stop is queued again, as nothing remembers it.
  ASSERT_TRUE(host.start(settings(), admin_.credentials()).ok());
  host.report("s", 1, 2, "desktop", true);
  ASSERT_TRUE(testing::eventually([&] { return gateway_.count(kEventsPath) == 2; }, 30s));
  EXPECT_TRUE(host.stop());
  EXPECT_EQ(gateway_.count(kEventsPath), 2u);
  EXPECT_EQ(gateway_.count(kPolicyPath), 2u);
}

TEST(ConsoleEvents, ReportRulesAndTheQueue) {
  // Without a started runtime, nothing happens at all.
  report_event("s", 1, 1, "user_desktop", true);

  FakeClock clock;
  auto queue = std::make_shared<EventQueue>();
  std::vector<std::string> logs;
  EventReporter reporter(queue, *clock.clocks().wall, [&](std::string_view l) { logs.emplace_back(l); });
  reporter.report("s", 1, 1, "user_desktop", true);
  reporter.report("s", 1, 1, "user_desktop", true);  // the same: not queued again
  EXPECT_EQ(queue->size(), 1u);
  reporter.report("s", 0, 1, "x", true);
  reporter.report("s", 1, 0, "x", true);
  reporter.report("s", 1, kMaxIdentifier + 1, "x", true);
  reporter.report("s", kMaxIdentifier + 1, 1, "x", true);
  EXPECT_EQ(queue->size(), 1u);
  reporter.report("s", kMaxIdentifier, kMaxIdentifier, "secure_desktop", false);
  EXPECT_EQ(queue->size(), 2u);
  auto first = queue->pop(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->occurred_at_ms, clock.wall_ms());
  EXPECT_EQ(first->event_id.size(), 36u);
  EXPECT_EQ(first->event_id[14], '4');

  // A full queue refuses and logs; the refused state is offered again.
  EventQueue* q = queue.get();
  while (q->size() < kQueueCapacity) {
    ASSERT_EQ(q->offer(Event{}), EventQueue::Offer::kAccepted);
  }
  reporter.report("s", 1, 2, "login_screen", true);
  EXPECT_EQ(logs, std::vector<std::string>{"desktop audit outbox full; current state will retry"});
  (void)q->pop(0ms);
  reporter.report("s", 1, 2, "login_screen", true);
  EXPECT_EQ(q->size(), kQueueCapacity);
  EXPECT_EQ(logs.size(), 1u);
  q->close();
  reporter.report("s", 1, 3, "login_screen", true);  // dropped silently
  EXPECT_EQ(logs.size(), 1u);
}

TEST(ConsolePolicyBody, StrictKeysAndVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"schema_version":1,"revision":1,"allow_login_input":false,"allow_secure_desktop_input":true})", nullptr},
      {R"({"schema_version":1,"revision":9007199254740991,"allow_login_input":false,"allow_secure_desktop_input":true})", nullptr},
      {R"({"schema_version":2,"revision":1,"allow_login_input":false,"allow_secure_desktop_input":true})",
       "unsupported console policy version"},
      {R"({"schema_version":1,"revision":0,"allow_login_input":false,"allow_secure_desktop_input":true})",
       "unsupported console policy version"},
      {R"({"schema_version":1,"revision":9007199254740992,"allow_login_input":false,"allow_secure_desktop_input":true})",
       "unsupported console policy version"},
      {R"({"schema_version":1,"revision":1,"allow_login_input":false})", "console policy body invalid"},
      {R"({"schema_version":1,"revision":1,"allow_login_input":false,"allow_secure_desktop_input":true,"x":1})",
       "console policy body invalid"},
  };
  for (const auto& [text, error] : cases) {
    auto read = RemoteConsolePolicy::read(json::parse(text).value());
    if (error) {
      ASSERT_FALSE(read.ok()) << text;
      EXPECT_EQ(read.error(), error) << text;
    } else {
      EXPECT_TRUE(read.ok()) << text;
    }
  }
}

}  // namespace
}  // namespace ostrel::core::remote_console_policy
