// The media signaling worker against the test control plane: inbound
// signed messages reach the GStreamer worker of their route only for the
// route's operator connection, answers and candidates wait for their session
// to go live and then leave answer first,
// an end of the observer route touches only the observer, a lost connection
// ends both routes, a GStreamer worker that takes no commands never holds
// the connection, and the stop flag ends the thread with Shutdown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/signaling_worker.hpp"
#include "support/plane_agent.hpp"

namespace ostrel::service::webrtc {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kDevice = "dev-signaling-worker";

struct Route {
  explicit Route(bool observer) : peer(std::make_shared<PeerState>(observer, DisplayViewState("s"))) {
    auto [ctx, crx] = make_channel<GstCommand>(kCommandChannelCapacity);
    commands = ctx;
    received = crx;
    auto [stx, srx] = make_channel<SignalMessage>(kOutboundSignalCapacity);
    outbound = stx;
    outbound_rx = srx;
  }
  SignalingRoute route() { return SignalingRoute{peer, commands, outbound_rx}; }
  // The signal commands received so far, by type.
  std::vector<std::string> take_signals() {
    std::vector<std::string> out;
    GstCommand command;
    while (received.try_receive(command) == ReceiveStatus::kReceived) {
      if (command.kind == GstCommand::Kind::kSignal) out.emplace_back(signal_type(command.signal));
      if (command.kind == GstCommand::Kind::kShutdown) out.emplace_back("shutdown");
    }
    return out;
  }
  std::shared_ptr<PeerState> peer;
  CommandSender commands;
  CommandReceiver received;
  SignalSender outbound;
  SignalReceiver outbound_rx;
};

class SignalingWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    auto agent = service::testing::make_plane_agent(*plane_, host_.root() / "data", kDevice);
    ASSERT_TRUE(agent.ok()) << agent.error();
    creds_.emplace(std::move(agent->credentials));
    verifier_ = std::move(agent->verifier);
    auto tls = SignalingTlsConfig::create(plane_->ca_file());
    ASSERT_TRUE(tls.ok());
    tls_ = std::move(tls).value();
    offer_sdp_ = ostrel::testing::read_file(std::filesystem::path(OSTREL_SOURCE_DIR) / "ostrel-agent-service" /
                                            "tests" / "data" / "chromium_offer.sdp");
  }
  void TearDown() override {
    core::request_stop(primary_.peer->stop);
    if (thread_.joinable()) thread_.join();
  }

  void start(bool with_observer) {
    auto url = parse_signaling_url("wss://" + plane_->origin().substr(8) + "/agents/" + kDevice + "/webrtc/ws");
    ASSERT_TRUE(url.ok());
    auto tls = tls_;
    SignalingWorkerStart s{
        .url = *url,
        .device_id = kDevice,
        .credentials = *creds_,
        .verifier = verifier_,
        .primary = primary_.route(),
        .observer = with_observer ? std::optional<SignalingRoute>(observer_.route()) : std::nullopt,
        .connect = [tls](const SignalingUrl& u) -> Result<std::unique_ptr<SignalingSocket>, std::string> {
          auto c = connect_control_signaling(u, tls);
          if (!c) return fail(std::move(c).error());
          return std::unique_ptr<SignalingSocket>(std::move(c->socket));
        },
    };
    thread_ = std::thread([s = std::move(s)]() mutable { run_signaling_worker(std::move(s)); });
    ASSERT_TRUE(eventually([&] { return primary_.peer->route.signaling_ready.load(); }, 20s)) << Json(log()).dump(1);
    if (with_observer) {
      EXPECT_TRUE(observer_.peer->route.signaling_ready.load());
    }
  }

  void send(const Json& body) {
    auto sent = plane_->control("POST", "/__test/webrtc/send", Json{{"device_id", kDevice}, {"body", body}}.dump());
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  Json offer(std::uint64_t connection, bool observer = false) {
    const auto fp = offer_sdp_.find("a=fingerprint:sha-256 ");
    const auto end = offer_sdp_.find('\r', fp);
    return {{"type", "offer"}, {"sdp", offer_sdp_}, {"dtls_fingerprint", offer_sdp_.substr(fp + 14, end - fp - 14)},
            {"operator_connection_id", connection}, {"observer", observer}};
  }
  Json ice(std::uint64_t connection, bool observer = false) {
    return {{"type", "ice"}, {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}, {"sdpMLineIndex", 0},
            {"operator_connection_id", connection}, {"observer", observer}};
  }
  // Agent frames of the open connection, as the control plane opened them.
  std::vector<Json> agent_frames() {
    auto text = plane_->control("GET", std::string("/__test/webrtc/connections?device_id=") + kDevice);
    std::vector<Json> out;
    if (!text.ok()) return out;
    const Json parsed = Json::parse(*text);
    for (const auto& c : parsed.at("connections")) {
      if (!c.at("open").get<bool>()) continue;
      for (const auto& f : c.at("frames")) {
        if (f.contains("type") && f.at("type") != "auth" && f.at("type") != "control_ready") out.push_back(f);
      }
    }
    return out;
  }
  std::vector<std::string> log() { return testing::event_log_messages(host_.program_data()); }
  int lines_of(std::string_view line) {
    const auto l = log();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }

  // Its own host root, whose ProgramData takes the event log.
  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<ControlPlane> plane_;
  std::optional<core::AgentCredentials> creds_;
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
  std::shared_ptr<const SignalingTlsConfig> tls_;
  std::string offer_sdp_;
  Route primary_{false};
  Route observer_{true};
  std::thread thread_;
};

TEST_F(SignalingWorker, InboundMessagesFollowTheOperatorConnectionOfTheirRoute) {
  start(false);
  send(offer(0));  // an offer of connection 0 is dropped
  send(offer(7));
  send(ice(8));    // another browser connection: dropped
  send(ice(0));
  send(ice(7));
  send(ice(3, true));  // no observer route: dropped without a line
  ASSERT_TRUE(eventually([&] { return primary_.received.queued() >= 3; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(primary_.take_signals(), (std::vector<std::string>{"offer", "ice", "ice"}));
  EXPECT_EQ(primary_.peer->route.operator_connection_id.load(), 7u);
  // A new offer takes over; candidates of the earlier connection are dropped.
  send(offer(9));
  send(ice(7));
  send(ice(9));
  ASSERT_TRUE(eventually([&] { return primary_.received.queued() >= 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(primary_.take_signals(), (std::vector<std::string>{"offer", "ice"}));
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WebRTC offer received"), 2);
}

TEST_F(SignalingWorker, AnswersWaitForTheirSessionAndEndsStayOnTheirRoute) {
  start(true);
  send(offer(4));
  send(offer(5, true));
  ASSERT_TRUE(eventually([&] { return observer_.received.queued() >= 1 && primary_.received.queued() >= 1; }, 10s));
  // webrtcbin's first candidate comes before the answer, which is queued
  // before the session goes live: both wait, and so do later candidates
  // and the observer's candidate of a session not yet live.
  const auto candidate = [](const char* text) { return SignalMessage{IceSignal{text, std::nullopt, 0}}; };
  primary_.outbound.send(candidate("candidate:early"));
  primary_.outbound.send(SignalMessage{AnswerSignal{"v=0 primary"}});
  observer_.outbound.send(candidate("candidate:obs"));
  ASSERT_TRUE(eventually([&] { return primary_.outbound.queued() == 0 && observer_.outbound.queued() == 0; }, 5s));
  primary_.outbound.send(candidate("candidate:late"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent_frames().empty()) << Json(agent_frames()).dump();
  // Live: the answer first, then the candidates in their order.
  primary_.peer->route.session_live.store(true);
  ASSERT_TRUE(eventually([&] { return agent_frames().size() >= 3; }, 5s));
  auto frames = agent_frames();
  ASSERT_EQ(frames.size(), 3u) << Json(frames).dump();
  EXPECT_EQ(frames[0].at("type"), "answer");
  EXPECT_EQ(frames[0].at("observer"), false);
  EXPECT_EQ(frames[0].at("operator_connection_id"), 4);
  EXPECT_EQ(frames[1].at("candidate"), "candidate:early");
  EXPECT_EQ(frames[2].at("candidate"), "candidate:late");
  // Once live, a candidate goes at once.
  primary_.outbound.send(candidate("candidate:live"));
  ASSERT_TRUE(eventually([&] { return agent_frames().size() >= 4; }, 5s));
  EXPECT_EQ(agent_frames()[3].at("candidate"), "candidate:live");
  // The observer's waits for its own session.
  observer_.peer->route.session_live.store(true);
  ASSERT_TRUE(eventually([&] { return agent_frames().size() >= 5; }, 5s));
  frames = agent_frames();
  EXPECT_EQ(frames[4].at("candidate"), "candidate:obs");
  EXPECT_EQ(frames[4].at("observer"), true);
  EXPECT_EQ(frames[4].at("operator_connection_id"), 5);

  // An end for the observer clears only the observer's flag; its answers
  // then wait, the primary's go out. An end queued by the observer's worker
  // discards what waits.
  send({{"type", "end"}, {"operator_connection_id", 5}, {"observer", true}});
  ASSERT_TRUE(eventually([&] { return !observer_.peer->route.session_live.load(); }, 10s));
  EXPECT_TRUE(primary_.peer->route.session_live.load());
  observer_.outbound.send(SignalMessage{AnswerSignal{"v=0 observer"}});
  observer_.outbound.send(candidate("candidate:obs-ended"));
  primary_.outbound.send(SignalMessage{AnswerSignal{"v=0 primary again"}});
  ASSERT_TRUE(eventually([&] { return agent_frames().size() >= 6; }, 5s));
  std::this_thread::sleep_for(300ms);
  observer_.outbound.send(SignalMessage{EndSignal{}});
  ASSERT_TRUE(eventually([&] { return agent_frames().size() >= 7; }, 5s));
  observer_.peer->route.session_live.store(true);
  std::this_thread::sleep_for(300ms);
  frames = agent_frames();
  ASSERT_EQ(frames.size(), 7u) << Json(frames).dump();
  EXPECT_EQ(frames[5].at("sdp"), "v=0 primary again");
  EXPECT_EQ(frames[6].at("type"), "end");
  EXPECT_EQ(frames[6].at("observer"), true);

  // A lost connection ends both routes.
  (void)primary_.take_signals();
  (void)observer_.take_signals();
  ASSERT_TRUE(plane_->control("POST", "/__test/webrtc/close", Json{{"device_id", kDevice}}.dump()).ok());
  ASSERT_TRUE(eventually([&] { return primary_.received.queued() >= 1 && observer_.received.queued() >= 1; }, 5s));
  EXPECT_EQ(primary_.take_signals(), std::vector<std::string>{"end"});
  EXPECT_EQ(observer_.take_signals(), std::vector<std::string>{"end"});
  EXPECT_FALSE(primary_.peer->route.session_live.load());

  // Stop: Shutdown to the primary only.
  core::request_stop(primary_.peer->stop);
  thread_.join();
  auto after = primary_.take_signals();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), "shutdown");
  for (const auto& s : observer_.take_signals()) EXPECT_NE(s, "shutdown");
}

// The primary's GStreamer worker takes no commands (it waits on webrtcbin):
// 131 messages fill its channel of 128. The session is ended instead of the
// signaling worker waiting: the browser is told, a closed connection is
// noticed and the next one made; once the channel has room the worker gets
// the session's commands and then its end.
TEST_F(SignalingWorker, AWorkerThatTakesNoCommandsNeverHoldsTheConnection) {
  start(false);
  primary_.peer->route.session_live.store(true);
  send(offer(7));
  for (int i = 0; i < 130; ++i) send(ice(7));
  ASSERT_TRUE(eventually([&] { return lines_of(kCommandQueueFull) >= 1; }, 30s)) << Json(log()).dump(1);
  EXPECT_EQ(lines_of(kCommandQueueFull), 1) << "one session, ended once";
  EXPECT_FALSE(primary_.peer->route.session_live.load());
  const auto told = [&] {
    for (const auto& f : agent_frames()) {
      if (f.at("type") == "end" && f.at("operator_connection_id") == 7) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(told, 10s)) << Json(agent_frames()).dump();

  ASSERT_TRUE(plane_->control("POST", "/__test/webrtc/close", Json{{"device_id", kDevice}}.dump()).ok());
  ASSERT_TRUE(eventually([&] { return lines_of("WebRTC Control readiness verified") >= 2; }, 40s))
      << Json(log()).dump(1);
  EXPECT_GE(lines_of("WebRTC signaling WSS disconnected"), 1);
  EXPECT_EQ(primary_.received.queued(), kCommandChannelCapacity) << "nothing took the commands meanwhile";

  std::vector<std::string> got;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& s : primary_.take_signals()) got.push_back(std::move(s));
        return !got.empty() && got.back() == "end";
      },
      10s))
      << Json(got).dump();
  ASSERT_EQ(got.size(), kCommandChannelCapacity + 1);
  EXPECT_EQ(got.front(), "offer");
  EXPECT_EQ(std::count(got.begin(), got.end(), "ice"), static_cast<long>(kCommandChannelCapacity - 1));
}

}  // namespace
}  // namespace ostrel::service::webrtc
