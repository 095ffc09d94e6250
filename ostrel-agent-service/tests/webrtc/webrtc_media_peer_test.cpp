// The sender agent's per-peer rules without GStreamer sessions: the URLs
// and start-up refusals, which peer takes a unit and when, the 8 MiB limit,
// display-view gating, and the feedback and keyframe questions that ask the
// primary first. The peers' workers run, but no connection is ever made.
#include <gtest/gtest.h>

#include <thread>

#include "eventually.hpp"
#include "temp_dir.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/media_peer.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(MediaPeerUrls, SignalingKeepsTheEndpointsSlashAndTheIceUrlDropsIt) {
  auto url = media_signaling_url("https://cp.example/", "dev-1");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->host, "cp.example");
  EXPECT_EQ(url->path, "//agents/dev-1/webrtc/ws");
  EXPECT_EQ(media_ice_config_url("https://cp.example//", "dev-1"), "https://cp.example/agents/dev-1/webrtc/config");
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    auto creds = core::AgentCredentials::open(host_.root() / "data");
    ASSERT_TRUE(creds.ok());
    creds_.emplace(std::move(creds).value());
  }
  WebRtcStart start_values(std::string endpoint = "https://127.0.0.1:1", std::string device = "dev-1") {
    WebRtcStart s{std::move(endpoint),
                  std::move(device),
                  std::make_shared<core::input_broker::SharedCaptureBounds>(),
                  std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>(),
                  *creds_,
                  nullptr,
                  {},
                  {}};
    // No connection is ever made, and none is lost either (a lost one would
    // end the sessions the test sets up): the attempt waits until the test ends.
    s.connect = [released = released_](const SignalingUrl&) -> Result<std::unique_ptr<SignalingSocket>, std::string> {
      for (int i = 0; i < 600 && !released->load(); ++i) std::this_thread::sleep_for(100ms);
      return fail(std::string("no connection in this test"));
    };
    return s;
  }
  void TearDown() override { released_->store(true); }
  static EncodedH264Frame unit(std::size_t bytes, bool keyframe = false) {
    EncodedH264Frame f;
    f.annex_b.assign(bytes, 0);
    f.keyframe = keyframe;
    return f;
  }
  // Makes a peer look live and ready as its GStreamer worker would.
  static void live(PeerState& p, std::uint64_t generation) {
    p.peer_generation.store(generation);
    p.route.session_live.store(true);
    p.media_ready.store(true);
  }

  // Its own host root, whose ProgramData takes the event log.
  ostrel::testing::ScopedHostRoot host_;
  std::optional<core::AgentCredentials> creds_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Agent, StartRefusesBadEndpointsAndDeviceIds) {
  struct Case {
    std::string endpoint, device, error;
  } cases[] = {
      {"http://cp.example", "dev-1", std::string(kRequiresHttpsEndpoint)},
      {"https:/", "dev-1", std::string(kRequiresHttpsEndpoint)},
      {"https://cp.example", "", std::string(kInvalidDeviceId)},
      {"https://cp.example", "dev.1", std::string(kInvalidDeviceId)},
  };
  for (const auto& c : cases) {
    auto agent = WebRtcAgent::start(start_values(c.endpoint, c.device), DisplayViewState("p"));
    ASSERT_FALSE(agent.ok()) << c.endpoint << " " << c.device;
    EXPECT_EQ(agent.error(), c.error);
  }
}

TEST_F(Agent, UnitsGoToLivePeersWithinTheLimitAndTheirViews) {
  auto started = WebRtcAgent::start(start_values(), DisplayViewState("p"));
  ASSERT_TRUE(started.ok()) << started.error();
  WebRtcAgent& agent = **started;
  PeerState& primary = *agent.primary().state();
  PeerState& observer = *agent.observer().state();
  // The observer's receiver went into the primary's signaling worker.
  EXPECT_FALSE(agent.observer().take_observer_route().ok());

  EXPECT_FALSE(agent.publish_owned(unit(100)));
  EXPECT_FALSE(agent.is_active());
  EXPECT_FALSE(agent.can_accept_frame());

  // A live peer takes a unit of exactly 8 MiB (its worker, without a
  // session, then drops it).
  live(primary, 2);
  EXPECT_TRUE(agent.can_accept_frame());
  EXPECT_TRUE(agent.publish_owned(unit(kMaxAccessUnitBytes)));
  EXPECT_EQ(primary.frames_queued.load(), 1u);

  // One byte over the limit ends that peer's session only.
  live(observer, 5);
  EXPECT_FALSE(agent.observer().offer(unit(kMaxAccessUnitBytes + 1)));
  EXPECT_FALSE(observer.route.session_live.load());
  EXPECT_TRUE(primary.route.session_live.load());
  // Its worker ends the session (a new generation) in its own time.
  ASSERT_TRUE(ostrel::testing::eventually([&] { return observer.peer_generation.load() != 5; }, 30s));

  // A live primary that is not ready and a ready observer: the observer decides.
  live(observer, 5);
  primary.media_ready.store(false);
  EXPECT_TRUE(agent.can_accept_frame());

  // Without any display view a live peer takes the unit.
  EXPECT_FALSE(observer.view.snapshot().has_value());
  EXPECT_TRUE(agent.observer().offer(unit(10)));
}

// The relay publishes when either peer asks; a peer still holding its last
// unit (an observer whose transport is not up yet) falls behind. It skips to
// the next keyframe, asking for one through its pacer, and its session goes on.
TEST_F(Agent, APeerStillHoldingAUnitSkipsToTheNextKeyframeAndStaysLive) {
  auto started = WebRtcAgent::start(start_values(), DisplayViewState("p"));
  ASSERT_TRUE(started.ok());
  WebRtcAgent& agent = **started;
  PeerState& primary = *agent.primary().state();
  PeerState& observer = *agent.observer().state();
  live(primary, 3);
  live(observer, 3);
  observer.pending_frame.store(true);
  EXPECT_TRUE(agent.publish_owned(unit(10)));
  EXPECT_EQ(primary.frames_queued.load(), 1u);
  EXPECT_EQ(observer.frames_queued.load(), 0u);
  EXPECT_TRUE(observer.route.session_live.load());

  // Caught up: deltas are still skipped; the skip's one request is taken once.
  observer.pending_frame.store(false);
  EXPECT_FALSE(agent.observer().offer(unit(10)));
  EXPECT_FALSE(agent.observer().offer(unit(10)));
  EXPECT_FALSE(observer.keyframe_request.load()) << "only the pacer asks";
  EXPECT_TRUE(agent.take_keyframe_request());
  EXPECT_FALSE(agent.take_keyframe_request());
  EXPECT_TRUE(agent.observer().offer(unit(10, true)));
  EXPECT_EQ(observer.frames_queued.load(), 1u);
  // Its worker (without a session) takes the unit; the deltas after the keyframe go.
  ASSERT_TRUE(ostrel::testing::eventually([&] { return !observer.pending_frame.load(); }, 5s));
  EXPECT_TRUE(agent.observer().offer(unit(10)));
  EXPECT_TRUE(observer.route.session_live.load());

  // A gap belongs to its generation: the next session starts without one.
  ASSERT_TRUE(ostrel::testing::eventually([&] { return !observer.pending_frame.load(); }, 5s));
  observer.pending_frame.store(true);
  EXPECT_FALSE(agent.observer().offer(unit(10)));
  live(observer, 4);
  observer.pending_frame.store(false);
  EXPECT_TRUE(agent.observer().offer(unit(10)));
}

// An observer that falls behind again and again, as a slow appsrc makes it,
// asks for keyframes through its pacer: the relay, asking before every unit,
// is told to make at most one a second, however often the observer skips.
TEST_F(Agent, AnObserverFallingBehindTenTimesGivesAtMostOneKeyframeRequestASecond) {
  auto started = WebRtcAgent::start(start_values(), DisplayViewState("p"));
  ASSERT_TRUE(started.ok());
  WebRtcAgent& agent = **started;
  PeerState& observer = *agent.observer().state();
  live(observer, 3);
  const auto start = std::chrono::steady_clock::now();
  int keyframes = 0;
  for (int round = 0; round < 10; ++round) {
    // The observer still holds a unit: it skips; then two deltas of the gap.
    observer.pending_frame.store(true);
    keyframes += agent.take_keyframe_request();
    EXPECT_FALSE(agent.publish_owned(unit(10, false)));
    observer.pending_frame.store(false);
    for (int delta = 0; delta < 2; ++delta) {
      keyframes += agent.take_keyframe_request();
      EXPECT_FALSE(agent.observer().offer(unit(10, false)));
    }
    keyframes += agent.take_keyframe_request();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(keyframes, 1) << "the first skip asked for one";
  EXPECT_LE(keyframes, 1 + seconds.count());
  const auto counts = observer.pacer.with([](NetworkKeyframePacer& p) { return p.counts_for(3); });
  EXPECT_EQ(counts.forwarded, static_cast<std::uint64_t>(keyframes));
  EXPECT_GE(counts.requests, 10u);
}

TEST_F(Agent, KeyframeRequestsOfBothPeersAreTakenOnceAndFeedbackAsksThePrimaryFirst) {
  auto started = WebRtcAgent::start(start_values(), DisplayViewState("p"));
  ASSERT_TRUE(started.ok());
  WebRtcAgent& agent = **started;
  PeerState& primary = *agent.primary().state();
  PeerState& observer = *agent.observer().state();
  live(primary, 3);
  live(observer, 3);
  primary.keyframe_request.store(true);
  observer.keyframe_request.store(true);
  EXPECT_TRUE(agent.take_keyframe_request());
  EXPECT_FALSE(primary.keyframe_request.load());
  EXPECT_FALSE(observer.keyframe_request.load());
  EXPECT_FALSE(agent.take_keyframe_request());

  const auto now = std::chrono::steady_clock::now();
  observer.network_feedback.set(NetworkFeedback{0.5f, 9, now, 3, 2, false});
  EXPECT_EQ(agent.network_feedback()->sample_id, 2u);
  primary.network_feedback.set(NetworkFeedback{0.1f, 4, now - 1s, 3, 1, false});
  EXPECT_EQ(agent.network_feedback()->sample_id, 1u);
  // Feedback of another generation, or stale, is none.
  primary.network_feedback.set(NetworkFeedback{0.1f, 4, now, 2, 1, false});
  observer.network_feedback.set(NetworkFeedback{0.1f, 4, now - 6s, 3, 1, false});
  EXPECT_FALSE(agent.network_feedback().has_value());
}

}  // namespace
}  // namespace ostrel::service::webrtc
