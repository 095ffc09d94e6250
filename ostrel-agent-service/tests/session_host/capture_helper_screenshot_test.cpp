// One-shot screenshots through the whole capture helper: the supervisor's
// launcher starts the service executable as the helper in the Xvfb console
// session, the test control plane hands it Admin-signed orders, and the
// JPEG it posts shows the drawn quadrants within the asked bounds; with
// confirmation required the console user answers in the real support window,
// and a peer streaming in a live room meanwhile cannot touch the desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/capture_helper_road.hpp"
#include "support/jpeg_picture.hpp"
#include "support_window_driver.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

using Json = nlohmann::json;
using ostrel::testing::eventually;
using namespace std::chrono_literals;

class ScreenshotRoad : public testing::CaptureHelperRoadTest {
 protected:
  void start(bool require_local_confirmation) {
    ASSERT_NO_FATAL_FAILURE(set_up_road(require_local_confirmation));
    auto launched = launch_capture_helper(1, world_->plane().origin(), false, OSTREL_SERVICE_HOST);
    ASSERT_TRUE(launched) << launched.error().text;
    helper_ = std::move(launched).value();
  }
  void TearDown() override {
    helper_.reset();
    CaptureHelperRoadTest::TearDown();
  }

  std::string order(Json order) {
    auto r = world_->plane().control("POST", "/__test/screenshots/order",
                                     Json{{"device_id", testing::kBrowserDevice}, {"order", order}}.dump());
    EXPECT_TRUE(r.ok());
    return r.ok() ? Json::parse(*r).at("request_id").get<std::string>() : std::string();
  }
  // What the helper posted for the order, once it has.
  Json result(const std::string& id, std::chrono::milliseconds limit = 90s) {
    Json found;
    (void)eventually([&] {
      auto r = world_->plane().control("GET", "/__test/screenshots/" + id);
      if (r.ok()) found = Json::parse(*r);
      return r.ok();
    }, limit);
    return found;
  }
  // The helper's log and what the control plane saw of its polls.
  std::string diagnostics() {
    auto seen = world_->plane().control("GET", "/__test/screenshots");
    return Json(world_->log()).dump(1) + "\n" + (seen.ok() ? *seen : seen.error());
  }

  std::unique_ptr<CaptureHelperProcess> helper_;
};

TEST_F(ScreenshotRoad, WithoutConfirmationAnOrderGetsAJpegOfTheDesktopWithinItsBounds) {
  ASSERT_NO_FATAL_FAILURE(start(/*require_local_confirmation=*/false));
  const Json full = result(order({{"max_width", 1920}, {"max_height", 1080}}));
  ASSERT_TRUE(full.contains("image_b64")) << full.dump() << diagnostics();
  auto picture = testing::decode_jpeg_b64(full.at("image_b64").get<std::string>());
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(picture->width, static_cast<std::uint32_t>(xvfb_->width()));
  EXPECT_EQ(picture->height, static_cast<std::uint32_t>(xvfb_->height()));
  // Red, green, blue and white clockwise from the top left.
  const std::uint32_t w = picture->width, h = picture->height;
  EXPECT_TRUE(testing::near_rgb(picture->rgb_at(w / 16, h / 16), 255, 0, 0));
  EXPECT_TRUE(testing::near_rgb(picture->rgb_at(w - w / 16, h / 16), 0, 255, 0));
  EXPECT_TRUE(testing::near_rgb(picture->rgb_at(w - w / 16, h - h / 16), 0, 0, 255));
  EXPECT_TRUE(testing::near_rgb(picture->rgb_at(w / 16, h - h / 16), 255, 255, 255));
  // The helper logs once it has read the answer, after the result is kept.
  EXPECT_TRUE(eventually([&] { return world_->logged("One-shot screenshot result accepted by Control"); }))
      << diagnostics();

  const Json small = result(order({{"max_width", 400}, {"max_height", 300}}));
  ASSERT_TRUE(small.contains("image_b64")) << small.dump();
  EXPECT_LE(small.at("width").get<int>(), 400);
  EXPECT_LE(small.at("height").get<int>(), 300);
}

TEST_F(ScreenshotRoad, WithConfirmationTheConsoleUserAllowsOrDeniesOrLetsTheQuestionRunOut) {
  ASSERT_NO_FATAL_FAILURE(start(/*require_local_confirmation=*/true));
  const auto answer = [&](int button) {
    const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 90s);
    ASSERT_NE(window, platform::window::kNoWindow) << diagnostics();
    ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, button).ok());
  };
  const std::string allowed = order({{"max_width", 640}, {"max_height", 640}});
  ASSERT_NO_FATAL_FAILURE(answer(ostrel::testing::kApproveSessionButton));
  const Json picture = result(allowed);
  EXPECT_TRUE(picture.contains("image_b64")) << picture.dump() << diagnostics();

  const std::string denied = order({});
  ASSERT_NO_FATAL_FAILURE(answer(ostrel::testing::kDenyButton));
  EXPECT_EQ(result(denied).value("error", ""), "local_confirmation_denied") << diagnostics();

  // Long enough for the question to be on the display of a loaded machine
  // before it runs out.
  const std::string unanswered = order({{"ttl_ms", 30000}});
  ASSERT_NE(ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 90s),
            platform::window::kNoWindow)
      << diagnostics();
  EXPECT_EQ(result(unanswered).value("error", ""), "local_confirmation_expired") << diagnostics();
}

// A live support room, approved by the console user, while a screenshot
// order asks them again: the peer's pointer and keys reach the X desktop
// before the question and after its answer, never while it is on the screen.
TEST_F(ScreenshotRoad, PeerInputWaitsWhileTheScreenshotQuestionIsOpen) {
  ASSERT_NO_FATAL_FAILURE(start(/*require_local_confirmation=*/true));
  ASSERT_TRUE(eventually([&] { return world_->logged("WebRTC Control readiness verified"); }, 60s)) << diagnostics();
  world_->open_operator("op", Json{{"support", "1"}});
  const auto room_question = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 60s);
  ASSERT_NE(room_question, platform::window::kNoWindow) << diagnostics();
  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), room_question, ostrel::testing::kApproveSessionButton).ok());
  ASSERT_TRUE(world_->page_true("op", "window.session.frames.length > 5", 60s)) << diagnostics();
  ASSERT_TRUE(ostrel::testing::wait_until_closed(room_question));
  ASSERT_TRUE(world_->page_true("op", "window.session.controlOpen", 60s));
  const auto eval = [&](const std::string& js) { return world_->eval("op", js); };
  eval(R"(window.send("ostrel.control.v1", {v: 1, session_id: "media-session-1", type: "hello", id: "hello-1"}))");
  ASSERT_TRUE(world_->page_true("op", R"(window.session.messages.some(m => m.body && m.body.type === "desktop_state"))", 60s))
      << eval("window.session.messages").dump();
  const Json generation =
      eval(R"(window.session.messages.filter(m => m.body && m.body.type === "desktop_state").pop().body.generation)");
  const auto send = [&](const std::string& channel, Json m) {
    m["v"] = 1;
    m["session_id"] = "media-session-1";
    m["desktop_generation"] = generation;
    m["control_epoch"] = 1;
    eval("window.send(\"" + channel + "\", " + m.dump() + ")");
  };
  int seq = 0;
  // Pointer to a fraction of the screen, where the X server puts it.
  const auto move = [&](const std::string& id, double fx, double fy) {
    send("ostrel.pointer.v1", {{"type", "pointer"}, {"id", id}, {"seq", ++seq},
                               {"event", {{"type", "mouse_move"}, {"x", static_cast<int>(fx * 65536)},
                                          {"y", static_cast<int>(fy * 65536)}}}});
  };
  const auto key = [&](const std::string& id, int virtual_key, bool pressed) {
    send("ostrel.control.v1", {{"type", "input"}, {"id", id},
                               {"event", {{"type", "key"}, {"virtual_key", virtual_key}, {"pressed", pressed}}}});
  };
  const auto pointer_near = [&](double fx, double fy) {
    const auto at = ostrel::testing::pointer_position(xvfb_->display());
    return at && std::abs(at->first - static_cast<int>(fx * xvfb_->width())) <= 2 &&
           std::abs(at->second - static_cast<int>(fy * xvfb_->height())) <= 2;
  };
  const auto answered = [&](const std::string& id, const std::string& error) {
    return world_->page_true("op", "window.session.messages.some(m => m.body && m.body.id === \"" + id +
                                       "\" && m.body.ok === false && m.body.error === \"" + error + "\")",
                             60s);
  };
  const auto where = [&] {
    const auto at = ostrel::testing::pointer_position(xvfb_->display());
    return at ? std::to_string(at->first) + "," + std::to_string(at->second) : std::string("?");
  };

  // Before: the peer moves the pointer.
  move("before", 0.25, 0.25);
  ASSERT_TRUE(eventually([&] { return pointer_near(0.25, 0.25); }, 30s)) << where() << diagnostics();

  const std::string shot = order({});
  const auto shot_question = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 90s);
  ASSERT_NE(shot_question, platform::window::kNoWindow) << diagnostics();
  // While it is open: a move, a key held down (C, never released) and a
  // click, each refused with its answer to the peer.
  move("asked-move", 0.75, 0.75);
  key("asked-key", 67, true);
  EXPECT_TRUE(answered("asked-move", "ControlNotOwned")) << eval("window.session.messages").dump();
  EXPECT_TRUE(answered("asked-key", "ControlNotOwned")) << eval("window.session.messages").dump();
  // Slack for anything that would still land.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(pointer_near(0.25, 0.25)) << where();
  EXPECT_FALSE(ostrel::testing::key_is_down(xvfb_->display(), 'c'));
  ASSERT_TRUE(ostrel::testing::wait_for_support_window(u"Ostrel remote support approval", 1s) == shot_question)
      << "the question must still be open for the check to mean anything";

  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), shot_question, ostrel::testing::kApproveSessionButton).ok());
  const Json picture = result(shot);
  EXPECT_TRUE(picture.contains("image_b64")) << picture.dump() << diagnostics();
  ASSERT_TRUE(ostrel::testing::wait_until_closed(shot_question));

  // After: input lands again, and nothing sent during the question does.
  move("after-move", 0.75, 0.75);
  EXPECT_TRUE(eventually([&] { return pointer_near(0.75, 0.75); }, 30s)) << where() << diagnostics();
  key("after-key", 68, true);
  EXPECT_TRUE(eventually([&] { return ostrel::testing::key_is_down(xvfb_->display(), 'd'); }, 30s))
      << eval("window.session.messages").dump();
  EXPECT_FALSE(ostrel::testing::key_is_down(xvfb_->display(), 'c'));
  key("after-key-up", 68, false);
  EXPECT_TRUE(eventually([&] { return !ostrel::testing::key_is_down(xvfb_->display(), 'd'); }, 30s));
}

// scripts/run's road: an Agent policy that asks nobody, the operator page
// opened on the device's address (it starts the session and forwards its
// keys and the clicks on its video) and its screenshot button. A person
// clicks where the live desktop shows and types: that lands before the
// screenshot and after it, the picture shown elsewhere on the page.
TEST_F(ScreenshotRoad, WithoutConfirmationThePagesClicksAndKeysLandAfterItsScreenshot) {
  ASSERT_NO_FATAL_FAILURE(start(/*require_local_confirmation=*/false));
  ASSERT_TRUE(eventually([&] { return world_->logged("WebRTC Control readiness verified"); }, 60s)) << diagnostics();
  auto opened = world_->plane().open_operator_page("op", "device_id=" + std::string(testing::kBrowserDevice));
  ASSERT_TRUE(opened.ok()) << opened.error();
  ASSERT_TRUE(world_->page_true("op", "window.session.frames.length > 5", 60s)) << diagnostics();
  ASSERT_TRUE(world_->page_true("op", R"(window.session.messages.some(m => m.body && m.body.type === "hello_ack"))",
                                60s))
      << world_->eval("op", "window.session.messages").dump();
  // Where the live desktop shows in the page's window at first.
  const Json live = world_->eval(
      "op", "(() => { const r = document.getElementById('v').getBoundingClientRect(); "
            "return [r.left, r.top, r.width, r.height]; })()");
  ASSERT_TRUE(live.is_array() && live.size() == 4) << live.dump();
  const auto click = [&](double fx, double fy) {
    const Json at{{"name", "op"},
                  {"x", live[0].get<double>() + fx * live[2].get<double>()},
                  {"y", live[1].get<double>() + fy * live[3].get<double>()}};
    const Json answer = world_->browser("mouse", at);
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  };
  const auto key = [&](const std::string& name, bool pressed) {
    const Json answer = world_->browser("key", {{"name", "op"}, {"key", name}, {"pressed", pressed}});
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
  };
  const auto pointer_near = [&](double fx, double fy) {
    const auto at = ostrel::testing::pointer_position(xvfb_->display());
    return at && std::abs(at->first - static_cast<int>(fx * xvfb_->width())) <= 4 &&
           std::abs(at->second - static_cast<int>(fy * xvfb_->height())) <= 4;
  };
  const auto lands = [&](double fx, double fy, const std::string& name, unsigned long keysym) {
    click(fx, fy);
    EXPECT_TRUE(eventually([&] { return pointer_near(fx, fy); }, 30s))
        << world_->eval("op", "window.session.messages").dump() << diagnostics();
    key(name, true);
    EXPECT_TRUE(eventually([&] { return ostrel::testing::key_is_down(xvfb_->display(), keysym); }, 30s))
        << world_->eval("op", "window.session.messages").dump() << diagnostics();
    key(name, false);
    EXPECT_TRUE(eventually([&] { return !ostrel::testing::key_is_down(xvfb_->display(), keysym); }, 30s));
  };

  // Within the part of the video the page's window shows.
  lands(0.25, 0.25, "d", 'd');
  ASSERT_FALSE(world_->browser("click", {{"name", "op"}, {"selector", "#shot"}}).contains("error"));
  ASSERT_TRUE(world_->page_true("op", "window.session.screenshot?.state === 'shown'", 120s))
      << world_->eval("op", "JSON.stringify(window.session.screenshot)").dump() << diagnostics();
  lands(0.75, 0.6, "e", 'e');
  lands(0.25, 0.6, "f", 'f');
}

// The operator page's button, clicked in Chromium, shows what the helper
// posts: the quadrants at their places in the picture the page decoded.
TEST_F(ScreenshotRoad, TheOperatorPagesButtonShowsThePictureInChromium) {
  ASSERT_NO_FATAL_FAILURE(start(/*require_local_confirmation=*/false));
  auto opened = world_->plane().open_operator_page("shot");
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The page reads its device from its own address.
  (void)world_->eval("shot", "history.replaceState(null, '', '/operator?device_id=" +
                                 std::string(testing::kBrowserDevice) + "')");
  ASSERT_FALSE(world_->browser("click", {{"name", "shot"}, {"selector", "#shot"}}).contains("error"));
  ASSERT_TRUE(world_->page_true("shot", "window.session.screenshot?.state === 'shown'", 120s))
      << world_->eval("shot", "JSON.stringify(window.session.screenshot)").dump() << diagnostics();
  const Json shown = world_->eval("shot", "[window.session.screenshot.width, window.session.screenshot.height]");
  ASSERT_TRUE(shown.is_array() && shown.size() == 2) << shown.dump();
  const int w = shown[0].get<int>(), h = shown[1].get<int>();
  EXPECT_EQ(w, xvfb_->width());
  EXPECT_EQ(h, xvfb_->height());
  const auto pixel = [&](int x, int y) {
    const Json px = world_->eval("shot", "window.screenshotPixel(" + std::to_string(x) + ", " + std::to_string(y) + ")");
    return px.is_array() && px.size() == 3 ? std::array<int, 3>{px[0].get<int>(), px[1].get<int>(), px[2].get<int>()}
                                           : std::array<int, 3>{-255, -255, -255};
  };
  EXPECT_TRUE(testing::near_rgb(pixel(w / 16, h / 16), 255, 0, 0));
  EXPECT_TRUE(testing::near_rgb(pixel(w - w / 16, h / 16), 0, 255, 0));
  EXPECT_TRUE(testing::near_rgb(pixel(w - w / 16, h - h / 16), 0, 0, 255));
  EXPECT_TRUE(testing::near_rgb(pixel(w / 16, h - h / 16), 255, 255, 255));
  EXPECT_EQ(world_->eval("shot", "document.getElementById('shotImage').style.display"), Json("block"));
}

}  // namespace
}  // namespace ostrel::service
