// The real service with a frame-control endpoint on an Xvfb console: its
// capture supervisor starts the capture helper in the console session, the
// operator page's offer carries a support grant that the console user
// approves with a click in the support window, and Chromium shows the
// desktop. Stopping the service ends the helper and everything it started.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "console_session.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/host_root.hpp"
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

class ServiceCaptureHelper : public ::testing::Test {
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
    // The installation tool leaves the device key beside the identity record;
    // the Admin knows it already, so the first Agent policy is sealed to it.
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
    // The test clicks as the console user would; it looks at windows from
    // inside the session.
    place_this_process(console_system_identity(1));
    auto painter = XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter) << painter.error();
    (*painter)->quadrants(0, 0, xvfb_->width(), xvfb_->height());
    painter_ = std::move(painter).value();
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
  bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }

  Json eval(const std::string& js) {
    auto answer = plane_->control("POST", "/__test/browser/eval", Json{{"name", "op"}, {"js", js}}.dump());
    return answer ? Json::parse(*answer).value("value", Json()) : Json();
  }

  ScopedHostRoot host_;
  ScopedEnvironment env_{{{"OSTREL_HOST_ROOT", host_.root().string()}}};
  std::unique_ptr<ControlPlane> plane_;
  ProvisionedInstall install_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XPainter> painter_;
  bool created_ = false;
};

bool near(const Json& px, int r, int g, int b) {
  return px.is_array() && px.size() == 3 && std::abs(px[0].get<int>() - r) < 64 &&
         std::abs(px[1].get<int>() - g) < 64 && std::abs(px[2].get<int>() - b) < 64;
}

TEST_F(ServiceCaptureHelper, TheServiceKeepsAHelperThatStreamsTheApprovedDesktopAndEndsItWhenStopped) {
  sc::ServiceConfig config;
  config.service_name = std::string(kServiceName);
  config.binary_path = (fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host").string();
  ASSERT_TRUE(sc::create_service(config));
  created_ = true;
  ASSERT_TRUE(sc::start_service(kServiceName));
  ASSERT_TRUE(eventually([&] { return logged("desktop capture helper started in console session 1"); }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return logged("WebRTC Control readiness verified"); }, 60s)) << log();
  // Support is checked against the Agent policy the service fetched: its
  // first refresh after enrolling comes within the 30 s cadence.
  ASSERT_TRUE(eventually([&] { return fs::exists(install_.data_directory / core::remote_agent_policy::kCacheFileName); },
                         60s))
      << log();

  const auto opened = plane_->open_operator_page("op");
  ASSERT_TRUE(opened) << opened.error();
  eval("window.startSession(" + Json{{"query", {{"device_id", install_.device_id}, {"support", "1"}}}}.dump() + ")");
  const auto window = wait_for_support_window(u"Ostrel remote support approval", 60s);
  ASSERT_NE(window, platform::window::kNoWindow) << log();
  ASSERT_TRUE(click_control(xvfb_->display(), window, kApproveSessionButton).ok());
  ASSERT_TRUE(eventually([&] { return eval("window.session.frames.length > 5") == Json(true); }, 60s)) << log();
  const std::string points = "window.samplePixels([[80,80],[1200,80],[1200,720],[80,720]])";
  EXPECT_TRUE(eventually([&] {
    const Json px = eval(points);
    return px.size() == 4 && near(px[0], 255, 0, 0) && near(px[1], 0, 255, 0) && near(px[2], 0, 0, 255) &&
           near(px[3], 255, 255, 255);
  }, 30s)) << eval(points).dump() << log();

  const auto stopped = sc::stop_service(kServiceName, 60s);
  ASSERT_TRUE(stopped);
  // The helper went with the supervisor's job: the stream stops.
  EXPECT_TRUE(eventually([&] {
    const Json before = eval("window.session.frames.length");
    std::this_thread::sleep_for(700ms);
    return eval("window.session.frames.length") == before;
  }, 20s));
}

}  // namespace
}  // namespace ostrel::testing
