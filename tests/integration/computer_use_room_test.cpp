// "cua.run" under an AI support room, end to end: the real service with a
// frame-control endpoint on an Xvfb console keeps its capture helper, whose
// signaling connection takes the room's "control" grant; the console user
// approves it with a click in the support window. With the pinned driver
// beside the service and the console user signed in, the heartbeats offer
// computer use. A request for that room's bridge then runs the real worker
// in the console session, which lists the user's windows through the
// pinned driver; a bridge of no room starts nothing.
// (computer_use_steps_test.cpp drives a program's window.) A marker that a killed service left behind does
// not hold the next service's runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "eventually.hpp"
#include "ostrel/platform/service_control.hpp"
#include "support/computer_use_room.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoRoomBridge = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A request without a target, for `bridge`: the longest run a request may
// ask for, since a worker started on a loaded machine, as the restarted
// service starts its helpers, can take seconds.
Json windows_request(const std::string& bridge) {
  return {{"bridge_id", bridge}, {"max_elements", 16}, {"timeout_ms", 30000}};
}

TEST_F(ComputerUseRoom, TheRoomsBridgeRunsTheWorkerAndAnotherBridgeNothing) {
  start_service();
  const std::string bridge = approved_room();
  ASSERT_FALSE(bridge.empty());
  EXPECT_TRUE(eventually([&] {
    auto heartbeats = plane_->requests("POST /api/v2/agents/heartbeat");
    return heartbeats && !heartbeats->empty() &&
           heartbeats->back().opened.find(R"("desktop_cua_v1")") != std::string::npos;
  }, 60s)) << "the verified driver and the signed-in console user offer computer use";

  const Json ran = run(windows_request(bridge));
  ASSERT_TRUE(ran["result"].is_object()) << ran.dump() << log();
  const Json& result = ran["result"]["result"];
  EXPECT_EQ(result["status"], "completed") << "the real worker answered: " << result.dump();
  EXPECT_TRUE(result["error"].is_null()) << result.dump();
  EXPECT_TRUE(result["observation"]["windows"].is_array()) << result.dump();
  EXPECT_GE(ran["authorize_calls"].get<int>(), 4) << "before the tool, before the worker, the listing, after the tool";
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(worker_running());
  EXPECT_TRUE(eventually([&] { return !worker_running(/*holders=*/true); }, 10s));

  // The barrier is free again: the same room runs once more.
  const Json again = run(windows_request(bridge));
  ASSERT_TRUE(again["result"].is_object()) << again.dump() << log();
  EXPECT_EQ(again["result"]["result"]["status"], "completed") << again.dump();

  const Json refused = run(windows_request(kNoRoomBridge));
  ASSERT_TRUE(refused["result"].is_object()) << refused.dump();
  EXPECT_EQ(refused["result"]["status"], "cancelled");
  EXPECT_EQ(refused["result"]["result"]["error"], "authorization_expired_or_revoked");
  EXPECT_EQ(refused["result"]["result"]["status"], "cancelled");
  EXPECT_FALSE(worker_running());

  // A service killed in a run leaves its marker; the next one clears it at
  // its start and runs.
  auto status = sc::query_service_status(kServiceName);
  ASSERT_TRUE(status);
  const std::uint32_t pid = status->process_id;
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto now = sc::query_service_status(kServiceName);
    return now && now->status.current_state == sc::kServiceStopped;
  }, 60s));
  write_file(marker(), Json{{"schema_version", 1}, {"pid", pid}, {"sequence", 9}, {"started_at_ms", 1}}.dump() + "\n");
  start_service();
  const std::string next_bridge = approved_room();
  ASSERT_FALSE(next_bridge.empty());
  const Json after_restart = run(windows_request(next_bridge));
  ASSERT_TRUE(after_restart["result"].is_object()) << after_restart.dump() << log();
  EXPECT_EQ(after_restart["result"]["result"]["status"], "completed") << after_restart.dump();
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace ostrel::testing
