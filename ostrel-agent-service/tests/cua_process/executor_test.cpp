// The computer-use executor against a worker that misbehaves on purpose: this
// test program is started as the worker and plays a script from its host
// root (support/scripted_cua_worker.hpp), under an AI room stored by the
// real support runtime on the session stand-in.
#include "cua_process/executor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/sessions.hpp"
#include "support/scripted_cua_worker.hpp"
#include "support/support_world.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/cua_barrier.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::cua_process {
namespace {

namespace fs = std::filesystem;
namespace sr = support_runtime;
using core::desktop_cua::AuthorizeCallback;
using core::desktop_cua::DesktopCuaRequest;
using core::desktop_cua::DesktopCuaResult;
using core::desktop_cua::DesktopCuaStep;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kBridge = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOtherBridge = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The longest deadline a request may ask: the worker of this test program
// takes seconds to start in a sanitizer build on a busy machine, and only
// the cases about the deadline ask for less.
DesktopCuaRequest observe(std::uint32_t timeout_ms = 30'000) {
  DesktopCuaRequest r;
  r.bridge_id = kBridge;
  r.max_elements = 16;
  r.timeout_ms = timeout_ms;
  return r;
}

DesktopCuaRequest one_step() {
  DesktopCuaRequest r = observe();
  r.target = core::desktop_cua::DesktopCuaTarget{42, 7};
  r.context_id = std::string(64, 'a');
  r.steps.push_back(DesktopCuaStep{DesktopCuaStep::Click{{"Button", "OK"}, std::nullopt}});
  return r;
}

// Two steps: a click, then a key.
DesktopCuaRequest two_steps() {
  DesktopCuaRequest r = one_step();
  r.steps.push_back(DesktopCuaStep{DesktopCuaStep::PressKey{std::nullopt, core::desktop_cua::DesktopCuaKey::kEnter,
                                                            std::nullopt}});
  return r;
}

// A worker's result; `edit` changes it.
Json worker_result(const std::function<void(Json&)>& edit = nullptr) {
  Json r = {{"backend", "cua"},
            {"status", "completed"},
            {"context_id", nullptr},
            {"observation", {{"windows", Json::array()}, {"elements", Json::array()}, {"truncated", false}}},
            {"steps", Json::array()},
            {"applied_steps", 0},
            {"fallback_required", false},
            {"effect_may_have_committed", false},
            {"error", nullptr}};
  if (edit) edit(r);
  return r;
}

class CuaExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ostrel::testing::cua_worker_job_limits_unavailable()) {
      GTEST_SKIP() << "this host has no writable pids and memory cgroups for the worker's job limits, "
                      "so no worker can start here: "
                   << *why;
    }
    ostrel::testing::place_this_process(platform::tokens::service_identity());
    grant_room(1);
  }
  void TearDown() override { platform::faults::clear(); }

  // The AI room of kBridge under `epoch`, approved for the console user, as
  // the acceptance leaves it. Written directly: acceptance itself waits while
  // a worker runs.
  void grant_room(std::uint64_t epoch) {
    ostrel::testing::GrantSpec spec;
    spec.controller_kind = "ai";
    spec.ai_bridge_id = kBridge;
    spec.epoch = epoch;
    spec.expires_at_ms = sr::now_ms() + 600'000;
    sr::PersistedControl room;
    room.grant = *sr::parse_support_grant(ostrel::testing::SupportWorld::grant_body(spec).dump());
    room.highest_epoch = epoch;
    room.room_id = room.grant.room_id;
    room.envelope = world_.grant(spec);
    room.accepted_at_ms = sr::now_ms();
    room.decision = sr::LocalDecision::kApproved;
    room.user_binding = world_.binding();
    room.view_grant = room.grant;
    room.view_user_binding = room.user_binding;
    auto lock = sr::lock_local_state();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(sr::write_state(world_.room_path(), room).ok());
  }

  void script(const Json& actions) { ostrel::testing::write_cua_worker_script(host(), actions); }
  std::vector<std::string> seen() const { return ostrel::testing::cua_worker_seen(host()); }
  const fs::path& host() const { return world_.host_root(); }
  fs::path marker() const { return world_.data_dir() / std::string(sr::kCuaMarkerFileName); }
  std::optional<pid_t> worker_pid() const {
    std::ifstream in(host() / ostrel::testing::kCuaWorkerPid);
    pid_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

  DesktopCuaResult run(const DesktopCuaRequest& request, const AuthorizeCallback& authorize = nullptr,
                       RunSeams seams = {}) {
    CuaProcessExecutor executor(std::move(seams));
    const AuthorizeCallback allow = [&](std::uint64_t s, bool m) {
      asked_.emplace_back(s, m);
      return authorize ? authorize(s, m) : true;
    };
    return executor.execute(request, stop_, allow);
  }

  // Whatever the run, the worker is gone and the barrier is free again.
  void expect_clean() {
    if (auto pid = worker_pid()) {
      EXPECT_FALSE(alive(*pid)) << "worker " << *pid;
    }
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(sr::acquire_cua_barrier(0ms).ok()) << "the barrier is free";
  }

  ostrel::testing::SupportWorld world_;
  std::atomic<bool> stop_{false};
  bool refuse_ = false;
  std::vector<std::pair<std::uint64_t, bool>> asked_;
};

TEST_F(CuaExecutorTest, AScriptedRunIsAnsweredAndItsResultReturned) {
  script({{{"authorize", {1, false}}}, {{"authorize", {2, true}}}, {{"result", worker_result()}}});
  const DesktopCuaResult result = run(observe());
  EXPECT_EQ(result.status, "completed") << result.error.value_or("");
  EXPECT_FALSE(result.error.has_value());
  ASSERT_FALSE(asked_.empty());
  EXPECT_EQ(asked_.front(), std::make_pair(std::uint64_t{0}, false)) << "before the start";
  std::vector<std::pair<std::uint64_t, bool>> steps;
  for (const auto& a : asked_) {
    if (a.first != 0) {
      steps.push_back(a);
    } else {
      EXPECT_FALSE(a.second) << "the periodic checks ask for nothing mutating";
    }
  }
  const std::vector<std::pair<std::uint64_t, bool>> expected = {{1, false}, {2, true}};
  EXPECT_EQ(steps, expected) << "once per step";

  const auto lines = seen();
  ASSERT_EQ(lines.size(), 3u);
  const Json start = Json::parse(lines[0]);
  EXPECT_EQ(start["kind"], "start");
  EXPECT_EQ(start["control_epoch"], 1);
  EXPECT_EQ(start["request"]["bridge_id"], kBridge);
  EXPECT_EQ(lines[0].substr(0, 17), R"({"control_epoch":)") << "members in ascending order";
  for (std::size_t i = 1; i < 3; ++i) {
    const Json answer = Json::parse(lines[i]);
    EXPECT_EQ(answer["kind"], "continue");
    EXPECT_EQ(answer["allowed"], true);
    EXPECT_EQ(answer["sequence"], i);
    const auto now = core::unix_ms_saturating(std::chrono::system_clock::now());
    EXPECT_GT(answer["expires_at_ms"].get<std::uint64_t>(), now);
    EXPECT_LE(answer["expires_at_ms"].get<std::uint64_t>(), now + 1000);
  }
  expect_clean();
}

TEST_F(CuaExecutorTest, WorkersThatMisbehave) {
  struct Case {
    const char* name;
    Json actions;
    DesktopCuaRequest request = observe();
    std::function<bool(std::uint64_t, bool)> authorize;  // nothing: allowed
    std::string status;
    std::string error;
    bool effect = false;
    bool fallback = false;
    // The answer the worker read last, when it read one.
    std::optional<Json> last_answer;
    // Done while the run goes on, once the worker has read its first answer.
    std::function<void()> during;
    // Also right: a change that falls between a check's console read and
    // its room read shows as the room refusing.
    std::optional<std::pair<std::string, std::string>> or_status_error;
  };
  ostrel::testing::SupportWorld& world = world_;
  // The deadline counts from before the worker starts, which takes seconds
  // for this test program in a sanitizer build on a busy machine.
  const DesktopCuaRequest quick = observe(15'000);
  std::vector<Case> cases = {
      {"sequence 2 first", {{{"authorize", {2, false}}}}, observe(), nullptr, "failed", "worker_protocol_error"},
      {"a repeated sequence after answered ones",
       {{{"authorize_run", {1, 8}}}, {{"authorize", {8, false}}}, {{"sleep_ms", 5000}}},
       observe(), nullptr, "failed", "worker_protocol_error"},
      {"a line of 71,681 bytes", {{{"long_line", 71'681}}, {{"sleep_ms", 5000}}}, observe(), nullptr, "failed",
       "worker_protocol_error"},
      {"a line that does not read", {{{"line", R"({"kind":"authorize","sequence":1})"}}, {{"sleep_ms", 5000}}},
       observe(), nullptr, "failed", "worker_protocol_error"},
      {"output closed without a result", {{{"close_output", true}}, {{"sleep_ms", 5000}}}, observe(), nullptr,
       "failed", "worker_protocol_error"},
      {"exit code 1 after a result", {{{"result", worker_result()}}, {{"exit", 1}}}, observe(), nullptr, "failed",
       "worker_exit_failed"},
      {"no end within 2 s of a result", {{{"result", worker_result()}}, {{"sleep_ms", 10'000}}}, observe(), nullptr,
       "failed", "worker_exit_failed"},
      {"applied steps above the step count",
       {{{"result", worker_result([](Json& r) { r["applied_steps"] = 2; })}}}, one_step(), nullptr, "failed",
       "worker_protocol_error"},
      {"more step results than steps",
       {{{"result", worker_result([](Json& r) {
           r["steps"] = Json::array({{{"status", "completed"}, {"action", "click"}, {"effect_may_have_committed", false}}});
         })}}},
       observe(), nullptr, "failed", "worker_protocol_error"},
      {"another backend", {{{"result", worker_result([](Json& r) { r["backend"] = "native"; })}}}, observe(),
       nullptr, "failed", "worker_protocol_error"},
      {"a fallback after a permitted mutating step",
       {{{"authorize", {1, true}}},
        {{"result", worker_result([](Json& r) {
           r["status"] = "unavailable";
           r["fallback_required"] = true;
           r["error"] = "target_unavailable";
         })}}},
       one_step(), nullptr, "failed", "target_unavailable", true, false},
      {"a fallback after a read only", 
       {{{"authorize", {1, false}}},
        {{"result", worker_result([](Json& r) {
           r["status"] = "unavailable";
           r["fallback_required"] = true;
           r["error"] = "target_unavailable";
         })}}},
       one_step(), nullptr, "unavailable", "target_unavailable", false, true},
      {"silence until timeout_ms + 5 s", {{{"authorize", {1, true}}}, {{"sleep_ms", 60'000}}}, quick, nullptr,
       "failed", "desktop_cua_timeout", true},
      {"an authorization refused is still answered",
       {{{"authorize", {1, true}}}, {{"sleep_ms", 5000}}}, observe(),
       [](std::uint64_t s, bool) { return s == 0; }, "cancelled", "authorization_expired_or_revoked", false, false,
       Json{{"kind", "continue"}, {"allowed", false}, {"sequence", 1}}},
      {"a new room epoch mid-run",
       {{{"authorize", {1, false}}}, {{"sleep_ms", 5000}}}, observe(),
       [this](std::uint64_t s, bool) {
         if (s == 1) grant_room(2);
         return true;
       },
       "cancelled", "authorization_expired_or_revoked", false, false,
       Json{{"kind", "continue"}, {"allowed", false}, {"sequence", 1}}},
      {"a new room epoch seen by the periodic check",
       {{{"authorize", {1, true}}}, {{"sleep_ms", 5000}}}, observe(),
       [this, stepped = std::make_shared<bool>(false)](std::uint64_t s, bool) {
         // The first periodic check after the step.
         if (s == 1) *stepped = true;
         if (s == 0 && *stepped) grant_room(2);
         return true;
       },
       "cancelled", "authorization_expired_or_revoked", true},
      {"another logon at the console", {{{"authorize", {1, true}}}, {{"sleep_ms", 5000}}}, observe(), nullptr,
       "failed", "interactive_user_changed", true, false, std::nullopt,
       [&world] { world.sign_in_as(0x0004d2ff); },
       std::pair<std::string, std::string>{"cancelled", "authorization_expired_or_revoked"}},
      {"the stop flag during the run",
       {{{"authorize", {1, false}}}, {{"sleep_ms", 5000}}}, observe(),
       [this](std::uint64_t s, bool) {
         if (s == 1) core::request_stop(stop_);
         return true;
       },
       "cancelled", "cancelled"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host() / ostrel::testing::kCuaWorkerPid);
    fs::remove(host() / ostrel::testing::kCuaWorkerSeen);
    world_.restore_console();
    // The Agent policy is signed for a minute at a time.
    world_.write_policy(ostrel::testing::kPolicyRevision, false, false);
    grant_room(1);
    stop_ = false;
    script(c.actions);
    // The run has its own thread, so the console can change under it.
    auto running = std::async(std::launch::async, [&] { return run(c.request, c.authorize); });
    if (c.during) {
      EXPECT_TRUE(ostrel::testing::eventually([&] { return seen().size() >= 2; }, 30s));
      c.during();
    }
    const DesktopCuaResult result = running.get();
    const auto got = std::make_pair(result.status, result.error.value_or(""));
    if (!c.or_status_error || got != *c.or_status_error) {
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.error.value_or(""), c.error);
    }
    EXPECT_EQ(result.effect_may_have_committed, c.effect);
    EXPECT_EQ(result.fallback_required, c.fallback);
    EXPECT_TRUE(worker_pid().has_value()) << "a worker ran";
    if (c.last_answer) {
      // The worker is ended right after the answer is queued; when it got
      // to read it, it is this one.
      const auto lines = seen();
      if (lines.size() >= 2) {
        const Json last = Json::parse(lines.back(), nullptr, false);
        for (const auto& [key, value] : c.last_answer->items()) EXPECT_EQ(last.value(key, Json()), value) << key;
      }
    }
    world_.restore_console();
    expect_clean();
  }
}

// A run the service ends itself after it permitted steps says which steps
// may have been applied: the worker's own account never comes.
TEST_F(CuaExecutorTest, ARunEndedAfterPermittedStepsNamesThoseSteps) {
  using core::desktop_cua::DesktopCuaStepResult;
  const DesktopCuaStepResult click{"uncertain", "click", true};
  const DesktopCuaStepResult key{"uncertain", "press_key", true};
  struct Case {
    const char* name;
    DesktopCuaRequest request;
    Json actions;
    // Given the sequence asked and whether it is the periodic check after it.
    std::function<bool(std::uint64_t)> authorize;
    std::string status;
    std::string error;
    std::vector<DesktopCuaStepResult> steps;
  };
  std::uint64_t last = 0;
  const std::vector<Case> cases = {
      {"the room ends while the worker waits after its click",
       two_steps(),
       {{{"authorize", {1, false}}}, {{"authorize", {2, true}}}, {{"sleep_ms", 5000}}},
       [&](std::uint64_t s) {
         if (s == 0 && last == 2) grant_room(2);
         return true;
       },
       "cancelled", "authorization_expired_or_revoked", {click}},
      {"the second step is refused",
       two_steps(),
       {{{"authorize", {1, true}}}, {{"authorize", {2, true}}}, {{"sleep_ms", 5000}}},
       [](std::uint64_t s) { return s != 2; },
       "cancelled", "authorization_expired_or_revoked", {click}},
      {"the stop flag after both steps",
       two_steps(),
       {{{"authorize", {1, true}}}, {{"authorize", {2, true}}}, {{"sleep_ms", 5000}}},
       [this](std::uint64_t s) {
         if (s == 2) core::request_stop(stop_);
         return true;
       },
       "cancelled", "cancelled", {click, key}},
      {"more mutating calls than steps",
       one_step(),
       {{{"authorize", {1, true}}}, {{"authorize", {2, true}}}, {{"sleep_ms", 5000}}},
       [&](std::uint64_t s) {
         if (s == 0 && last == 2) grant_room(2);
         return true;
       },
       "cancelled", "authorization_expired_or_revoked", {click}},
      {"the worker falls back after its permitted click",
       two_steps(),
       {{{"authorize", {1, true}}},
        {{"result", worker_result([](Json& r) {
           r["status"] = "unavailable";
           r["fallback_required"] = true;
           r["error"] = "request_timeout";
         })}}},
       [](std::uint64_t) { return true; },
       "failed", "request_timeout", {click}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(host() / ostrel::testing::kCuaWorkerPid);
    world_.write_policy(ostrel::testing::kPolicyRevision, false, false);
    grant_room(1);
    stop_ = false;
    last = 0;
    script(c.actions);
    const DesktopCuaResult result = run(c.request, [&](std::uint64_t s, bool) {
      const bool allowed = c.authorize(s);
      if (s != 0) last = s;
      return allowed;
    });
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error.value_or(""), c.error);
    EXPECT_TRUE(result.effect_may_have_committed);
    EXPECT_FALSE(result.fallback_required);
    EXPECT_EQ(result.steps, c.steps);
    EXPECT_EQ(result.applied_steps, c.steps.size());
    expect_clean();
  }
}

// A whole run of 4,096 exchanges outlasts the longest request (30 s) in a
// sanitizer build on a busy machine, so the bound is checked here and the
// scripted runs keep to short ones.
TEST(CuaAuthorizeSequence, OneAfterTheOtherUpTo4096) {
  struct Case {
    std::uint64_t last;
    std::uint64_t sequence;
    bool answered;
  };
  const Case cases[] = {{0, 1, true},     {0, 2, false},       {1, 1, false},    {5, 4, false},
                        {4095, 4096, true}, {4096, 4097, false}, {UINT64_MAX, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(next_authorize_sequence(c.last, c.sequence), c.answered) << c.last << " then " << c.sequence;
  }
}

TEST_F(CuaExecutorTest, ASlowServerIsAskedAgainOnlyAPeriodAfterItsLastAnswer) {
  // Each periodic check waits 300 ms for the server, longer than the period.
  script({{{"sleep_ms", 1500}}, {{"result", worker_result()}}});
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> checks;
  const DesktopCuaResult result = run(observe(), [&](std::uint64_t sequence, bool) {
    if (sequence == 0) {
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(300ms);
      checks.emplace_back(start, std::chrono::steady_clock::now());
    }
    return true;
  });
  EXPECT_EQ(result.status, "completed") << result.error.value_or("");
  // The first is the check before the start.
  ASSERT_GE(checks.size(), 3u);
  for (std::size_t i = 2; i < checks.size(); ++i) {
    EXPECT_GE(checks[i].first - checks[i - 1].second, 250ms) << "check " << i;
  }
  expect_clean();
}

TEST_F(CuaExecutorTest, RefusalsBeforeTheStartStartNothing) {
  script({{{"result", worker_result()}}});
  struct Case {
    const char* name;
    std::function<void(DesktopCuaRequest&)> edit;
    std::function<void()> before;
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"a request that does not validate", [](DesktopCuaRequest& r) { r.max_elements = 0; }, nullptr, "failed",
       "invalid_arguments"},
      {"a bridge of no room", [](DesktopCuaRequest& r) { r.bridge_id = kOtherBridge; }, nullptr, "cancelled",
       "authorization_expired_or_revoked"},
      {"the stop flag already set", nullptr, [this] { core::request_stop(stop_); }, "cancelled",
       "authorization_expired_or_revoked"},
      {"the first permission refused", nullptr, [this] { refuse_ = true; }, "cancelled",
       "authorization_expired_or_revoked"},
      {"nobody at the console", nullptr, [this] { world_.sign_out(); }, "failed", "no_interactive_user"},
      {"a marker left over", nullptr, [this] { ostrel::testing::write_file(marker(), "{}\n"); }, "cancelled",
       "authorization_expired_or_revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = false;
    refuse_ = false;
    DesktopCuaRequest request = observe();
    if (c.edit) c.edit(request);
    if (c.before) c.before();
    const DesktopCuaResult result = run(request, [this](std::uint64_t, bool) { return !refuse_; });
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error.value_or(""), c.error);
    EXPECT_FALSE(result.effect_may_have_committed);
    EXPECT_FALSE(worker_pid().has_value()) << "no worker started";
    world_.restore_console();
    fs::remove(marker());
  }
}

TEST_F(CuaExecutorTest, AnIoThreadThatCannotStartEndsTheRunAfterTheWorker) {
  for (const char* failing : {"ostrel-cua-writer", "ostrel-cua-reader"}) {
    SCOPED_TRACE(failing);
    fs::remove(host() / ostrel::testing::kCuaWorkerPid);
    script({{{"sleep_ms", 20'000}}});
    RunSeams seams;
    seams.start_thread = [failing](std::string name, std::function<void()> body) {
      if (name == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return core::NamedThread(std::move(name), std::move(body));
    };
    const auto began = std::chrono::steady_clock::now();
    const DesktopCuaResult result = run(observe(), nullptr, std::move(seams));
    EXPECT_EQ(result.error.value_or(""), "worker_io_error");
    EXPECT_EQ(result.status, "failed");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the worker was ended, not waited for";
    expect_clean();
  }
}

TEST_F(CuaExecutorTest, AClockBeforeNineteenSeventyEndsTheRun) {
  struct Before1970 final : core::WallClock {
    std::chrono::system_clock::time_point now() const override {
      return std::chrono::system_clock::time_point{} - 1h;
    }
  } wall;
  script({{{"authorize", {1, false}}}, {{"sleep_ms", 5000}}});
  RunSeams seams;
  seams.wall = &wall;
  const DesktopCuaResult result = run(observe(), nullptr, std::move(seams));
  EXPECT_EQ(result.error.value_or(""), "worker_io_error");
  expect_clean();
}

TEST_F(CuaExecutorTest, ALeaseThatCannotBeFinishedMarksTheEffect) {
  script({{{"authorize", {1, false}}}, {{"result", worker_result()}}});
  const DesktopCuaResult result = run(one_step(), [this](std::uint64_t s, bool) {
    if (s == 1) ostrel::testing::write_file(marker(), "changed\n");
    return true;
  });
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.error.value_or(""), "worker_cleanup_unconfirmed");
  EXPECT_TRUE(result.effect_may_have_committed) << "the request had a step";
  EXPECT_FALSE(result.fallback_required);
  EXPECT_TRUE(fs::exists(marker())) << "a marker that changed stays";
  EXPECT_EQ(sr::acquire_cua_barrier(0ms).error(), sr::kWorkerCleanupUnconfirmed);
}

TEST_F(CuaExecutorTest, AWorkerWhoseExitIsUnconfirmedKeepsTheBarrier) {
  script({{{"authorize", {1, false}}}, {{"sleep_ms", 120'000}}});
  std::promise<pid_t> refused;
  auto first = std::async(std::launch::async, [&] {
    return run(observe(), [&](std::uint64_t s, bool) {
      if (s != 1) return true;
      const pid_t pid = *worker_pid();
      platform::faults::refuse_termination(static_cast<std::uint32_t>(pid));
      refused.set_value(pid);
      return false;
    });
  });
  const pid_t pid = refused.get_future().get();
  // Long enough for the first run to be in its unbounded wait.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "still waiting for the worker";
  EXPECT_TRUE(alive(pid));

  std::atomic<bool> no_stop{false};
  CuaProcessExecutor second;
  const DesktopCuaResult refused_second =
      second.execute(observe(), no_stop, [](std::uint64_t, bool) { return true; });
  EXPECT_EQ(refused_second.error.value_or(""), "authorization_expired_or_revoked") << "held at the barrier";

  ::kill(pid, SIGKILL);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(first.get().error.value_or(""), "authorization_expired_or_revoked");
  platform::faults::clear();
  expect_clean();
}

TEST(CuaCapability, NeedsTheDriverAndACompleteConsoleIdentity) {
  ostrel::testing::ScopedHostRoot host;
  platform::sessions::Session session = ostrel::testing::signed_in_session(1);
  ostrel::testing::use_console_session(session);
  ostrel::testing::place_this_process(platform::tokens::service_identity());
  EXPECT_TRUE(desktop_cua_capability_available(true));
  EXPECT_FALSE(desktop_cua_capability_available(false));
  session.user_name.clear();
  session.user_sid.clear();
  ostrel::testing::use_console_session(session);
  EXPECT_FALSE(desktop_cua_capability_available(true));
}

}  // namespace
}  // namespace ostrel::service::cua_process
