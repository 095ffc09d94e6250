// The GStreamer worker of one peer, driven through its command and frame
// channels with a real webrtcbin session answering a Chromium offer: which
// offers are refused before a session exists (and that each still raises
// the peer generation and answers with an end), a granted offer going live
// with its room, the tick ending a session whose room stops viewing, stale
// ends and frames of a replaced generation, control grants handed to the
// transition queue, the pending queue of two in front of a held appsrc, and
// the flags left clear at shutdown.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <regex>
#include <thread>

#include "eventually.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "trust/credentials.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/gst_worker.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::eventually;
using ostrel::testing::read_file;

class GstWorker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    offer_sdp_ = read_file(std::filesystem::path(OSTREL_SOURCE_DIR) / "ostrel-agent-service" / "tests" / "data" /
                           "chromium_offer.sdp");
    peer_->route.signaling_ready.store(true);
  }

  void TearDown() override {
    if (thread_.joinable()) {
      core::request_stop(peer_->stop);
      (void)commands_.try_send(GstCommand::shutdown());
      thread_.join();
    }
  }

  void start() {
    auto creds = core::AgentCredentials::open(host_.root() / "data");
    ASSERT_TRUE(creds.ok());
    auto [ctx, crx] = make_channel<GstCommand>(kCommandChannelCapacity);
    auto [ftx, frx] = make_channel<QueuedMediaFrame>(kFrameChannelCapacity);
    auto [stx, srx] = make_channel<SignalMessage>(kOutboundSignalCapacity);
    commands_ = ctx;
    frames_ = ftx;
    outbound_ = srx;
    outbound_tx_ = stx;
    GstWorkerStart s{peer_, crx, ctx, frx, stx, IceSource{"https://127.0.0.1:9/x", "dev", *creds, ""},
                     std::make_shared<core::input_broker::SharedCaptureBounds>(),
                     std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>(), {}};
    GstWorkerWorld& w = s.world;
    w.fetch_ice = [this](const OfferSignal&) -> Result<std::vector<IceServer>, std::string> {
      ++ice_fetches_;
      if (!ice_ok_.load()) return fail(std::string("HTTP 503"));
      return std::vector<IceServer>{};
    };
    w.admit_without_grant = [this] { return admit_.load(); };
    w.install_grant = [this](const core::SignedEnvelope& grant, ControlAckHistory&) -> Result<std::string, std::string> {
      if (grant.key_id == "bad") return fail(std::string("grant signature is invalid"));
      return std::string("room-1");
    };
    w.queue_transition = [this](core::SignedEnvelope grant, std::shared_ptr<ControlAckHistory>) {
      std::lock_guard lock(mu_);
      transitions_.push_back(grant.key_id);
    };
    w.room_view_allowed = [this](std::string_view room) { return room == "room-1" && room_allowed_.load(); };
    w.start_input_worker = [this](InputWorkerStart started) {
      std::lock_guard lock(mu_);
      input_workers_.push_back(started.session_id);
      return Status<std::string>{};
    };
    thread_ = std::thread([s = std::move(s)]() mutable { run_gst_worker(std::move(s)); });
  }

  OfferSignal offer() const {
    OfferSignal o;
    o.sdp = offer_sdp_;
    o.session_id = "media-session-1";
    o.expires_at_ms = unix_time_ms() + 60'000;
    o.operator_connection_id = 1;
    return o;
  }
  void signal(SignalMessage message) { ASSERT_EQ(commands_.send(GstCommand::of_signal(std::move(message))), SendStatus::kSent); }

  // The outbound messages' types until an end or an answer, waiting up to 10 s.
  std::string next_outcome() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    SignalMessage m{EndSignal{}};
    while (outbound_.receive_until(m, deadline) == ReceiveStatus::kReceived) {
      if (std::holds_alternative<EndSignal>(m)) return "end";
      if (std::holds_alternative<AnswerSignal>(m)) return "answer";
    }
    return "nothing";
  }
  std::vector<std::string> log() { return testing::event_log_messages(host_.program_data()); }
  bool logged(std::string_view line) {
    const auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  bool live() const { return peer_->route.session_live.load(); }

  // A live session at the next generation.
  void go_live() {
    signal(SignalMessage{offer()});
    ASSERT_EQ(next_outcome(), "answer") << testing_log();
    ASSERT_TRUE(eventually([&] { return live(); }, 10s)) << testing_log();
  }
  std::string testing_log() {
    std::string out;
    for (const auto& l : log()) out += l + "\n";
    return out;
  }

  // Its own host root, whose ProgramData takes the event log.
  ostrel::testing::ScopedHostRoot host_;
  std::string offer_sdp_;
  std::shared_ptr<PeerState> peer_ = std::make_shared<PeerState>(false, DisplayViewState("media-session-1"));
  CommandSender commands_;
  FrameSender frames_;
  SignalReceiver outbound_;
  SignalSender outbound_tx_;  // a test's own sender, to fill the channel
  std::atomic<bool> admit_{true};
  std::atomic<bool> ice_ok_{true};
  std::atomic<bool> room_allowed_{true};
  std::atomic<int> ice_fetches_{0};
  std::mutex mu_;
  std::vector<std::string> transitions_;
  std::vector<std::string> input_workers_;
  std::thread thread_;
};

TEST_F(GstWorker, OffersRefusedBeforeASessionRaiseTheGenerationAndAnswerWithAnEnd) {
  core::SignedEnvelope bad_grant;
  bad_grant.key_id = "bad";
  struct Case {
    const char* name;
    std::function<void(OfferSignal&)> change;
    bool admit = true;
    bool ice = true;
    bool ready = true;
    const char* logged;  // a line of the refusal, or null
    bool fetches_ice;
  } cases[] = {
      {"invalid session id", [](OfferSignal& o) { o.session_id = "bad id!"; }, true, true, true,
       "Rejected WebRTC offer with invalid session metadata", false},
      {"grant refused", [&](OfferSignal& o) { o.support = bad_grant; }, true, true, true,
       "Support offer refused: grant signature is invalid", false},
      {"no grant while confirmation is required", [](OfferSignal&) {}, false, true, true, nullptr, false},
      {"unsupported display view", [](OfferSignal& o) { o.display_view = DisplayViewRequest{2, "r1"}; }, true, true,
       true, "Rejected stale or unsupported display view offer", false},
      {"no fresh ICE servers", [](OfferSignal&) {}, true, false, true,
       "Fresh WebRTC ICE configuration unavailable; ending session", true},
      {"no H.264 in the offer",
       [](OfferSignal& o) { o.sdp = std::regex_replace(o.sdp, std::regex("H264"), "H265"); }, true, true, true,
       nullptr, true},
      {"signaling lost while negotiating", [](OfferSignal&) {}, true, true, false, nullptr, true},
  };
  start();
  std::uint64_t generation = 0;
  for (const auto& c : cases) {
    admit_.store(c.admit);
    ice_ok_.store(c.ice);
    peer_->route.signaling_ready.store(c.ready);
    const int fetches = ice_fetches_.load();
    OfferSignal o = offer();
    c.change(o);
    signal(SignalMessage{o});
    // Everything after the end (the answer of a dropped session included) is
    // not for a browser; the end comes last.
    std::string outcome;
    while ((outcome = next_outcome()) == "answer") {
    }
    EXPECT_EQ(outcome, "end") << c.name;
    EXPECT_FALSE(live()) << c.name;
    EXPECT_EQ(peer_->peer_generation.load(), ++generation) << c.name;
    EXPECT_EQ(ice_fetches_.load() - fetches, c.fetches_ice ? 1 : 0) << c.name;
    if (c.logged != nullptr) {
      EXPECT_TRUE(logged(c.logged)) << c.name << "\n" << testing_log();
    }
  }
  const auto l = log();
  EXPECT_EQ(std::count(l.begin(), l.end(), "GStreamer WebRTC offer negotiated"), 0);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& line) {
    return line.rfind("GStreamer WebRTC offer failed: ", 0) == 0;
  }));
}

TEST_F(GstWorker, AGrantedOfferGoesLiveAndTheTickEndsItWhenItsRoomStopsViewing) {
  start();
  OfferSignal o = offer();
  core::SignedEnvelope grant;
  grant.key_id = "good";
  o.support = grant;
  admit_.store(false);  // the grant alone admits it
  signal(SignalMessage{o});
  ASSERT_EQ(next_outcome(), "answer") << testing_log();
  ASSERT_TRUE(eventually([&] { return live(); }, 10s)) << testing_log();
  EXPECT_TRUE(peer_->keyframe_request.load());
  EXPECT_EQ(peer_->peer_generation.load(), 1u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(input_workers_, std::vector<std::string>{"media-session-1"});
  }

  // A control message's grant goes to the transition queue, the session stays.
  core::SignedEnvelope control;
  control.key_id = "control-grant";
  signal(SignalMessage{ControlSignal{control}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu_);
    return transitions_ == std::vector<std::string>{"control-grant"};
  }, 5s));
  EXPECT_TRUE(live());

  // The room stops allowing viewing: the next tick (1 s) ends the session.
  const auto stopped = std::chrono::steady_clock::now();
  room_allowed_.store(false);
  EXPECT_EQ(next_outcome(), "end");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2500ms);
  EXPECT_FALSE(live());
}

TEST_F(GstWorker, EndsAndFramesOfAReplacedGenerationChangeNothing) {
  start();
  go_live();
  const std::uint64_t g = peer_->peer_generation.load();

  // A close-session of an older generation and an unplaced candidate leave it.
  ASSERT_EQ(commands_.send(GstCommand::end_peer(g - 1)), SendStatus::kSent);
  signal(SignalMessage{IceSignal{"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", std::nullopt, std::nullopt}});
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(live());
  EXPECT_EQ(peer_->peer_generation.load(), g);

  // A unit queued for the earlier generation is discarded; one for this
  // generation reaches the appsrc.
  EncodedH264Frame unit;
  unit.annex_b = {0, 0, 0, 1, 0x09, 0xf0};
  ASSERT_EQ(frames_.send(QueuedMediaFrame{unit, g - 1}), SendStatus::kSent);
  (void)commands_.send(GstCommand::frame_queued());
  ASSERT_TRUE(eventually([&] { return logged("Discarded queued WebRTC AU from a replaced peer generation"); }, 5s));
  unit.keyframe = true;
  ASSERT_EQ(frames_.send(QueuedMediaFrame{unit, g}), SendStatus::kSent);
  (void)commands_.send(GstCommand::frame_queued());
  ASSERT_TRUE(eventually([&] {
    const auto l = log();
    return std::any_of(l.begin(), l.end(), [](const std::string& line) {
      return line.rfind("First H.264 AU accepted by appsrc (keyframe=true", 0) == 0;
    });
  }, 5s)) << testing_log();
  EXPECT_FALSE(peer_->pending_frame.load());

  // The current generation's close-session ends it and moves the peer on;
  // the browser is not told (the close came from this side).
  ASSERT_EQ(commands_.send(GstCommand::end_peer(g)), SendStatus::kSent);
  ASSERT_TRUE(eventually([&] { return !live(); }, 5s));
  EXPECT_EQ(peer_->peer_generation.load(), g + 1);
  EXPECT_FALSE(peer_->media_ready.load());

  // An end from the browser after another offer does the same.
  go_live();
  signal(SignalMessage{EndSignal{}});
  ASSERT_TRUE(eventually([&] { return !live(); }, 5s));
  EXPECT_EQ(peer_->peer_generation.load(), g + 3);
}

// Catches the appsrc of the session the worker builds: every appsrc emits
// need-data once it plays.
struct AppsrcCatcher {
  AppsrcCatcher() {
    GstElement* probe = gst_element_factory_make("appsrc", nullptr);
    signal_ = g_signal_lookup("need-data", G_OBJECT_TYPE(probe));
    gst_object_unref(probe);
    hook_ = g_signal_add_emission_hook(signal_, 0, &AppsrcCatcher::seen, this, nullptr);
  }
  ~AppsrcCatcher() {
    g_signal_remove_emission_hook(signal_, hook_);
    if (pad_ != nullptr) gst_object_unref(pad_);
  }
  static gboolean seen(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
    auto* self = static_cast<AppsrcCatcher*>(data);
    std::lock_guard lock(self->mu_);
    if (self->pad_ == nullptr) self->pad_ = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&values[0])), "src");
    return TRUE;
  }
  GstPad* pad() {
    std::lock_guard lock(mu_);
    return pad_;
  }
  // Holds the appsrc's streaming thread at its next buffer until unblock.
  void block() {
    probe_ = gst_pad_add_probe(pad(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                               [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
  }
  void unblock() { gst_pad_remove_probe(pad(), probe_); }

  std::mutex mu_;
  guint signal_ = 0;
  gulong hook_ = 0;
  gulong probe_ = 0;
  GstPad* pad_ = nullptr;
};

TEST_F(GstWorker, UnitsWaitInThePendingQueueAndAThirdEndsTheSessionWithAKeyframeRequest) {
  AppsrcCatcher appsrc;
  start();
  go_live();
  ASSERT_TRUE(eventually([&] { return appsrc.pad() != nullptr; }, 5s));
  const std::uint64_t g = peer_->peer_generation.load();
  const auto queue = [&](int n) {
    for (int i = 0; i < n; ++i) {
      EncodedH264Frame unit;
      unit.annex_b.assign(1000, 0);
      ASSERT_EQ(frames_.send(QueuedMediaFrame{std::move(unit), g}), SendStatus::kSent);
      (void)commands_.send(GstCommand::frame_queued());
      // The worker takes it before the next one fits the channel of one.
      ASSERT_TRUE(eventually([&] { return frames_.queued() == 0; }, 5s));
    }
  };
  // With the streaming thread held, one unit is in its hands and one in the
  // appsrc's queue: the third waits in the worker, and goes once it runs again.
  appsrc.block();
  queue(3);
  ASSERT_TRUE(eventually([&] { return peer_->pending_frame.load(); }, 5s));
  EXPECT_FALSE(peer_->media_ready.load());
  appsrc.unblock();
  EXPECT_TRUE(eventually([&] { return !peer_->pending_frame.load(); }, 5s));
  EXPECT_TRUE(live());

  // Held again: two units wait in the worker, and the next one ends the
  // session, asking the relay for a keyframe for the next one.
  std::this_thread::sleep_for(200ms);
  appsrc.block();
  peer_->keyframe_request.store(false);
  queue(5);
  EXPECT_EQ(next_outcome(), "end");
  EXPECT_FALSE(live());
  EXPECT_TRUE(peer_->keyframe_request.load());
  EXPECT_TRUE(logged("Ending WebRTC session after bounded appsrc handoff capacity was exceeded")) << testing_log();
}

// Nobody reads the signaling channel (a signaling worker that is away): the
// answer and the end each wait a bounded time, the session ends, and the
// worker takes the next offer once the channel drains.
TEST_F(GstWorker, AFullSignalingChannelEndsTheSessionInsteadOfHoldingTheWorker) {
  start();
  while (outbound_tx_.try_send(SignalMessage{EndSignal{}}) == SendStatus::kSent) {
  }
  signal(SignalMessage{offer()});
  ASSERT_TRUE(eventually([&] { return logged(kSignalEndNotSent); }, 30s))
      << testing_log();
  EXPECT_TRUE(logged(std::string("GStreamer WebRTC offer failed: ") + std::string(kSignalQueueFull))) << testing_log();
  EXPECT_FALSE(live());
  SignalMessage m{EndSignal{}};
  while (outbound_.try_receive(m) == ReceiveStatus::kReceived) {
  }
  go_live();

  // At the stop flag a waiting end is given up at once.
  while (outbound_tx_.try_send(SignalMessage{EndSignal{}}) == SendStatus::kSent) {
  }
  OfferSignal refused = offer();
  refused.session_id = "bad id!";
  signal(SignalMessage{refused});
  std::this_thread::sleep_for(500ms);
  core::request_stop(peer_->stop);
  const auto asked = std::chrono::steady_clock::now();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
}

TEST_F(GstWorker, ShutdownAndTheStopFlagLeaveTheFlagsClear) {
  start();
  go_live();
  peer_->media_ready.store(true);
  ASSERT_EQ(commands_.send(GstCommand::shutdown()), SendStatus::kSent);
  thread_.join();
  EXPECT_FALSE(live());
  EXPECT_FALSE(peer_->media_ready.load());
  EXPECT_FALSE(peer_->pending_frame.load());

  // Restarted, it leaves at the stop flag, seen at its next wake-up (at
  // most the 1 s tick).
  peer_->route.session_live.store(true);
  start();
  std::this_thread::sleep_for(100ms);
  core::request_stop(peer_->stop);
  const auto asked = std::chrono::steady_clock::now();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_FALSE(live());
}

}  // namespace
}  // namespace ostrel::service::webrtc
