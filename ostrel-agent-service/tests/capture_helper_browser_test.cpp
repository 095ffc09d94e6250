// The capture helper's whole road: the supervisor's launcher starts the
// service executable as the helper in the Xvfb console session; Chromium's
// signed offer carries a support grant that asks the console user, who
// approves it with a click in the real support window; the helper's capture
// worker captures the Xvfb desktop, the frame relay encodes it and the page
// shows it; the page's input lands on the desktop only with the grant's
// control epoch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "console_session.hpp"
#include "eventually.hpp"
#include "heartbeat_transport.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "remote_agent_policy_runtime.hpp"
#include "scoped_environment.hpp"
#include "ostrel/platform/sessions.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/browser_world.hpp"
#include "support_window_driver.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

using Json = nlohmann::json;
using ostrel::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kDevice = testing::kBrowserDevice;

class CaptureHelperRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process and the helper it starts share the test's host root.
    previous_root_ = platform::host_root();
    platform::set_host_root(host_.path());
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"OSTREL_HOST_ROOT", host_.path().string()}, {"ProgramData", platform::program_data_directory().string()}});
    auto started = testing::BrowserWorld::start(host_.path());
    ASSERT_TRUE(started.ok()) << started.error();
    world_ = std::move(started).value();
    auto& plane = world_->plane();
    auto xvfb = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    const auto data = host_.path() / "data";
    helper_env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"SSL_CERT_FILE", plane.ca_file()},
        {"OSTREL_DATA_DIRECTORY", data.string()},
        {"OSTREL_DEVICE_ID", std::string(kDevice)},
        {"OSTREL_ADMIN_SIGNING_KEY_ID", plane.admin_signing_key_id()},
        {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane.admin_signing_public_key()},
        {"OSTREL_ADMIN_HPKE_KEY_ID", plane.admin_hpke_key_id()},
        {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", plane.admin_hpke_public_key()}});
    // The Admin's Agent policy, fetched and cached as the service does.
    ASSERT_TRUE(plane.control("POST", "/__test/agent-policy",
                              Json{{"revision", 5}, {"remote_support", {{"require_local_confirmation", true}}}}.dump())
                    .ok());
    core::HttpHeartbeatTransport transport;
    core::remote_agent_policy::Runtime policy({plane.origin() + "/api/v2", kDevice, data, plane.admin_signing_key_id(),
                                               plane.admin_signing_public_key()},
                                              world_->credentials(), transport, core::system_clocks(),
                                              [](std::string_view) {});
    ASSERT_TRUE(policy.run_pass().ok());
    // Something to look at: four quadrants over the whole screen.
    auto painter = ostrel::testing::XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter) << painter.error();
    (*painter)->quadrants(0, 0, xvfb_->width(), xvfb_->height());
    painter_ = std::move(painter).value();
  }

  void TearDown() override {
    helper_.reset();
    world_.reset();
    platform::set_host_root(previous_root_);
  }

  void start_helper() {
    auto launched = launch_capture_helper(1, world_->plane().origin(), false, OSTREL_SERVICE_HOST);
    ASSERT_TRUE(launched) << launched.error().text;
    helper_ = std::move(launched).value();
    ASSERT_TRUE(eventually([&] { return world_->logged("WebRTC Control readiness verified"); }, 60s))
        << Json(world_->log()).dump(1);
  }

  Json eval(const std::string& js) { return world_->eval("op", js); }
  bool page_true(const std::string& js, std::chrono::milliseconds limit = 60s) {
    return world_->page_true("op", js, limit);
  }
  std::string diagnostics() { return Json(world_->log()).dump(1); }

  ostrel::testing::TempDir host_{"ostrel-capture-helper-road"};
  std::filesystem::path previous_root_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::unique_ptr<testing::BrowserWorld> world_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;  // outlives the helper
  std::unique_ptr<ostrel::testing::XPainter> painter_;
  std::optional<ostrel::testing::ScopedEnvironment> helper_env_;
  std::unique_ptr<CaptureHelperProcess> helper_;
};

bool near(const Json& px, int r, int g, int b) {
  return std::abs(px[0].get<int>() - r) < 64 && std::abs(px[1].get<int>() - g) < 64 && std::abs(px[2].get<int>() - b) < 64;
}

TEST_F(CaptureHelperRoad, ApprovedInTheSupportWindowTheDesktopStreamsTakesInputWithTheControlEpochAndFollowsTheSecureDesktop) {
  using Kind = ostrel::testing::XEventRecorder::Event::Kind;
  ASSERT_NO_FATAL_FAILURE(start_helper());
  world_->open_operator("op", Json{{"support", "1"}});
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 60s);
  ASSERT_NE(window, platform::window::kNoWindow) << diagnostics();
  EXPECT_EQ(eval("window.session.answer"), Json(false)) << "no answer before the console user approves";
  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, ostrel::testing::kApproveSessionButton).ok());
  ASSERT_TRUE(page_true("window.session.frames.length > 5")) << diagnostics();
  ASSERT_TRUE(ostrel::testing::wait_until_closed(window));

  // The Xvfb desktop's quadrants (red, green, blue, white clockwise from the
  // top left), near the corners, away from any window.
  ASSERT_TRUE(eventually([&] {
    const Json px = eval("window.samplePixels([[80,80],[1200,80],[80,720],[1200,720]])");
    return px.size() == 4 && near(px[0], 255, 0, 0) && near(px[1], 0, 255, 0) && near(px[2], 255, 255, 255) &&
           near(px[3], 0, 0, 255);
  }, 30s)) << eval("window.samplePixels([[80,80],[1200,80],[80,720],[1200,720]])").dump() << diagnostics();
  EXPECT_TRUE(world_->logged("desktop transition generation 1: capture worker attached to Default")) << diagnostics();

  // Input: the desktop generation from the page's desktop_state report.
  ASSERT_TRUE(page_true("window.session.controlOpen"));
  eval(R"(window.send("ostrel.control.v1", {v: 1, session_id: "media-session-1", type: "hello", id: "hello-1"}))");
  ASSERT_TRUE(page_true(R"(window.session.messages.some(m => m.body && m.body.type === "desktop_state"))"))
      << eval("window.session.messages").dump();
  const auto generation = eval(R"(window.session.messages.filter(m => m.body && m.body.type === "desktop_state").pop().body.generation)");
  auto recorder = ostrel::testing::XEventRecorder::open(xvfb_->display());
  ASSERT_TRUE(recorder) << recorder.error();
  const auto send = [&](const std::string& channel, Json m) {
    m["v"] = 1;
    m["session_id"] = "media-session-1";
    m["desktop_generation"] = generation;
    eval("window.send(\"" + channel + "\", " + m.dump() + ")");
  };
  const auto key = [](bool pressed) {
    return Json{{"type", "key"}, {"virtual_key", 66}, {"pressed", pressed}};
  };
  send("ostrel.control.v1", {{"type", "input"}, {"id", "no-epoch"}, {"event", key(true)}});
  EXPECT_TRUE(page_true(R"(window.session.messages.some(m => m.body && m.body.id === "no-epoch" && m.body.ok === false && m.body.error === "ControlNotOwned"))"))
      << eval("window.session.messages").dump();
  send("ostrel.control.v1", {{"type", "input"}, {"id", "b-down"}, {"control_epoch", 1}, {"event", key(true)}});
  send("ostrel.control.v1", {{"type", "input"}, {"id", "b-up"}, {"control_epoch", 1}, {"event", key(false)}});
  EXPECT_TRUE((*recorder)->wait_for([&](const auto&) { return (*recorder)->typed_text() == "b"; }))
      << (*recorder)->typed_text() << " " << eval("window.session.messages").dump();
  send("ostrel.pointer.v1", {{"type", "pointer"}, {"id", "p1"}, {"seq", 1}, {"control_epoch", 1},
                             {"event", {{"type", "mouse_move"}, {"x", 16384}, {"y", 49152}}}});
  EXPECT_TRUE((*recorder)->wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.kind == Kind::kMotion && e.x == 320 && e.y == 599) return true;
    }
    return false;
  })) << eval("window.session.messages").dump();

  // A key held down when the console switches to the secure desktop: the
  // worker is relaunched there with a new generation, the stream goes on
  // and the held key is released on the desktop it was pressed on.
  send("ostrel.control.v1", {{"type", "input"}, {"id", "c-down"}, {"control_epoch", 1},
                             {"event", {{"type", "key"}, {"virtual_key", 67}, {"pressed", true}}}});
  ASSERT_TRUE((*recorder)->wait_for([&](const auto&) { return (*recorder)->typed_text() == "bc"; }))
      << (*recorder)->typed_text();
  ASSERT_TRUE(platform::sessions::update_session_table([](platform::sessions::SessionTable& t) {
                t.find(1)->input_desktop = u"Winlogon";
              }).ok());
  ASSERT_TRUE(eventually([&] { return world_->logged("capture worker attached to Winlogon"); }, 30s)) << diagnostics();
  EXPECT_TRUE((*recorder)->wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.kind == Kind::kKeyRelease && e.text.empty() && e.keysym == 'c') return true;
    }
    return false;
  })) << "the held key is released";
  const Json frames_then = eval("window.session.frames.length");
  EXPECT_TRUE(page_true("window.session.frames.length > " + frames_then.dump() + " + 5")) << diagnostics();

  // The Admin takes control away: a "none" grant ends the stream.
  eval(R"(window.session.ws.send(JSON.stringify({type: "control", grant: {controller_kind: "none", epoch: "next"}})))");
  // The browser is not told on this road; its picture stops.
  EXPECT_TRUE(eventually([&] {
    const Json before = eval("window.session.frames.length");
    std::this_thread::sleep_for(700ms);
    return eval("window.session.frames.length") == before;
  }, 15s)) << diagnostics();
}

TEST_F(CaptureHelperRoad, ADeniedGrantShowsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_helper());
  world_->open_operator("op", Json{{"support", "1"}});
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 60s);
  ASSERT_NE(window, platform::window::kNoWindow) << diagnostics();
  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, ostrel::testing::kDenyButton).ok());
  ASSERT_TRUE(page_true("window.session.ended")) << diagnostics();
  EXPECT_EQ(eval("window.session.answer"), Json(false));
  EXPECT_EQ(eval("window.session.frames.length"), Json(0));
}

}  // namespace
}  // namespace ostrel::service
