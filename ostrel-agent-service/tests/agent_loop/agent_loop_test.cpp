#include "agent_loop/agent_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include "agent_loop/agent_loop_environment.hpp"
#include "base/encoding.hpp"
#include "base/polling.hpp"
#include "support/admin_signing.hpp"
#include "support_runtime/runtime_config.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using core::HeartbeatError;
namespace rap = core::remote_agent_policy;

constexpr const char* kControl = "https://cp.example.test/api/v2/agents/heartbeat";
constexpr const char* kGatewayControl = "https://gw.example.test/api/v2/agents/heartbeat";

ServiceConfig test_config(std::chrono::seconds interval = 30s) {
  ServiceConfig config;
  config.control_endpoint = kControl;
  config.api_origin = "https://cp.example.test";
  config.device_id = "device-7";
  config.data_directory = "/data";
  config.heartbeat_interval = interval;
  return config;
}

std::uint64_t ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Records the loop's calls as a trace ("resolve", "wait 1234", "publish
// [caps]", "start input https://...") and its log lines; scripted answers
// come from queues whose last answer repeats.
class FakeEnvironment final : public AgentLoopEnvironment {
 public:
  explicit FakeEnvironment(std::atomic<bool>& stop) : stop_(stop) {}
  ~FakeEnvironment() override { released_->store(true); }

  // --- script ---
  bool token = true;
  bool tombstone = false;
  std::optional<std::string> resume_error, finalize_error, verifier_error, credentials_error, support_error,
      publisher_error, rebuild_error, reconcile_error;
  bool status_manager_ok = true;
  bool policy_worker_ok = true;
  bool tray_ok = true;
  std::optional<std::filesystem::path> executable = std::filesystem::path("/opt/ostrel/ostrel-agent-service.exe");
  bool inventory_ok = true;
  std::optional<std::uint64_t> active_revision;
  bool marker_ok = true;
  bool cua = false;
  bool retirement_confirmed = false;
  std::deque<Status<HeartbeatError>> publish_results;  // empty: success
  std::deque<Status<HeartbeatError>> enroll_results;   // empty: success, which grants a token
  std::deque<Result<SelectedGateway, std::string>> selections;  // empty: gw-1 without revision
  std::deque<Result<std::optional<std::uint64_t>, std::string>> gateway_policies;  // empty: none
  std::chrono::milliseconds publish_duration{0};
  bool lose_token_on_publish = false;
  bool control_unbuildable = false;
  // The loop is stopped when this many publish calls have been made.
  int stop_after_publishes = -1;
  int stop_after_resolves = -1;
  int stop_after_enrolls = -1;

  // --- observations ---
  std::vector<std::string> trace;
  std::vector<std::string> lines;
  std::vector<ServiceConfig> publisher_configs;
  std::vector<std::string> marks;
  int publishes = 0, resolves = 0, enrolls = 0;

  core::FakeClock clock;

  core::Clocks clocks() override {
    core::Clocks c = clock.clocks();
    inner_sleeper_ = c.sleeper;
    c.sleeper = &sleeper_;
    return c;
  }
  void log_event(std::string_view line) override { lines.emplace_back(line); }

  bool retirement_tombstone_present(const std::filesystem::path&) override { return tombstone; }
  Status<std::string> resume_retired_cleanup(const std::filesystem::path&) override {
    record("resume");
    return answer(resume_error);
  }
  Status<std::string> finalize_verified_retirement(const std::filesystem::path&) override {
    record("finalize");
    return answer(finalize_error);
  }
  Status<std::string> build_verifier(const ServiceConfig&) override { return answer(verifier_error); }
  Status<std::string> open_credentials(const ServiceConfig&) override { return answer(credentials_error); }
  Status<std::string> init_support_runtime(const ServiceConfig&) override { return answer(support_error); }
  std::optional<SupportStatusGuard> start_support_status_manager() override {
    if (!status_manager_ok) return std::nullopt;
    return SupportStatusGuard::start(idle_body());
  }
  std::optional<AgentPolicyWorkerGuard> start_agent_policy_worker(const std::string& api_base,
                                                                   const ServiceConfig&) override {
    policy_api_base = api_base;
    if (!policy_worker_ok) return std::nullopt;
    return AgentPolicyWorkerGuard::start(idle_body());
  }
  std::optional<std::filesystem::path> executable_path() override { return executable; }
  std::optional<TraySupervisorGuard> start_tray_supervisor(const std::filesystem::path& admin_program,
                                                           const ServiceConfig&) override {
    tray_program = admin_program;
    if (!tray_ok) return std::nullopt;
    return TraySupervisorGuard::start(idle_body());
  }
  Status<std::string> create_publisher(const ServiceConfig& config) override {
    publisher_configs.push_back(config);
    return answer(publisher_configs.size() == 1 ? publisher_error : rebuild_error);
  }
  bool has_agent_token() override { return token; }
  Status<std::string> reconcile_identity_state() override {
    record("reconcile");
    return answer(reconcile_error);
  }
  Result<core::inventory::HostInventory, core::inventory::InventoryError> collect_inventory() override {
    record("collect");
    if (!inventory_ok) return fail(core::inventory::InventoryError::unsupported());
    core::inventory::HostInventory inventory;
    inventory.capabilities = {"base"};
    return inventory;
  }
  std::optional<std::uint64_t> active_agent_policy_revision() override { return active_revision; }
  Status<std::string> mark_agent_policy_component(rap::AgentPolicyComponent component, std::uint64_t revision,
                                                  rap::AgentPolicyComponentState state,
                                                  std::optional<rap::AgentPolicyComponentReason> reason) override {
    std::string mark = std::string(rap::to_string(component)) + " " + std::to_string(revision) + " " +
                       std::string(rap::to_string(state));
    if (reason) mark += " " + std::string(rap::to_string(*reason));
    marks.push_back(mark);
    if (!marker_ok) return fail(std::string("marker failed"));
    return {};
  }
  bool desktop_cua_capability_available() override { return cua; }
  Status<HeartbeatError> enroll(const core::inventory::HostInventory&) override {
    record("enroll");
    ++enrolls;
    if (enrolls == stop_after_enrolls) core::request_stop(stop_);
    Status<HeartbeatError> result = next(enroll_results, Status<HeartbeatError>());
    if (result.ok()) token = true;
    return result;
  }
  Status<HeartbeatError> publish(const core::inventory::HostInventory& inventory) override {
    std::string caps;
    for (const std::string& cap : inventory.capabilities) caps += (caps.empty() ? "" : ",") + cap;
    record("publish [" + caps + "]");
    ++publishes;
    if (publishes == stop_after_publishes) core::request_stop(stop_);
    clock.advance(publish_duration);
    if (lose_token_on_publish) token = false;
    return next(publish_results, Status<HeartbeatError>());
  }
  Status<std::string> write_update_readiness(const std::filesystem::path&) override {
    ++readiness_writes;
    return {};
  }
  Result<SelectedGateway, std::string> resolve_startup_gateway(const ServiceConfig&) override {
    record("resolve");
    ++resolves;
    if (resolves == stop_after_resolves) core::request_stop(stop_);
    return next(selections,
                Result<SelectedGateway, std::string>(SelectedGateway{"gw-1", "https://gw.example.test/", {}}));
  }
  bool check_server_retirement() override {
    record("check-retirement");
    return retirement_confirmed;
  }
  Result<std::optional<std::uint64_t>, std::string> configured_agent_gateway_policy_revision() override {
    record("policy-check");
    return next(gateway_policies, Result<std::optional<std::uint64_t>, std::string>(std::optional<std::uint64_t>()));
  }
  std::optional<ThreadBody> worker_body(WorkerSlot slot, const ServiceConfig& config) override {
    if (control_unbuildable && slot == WorkerSlot::kRemoteCommand) return std::nullopt;
    std::string endpoint = slot == WorkerSlot::kCapture ? config.frame_control_endpoint.value_or("?")
                                                        : config.control_endpoint;
    record("start " + std::string(slot_name(slot)) + " " + endpoint);
    return idle_body();
  }

  std::string policy_api_base;
  std::filesystem::path tray_program;
  int readiness_writes = 0;

  // Waits in the trace, in whole milliseconds.
  std::vector<std::uint64_t> waits() const {
    std::vector<std::uint64_t> out;
    for (const std::string& event : trace) {
      if (event.rfind("wait ", 0) == 0) out.push_back(std::stoull(event.substr(5)));
    }
    return out;
  }
  bool logged(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::size_t count(std::string_view event) const {
    return static_cast<std::size_t>(std::count(trace.begin(), trace.end(), event));
  }
  std::size_t index_of(std::string_view event, std::size_t from = 0) const {
    for (std::size_t i = from; i < trace.size(); ++i) {
      if (trace[i] == event) return i;
    }
    return trace.size();
  }

 private:
  struct RecordingSleeper final : core::Sleeper {
    FakeEnvironment* owner;
    explicit RecordingSleeper(FakeEnvironment* o) : owner(o) {}
    void sleep_for(std::chrono::nanoseconds d) override {
      owner->pending_sleep_ += d;
      owner->inner_sleeper_->sleep_for(d);
      if (owner->on_sleep) owner->on_sleep();
    }
  };

 public:
  std::function<void()> on_sleep;
  void flush_wait() {
    if (pending_sleep_ > std::chrono::nanoseconds::zero()) {
      trace.push_back("wait " + std::to_string(ms(pending_sleep_)));
      pending_sleep_ = {};
    }
  }

 private:
  void record(std::string event) {
    flush_wait();
    trace.push_back(std::move(event));
  }
  static Status<std::string> answer(const std::optional<std::string>& error) {
    if (error) return fail(*error);
    return {};
  }
  template <typename T>
  static T next(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T value = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return value;
  }
  ThreadBody idle_body() {
    return [released = released_](const std::atomic<bool>& stop) {
      while (!stop.load() && !released->load()) std::this_thread::sleep_for(1ms);
    };
  }

  std::atomic<bool>& stop_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  core::Sleeper* inner_sleeper_ = nullptr;
  RecordingSleeper sleeper_{this};
  std::chrono::nanoseconds pending_sleep_{0};
};

class AgentLoopTest : public ::testing::Test {
 protected:
  void run(const ServiceConfig& config) {
    run_agent_with(config, stop, env);
    env.flush_wait();
  }
  std::uint64_t initial_offset_ms() const {
    return ms(core::AdaptivePoll::phase("device-7", kInitialPhaseName, kInitialOffsetBound));
  }

  std::atomic<bool> stop{false};
  FakeEnvironment env{stop};
};

const HeartbeatError kUnreachable = HeartbeatError::transport("connection refused");

// ---- waits and offsets ----

TEST(AgentLoopWaitTest, WaitOrStopSlicesAndSeesTheFlag) {
  core::FakeClock clock;
  auto clocks = clock.clocks();
  std::atomic<bool> stop{false};
  EXPECT_FALSE(wait_or_stop(stop, 1100ms, *clocks.sleeper));
  EXPECT_EQ(clock.sleep_calls(), 5u);  // 4 x 250 ms + 100 ms
  EXPECT_EQ(clock.slept(), 1100ms);
  core::request_stop(stop);
  EXPECT_TRUE(wait_or_stop(stop, 10s, *clocks.sleeper));
  EXPECT_EQ(clock.sleep_calls(), 5u);
}

TEST(AgentLoopWaitTest, PeriodicWaitStaysWithinTheIntervalMinusItsOffsetBound) {
  struct Case {
    std::chrono::seconds interval;
    std::chrono::milliseconds low, high;
  };
  for (const Case& c : {Case{30s, 27000ms, 30000ms}, Case{5s, 4500ms, 5000ms}, Case{300s, 297000ms, 300000ms}}) {
    for (const char* device : {"device-7", "a", "another-device", "zz-9"}) {
      SCOPED_TRACE(std::string(device) + " " + std::to_string(c.interval.count()));
      auto wait = periodic_wait(device, c.interval);
      EXPECT_GE(wait, c.low);
      EXPECT_LE(wait, c.high);
      auto bound = std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(c.interval) / 10, 3s);
      EXPECT_EQ(wait, c.interval - core::AdaptivePoll::phase(device, kPeriodicPhaseName, bound));
    }
  }
}

TEST(AgentLoopWaitTest, BackoffStartsAtTheIntervalWithinOneToSixtySeconds) {
  EXPECT_EQ(initial_backoff(5s), 5s);
  EXPECT_EQ(initial_backoff(30s), 30s);
  EXPECT_EQ(initial_backoff(300s), 60s);
  EXPECT_EQ(initial_backoff(0s), 1s);
}

TEST(AgentLoopWaitTest, PolicyApiBasePrefersTheFrameControlEndpoint) {
  ServiceConfig config = test_config();
  EXPECT_EQ(agent_policy_api_base(config), "https://cp.example.test/api/v2");
  config.control_endpoint = "https://cp.example.test/agents/heartbeat/agents/heartbeat";
  EXPECT_EQ(agent_policy_api_base(config), "https://cp.example.test");
  config.frame_control_endpoint = "https://frames.example.test/api/v2";
  EXPECT_EQ(agent_policy_api_base(config), "https://frames.example.test/api/v2");
}

// ---- start-up ----

TEST_F(AgentLoopTest, StartupFailuresEndWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(FakeEnvironment&)> arrange;
    std::vector<std::string> expected_lines;
  };
  const std::vector<Case> cases = {
      {"tombstone", [](FakeEnvironment& e) { e.tombstone = true; },
       {"Ostrel installation has a verified retirement tombstone; service will not re-enroll"}},
      {"tombstone with pending cleanup",
       [](FakeEnvironment& e) {
         e.tombstone = true;
         e.resume_error = "retirement ACK remains retryable: offline";
       },
       {"Retired installation cleanup remains pending: retirement ACK remains retryable: offline",
        "Ostrel installation has a verified retirement tombstone; service will not re-enroll"}},
      {"verifier", [](FakeEnvironment& e) { e.verifier_error = "bad key"; },
       {"Ostrel admin signing key configuration rejected: bad key"}},
      {"credentials", [](FakeEnvironment& e) { e.credentials_error = "denied"; },
       {"Ostrel credential storage could not be opened: denied"}},
      {"publisher", [](FakeEnvironment& e) { e.publisher_error = "Admin signing public key is invalid"; },
       {"Ostrel service configuration rejected: Admin signing public key is invalid"}},
      {"reconcile", [](FakeEnvironment& e) { e.reconcile_error = "mismatch"; },
       {"Ostrel protected identity reconciliation failed: mismatch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop_flag{false};
    FakeEnvironment fake(stop_flag);
    c.arrange(fake);
    run_agent_with(test_config(), stop_flag, fake);
    EXPECT_EQ(fake.lines, c.expected_lines);
    EXPECT_EQ(fake.count("collect"), 0u);
    EXPECT_EQ(fake.count("resume"), fake.tombstone ? 1u : 0u);
  }
}

TEST_F(AgentLoopTest, ReconciliationOnlyWithAToken) {
  env.token = false;
  env.reconcile_error = "never asked";
  env.inventory_ok = false;
  env.stop_after_resolves = 0;
  env.on_sleep = [this] { core::request_stop(stop); };
  run(test_config());
  EXPECT_EQ(env.count("reconcile"), 0u);
  EXPECT_TRUE(env.logged("Ostrel agent loop stopping"));
}

TEST_F(AgentLoopTest, StartupComponentFailuresAreLoggedAndTheAgentRuns) {
  struct Case {
    const char* name;
    std::function<void(FakeEnvironment&)> arrange;
    std::vector<std::string> expected_lines;
    bool support_room;
  };
  const std::vector<Case> cases = {
      {"all start", [](FakeEnvironment&) {}, {}, true},
      {"support runtime", [](FakeEnvironment& e) { e.support_error = "support_runtime_identity_invalid"; },
       {"Remote support runtime unavailable: support_runtime_identity_invalid"}, false},
      {"status window", [](FakeEnvironment& e) { e.status_manager_ok = false; },
       {"Remote support status window supervisor could not be started"}, true},
      {"policy worker", [](FakeEnvironment& e) { e.policy_worker_ok = false; },
       {"Could not start the signed Agent policy worker"}, true},
      {"executable unknown", [](FakeEnvironment& e) { e.executable.reset(); },
       {"Could not locate the installed tray application"}, true},
      {"no install directory", [](FakeEnvironment& e) { e.executable = "ostrel-agent-service.exe"; },
       {"Service executable has no install directory"}, true},
      {"tray", [](FakeEnvironment& e) { e.tray_ok = false; }, {"Could not start the tray supervisor"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop_flag{false};
    FakeEnvironment fake(stop_flag);
    fake.token = false;
    fake.enroll_results = {Status<HeartbeatError>(fail(HeartbeatError::missing_enrollment_token()))};
    fake.stop_after_publishes = 1;
    c.arrange(fake);
    run_agent_with(test_config(), stop_flag, fake);
    std::vector<std::string> startup(fake.lines.begin(), fake.lines.begin() + c.expected_lines.size());
    EXPECT_EQ(startup, c.expected_lines);
    EXPECT_EQ(fake.count(c.support_room ? "publish [base,support_room_v1,agent_policy_v1]"
                                        : "publish [base,agent_policy_v1]"),
              1u);
  }
}

TEST_F(AgentLoopTest, TraySupervisorGetsTheAdminProgramBesideTheExecutable) {
  env.stop_after_publishes = 2;
  run(test_config());
  EXPECT_EQ(env.tray_program, std::filesystem::path("/opt/ostrel/ostrel-agent-admin.exe"));
  EXPECT_EQ(env.policy_api_base, "https://cp.example.test/api/v2");
}

// ---- passes ----

TEST_F(AgentLoopTest, FirstStartEnrollsThenResolvesAndWaitsTheInitialOffset) {
  env.token = false;
  env.stop_after_publishes = 2;
  run(test_config());

  const std::size_t enroll = env.index_of("enroll");
  ASSERT_LT(enroll, env.trace.size());
  EXPECT_EQ(env.index_of("resolve"), enroll + 1) << "no wait between enrollment and resolution";
  EXPECT_EQ(env.trace[enroll + 2], "wait " + std::to_string(initial_offset_ms()));
  EXPECT_EQ(env.trace[enroll + 3], "collect");
  EXPECT_LE(initial_offset_ms(), 3000u);
  EXPECT_TRUE(env.logged("Ostrel agent enrolled with the Control Plane"));
  EXPECT_TRUE(env.logged("Ostrel selected Gateway gw-1 at https://gw.example.test/ (policy revision bootstrap)"));
}

TEST_F(AgentLoopTest, EnrollmentFailureFallsThroughToTheAttemptHeartbeat) {
  env.token = false;
  env.enroll_results = {Status<HeartbeatError>(fail(HeartbeatError::missing_enrollment_token()))};
  env.stop_after_publishes = 1;
  run(test_config());
  EXPECT_TRUE(env.logged("Ostrel agent enrollment failed: agent enrollment token is missing"));
  EXPECT_EQ(env.count("resolve"), 0u);
  EXPECT_EQ(env.publishes, 1);
}

TEST_F(AgentLoopTest, AHealthyPassSendsTwoHeartbeatsThenWaitsThePeriod) {
  env.publish_duration = 42ms;
  env.stop_after_publishes = 4;
  run(test_config());
  std::vector<std::string> expected = {
      "reconcile",
      "resolve",
      "wait " + std::to_string(initial_offset_ms()),
      "collect",
      "start remote-command " + std::string(kGatewayControl),
      "start performance " + std::string(kGatewayControl),
      "start agent-lookup " + std::string(kGatewayControl),
      "start update " + std::string(kGatewayControl),
      "start file-transfer " + std::string(kGatewayControl),
      "publish [base,support_room_v1,agent_policy_v1]",
      "publish [base,support_room_v1,agent_policy_v1]",
      "start input " + std::string(kGatewayControl),
      // 84 ms of heartbeats went by on the fake clock as well
      "wait " + std::to_string(ms(periodic_wait("device-7", 30s))),
      "collect",
      "publish [base,support_room_v1,agent_policy_v1]",
      "publish [base,support_room_v1,agent_policy_v1]",
  };
  EXPECT_EQ(env.trace, expected);
  EXPECT_TRUE(env.logged("Ostrel heartbeat succeeded in 42ms"));
  EXPECT_EQ(env.readiness_writes, 4);
  EXPECT_EQ(env.lines.back(), "Ostrel agent loop stopping");
}

TEST_F(AgentLoopTest, InventoryFailureSendsNothingInThatPass) {
  env.inventory_ok = false;
  env.on_sleep = [this] {
    if (env.clock.slept() > 60s) core::request_stop(stop);
  };
  run(test_config());
  EXPECT_EQ(env.publishes, 0);
  EXPECT_GE(env.count("collect"), 2u);
}

TEST_F(AgentLoopTest, ThresholdIsReachedInTheSecondFailingPass) {
  env.publish_results = {Status<HeartbeatError>(fail(kUnreachable))};
  env.stop_after_resolves = 2;
  env.publish_duration = 7ms;
  run(test_config());
  std::vector<std::string> failures;
  for (const std::string& line : env.lines) {
    if (line.rfind("Ostrel heartbeat failed", 0) == 0 || line.rfind("Ostrel Gateway failure", 0) == 0) {
      failures.push_back(line);
    }
  }
  ASSERT_GE(failures.size(), 4u);
  failures.resize(4);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "Ostrel heartbeat failed (1/3): heartbeat transport failed: connection refused",
                          "Ostrel heartbeat failed after 7ms (consecutive failures=2): heartbeat transport failed: "
                          "connection refused",
                          "Ostrel heartbeat failed (3/3): heartbeat transport failed: connection refused",
                          "Ostrel Gateway failure threshold reached; stopping the current endpoint worker generation "
                          "before re-resolution",
                      }));
  // The generation is stopped, then the back-off, and the next pass resolves.
  std::size_t third = 0;
  for (int seen = 0; third < env.trace.size(); ++third) {
    if (env.trace[third].rfind("publish", 0) == 0 && ++seen == 3) break;
  }
  ASSERT_LT(third + 2, env.trace.size());
  EXPECT_EQ(env.trace[third + 1], "wait 30000");
  EXPECT_EQ(env.trace[third + 2], "resolve");
}

TEST_F(AgentLoopTest, RecoveredSuffixAfterAFailedGenerationHeartbeat) {
  env.publish_results = {Status<HeartbeatError>(fail(kUnreachable)), Status<HeartbeatError>()};
  env.stop_after_publishes = 2;
  run(test_config());
  EXPECT_TRUE(env.logged("Ostrel heartbeat succeeded in 0ms (recovered)"));
}

TEST_F(AgentLoopTest, BackoffDoublesOverFailureEpisodesUpToSixtySeconds) {
  struct Case {
    std::chrono::seconds interval;
    std::vector<std::uint64_t> waits;
  };
  for (const Case& c : {Case{5s, {5000, 10000, 20000, 40000, 60000, 60000}}, Case{60s, {60000, 60000, 60000}}}) {
    SCOPED_TRACE(c.interval.count());
    std::atomic<bool> stop_flag{false};
    FakeEnvironment fake(stop_flag);
    fake.selections = {Result<SelectedGateway, std::string>(fail(std::string("no healthy candidate")))};
    // The last resolution sees the stop during its back-off.
    fake.stop_after_resolves = static_cast<int>(c.waits.size()) + 1;
    run_agent_with(test_config(c.interval), stop_flag, fake);
    fake.flush_wait();
    EXPECT_EQ(fake.waits(), c.waits);
    EXPECT_TRUE(fake.logged("No candidate in the saved Admin Gateway policy passed startup checks; endpoint-bound "
                            "workers remain stopped: no healthy candidate"));
    EXPECT_EQ(fake.count("check-retirement"), c.waits.size() + 1);
    EXPECT_EQ(fake.publishes, 0);
  }
}

TEST_F(AgentLoopTest, ActivationResetsTheBackoffAfterThresholdEpisodes) {
  // Each threshold episode doubles; the activation after it resets.
  env.publish_results = {Status<HeartbeatError>(fail(kUnreachable))};
  env.stop_after_resolves = 3;
  run(test_config(5s));
  std::vector<std::uint64_t> backoffs;
  for (std::size_t i = 1; i < env.trace.size(); ++i) {
    if (env.trace[i] == "resolve" && env.trace[i - 1].rfind("wait ", 0) == 0) {
      backoffs.push_back(std::stoull(env.trace[i - 1].substr(5)));
    }
  }
  EXPECT_EQ(backoffs, (std::vector<std::uint64_t>{5000, 5000}));
}

TEST_F(AgentLoopTest, StopDuringBackoffEndsTheLoop) {
  env.selections = {Result<SelectedGateway, std::string>(fail(std::string("down")))};
  env.on_sleep = [this] {
    if (env.clock.slept() >= 1s) core::request_stop(stop);
  };
  run(test_config(30s));
  EXPECT_EQ(env.count("resolve"), 1u);
  EXPECT_EQ(env.waits(), (std::vector<std::uint64_t>{1000}));
  EXPECT_EQ(env.lines.back(), "Ostrel agent loop stopping");
}

TEST_F(AgentLoopTest, TokenLossStopsTheGenerationBelowTheThreshold) {
  env.lose_token_on_publish = true;
  env.stop_after_enrolls = 1;
  run(test_config());
  EXPECT_TRUE(env.logged("Ostrel agent authentication was rejected; stopping the current endpoint worker "
                         "generation before recovery"));
  EXPECT_EQ(env.publishes, 1) << "no attempt heartbeat after the generation stop";
  const std::size_t enroll = env.index_of("enroll");
  ASSERT_LT(enroll, env.trace.size());
  EXPECT_EQ(env.trace[enroll - 2], "wait 30000");
  EXPECT_EQ(env.count("resolve"), 1u);
}

TEST_F(AgentLoopTest, TokenLostBetweenPassesStopsTheGenerationToo) {
  // The token goes during the periodic wait after two healthy heartbeats:
  // the next pass enrolls, fails, and stops the generation bound to the
  // Gateway instead of leaving it running without a token.
  env.enroll_results = {Status<HeartbeatError>(fail(HeartbeatError::missing_enrollment_token()))};
  env.stop_after_enrolls = 1;
  env.on_sleep = [this] {
    if (env.publishes >= 2) env.token = false;
  };
  run(test_config());
  EXPECT_EQ(env.publishes, 2);
  EXPECT_TRUE(env.logged("Ostrel agent authentication was rejected; stopping the current endpoint worker "
                         "generation before recovery"));
  EXPECT_FALSE(env.logged("Ostrel Gateway failure threshold reached; stopping the current endpoint worker "
                          "generation before re-resolution"));
  EXPECT_EQ(env.count("resolve"), 1u) << "no Gateway resolution without a token";
}

TEST_F(AgentLoopTest, ActivationRewritesTheEndpointsButNotTheIdentityOrigin) {
  ServiceConfig config = test_config();
  config.frame_control_endpoint = "https://cp.example.test/api/v2";
  env.stop_after_publishes = 1;
  run(config);
  ASSERT_EQ(env.publisher_configs.size(), 2u);
  const ServiceConfig& rebuilt = env.publisher_configs[1];
  EXPECT_EQ(rebuilt.control_endpoint, kGatewayControl);
  EXPECT_EQ(rebuilt.frame_control_endpoint, "https://gw.example.test/api/v2");
  EXPECT_EQ(rebuilt.api_origin, "https://cp.example.test");
  EXPECT_EQ(env.count("start capture https://gw.example.test/api/v2"), 1u);
}

TEST_F(AgentLoopTest, ActivationFailuresBackOffWithTheirMessage) {
  struct Case {
    const char* name;
    std::string control;
    Result<SelectedGateway, std::string> selection;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"origin not https", kControl, SelectedGateway{"gw-2", "http://gw.example.test", {}},
       "selected Gateway origin is invalid"},
      {"origin with a path", kControl, SelectedGateway{"gw-2", "https://gw.example.test/x", {}},
       "selected Gateway origin is invalid"},
      {"selection error", kControl, fail(std::string("stored Gateway policy no longer verifies")),
       "stored Gateway policy no longer verifies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop_flag{false};
    FakeEnvironment fake(stop_flag);
    fake.selections = {c.selection};
    fake.stop_after_resolves = 1;
    ServiceConfig config = test_config();
    config.control_endpoint = c.control;
    run_agent_with(config, stop_flag, fake);
    EXPECT_TRUE(fake.logged("No candidate in the saved Admin Gateway policy passed startup checks; endpoint-bound "
                            "workers remain stopped: " +
                            c.message));
    EXPECT_EQ(fake.publisher_configs.size(), 1u);
  }
}

TEST_F(AgentLoopTest, PublisherRebuildFailureEndsTheLoop) {
  env.rebuild_error = "heartbeat endpoint must be an https URL";
  run(test_config());
  EXPECT_EQ(env.lines.back(),
            "Ostrel service configuration rejected after Gateway selection: heartbeat endpoint must be an https URL");
  EXPECT_EQ(env.count("collect"), 0u);
}

TEST_F(AgentLoopTest, CapabilitiesAndRemoteSupportMarker) {
  env.active_revision = 12;
  env.cua = true;
  env.marker_ok = false;
  env.stop_after_publishes = 1;
  run(test_config());
  EXPECT_EQ(env.count("publish [base,support_room_v1,agent_policy_v1,desktop_cua_v1]"), 2u);
  EXPECT_EQ(env.marks, (std::vector<std::string>{"remote_support 12 applied"}));
  EXPECT_TRUE(env.logged("Remote support policy application marker could not be updated"));
}

TEST_F(AgentLoopTest, NoRemoteSupportMarkerWithoutTheStatusWindow) {
  env.active_revision = 12;
  env.status_manager_ok = false;
  env.stop_after_publishes = 1;
  run(test_config());
  EXPECT_TRUE(env.marks.empty());
}

// ---- policy revision check ----

struct PolicyCase {
  const char* name;
  std::optional<std::uint64_t> selection_revision;
  bool from_agent_policy;  // the selection took the Agent policy's Gateway component
  Result<std::optional<std::uint64_t>, std::string> policy;
  bool restarts;
};

TEST_F(AgentLoopTest, PolicyRevisionCheck) {
  using Revision = std::optional<std::uint64_t>;
  const std::vector<PolicyCase> cases = {
      {"equal revision", 7, true, Revision(7), false},
      {"new revision", 7, true, Revision(8), true},
      {"no Gateway component", 7, true, Revision(), false},
      {"bootstrap selection", std::nullopt, false, Revision(7), true},
      {"policy unavailable", 7, true, fail(std::string("cache")), false},
      // A signed Gateway policy's revision is another sequence: neither
      // marked as the Agent policy's nor compared with it.
      {"signed Gateway policy, same number", 7, false, Revision(7), true},
      {"signed Gateway policy, no Gateway component", 5, false, Revision(), false},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop_flag{false};
    FakeEnvironment fake(stop_flag);
    fake.selections = {Result<SelectedGateway, std::string>(
        SelectedGateway{"gw-1", "https://gw.example.test", c.selection_revision,
                        c.from_agent_policy ? c.selection_revision : std::nullopt})};
    fake.gateway_policies = {c.policy};
    fake.on_sleep = [&] {
      if (fake.clock.slept() > 450s) core::request_stop(stop_flag);
    };
    run_agent_with(test_config(60s), stop_flag, fake);
    fake.flush_wait();

    ASSERT_EQ(fake.count("policy-check"), 1u);
    const std::size_t check = fake.index_of("policy-check");
    // The check follows the generation heartbeat, not before 300 s.
    EXPECT_EQ(fake.trace[check - 1], "publish [base,support_room_v1,agent_policy_v1]");
    EXPECT_EQ(fake.trace[check + 1], c.restarts ? "resolve" : "publish [base,support_room_v1,agent_policy_v1]");
    EXPECT_EQ(fake.count("resolve"), c.restarts ? 2u : 1u);
    std::vector<std::string> expected_marks;
    const bool marked = c.from_agent_policy && c.selection_revision;
    if (marked) expected_marks.push_back("gateway " + std::to_string(*c.selection_revision) + " applied");
    if (c.restarts) expected_marks.push_back("gateway " + std::to_string(**c.policy) + " pending awaiting_runtime");
    // The renewed selection is marked again.
    if (c.restarts && marked) expected_marks.push_back(expected_marks.front());
    EXPECT_EQ(fake.marks, expected_marks);
    EXPECT_FALSE(fake.logged("Gateway policy application marker could not be updated"));
    if (c.restarts) {
      EXPECT_TRUE(fake.logged("New aggregate Agent policy revision " + std::to_string(**c.policy) +
                              " is ready; stopping the active worker generation before applying it"));
    }
    EXPECT_EQ(fake.logged("Aggregate Agent policy is unavailable; retaining the active Gateway lease until its "
                          "existing fallback expires"),
              !c.policy.ok());
  }
}

TEST_F(AgentLoopTest, PolicyCheckWaitsForASuccessfulGenerationHeartbeat) {
  // Generation heartbeats fail and attempt heartbeats succeed, so the count
  // never reaches the threshold; the check is postponed until a generation
  // heartbeat succeeds.
  std::deque<Status<HeartbeatError>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(fail(kUnreachable));
    results.push_back(Status<HeartbeatError>());
  }
  results.push_back(Status<HeartbeatError>());
  env.publish_results = results;
  env.gateway_policies = {Result<std::optional<std::uint64_t>, std::string>(std::optional<std::uint64_t>(3))};
  env.stop_after_publishes = 17;
  run(test_config(60s));
  EXPECT_GT(env.clock.slept(), 400s);
  EXPECT_EQ(env.count("policy-check"), 1u);
  EXPECT_EQ(env.trace[env.index_of("policy-check") - 1], "publish [base,support_room_v1,agent_policy_v1]");
  EXPECT_EQ(env.publishes, 17);
}

// ---- retirement ----

TEST_F(AgentLoopTest, RetirementPaths) {
  struct Case {
    const char* name;
    std::function<void(FakeEnvironment&)> arrange;
    std::string first_line;
  };
  const std::string verified = "Ostrel Admin verified server retirement; stopping workers and clearing the owned local "
                               "identity";
  const std::vector<Case> cases = {
      {"generation heartbeat",
       [](FakeEnvironment& e) { e.publish_results = {fail(HeartbeatError::retirement_verified())}; }, verified},
      {"attempt heartbeat",
       [](FakeEnvironment& e) {
         e.publish_results = {Status<HeartbeatError>(), fail(HeartbeatError::retirement_verified())};
       },
       verified},
      {"attempt heartbeat without a Gateway",
       [](FakeEnvironment& e) {
         e.token = false;
         e.enroll_results = {fail(HeartbeatError::missing_enrollment_token())};
         e.publish_results = {fail(HeartbeatError::retirement_verified())};
       },
       verified},
      {"activation",
       [](FakeEnvironment& e) {
         e.selections = {fail(std::string("none"))};
         e.retirement_confirmed = true;
       },
       "Ostrel Admin verified server retirement during Gateway resolution; stopping workers and clearing the owned "
       "local identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop_flag{false};
    FakeEnvironment fake(stop_flag);
    fake.finalize_error = "retirement ACK remains retryable: offline";
    c.arrange(fake);
    run_agent_with(test_config(), stop_flag, fake);
    ASSERT_GE(fake.lines.size(), 2u);
    EXPECT_EQ(fake.lines[fake.lines.size() - 2], c.first_line);
    EXPECT_EQ(fake.lines.back(),
              "Verified retirement cleanup could not finish: retirement ACK remains retryable: offline");
    EXPECT_EQ(fake.trace.back(), "finalize");
    EXPECT_FALSE(stop_flag.load());
  }
}

// ---- workers across Gateway activation ----

TEST_F(AgentLoopTest, EarlyWorkersAreReboundAtActivation) {
  ServiceConfig config = test_config();
  config.frame_control_endpoint = "https://cp.example.test/api/v2";
  env.token = false;
  env.enroll_results = {fail(HeartbeatError::missing_enrollment_token()), Status<HeartbeatError>()};
  env.stop_after_publishes = 3;
  run(config);
  std::vector<std::string> starts;
  for (const std::string& event : env.trace) {
    if (event.rfind("start ", 0) == 0) starts.push_back(event);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{
                        // before enrollment, bound to the configured endpoints
                        "start file-transfer " + std::string(kControl),
                        "start capture https://cp.example.test/api/v2",
                        "start input " + std::string(kControl),
                        // rebound at activation, in slot order
                        "start input " + std::string(kGatewayControl),
                        "start file-transfer " + std::string(kGatewayControl),
                        "start capture https://gw.example.test/api/v2",
                        // the rest of the generation
                        "start remote-command " + std::string(kGatewayControl),
                        "start performance " + std::string(kGatewayControl),
                        "start agent-lookup " + std::string(kGatewayControl),
                        "start update " + std::string(kGatewayControl),
                    }));
  EXPECT_TRUE(env.logged("Ostrel file-transfer worker started"));
  EXPECT_TRUE(env.logged("Ostrel interactive capture supervisor started"));
  EXPECT_TRUE(env.logged("Ostrel input command worker started"));
}

TEST_F(AgentLoopTest, WorkersRestartAfterAThresholdStopAndCaptureStaysEmptyWithoutFrameControl) {
  env.publish_results = {fail(kUnreachable), fail(kUnreachable), fail(kUnreachable), Status<HeartbeatError>()};
  env.control_unbuildable = true;
  env.stop_after_publishes = 5;
  run(test_config());
  EXPECT_EQ(env.count("start file-transfer " + std::string(kGatewayControl)), 2u);
  EXPECT_EQ(env.count("start update " + std::string(kGatewayControl)), 2u);
  for (const std::string& event : env.trace) EXPECT_EQ(event.find("start capture"), std::string::npos);
  for (const std::string& event : env.trace) EXPECT_EQ(event.find("start remote-command"), std::string::npos);
  EXPECT_FALSE(env.logged("Ostrel interactive capture supervisor started"));
}

// ---- the service's own environment ----

class ServiceEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = test_config();
    config.data_directory = data.path();
    config.admin_signing_key_id = "admin-key-1";
    config.admin_signing_public_key = signer.public_key_b64();
    config.admin_hpke_key_id = "hpke-key-1";
    config.admin_hpke_public_key = core::encoding::base64url_encode(std::string(32, '\x07'));
    ASSERT_TRUE(env->build_verifier(config).ok());
    ASSERT_TRUE(env->open_credentials(config).ok());
  }

  testing::ScopedHostRoot host;
  testing::TempDir data;
  testing::AdminSigner signer;
  ServiceConfig config;
  std::unique_ptr<AgentLoopEnvironment> env = make_service_environment();
};

TEST_F(ServiceEnvironmentTest, TombstoneCountsWhateverStandsInItsPlace) {
  const auto tombstone = data.path() / "server-retired.json";
  EXPECT_FALSE(env->retirement_tombstone_present(data.path()));
  testing::write_file(tombstone, R"({"schema_version":1,"retired":true})");
  EXPECT_TRUE(env->retirement_tombstone_present(data.path()));
  std::filesystem::remove(tombstone);
  std::filesystem::create_directory(tombstone);
  EXPECT_TRUE(env->retirement_tombstone_present(data.path()));
  std::filesystem::remove(tombstone);
  std::filesystem::create_symlink(data.path() / "elsewhere.json", tombstone);  // dangling: still there
  EXPECT_TRUE(env->retirement_tombstone_present(data.path()));
}

TEST_F(ServiceEnvironmentTest, PublisherRefusals) {
  struct Case {
    const char* name;
    std::function<void(ServiceConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signing key not Base64", [](ServiceConfig& c) { c.admin_signing_public_key = "not*base64"; },
       "Admin signing public key is invalid"},
      {"signing key of 31 bytes",
       [](ServiceConfig& c) { c.admin_signing_public_key = core::encoding::base64url_encode(std::string(31, 'k')); },
       "Admin signing public key is invalid"},
      {"signing key with padding", [&](ServiceConfig& c) { c.admin_signing_public_key += "="; },
       "Admin signing public key is invalid"},
      {"endpoint not https", [](ServiceConfig& c) { c.control_endpoint = "http://cp.example.test/agents/heartbeat"; },
       "heartbeat endpoint must be an https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig changed = config;
    c.change(changed);
    auto built = env->create_publisher(changed);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), c.error);
  }
  EXPECT_TRUE(env->create_publisher(config).ok());
}

TEST_F(ServiceEnvironmentTest, WorkersWhoseControlCannotBeBuiltStayUnstarted) {
  EXPECT_TRUE(env->worker_body(WorkerSlot::kRemoteCommand, config).has_value());
  EXPECT_TRUE(env->worker_body(WorkerSlot::kAgentLookup, config).has_value());
  EXPECT_FALSE(env->worker_body(WorkerSlot::kCapture, config).has_value());

  ServiceConfig bad_device = config;
  bad_device.device_id = "device 7";
  EXPECT_FALSE(env->worker_body(WorkerSlot::kRemoteCommand, bad_device).has_value());
  EXPECT_FALSE(env->worker_body(WorkerSlot::kAgentLookup, bad_device).has_value());
  ServiceConfig bad_route = config;
  bad_route.control_endpoint = "https://cp.example.test/api/v3/agents/heartbeat";
  EXPECT_FALSE(env->worker_body(WorkerSlot::kRemoteCommand, bad_route).has_value());

  // The unbuilt subsystems' workers end as soon as they are asked to.
  std::atomic<bool> stop{true};
  for (WorkerSlot slot : {WorkerSlot::kPerformance, WorkerSlot::kInput, WorkerSlot::kFileTransfer,
                          WorkerSlot::kUpdate, WorkerSlot::kRemoteCommand}) {
    auto body = env->worker_body(slot, config);
    ASSERT_TRUE(body.has_value());
    (*body)(stop);
  }
}

TEST_F(ServiceEnvironmentTest, SupportRuntimeStartsForAValidIdentityWithoutComputerUse) {
  support_runtime::reset_runtime_for_testing();
  auto refused = env->init_support_runtime(config);  // "device-7" is no UUID
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "support_runtime_identity_invalid");
  EXPECT_FALSE(support_runtime::config().ok());

  config.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(env->init_support_runtime(config).ok());
  ASSERT_TRUE(support_runtime::config().ok());
  EXPECT_EQ((*support_runtime::config())->state_directory, data.path());
  EXPECT_FALSE(env->desktop_cua_capability_available());
  support_runtime::reset_runtime_for_testing();
}

}  // namespace
}  // namespace ostrel::service
