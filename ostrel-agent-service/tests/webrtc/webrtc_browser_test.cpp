// The media session end to end: headless Chromium on the test control
// plane's operator page sends a signed offer through the control plane, the
// agent's WebRtcAgent answers it with a GStreamer webrtcbin session, and a
// synthetic picture goes through the real frame relay to the page, where its
// pixels are read back from a canvas.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "console_session.hpp"
#include "eventually.hpp"
#include "scoped_environment.hpp"
#include "support/agent_policy_refresher.hpp"
#include "support/browser_world.hpp"
#include "support/real_support_window.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_window_driver.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/media_probes.hpp"
#include "webrtc/pipeline_signals.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::webrtc {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kDevice = testing::kBrowserDevice;
constexpr std::uint32_t kWidth = testing::kBrowserWidth;
constexpr std::uint32_t kHeight = testing::kBrowserHeight;

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"OSTREL_HOST_ROOT", host_.root().string()}});
    auto started = testing::BrowserWorld::start(host_.root());
    ASSERT_TRUE(started.ok()) << started.error();
    world_ = std::move(started).value();
    plane_ = &world_->plane();
    bounds_ = world_->bounds;
    snapshot_ = world_->snapshot;
  }

  void TearDown() override {
    policy_.reset();
    world_.reset();
    if (support_runtime_) support_runtime::reset_runtime_for_testing();
  }

  // The agent with its relay and a 30 frames a second source.
  void start_agent() {
    const auto started = world_->start_agent();
    ASSERT_TRUE(started.ok()) << started.error();
    agent_ = &world_->agent();
  }

  Json eval(const std::string& page, const std::string& js) { return world_->eval(page, js); }
  void open_operator(const std::string& page, const Json& query, const Json& options = Json::object()) {
    world_->open_operator(page, query, options);
  }
  bool page_true(const std::string& page, const std::string& js, std::chrono::milliseconds limit = 30s) {
    return world_->page_true(page, js, limit);
  }
  std::vector<std::string> log() { return world_->log(); }
  int lines_of(std::string_view line) {
    const auto l = log();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }

  // The console session's desktop is an Xvfb display that this process
  // captures as the session's helper.
  void use_xvfb_console() {
    auto xvfb = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();  // outlives the agent
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  }

  // The support runtime on the agent's data directory, with the Admin's
  // Agent policy of `remote_support` fetched and cached as the agent does,
  // and the real support window asking the console user.
  void use_support_runtime(const Json& remote_support) {
    const auto data = host_.root() / "data";
    support_env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"SSL_CERT_FILE", plane_->ca_file()},
        {"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data)},
        {"OSTREL_DEVICE_ID", std::string(kDevice)},
        {"OSTREL_ADMIN_SIGNING_KEY_ID", plane_->admin_signing_key_id()},
        {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane_->admin_signing_public_key()}});
    ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy",
                                Json{{"revision", 5}, {"remote_support", remote_support}}.dump())
                    .ok());
    policy_ = std::make_unique<testing::AgentPolicyRefresher>(
        core::remote_agent_policy::RuntimeSettings{plane_->origin() + "/api/v2", kDevice, data,
                                                   plane_->admin_signing_key_id(), plane_->admin_signing_public_key()},
        world_->credentials());
    ASSERT_TRUE(policy_->start());
    support_runtime::reset_runtime_for_testing();
    support_runtime_ = true;
    const auto initialised = support_runtime::init(data, kDevice, plane_->admin_signing_key_id(),
                                                   plane_->admin_signing_public_key(),
                                                   support_runtime::RuntimeHost::kCaptureHelper);
    ASSERT_TRUE(initialised.ok()) << initialised.error();
    window_ = std::make_unique<ostrel::testing::RealSupportWindow>();
  }

  ostrel::testing::ScopedHostRoot host_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;  // outlives the agent
  std::optional<ostrel::testing::ScopedEnvironment> support_env_;
  std::unique_ptr<ostrel::testing::RealSupportWindow> window_;
  bool support_runtime_ = false;
  std::unique_ptr<testing::BrowserWorld> world_;
  std::unique_ptr<testing::AgentPolicyRefresher> policy_;  // before the world goes
  ostrel::testing::ControlPlane* plane_ = nullptr;
  WebRtcAgent* agent_ = nullptr;
  std::shared_ptr<core::input_broker::SharedCaptureBounds> bounds_;
  std::shared_ptr<desktop_dispatch::DesktopStreamSnapshotLock> snapshot_;
};

TEST_F(Browser, StreamsTheSyntheticPictureAndAnswersHello) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.answer")) << Json(log()).dump(1);
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 10")) << Json(log()).dump(1);
  const Json pixels = eval("op", "window.samplePixels([[320,200],[960,200],[320,600],[960,600]])");
  ASSERT_EQ(pixels.size(), 4u) << pixels.dump();
  auto near = [](const Json& px, int r, int g, int b) {
    return std::abs(px[0].get<int>() - r) < 64 && std::abs(px[1].get<int>() - g) < 64 &&
           std::abs(px[2].get<int>() - b) < 64;
  };
  EXPECT_TRUE(near(pixels[0], 255, 0, 0)) << pixels.dump();
  EXPECT_TRUE(near(pixels[1], 0, 255, 0)) << pixels.dump();
  EXPECT_TRUE(near(pixels[2], 0, 0, 255)) << pixels.dump();
  EXPECT_TRUE(near(pixels[3], 255, 255, 255)) << pixels.dump();

  ASSERT_TRUE(page_true("op", "window.session.controlOpen"));
  eval("op", R"(window.send("ostrel.control.v1", {v: 1, session_id: "media-session-1", type: "hello", id: "hello-1"}))");
  EXPECT_TRUE(page_true("op", R"(window.session.messages.some(m => m.body && m.body.type === "hello_ack"))"))
      << eval("op", "window.session.messages").dump();

  // The agent's candidates came after its answer, and the page took them all.
  const Json signals = eval("op", "window.session.signals");
  ASSERT_TRUE(signals.is_array()) << signals.dump();
  const auto answer = std::find(signals.begin(), signals.end(), "answer");
  ASSERT_NE(answer, signals.end()) << signals.dump();
  EXPECT_EQ(std::find(signals.begin(), answer, "ice"), answer) << signals.dump();
  EXPECT_GT(eval("op", "window.session.candidatesReceived").get<int>(), 0) << signals.dump();
  EXPECT_EQ(eval("op", "window.session.errors"), Json::array());
}

// webrtcbin's copy of a text ends at its first NUL byte; the agent reads the
// message whole. A hello followed by a NUL and more is no JSON, and each
// channel refuses it as such; the hello alone is answered.
TEST_F(Browser, ATextWithANulByteIsReadWholeOnEveryChannelAndRefusedAsInvalidJson) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5")) << Json(log()).dump(1);
  ASSERT_TRUE(page_true("op", "Object.values(window.session.channels).every(c => c.readyState === 'open')"));
  const auto refused = [&] {
    const auto l = log();
    return std::count_if(l.begin(), l.end(), [](const std::string& line) {
      return line.starts_with(kRejectedInvalidJson);
    });
  };
  const std::string hello = R"({"v":1,"session_id":"media-session-1","type":"hello","id":"hello-1"})";
  for (const std::string label : {"ostrel.control.v1", "ostrel.clipboard.v1", "ostrel.pointer.v1"}) {
    const auto before = refused();
    eval("op", "window.send('" + label + "', '" + hello + "' + '\\u0000' + ' and more')");
    EXPECT_TRUE(eventually([&] { return refused() == before + 1; }, 10s)) << label << Json(log()).dump(1);
  }
  const std::string acked = R"(window.session.messages.some(m => m.body && m.body.type === "hello_ack"))";
  EXPECT_FALSE(page_true("op", acked, 1s)) << eval("op", "window.session.messages").dump();
  eval("op", "window.send('ostrel.control.v1', '" + hello + "')");
  EXPECT_TRUE(page_true("op", acked)) << eval("op", "window.session.messages").dump();
  const auto lines = log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with(kTextNotWhole); }),
            0) << Json(lines).dump(1);
}

// The page says what the session is doing, and its button ends it: the
// agent's session ends and the page says so.
TEST_F(Browser, TheOperatorPageShowsTheSessionsStateAndItsButtonEndsTheSession) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5")) << Json(log()).dump(1);
  EXPECT_TRUE(page_true("op", R"(document.getElementById("status").textContent === "Streaming the desktop.")", 10s))
      << eval("op", "window.session.status").dump();
  ASSERT_TRUE(agent_->is_active());
  const Json clicked = world_->browser("click", {{"name", "op"}, {"selector", "#end"}});
  ASSERT_FALSE(clicked.contains("error")) << clicked.dump();
  EXPECT_TRUE(eventually([&] { return !agent_->is_active(); }, 10s)) << Json(log()).dump(1);
  EXPECT_EQ(eval("op", R"(document.getElementById("status").textContent)"), "Ended: you ended the session.");
  EXPECT_EQ(eval("op", R"(document.getElementById("end").disabled)"), Json(true));
}

TEST_F(Browser, AnObserverPageSeesTheSameStream) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5")) << Json(log()).dump(1);
  open_operator("obs", Json{{"observer", "1"}});
  ASSERT_TRUE(page_true("obs", "window.session.frames.length > 5")) << Json(log()).dump(1);
  // Both pages show the counters of one source.
  const auto latest = [&](const std::string& page) {
    return eval(page, "window.session.frames[window.session.frames.length - 1].counter").get<std::uint32_t>();
  };
  const std::uint32_t a = latest("op");
  const std::uint32_t b = latest("obs");
  EXPECT_LT(a > b ? a - b : b - a, 60u) << a << " " << b;
  EXPECT_TRUE(agent_->primary().state()->route.session_live.load());
  EXPECT_TRUE(agent_->observer().state()->route.session_live.load());
}

TEST_F(Browser, AnOfferWithoutAGrantIsRefusedWhileConfirmationIsRequired) {
  world_->admit_without_grant.store(false);
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.ended")) << Json(log()).dump(1);
  EXPECT_EQ(eval("op", "window.session.answer"), Json(false));
  EXPECT_FALSE(agent_->is_active());
  EXPECT_EQ(eval("op", "window.session.status"), "Ended: the agent ended the session.");
}

TEST_F(Browser, ReceiverReportsFillTheNetworkFeedback) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5"));
  // The first reports may come before the browser has measured a round trip.
  std::optional<NetworkFeedback> feedback;
  ASSERT_TRUE(eventually([&] {
    feedback = agent_->network_feedback();
    return feedback && feedback->round_trip_ms.has_value();
  }, 30s)) << Json(log()).dump(1);
  EXPECT_EQ(feedback->peer_generation, agent_->primary().state()->peer_generation.load());
  EXPECT_TRUE(agent_->transport_feedback_context().has_value());
}

// Chromium asks for a keyframe when its decoder refuses a frame: the page
// hands it a slice of a parameter set never sent. The request comes back as
// RTCP, reaches the keyframe probe and the relay, and an IDR follows.
TEST_F(Browser, ChromiumsKeyframeRequestAfterADecoderErrorBringsAnIdr) {
  start_agent();
  open_operator("op", Json::object(), {{"transform", true}});
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 10")) << Json(log()).dump(1);
  const Json before = eval("op", "window.inboundVideo()");
  ASSERT_TRUE(before.is_object()) << before.dump();
  const auto counts = agent_->network_keyframe_pacer_counts();
  eval("op", "window.session.corrupt = 1");
  ASSERT_TRUE(page_true("op", "window.session.corrupted === 1", 10s));
  ASSERT_TRUE(page_true("op", "window.inboundVideo().then(v => v.pliCount + v.firCount > " +
                                  std::to_string(before["pliCount"].get<int>() + before["firCount"].get<int>()) + ")",
                        10s))
      << eval("op", "window.inboundVideo()").dump();
  EXPECT_TRUE(eventually([&] { return agent_->network_keyframe_pacer_counts().requests > counts.requests; }, 5s));
  EXPECT_TRUE(eventually([&] { return agent_->network_keyframe_pacer_counts().forwarded > counts.forwarded; }, 5s))
      << Json(log()).dump(1);
  EXPECT_TRUE(page_true("op", "window.inboundVideo().then(v => v.keyFramesDecoded > " +
                                  std::to_string(before["keyFramesDecoded"].get<int>()) + ")",
                        10s))
      << eval("op", "window.inboundVideo()").dump();
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(kKeyframeRequestedLine)), lines.end()) << Json(lines).dump(1);
}

// A minute of a moving picture on loopback, where nothing is lost, late or
// reordered: once the first keyframe has played, Chromium has no cause to
// ask for another. The bound of two leaves room for a frame a loaded
// machine holds past Chromium's patience, and is far below the ten that a
// request every 6 s gives. Chromium's own counts and the agent's (each
// request reaches its pacer) both hold it; the statistics of every 10 s are
// in the output. A ctest entry of its own.
TEST_F(Browser, AMinuteOnLoopbackAsksForAtMostTwoKeyframesAfterTheFirstSecond) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 0", 90s)) << Json(log()).dump(1);
  std::this_thread::sleep_for(1s);
  const auto read = [&] { return eval("op", "window.inboundVideo()"); };
  Json samples = Json::array({read()});
  ASSERT_TRUE(samples[0].is_object()) << samples.dump();
  const auto agent_first = agent_->network_keyframe_pacer_counts();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(10s);
    samples.push_back(read());
  }
  const auto agent_last = agent_->network_keyframe_pacer_counts();
  const Json& first = samples.front();
  const Json& last = samples.back();
  const auto number = [](const Json& v, const char* key) { return v.value(key, Json(0)).get<double>(); };
  const auto asked = [&](const Json& v) { return number(v, "pliCount") + number(v, "firCount"); };
  const std::string seen = samples.dump(1) + "\nagent: " + std::to_string(agent_last.requests - agent_first.requests) +
                           " requests, " + std::to_string(agent_last.forwarded - agent_first.forwarded) + " forwarded";
  std::printf("inbound video every 10 s: %s\n", seen.c_str());
  EXPECT_LE(asked(last) - asked(first), 2) << seen;
  EXPECT_LE(agent_last.requests - agent_first.requests, 2u) << seen;
  // It streamed all along: frames were decoded in every 10 s.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    EXPECT_GT(number(samples[i], "framesDecoded"), number(samples[i - 1], "framesDecoded")) << i << seen;
  }
}

TEST_F(Browser, ASignalingOutageEndsTheSessionAndTheNextConnectionStreams) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5"));
  ASSERT_TRUE(agent_->is_active());
  // The next two upgrades are refused, then the Control Plane is back.
  ASSERT_TRUE(plane_->script("GET /agents/:device_id/webrtc/ws", Json::array({{{"status", 503}}, {{"status", 503}}}).dump()).ok());
  ASSERT_TRUE(plane_->control("POST", "/__test/webrtc/close", Json{{"device_id", kDevice}}.dump()).ok());
  EXPECT_TRUE(eventually([&] { return !agent_->is_active(); }, 5s));
  ASSERT_TRUE(eventually([&] { return lines_of("WebRTC Control readiness verified") >= 2; }, 30s)) << Json(log()).dump(1);
  open_operator("op2", Json::object());
  ASSERT_TRUE(page_true("op2", "window.session.frames.length > 5")) << Json(log()).dump(1);
  EXPECT_TRUE(agent_->is_active());
}

// webrtcbin never answers the first session's promise: that session ends
// with the step's text once the promise's limit has passed, its browser is
// told, and the next browser connection streams.
TEST_F(Browser, APromiseWebrtcbinNeverAnswersEndsThatSessionAndTheNextConnectionStreams) {
  world_->hold_next_promise("create-answer");
  start_agent();
  open_operator("op", Json::object());
  const std::string failed = "GStreamer WebRTC offer failed: webrtcbin could not create an SDP answer";
  ASSERT_TRUE(eventually([&] { return lines_of(failed) == 1; }, 30s)) << Json(log()).dump(1);
  ASSERT_TRUE(page_true("op", "window.session.ended")) << eval("op", "window.session.state").dump();
  EXPECT_FALSE(agent_->is_active());
  open_operator("op2", Json::object());
  ASSERT_TRUE(page_true("op2", "window.session.frames.length > 5")) << Json(log()).dump(1);
  EXPECT_TRUE(agent_->is_active());
}

// A whole minute without the signaling WebSocket: 60 s plus the reconnect
// back-off (up to 31 s more), in a ctest entry of its own.
TEST_F(Browser, AMinuteLongSignalingOutageEndsTheSessionAndTheNextConnectionStreams) {
  start_agent();
  open_operator("op", Json::object());
  // It starts together with the shards, when the machine is busiest.
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5", 90s)) << Json(log()).dump(1);
  // Every upgrade is refused until the minute is over.
  ASSERT_TRUE(plane_->script("GET /agents/:device_id/webrtc/ws", "[]", R"({"status":503})").ok());
  ASSERT_TRUE(plane_->control("POST", "/__test/webrtc/close", Json{{"device_id", kDevice}}.dump()).ok());
  const auto outage = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !agent_->is_active(); }, 5s));
  // Meanwhile the sender answers the relay at once and keeps retrying.
  while (std::chrono::steady_clock::now() - outage < 60s) {
    // The relay's questions are answered at once, not after some wait.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(agent_->can_accept_frame());
    EXPECT_FALSE(agent_->is_active());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_FALSE(agent_->primary().state()->route.signaling_ready.load());
    std::this_thread::sleep_for(1s);
  }
  EXPECT_GE(lines_of("WebRTC signaling WSS disconnected"), 5) << Json(log()).dump(1);
  ASSERT_TRUE(plane_->script("GET /agents/:device_id/webrtc/ws", "[]", "null").ok());
  ASSERT_TRUE(eventually([&] { return lines_of("WebRTC Control readiness verified") >= 2; }, 50s)) << Json(log()).dump(1);
  open_operator("op2", Json::object());
  ASSERT_TRUE(page_true("op2", "window.session.frames.length > 5")) << Json(log()).dump(1);
  EXPECT_TRUE(agent_->is_active());
  // No thread of the sender was left waiting: it stops promptly.
  const auto stopping = std::chrono::steady_clock::now();
  world_->stop_agent();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 20s);
}

// The stream shows the console desktop at one generation.
TEST_F(Browser, InputAndPointerMessagesReachTheConsoleDesktop) {
  using Kind = ostrel::testing::XEventRecorder::Event::Kind;
  constexpr std::uint64_t kGeneration = 5;
  ASSERT_NO_FATAL_FAILURE(use_xvfb_console());
  auto opened = ostrel::testing::XEventRecorder::open(xvfb_->display(), ostrel::testing::XEventRecorder::KeyRepeat::kOff);
  ASSERT_TRUE(opened) << opened.error();
  auto& recorder = *opened;
  auto writer = desktop_dispatch::DesktopStreamSnapshotWriter::claim(snapshot_);
  ASSERT_TRUE(writer);
  writer->worker_replaced(kGeneration, "Default");
  writer->frame_published("Default", "dxgi", std::string("cpu"));
  bounds_->set(core::DisplayBounds{0, 0, kWidth, kHeight});

  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.controlOpen")) << Json(log()).dump(1);
  eval("op", R"(window.send("ostrel.control.v1", {v: 1, session_id: "media-session-1", type: "hello", id: "hello-1"}))");
  ASSERT_TRUE(page_true("op", R"(window.session.messages.some(m => m.body && m.body.type === "hello_ack"))"));

  const auto input = [&](const std::string& id, bool pressed) {
    const Json m{{"v", 1}, {"session_id", "media-session-1"}, {"type", "input"}, {"id", id},
                 {"event", {{"type", "key"}, {"virtual_key", 65}, {"pressed", pressed}}},
                 {"desktop_generation", kGeneration}};
    eval("op", "window.send(\"ostrel.control.v1\", " + m.dump() + ")");
  };
  input("a-down", true);
  input("a-up", false);
  EXPECT_TRUE(recorder->wait_for([&](const auto&) { return recorder->typed_text() == "a"; }))
      << recorder->typed_text() << " " << eval("op", "window.session.messages").dump();
  EXPECT_TRUE(page_true("op", R"(window.session.messages.filter(m => m.body && m.body.type === "input_result" && m.body.ok).length === 2)"))
      << eval("op", "window.session.messages").dump();

  const Json pointer{{"v", 1}, {"session_id", "media-session-1"}, {"type", "pointer"}, {"id", "p1"}, {"seq", 1},
                     {"event", {{"type", "mouse_move"}, {"x", 16384}, {"y", 49152}}},
                     {"desktop_generation", kGeneration}};
  eval("op", "window.send(\"ostrel.pointer.v1\", " + pointer.dump() + ")");
  EXPECT_TRUE(recorder->wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.kind == Kind::kMotion && e.x == 320 && e.y == 599) return true;
    }
    return false;
  })) << "the pointer moved to a quarter across, three quarters down";
}

TEST_F(Browser, AGrantedOfferPlaysOnceApprovedAndANoneGrantEndsItWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(use_xvfb_console());
  ASSERT_NO_FATAL_FAILURE(use_support_runtime({{"require_local_confirmation", true}}));
  world_->admit_without_grant.store(false);
  start_agent();
  open_operator("op", Json{{"support", "1"}});
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval");
  ASSERT_NE(window, platform::window::kNoWindow) << Json(log()).dump(1);
  EXPECT_EQ(eval("op", "window.session.answer"), Json(false)) << "no answer before the console user approves";
  EXPECT_EQ(eval("op", "window.session.status"), "Waiting for the console user's approval...");
  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, ostrel::testing::kApproveSessionButton).ok());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5")) << Json(log()).dump(1);
  ASSERT_TRUE(agent_->is_active());

  // The Admin takes control away: the room stops allowing viewing.
  const auto sent = std::chrono::steady_clock::now();
  eval("op", R"(window.session.ws.send(JSON.stringify({type: "control", grant: {controller_kind: "none", epoch: "next"}})))");
  ASSERT_TRUE(eventually([&] { return !agent_->is_active(); }, 5s)) << Json(log()).dump(1);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2500ms) << "the input worker's tick ends it, not the offer's expiry";
  EXPECT_TRUE(page_true("op", R"((window.session.controlAcks || []).some(a => a.epoch === 2 && a.status === "accepted"))", 5s))
      << eval("op", "window.session.controlAcks").dump();
  // The browser is not told on this road; its picture stops.
  EXPECT_FALSE(agent_->primary().state()->route.session_live.load());
  std::this_thread::sleep_for(300ms);  // frames in flight
  const Json before = eval("op", "window.session.frames.length");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(eval("op", "window.session.frames.length"), before);
}

}  // namespace
}  // namespace ostrel::service::webrtc
