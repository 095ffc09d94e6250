// The file-transfer worker: the sealed grant poll against the test control
// plane (every idle and failing answer), and the cadence and log lines of
// the poll loop with its parts put in place.
#include "file_transfer/transfer_worker.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "file_transfer/transfer_disk.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "scoped_environment.hpp"
#include "support/event_log.hpp"
#include "support/plane_agent.hpp"

namespace ostrel::service::file_transfer {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using namespace std::chrono_literals;

constexpr const char* kDevice = "dev-poll-1";
constexpr const char* kPollRoute = "POST /api/v2/agents/:device_id/file-transfers/next";

class GrantPollTest : public testing::TransferDisk {
 protected:
  void SetUp() override {
    TransferDisk::SetUp();
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"SSL_CERT_FILE", plane_->ca_file()}});
    auto agent = service::testing::make_plane_agent(*plane_, host_.root() / "data", kDevice);
    ASSERT_TRUE(agent.ok()) << agent.error();
    agent_.emplace(std::move(agent).value());
  }
  Result<std::optional<Grant>, std::string> poll() {
    return poll_transfer_grant(plane_->origin() + "/api/v2/agents/" + kDevice + "/file-transfers/next", kDevice,
                               agent_->credentials, client_);
  }

  std::unique_ptr<ControlPlane> plane_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::optional<service::testing::PlaneAgent> agent_;
  core::HeartbeatHttpAgent client_{core::HeartbeatHttpOptions{}};
};

TEST_F(GrantPollTest, EveryAnswerOfThePoll) {
  const std::uint64_t later = core::unix_now_ms(*core::system_clocks().wall) + 60'000;
  const struct {
    const char* name;
    Json behaviour;
    std::optional<std::string> error;  // none: no grant
  } idle_and_failing[] = {
      {"bare 204", {{"mode", "bare_204"}}, std::nullopt},
      {"sealed null", {{"mode", "null"}}, std::nullopt},
      {"sealed empty", {{"mode", "empty"}}, std::nullopt},
      {"404", {{"status", 404}}, "HTTP 404"},
      {"signed 500", {{"mode", "signed_status"}, {"signed_status", 500}}, "grant poll HTTP 500"},
      {"not a grant", {{"mode", "raw_payload"}, {"payload", "{\"transfer_id\":1}"}}, std::string(kInvalidSignedGrantResponse)},
      {"foreign device", {{"mode", "grant"}, {"grant", {{"device_id", "dev-other"}}}}, std::string(kGrantNotBound)},
      {"dot segment", {{"mode", "grant"}, {"grant", {{"transfer_id", ".."}}}}, std::string(kGrantNotBound)},
      {"plain 200", {{"status", 200}, {"body", "not sealed"}}, "invalid encrypted HTTP response"},
  };
  for (const auto& c : idle_and_failing) {
    ASSERT_TRUE(plane_->script(kPollRoute, Json::array({c.behaviour}).dump()).ok());
    auto polled = poll();
    if (c.error) {
      ASSERT_FALSE(polled.ok()) << c.name;
      EXPECT_EQ(polled.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(polled.ok()) << c.name << ": " << polled.error();
      EXPECT_FALSE(polled->has_value()) << c.name;
    }
  }
  ASSERT_TRUE(plane_->control("POST", "/__test/file-transfer/grant",
                              Json{{"device_id", kDevice}, {"transfer_id", "t-1"}, {"expires_at_ms", later}}.dump()).ok());
  auto polled = poll();
  ASSERT_TRUE(polled.ok()) << polled.error();
  ASSERT_TRUE(polled->has_value());
  EXPECT_EQ(**polled, (Grant{"t-1", kDevice, later}));
  // The poll was sealed with the payload null.
  auto requests = plane_->requests(kPollRoute);
  ASSERT_TRUE(requests.ok());
  EXPECT_TRUE(Json::parse(requests->back().opened)["payload"].is_null());
}

// The loop with its poll, session and waits put in place.
class WorkerLoopTest : public testing::TransferDisk {
 protected:
  struct Step {
    std::optional<std::string> failure;
    std::optional<Grant> grant;
    GrantRun served;
  };
  // Runs the loop over `steps` (it stops after the last); the waits it took.
  std::vector<std::chrono::milliseconds> run_steps(std::deque<Step> steps) {
    std::atomic<bool> stop{false};
    std::vector<std::chrono::milliseconds> waits;
    std::optional<Step> current;
    TransferWorkerSeams seams;
    seams.skip_gstreamer = true;
    seams.roots = roots();
    seams.poll = [&]() -> Result<std::optional<Grant>, std::string> {
      current = std::move(steps.front());
      steps.pop_front();
      if (steps.empty()) core::request_stop(stop);
      if (current->failure) return fail(*current->failure);
      return current->grant;
    };
    seams.serve = [&](const Grant&) { return std::move(current->served); };
    seams.wait = [&](std::chrono::nanoseconds d) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    };
    core::AgentCredentials credentials = std::move(core::AgentCredentials::open(host_.root() / "data")).value();
    run("https://gw.example/api/v2/agents/heartbeat", kDevice, credentials, nullptr, stop, seams);
    return waits;
  }
  static Grant grant(std::int64_t ttl_ms) {
    const auto now = static_cast<std::int64_t>(core::unix_now_ms(*core::system_clocks().wall));
    return Grant{"t-1", kDevice, static_cast<std::uint64_t>(now + ttl_ms)};
  }
  std::vector<std::string> log() { return service::testing::event_log_messages(platform::program_data_directory()); }
  std::size_t logged(std::string_view line) {
    std::size_t n = 0;
    for (const auto& l : log()) n += l == line ? 1 : 0;
    return n;
  }
};

TEST_F(WorkerLoopTest, IdleFailureAndWorkGiveTheirCadence) {
  GrantRun served_ready;
  served_ready.reached_readiness = true;
  GrantRun served_unready;
  served_unready.result = fail(std::string("file transfer Control readiness/liveness timed out; reconnecting"));
  const std::string not_found = "HTTP 404";
  auto waits = run_steps({
      {std::nullopt, std::nullopt, {}},             // idle
      {std::nullopt, std::nullopt, {}},             // idle
      {not_found, std::nullopt, {}},                // failure 1 s
      {not_found, std::nullopt, {}},                // 2 s
      {not_found, std::nullopt, {}},                // 4 s
      {std::nullopt, std::nullopt, {}},             // idle again
      {std::nullopt, grant(0), {}},                 // expired: idle
      {std::nullopt, grant(60'000), served_ready},  // work: no wait
      {std::nullopt, grant(60'000), served_unready},  // failed before readiness: failure
      {std::nullopt, std::nullopt, {}},
  });
  // The first wait is the spread of the first poll; work waits nothing, and
  // the last poll (the stop) none either.
  ASSERT_EQ(waits.size(), 9u);
  EXPECT_LE(waits[0], 750ms);
  const auto within = [](std::chrono::milliseconds w, std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
    return w >= lo && w <= hi;
  };
  // The shared cadence's jitter (up to 500 ms) comes on top of each wait.
  for (std::size_t idle : {1u, 2u, 6u, 7u}) EXPECT_TRUE(within(waits[idle], 250ms, 1250ms)) << idle << ": " << waits[idle].count();
  EXPECT_TRUE(within(waits[3], 1000ms, 1500ms)) << waits[3].count();
  EXPECT_TRUE(within(waits[4], 2000ms, 2500ms)) << waits[4].count();
  EXPECT_TRUE(within(waits[5], 4000ms, 4500ms)) << waits[5].count();
  // A session that failed before readiness backs off like a failed poll.
  EXPECT_TRUE(within(waits[8], 1000ms, 1500ms)) << waits[8].count();

  EXPECT_EQ(logged("File transfer signaling worker started"), 1u);
  EXPECT_EQ(logged("File transfer grant poll failed: HTTP 404"), 3u);
  EXPECT_EQ(logged("Ignored expired file transfer grant"), 1u);
  EXPECT_EQ(logged("File transfer ended: file transfer Control readiness/liveness timed out; reconnecting"), 1u);
  EXPECT_EQ(logged("File transfer signaling worker stopped"), 1u);
}

TEST_F(WorkerLoopTest, FailuresBackOffToThirtySeconds) {
  std::deque<Step> steps(8, Step{std::string("transport error"), std::nullopt, {}});
  auto waits = run_steps(std::move(steps));
  ASSERT_EQ(waits.size(), 8u);
  for (std::size_t capped : {6u, 7u}) {
    EXPECT_GE(waits[capped], 29500ms) << capped;
    EXPECT_LE(waits[capped], 30500ms) << capped;
  }
}

TEST_F(WorkerLoopTest, AnEndpointWithoutApiBaseEndsTheWorker) {
  std::atomic<bool> stop{false};
  TransferWorkerSeams seams;
  seams.skip_gstreamer = true;
  bool polled = false;
  seams.poll = [&]() -> Result<std::optional<Grant>, std::string> {
    polled = true;
    return std::optional<Grant>();
  };
  core::AgentCredentials credentials = std::move(core::AgentCredentials::open(host_.root() / "data")).value();
  run("https://gw.example/api/v3/heartbeat", kDevice, credentials, nullptr, stop, seams);
  EXPECT_FALSE(polled);
  EXPECT_EQ(logged("File transfer signaling endpoint configuration rejected"), 1u);
}

}  // namespace
}  // namespace ostrel::service::file_transfer
