// The world of the computer-use end-to-end tests: the real service with a
// frame-control endpoint on an Xvfb console keeps its capture helper, whose
// signaling connection takes an AI room's "control" grant, approved by the
// console user with a click in the support window; "cua.run" grants go
// through the test control plane. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

class ComputerUseRoom : public ::testing::Test {
 protected:
  using Json = nlohmann::json;
  static constexpr std::string_view kServiceName = "OstrelAgent";

  void SetUp() override {
    using namespace std::chrono_literals;
    auto started = ControlPlane::start();
    ASSERT_TRUE(started) << started.error();
    plane_ = std::move(started).value();
    ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy",
                                policy_.dump())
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
    using namespace std::chrono_literals;
    if (created_) {
      (void)platform::service_control::stop_service(kServiceName, 60s);
      (void)platform::service_control::delete_service(kServiceName);
    }
  }

  std::string log() const {
    const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
    return std::filesystem::exists(path) ? read_file(path) : std::string();
  }
  std::size_t count(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  std::filesystem::path marker() const { return install_.data_directory / "cua-worker-in-flight.json"; }
  std::filesystem::path service_executable() const {
    return std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
  }

  // Starts the service and waits for its helper's signaling and the Agent policy.
  void start_service() {
    using namespace std::chrono_literals;
    namespace sc = platform::service_control;
    if (!created_) {
      sc::ServiceConfig config;
      config.service_name = std::string(kServiceName);
      config.binary_path = service_executable().string();
      ASSERT_TRUE(sc::create_service(config));
      created_ = true;
    }
    // A service started again logs its helper's readiness once more.
    const std::size_t ready_before = count("WebRTC Control readiness verified");
    ASSERT_TRUE(sc::start_service(kServiceName));
    ASSERT_TRUE(eventually([&] { return count("WebRTC Control readiness verified") > ready_before; }, 90s)) << log();
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(install_.data_directory / core::remote_agent_policy::kCacheFileName); },
        60s))
        << log();
  }

  // The AI room, approved by the console user: its bridge.
  std::string approved_room() {
    using namespace std::chrono_literals;
    auto room = plane_->control("POST", "/__test/cua/room", Json{{"device_id", install_.device_id}, {"wait_ms", 0}}.dump());
    EXPECT_TRUE(room) << room.error();
    if (!room) return "";
    const Json minted = Json::parse(*room);
    const auto window = wait_for_support_window(u"Ostrel remote support approval", 60s);
    EXPECT_NE(window, platform::window::kNoWindow) << log();
    if (window == platform::window::kNoWindow) return "";
    EXPECT_TRUE(click_control(xvfb_->display(), window, kApproveSessionButton).ok());
    EXPECT_TRUE(eventually([&] { return acknowledged(minted["room_id"], minted["epoch"]); }, 60s)) << log();
    room_id_ = minted["room_id"].get<std::string>();
    return minted["bridge_id"].get<std::string>();
  }

  // Ends the AI control of the room: a "none" grant of the next epoch,
  // once the agent has acknowledged it.
  bool end_room() {
    auto ended = plane_->control("POST", "/__test/cua/room",
                                 Json{{"device_id", install_.device_id},
                                      {"grant", {{"room_id", room_id_}, {"controller_kind", "none"}}}}
                                     .dump(),
                                 std::chrono::seconds(70));
    EXPECT_TRUE(ended) << ended.error();
    return ended && !Json::parse(*ended)["ack"].is_null();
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

  // Queues one "cua.run" grant with `request` as its arguments: its
  // operation id.
  std::string queue_run(const Json& request) {
    const Json plan = {{"tool", "cua.run"}, {"arguments", request}, {"access_mode", "device"}};
    auto answer = plane_->control("POST", "/__test/operations/queue", plan.dump());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer)["operation_id"].get<std::string>() : "";
  }

  // The operation as the control plane saw it: {grant, polled,
  // authorize_calls, results, ...}.
  Json operation(const std::string& id) {
    auto answer = plane_->control("GET", "/__test/operations/" + id);
    return answer ? Json::parse(*answer) : Json();
  }

  // The first result document of the operation ({status, result, ...}),
  // once there; null after `limit`. A worker started on a loaded machine,
  // as the restarted service starts its helpers, can take seconds.
  Json first_result(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    Json found;
    (void)eventually(
        [&] {
          const Json op = operation(id);
          if (!op.is_object() || !op["results"].is_array() || op["results"].empty()) return false;
          found = op["results"][0]["document"];
          return true;
        },
        limit);
    return found;
  }

  // One "cua.run" start to end: {operation_id, result: the result
  // document or null, authorize_calls}.
  Json run(const Json& request) {
    const std::string id = queue_run(request);
    Json out = {{"operation_id", id}, {"result", first_result(id)}};
    out["authorize_calls"] = operation(id).value("authorize_calls", 0);
    return out;
  }

  // Whether a worker of this test's service runs: a process of the
  // service executable with the worker switch, under this host root
  // (other tests on the machine run workers of their own).
  // The worker itself, or with `holders` also the process stand-in's shim
  // that held it (its command line names the worker's), which reaps the
  // worker, answers, and only then ends.
  bool worker_running(bool holders = false) const {
    const std::string root = "OSTREL_HOST_ROOT=" + host_.root().string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool shim =
          std::filesystem::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "ostrel-spawn-shim";
      if (cmdline.find("ostrel-agent-service-host") == std::string::npos ||
          cmdline.find("--cua-worker") == std::string::npos || (shim && !holders)) {
        continue;
      }
      std::ifstream env(entry.path() / "environ");
      std::string block((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      if (block.find(root + '\0') != std::string::npos) return true;
    }
    return false;
  }

  // The Agent policy in force (of /__test/agent-policy).
  Json policy_ = {{"revision", 3}, {"remote_support", {{"require_local_confirmation", true}}}};
  ScopedHostRoot host_;
  ScopedEnvironment env_{{{"OSTREL_HOST_ROOT", host_.root().string()}}};
  std::unique_ptr<ControlPlane> plane_;
  ProvisionedInstall install_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::string room_id_;
  bool created_ = false;
};

}  // namespace ostrel::testing
