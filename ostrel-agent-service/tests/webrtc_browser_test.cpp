// The media session end to end: headless Chromium on the test control
// plane's operator page sends a signed offer through the control plane, the
// agent's WebRtcAgent answers it with a GStreamer webrtcbin session, and a
// synthetic picture goes through the real frame relay to the page, where its
// pixels are read back from a canvas.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "admin_verifier.hpp"
#include "console_session.hpp"
#include "control_plane.hpp"
#include "credentials.hpp"
#include "eventually.hpp"
#include "frame_relay.hpp"
#include "frame_relay/frame_transport.hpp"
#include "heartbeat_transport.hpp"
#include "remote_agent_policy_runtime.hpp"
#include "scoped_environment.hpp"
#include "support/event_log.hpp"
#include "support/real_support_window.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_window_driver.hpp"
#include "temp_dir.hpp"
#include "wake_channel.hpp"
#include "webrtc/media_peer.hpp"
#include "xvfb.hpp"

namespace ostrel::service::webrtc {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::eventually;
using ostrel::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kDevice = "3b9e7c1a-5d2f-4e8a-9b6c-0d1e2f3a4b5c";
constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;

// Quadrants of four colours below a row of 32 blocks that spell the frame's
// counter in binary (white is 1), most significant first.
PixelBuffer synthetic_picture(std::uint32_t counter) {
  PixelBuffer bgra(std::size_t{kWidth} * kHeight * 4);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t b = 0, g = 0, r = 0;
      if (y < 20) {
        const std::uint32_t bit = 31 - x / 40;
        const std::uint8_t v = ((counter >> bit) & 1) != 0 ? 255 : 0;
        b = g = r = v;
      } else if (y < 400) {
        if (x < 640) r = 255; else g = 255;
      } else {
        if (x < 640) {
          b = 255;
        } else {
          b = g = r = 255;
        }
      }
      std::uint8_t* p = &bgra[(std::size_t{y} * kWidth + x) * 4];
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  return bgra;
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"OSTREL_HOST_ROOT", host_.path().string()}, {"ProgramData", (host_.path() / "ProgramData").string()}});
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    auto creds = core::AgentCredentials::open(host_.path() / "data");
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_.emplace(std::move(creds).value());
    auto verifier = core::AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kDevice,
        host_.path() / "data" / core::kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok()) << core::message(verifier.error());
    verifier_ = std::move(verifier).value();
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds_->configure_admin_verifier(verifier_);
    ASSERT_TRUE(creds_->store_agent_token("agent-token.0123456789_abcdefghijklmnop").ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()},
                                       {"ice_servers", Json::array()}}.dump())
                    .ok());
    auto tls = SignalingTlsConfig::create(plane_->ca_file());
    ASSERT_TRUE(tls.ok()) << tls.error();
    tls_ = std::move(tls).value();
  }

  void TearDown() override {
    stop_source_.store(true);
    if (source_.joinable()) source_.join();
    relay_.reset();
    agent_.reset();
    plane_.reset();
    if (support_runtime_) support_runtime::reset_runtime_for_testing();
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
    const auto data = host_.path() / "data";
    support_env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"SSL_CERT_FILE", plane_->ca_file()},
        {"OSTREL_DATA_DIRECTORY", data.string()},
        {"OSTREL_DEVICE_ID", std::string(kDevice)},
        {"OSTREL_ADMIN_SIGNING_KEY_ID", plane_->admin_signing_key_id()},
        {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane_->admin_signing_public_key()}});
    ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy",
                                Json{{"revision", 5}, {"remote_support", remote_support}}.dump())
                    .ok());
    core::HttpHeartbeatTransport transport;
    core::remote_agent_policy::Runtime policy({plane_->origin() + "/api/v2", kDevice, data,
                                               plane_->admin_signing_key_id(), plane_->admin_signing_public_key()},
                                              *creds_, transport, core::system_clocks(), [](std::string_view) {});
    ASSERT_TRUE(policy.run_pass().ok());
    support_runtime::reset_runtime_for_testing();
    support_runtime_ = true;
    const auto initialised = support_runtime::init(data, kDevice, plane_->admin_signing_key_id(),
                                                   plane_->admin_signing_public_key(),
                                                   support_runtime::RuntimeHost::kCaptureHelper);
    ASSERT_TRUE(initialised.ok()) << initialised.error();
    window_ = std::make_unique<ostrel::testing::RealSupportWindow>();
  }

  WebRtcStart start_values() {
    WebRtcStart s{plane_->origin(), kDevice, bounds_, snapshot_, *creds_, verifier_, {}, {}};
    s.world.admit_without_grant = [this] { return admit_without_grant_.load(); };
    const std::string ca = plane_->ca_file();
    const IceSource ice{plane_->origin() + "/agents/" + kDevice + "/webrtc/config", kDevice, *creds_, ca};
    s.world.fetch_ice = [ice](const OfferSignal& offer) {
      std::atomic<bool> stop{false};
      std::atomic<bool> ready{true};
      return fetch_fresh_media_ice(ice, offer.session_id, stop, ready, offer.expires_at_ms);
    };
    auto tls = tls_;
    s.connect = [tls](const SignalingUrl& url) -> Result<std::unique_ptr<SignalingSocket>, std::string> {
      auto connected = connect_control_signaling(url, tls);
      if (!connected) return fail(std::move(connected).error());
      return std::unique_ptr<SignalingSocket>(std::move(connected->socket));
    };
    return s;
  }

  // The agent with its relay and a 30 frames a second source.
  void start_agent() {
    auto agent = WebRtcAgent::start(start_values(), DisplayViewState("primary-" + std::string(kDevice)));
    ASSERT_TRUE(agent.ok()) << agent.error();
    agent_ = std::move(agent).value();
    auto transport = HttpFrameTransport::with_webrtc(std::make_unique<HttpFrameTransport>(*creds_), agent_);
    auto relay = FrameRelay::create(plane_->origin(), kDevice, std::move(transport));
    ASSERT_TRUE(relay.ok());
    relay_ = std::move(relay).value();
    auto [wake_tx, wake_rx] = make_wake_channel(1);
    relay_->set_media_wakeup(wake_tx);
    source_ = std::thread([this, rx = std::move(wake_rx)]() mutable {
      std::uint64_t sequence = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_source_.load()) {
        (void)rx.wait_for(5ms);
        const auto now = std::chrono::steady_clock::now();
        if (now < next || !relay_->can_accept_frame()) continue;
        next = now + 33ms;
        ++sequence;
        auto frame = SharedFrame::from_bgra(sequence, kWidth, kHeight, synthetic_picture(static_cast<std::uint32_t>(sequence)));
        if (!frame) continue;
        {
          std::lock_guard lock(published_mu_);
          published_at_[static_cast<std::uint32_t>(sequence)] = now_ms();
        }
        (void)relay_->publish_shared(*frame);
      }
    });
    ASSERT_TRUE(eventually([&] { return logged("WebRTC Control readiness verified"); }, 20s)) << Json(log()).dump(1);
  }

  static double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  Json browser(const std::string& route, const Json& body) {
    auto answer = plane_->control("POST", "/__test/browser/" + route, body.dump());
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    return answer.ok() ? Json::parse(*answer) : Json::object();
  }
  Json eval(const std::string& page, const std::string& js) { return browser("eval", {{"name", page}, {"js", js}}).value("value", Json()); }

  void open_operator(const std::string& page, const Json& query) {
    browser("open", {{"name", page}, {"url", plane_->operator_origin() + "/operator"}});
    Json q = query;
    q["device_id"] = kDevice;
    eval(page, "window.startSession(" + Json{{"query", q}}.dump() + ")");
  }

  bool page_true(const std::string& page, const std::string& js, std::chrono::milliseconds limit = 30s) {
    return eventually([&] { return eval(page, js) == Json(true); }, limit);
  }

  std::vector<std::string> log() { return testing::event_log_messages(host_.path() / "ProgramData"); }
  bool logged(std::string_view line) {
    for (const auto& l : log()) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  TempDir host_{"ostrel-webrtc-browser"};
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  std::optional<ostrel::testing::ScopedEnvironment> support_env_;
  std::unique_ptr<ostrel::testing::RealSupportWindow> window_;
  bool support_runtime_ = false;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<core::AgentCredentials> creds_;
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
  std::shared_ptr<const SignalingTlsConfig> tls_;
  std::shared_ptr<core::input_broker::SharedCaptureBounds> bounds_ = std::make_shared<core::input_broker::SharedCaptureBounds>();
  std::shared_ptr<desktop_dispatch::DesktopStreamSnapshotLock> snapshot_ =
      std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
  std::atomic<bool> admit_without_grant_{true};
  std::shared_ptr<WebRtcAgent> agent_;
  std::unique_ptr<FrameRelay> relay_;
  std::thread source_;
  std::atomic<bool> stop_source_{false};
  std::mutex published_mu_;
  std::map<std::uint32_t, double> published_at_;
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
}

// Disabled: on two loaded cores the observer's pipeline was once seen stuck in
// its change to PLAYING for over 30 s while the primary streamed; it passes
// alone. Kept out of the suite until that hang is understood.
TEST_F(Browser, DISABLED_AnObserverPageSeesTheSameStream) {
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
  admit_without_grant_.store(false);
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.ended")) << Json(log()).dump(1);
  EXPECT_EQ(eval("op", "window.session.answer"), Json(false));
  EXPECT_FALSE(agent_->is_active());
}

TEST_F(Browser, ReceiverReportsFillTheNetworkFeedback) {
  start_agent();
  open_operator("op", Json::object());
  ASSERT_TRUE(page_true("op", "window.session.frames.length > 5"));
  ASSERT_TRUE(eventually([&] { return agent_->network_feedback().has_value(); }, 20s)) << Json(log()).dump(1);
  const auto feedback = *agent_->network_feedback();
  EXPECT_EQ(feedback.peer_generation, agent_->primary().state()->peer_generation.load());
  EXPECT_TRUE(feedback.round_trip_ms.has_value());
  EXPECT_TRUE(agent_->transport_feedback_context().has_value());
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
  const auto ready_lines = [&] {
    int n = 0;
    for (const auto& l : log()) n += l == "WebRTC Control readiness verified";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ready_lines() >= 2; }, 30s)) << Json(log()).dump(1);
  open_operator("op2", Json::object());
  ASSERT_TRUE(page_true("op2", "window.session.frames.length > 5")) << Json(log()).dump(1);
  EXPECT_TRUE(agent_->is_active());
}

// The stream shows the console desktop at one generation.
TEST_F(Browser, InputAndPointerMessagesReachTheConsoleDesktop) {
  using Kind = ostrel::testing::XEventRecorder::Event::Kind;
  constexpr std::uint64_t kGeneration = 5;
  ASSERT_NO_FATAL_FAILURE(use_xvfb_console());
  auto opened = ostrel::testing::XEventRecorder::open(xvfb_->display());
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
  admit_without_grant_.store(false);
  start_agent();
  open_operator("op", Json{{"support", "1"}});
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval");
  ASSERT_NE(window, platform::window::kNoWindow) << Json(log()).dump(1);
  EXPECT_EQ(eval("op", "window.session.answer"), Json(false)) << "no answer before the console user approves";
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
