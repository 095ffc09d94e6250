// "cua.run" under an AI support room, end to end: the real service with a
// frame-control endpoint on an Xvfb console keeps its capture helper, whose
// signaling connection takes the room's "control" grant; the console user
// approves it with a click in the support window. With the pinned driver
// beside the service and the console user signed in, the heartbeats offer
// computer use. A request for that room's bridge then runs the real worker
// in the console session, which starts the pinned driver and lists the
// console user's windows (none: nobody started a program); a bridge of
// no room starts nothing. A marker that a killed service left behind does
// not hold the next service's runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "console_session.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "support_window_driver.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"
#include "xvfb.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kServiceName = "OstrelAgent";
constexpr const char* kNoRoomBridge = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class ComputerUseRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started) << started.error();
    plane_ = std::move(started).value();
    ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy",
                                Json{{"revision", 3}, {"remote_support", {{"require_local_confirmation", true}}}}.dump())
                    .ok());
    ProvisionOptions options;
    options.options_json = Json{{"environment", {{"SSL_CERT_FILE", plane_->ca_file()},
                                                 {"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}},
                                {"frame_control_endpoint", plane_->origin() + "/api/v2"}}
                               .dump();
    auto install = provisioned_install(*plane_, options);
    ASSERT_TRUE(install) << install.error();
    install_ = std::move(install).value();
    auto key = core::AgentE2eKey::open(install_.data_directory);
    ASSERT_TRUE(key);
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", key->public_key_b64()}}.dump()));
    auto machine = provision_machine();
    ASSERT_TRUE(machine) << machine.error();
    ASSERT_TRUE(trust_control_plane(*plane_));

    auto xvfb = XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    use_console_session(signed_in_session(1, xvfb_->display()));
    place_this_process(console_system_identity(1));
  }

  void TearDown() override {
    if (created_) {
      (void)sc::stop_service(kServiceName, 60s);
      (void)sc::delete_service(kServiceName);
    }
  }

  std::string log() const {
    const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
    return fs::exists(path) ? read_file(path) : std::string();
  }
  std::size_t count(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  fs::path marker() const { return install_.data_directory / "cua-worker-in-flight.json"; }

  // Starts the service and waits for its helper's signaling and the Agent policy.
  void start_service() {
    if (!created_) {
      sc::ServiceConfig config;
      config.service_name = std::string(kServiceName);
      config.binary_path = (fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host").string();
      ASSERT_TRUE(sc::create_service(config));
      created_ = true;
    }
    // A service started again logs its helper's readiness once more.
    const std::size_t ready_before = count("WebRTC Control readiness verified");
    ASSERT_TRUE(sc::start_service(kServiceName));
    ASSERT_TRUE(eventually([&] { return count("WebRTC Control readiness verified") > ready_before; }, 90s)) << log();
    ASSERT_TRUE(eventually([&] { return fs::exists(install_.data_directory / core::remote_agent_policy::kCacheFileName); },
                           60s))
        << log();
  }

  // The AI room, approved by the console user: its bridge.
  std::string approved_room() {
    auto room = plane_->control("POST", "/__test/cua/room", Json{{"device_id", install_.device_id}, {"wait_ms", 0}}.dump());
    EXPECT_TRUE(room) << room.error();
    if (!room) return "";
    const Json minted = Json::parse(*room);
    const auto window = wait_for_support_window(u"Ostrel remote support approval", 60s);
    EXPECT_NE(window, platform::window::kNoWindow) << log();
    if (window == platform::window::kNoWindow) return "";
    EXPECT_TRUE(click_control(xvfb_->display(), window, kApproveSessionButton).ok());
    EXPECT_TRUE(eventually([&] { return acknowledged(minted["room_id"], minted["epoch"]); }, 60s)) << log();
    return minted["bridge_id"].get<std::string>();
  }

  bool acknowledged(const Json& room_id, const Json& epoch) {
    auto answer = plane_->control("GET", "/__test/webrtc/connections?device_id=" + install_.device_id);
    if (!answer) return false;
    const Json seen = Json::parse(*answer);
    for (const Json& c : seen["connections"]) {
      for (const Json& f : c["frames"]) {
        if (f.value("type", "") == "control_ack" && f["room_id"] == room_id && f["epoch"] == epoch &&
            f["status"] == "accepted") {
          return true;
        }
      }
    }
    return false;
  }

  // One "cua.run" through the control plane: {operation_id, result, authorize_calls, polled}.
  // The longest run a request may ask for: a worker started on a loaded
  // machine, as the restarted service starts its helpers, can take seconds.
  Json run(const std::string& bridge) {
    const Json request = {{"bridge_id", bridge}, {"max_elements", 16}, {"timeout_ms", 30000}};
    auto answer = plane_->control("POST", "/__test/cua/run",
                                  Json{{"device_id", install_.device_id}, {"request", request}, {"wait_ms", 80'000}}.dump(),
                                  90s);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer) : Json();
  }

  // The worker itself, or with `holders` also the process stand-in's shim
  // that held it (its command line names the worker's), which reaps the
  // worker, answers, and only then ends: each as "pid (state) command line".
  static std::string workers(bool holders = false) {
    std::string found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool shim = fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "ostrel-spawn-shim";
      if (cmdline.find("ostrel-agent-service-host") == std::string::npos ||
          cmdline.find("--cua-worker") == std::string::npos || (shim && !holders)) {
        continue;
      }
      std::ifstream st(entry.path() / "stat");
      std::string stat;
      std::getline(st, stat);
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      found += stat.substr(0, stat.find(')') + 4) + " " + cmdline + "\n";
    }
    return found;
  }
  static bool worker_running(bool holders = false) { return !workers(holders).empty(); }

  ScopedHostRoot host_;
  ScopedEnvironment env_{{{"OSTREL_HOST_ROOT", host_.root().string()}}};
  std::unique_ptr<ControlPlane> plane_;
  ProvisionedInstall install_;
  std::unique_ptr<XvfbServer> xvfb_;
  bool created_ = false;
};

TEST_F(ComputerUseRoom, TheRoomsBridgeRunsTheWorkerAndAnotherBridgeNothing) {
  start_service();
  const std::string bridge = approved_room();
  ASSERT_FALSE(bridge.empty());
  EXPECT_TRUE(eventually([&] {
    auto heartbeats = plane_->requests("POST /api/v2/agents/heartbeat");
    return heartbeats && !heartbeats->empty() &&
           heartbeats->back().opened.find(R"("desktop_cua_v1")") != std::string::npos;
  }, 60s)) << "the verified driver and the signed-in console user offer computer use";

  const Json ran = run(bridge);
  ASSERT_TRUE(ran["result"].is_object()) << ran.dump() << log();
  EXPECT_EQ(ran["result"]["status"], "completed");
  const Json& result = ran["result"]["result"];
  EXPECT_EQ(result["status"], "completed") << result.dump();
  EXPECT_EQ(result["error"], nullptr) << "the real worker answered: " << result.dump();
  EXPECT_EQ(result["fallback_required"], false);
  EXPECT_EQ(result["observation"]["windows"], Json::array()) << "no window of the console user";
  EXPECT_GE(ran["authorize_calls"].get<int>(), 3) << "before the tool, before the worker, after the tool";
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(worker_running()) << workers(true);
  EXPECT_TRUE(eventually([] { return !worker_running(/*holders=*/true); }, 10s)) << workers(true);

  // The barrier is free again: the same room runs once more.
  const Json again = run(bridge);
  ASSERT_TRUE(again["result"].is_object()) << again.dump() << log();
  EXPECT_EQ(again["result"]["result"]["status"], "completed") << again.dump();

  const Json refused = run(kNoRoomBridge);
  ASSERT_TRUE(refused["result"].is_object()) << refused.dump();
  EXPECT_EQ(refused["result"]["status"], "cancelled");
  EXPECT_EQ(refused["result"]["result"]["error"], "authorization_expired_or_revoked");
  EXPECT_EQ(refused["result"]["result"]["status"], "cancelled");
  EXPECT_FALSE(worker_running()) << workers(true);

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
  const Json after_restart = run(next_bridge);
  ASSERT_TRUE(after_restart["result"].is_object()) << after_restart.dump() << log();
  EXPECT_EQ(after_restart["result"]["result"]["status"], "completed") << after_restart.dump();
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace ostrel::testing
