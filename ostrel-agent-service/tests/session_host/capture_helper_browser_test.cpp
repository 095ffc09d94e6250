// The capture helper's whole road: the supervisor's launcher starts the
// service executable as the helper in the Xvfb console session; Chromium's
// signed offer carries a support grant that asks the console user, who
// approves it with a click in the real support window; the helper's capture
// worker captures the Xvfb desktop, the frame relay encodes it and the page
// shows it; the page's input lands on the desktop only with the grant's
// control epoch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "ostrel/platform/sessions.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/capture_helper_road.hpp"
#include "support_window_driver.hpp"
#include "webrtc/media_probes.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

using Json = nlohmann::json;
using ostrel::testing::eventually;
using namespace std::chrono_literals;

class CaptureHelperRoad : public testing::CaptureHelperRoadTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_road(/*require_local_confirmation=*/true)); }
  void TearDown() override {
    helper_.reset();
    CaptureHelperRoadTest::TearDown();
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

  std::unique_ptr<CaptureHelperProcess> helper_;
};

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

  // The Xvfb desktop's quadrants.
  ASSERT_TRUE(shows_quadrants("op")) << sampled_corners("op") << diagnostics();
  EXPECT_TRUE(world_->logged("desktop transition generation 1: capture worker attached to Default")) << diagnostics();

  // Input: the desktop generation from the page's desktop_state report.
  ASSERT_TRUE(page_true("window.session.controlOpen"));
  eval(R"(window.send("ostrel.control.v1", {v: 1, session_id: "media-session-1", type: "hello", id: "hello-1"}))");
  ASSERT_TRUE(page_true(R"(window.session.messages.some(m => m.body && m.body.type === "desktop_state"))"))
      << eval("window.session.messages").dump();
  const auto generation = eval(R"(window.session.messages.filter(m => m.body && m.body.type === "desktop_state").pop().body.generation)");
  // The server's own key repeat off: a held key gets no release but ours.
  auto recorder = ostrel::testing::XEventRecorder::open(xvfb_->display(), ostrel::testing::XEventRecorder::KeyRepeat::kOff);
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
  // worker is relaunched there with a new generation and the stream goes on.
  // The key is released only on the desktop it was pressed on: while the
  // secure desktop is shown it stays down and input is refused; back on
  // Default the next message releases it before anything else is done.
  const auto released = [](char keysym) {
    return [keysym](const std::vector<ostrel::testing::XEventRecorder::Event>& events) {
      for (const auto& e : events) {
        if (e.kind == Kind::kKeyRelease && e.text.empty() && e.keysym == static_cast<unsigned long>(keysym)) return true;
      }
      return false;
    };
  };
  const auto switch_to = [&](const std::u16string& desktop, const std::string& attached) {
    const auto attached_before = [&] {
      const auto lines = world_->log();
      return std::count_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(attached) != std::string::npos; });
    };
    const auto before = attached_before();
    ASSERT_TRUE(platform::sessions::update_session_table([&](platform::sessions::SessionTable& t) {
                  t.find(1)->input_desktop = desktop;
                }).ok());
    ASSERT_TRUE(eventually([&] { return attached_before() > before; }, 30s)) << diagnostics();
  };
  send("ostrel.control.v1", {{"type", "input"}, {"id", "c-down"}, {"control_epoch", 1},
                             {"event", {{"type", "key"}, {"virtual_key", 67}, {"pressed", true}}}});
  ASSERT_TRUE((*recorder)->wait_for([&](const auto&) { return (*recorder)->typed_text() == "bc"; }))
      << (*recorder)->typed_text();
  ASSERT_NO_FATAL_FAILURE(switch_to(u"Winlogon", "capture worker attached to Winlogon"));
  const Json frames_then = eval("window.session.frames.length");
  EXPECT_TRUE(page_true("window.session.frames.length > " + frames_then.dump() + " + 5")) << diagnostics();
  send("ostrel.control.v1", {{"type", "input"}, {"id", "d-down"}, {"control_epoch", 1},
                             {"event", {{"type", "key"}, {"virtual_key", 68}, {"pressed", true}}}});
  EXPECT_TRUE(page_true(R"(window.session.messages.some(m => m.body && m.body.id === "d-down" && m.body.ok === false && m.body.error === "HeldInputReleaseUnproven"))"))
      << eval("window.session.messages").dump();
  EXPECT_FALSE(released('c')((*recorder)->events())) << "released on the secure desktop";
  EXPECT_EQ((*recorder)->typed_text(), "bc");

  ASSERT_NO_FATAL_FAILURE(switch_to(u"Default", "capture worker attached to Default"));
  eval(R"(window.send("ostrel.control.v1", {v: 1, session_id: "media-session-1", type: "hello", id: "hello-2"}))");
  EXPECT_TRUE(page_true(R"(window.session.messages.some(m => m.body && m.body.type === "hello_ack" && m.body.id === "hello-2"))"))
      << eval("window.session.messages").dump();
  EXPECT_TRUE((*recorder)->wait_for(released('c'))) << "the held key is released back on Default";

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

// The desktop as scripts/run shows it: four quadrants that never change,
// under an Agent policy that asks nobody. A minute of it on loopback: once
// the first keyframe has played Chromium has no cause to ask for another,
// so at most two requests (room for a frame a loaded machine holds past
// Chromium's patience; one every 6 s would be ten). The statistics of every
// 10 s are in the output. A ctest entry of its own.
class StaticDesktopRoad : public testing::CaptureHelperRoadTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(set_up_road(/*require_local_confirmation=*/false)); }
  void TearDown() override {
    helper_.reset();
    CaptureHelperRoadTest::TearDown();
  }
  std::unique_ptr<CaptureHelperProcess> helper_;
};

TEST_F(StaticDesktopRoad, AMinuteOnLoopbackAsksForAtMostTwoKeyframesAfterTheFirstSecond) {
  auto launched = launch_capture_helper(1, world_->plane().origin(), false, OSTREL_SERVICE_HOST);
  ASSERT_TRUE(launched) << launched.error().text;
  helper_ = std::move(launched).value();
  ASSERT_TRUE(eventually([&] { return world_->logged("WebRTC Control readiness verified"); }, 60s))
      << Json(world_->log()).dump(1);
  world_->open_operator("op", Json::object());
  ASSERT_TRUE(world_->page_true("op", "window.session.frames.length > 0", 90s)) << Json(world_->log()).dump(1);
  ASSERT_TRUE(shows_quadrants("op")) << sampled_corners("op");
  std::this_thread::sleep_for(1s);
  const auto read = [&] { return world_->eval("op", "window.inboundVideo()"); };
  Json samples = Json::array({read()});
  ASSERT_TRUE(samples[0].is_object()) << samples.dump();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(10s);
    samples.push_back(read());
  }
  const auto number = [](const Json& v, const char* key) { return v.value(key, Json(0)).get<double>(); };
  const auto asked = [&](const Json& v) { return number(v, "pliCount") + number(v, "firCount"); };
  const auto lines = world_->log();
  const auto agent_lines = std::count(lines.begin(), lines.end(), std::string(webrtc::kKeyframeRequestedLine));
  const std::string seen = samples.dump(1) + "\nthe helper logged " + std::to_string(agent_lines) +
                           " keyframe requests (at most one each 5 s)";
  std::printf("inbound video every 10 s: %s\n", seen.c_str());
  EXPECT_LE(asked(samples.back()) - asked(samples.front()), 2) << seen;
  EXPECT_TRUE(shows_quadrants("op")) << sampled_corners("op");
}

}  // namespace
}  // namespace ostrel::service
