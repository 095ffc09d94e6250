// One grant's signaling session against the test control plane's transfer
// route: readiness before signals, the signed signals' checks in their
// order, the one offer with its fingerprint, constraint and fresh ICE
// servers, the frames that end a session, and how each end tears down.
#include "file_transfer/transfer_session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "eventually.hpp"
#include "file_transfer/transfer_disk.hpp"
#include "file_transfer/transfer_peer.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "scoped_environment.hpp"
#include "support/event_log.hpp"
#include "support/loopback_transfer_browser.hpp"
#include "support/plane_agent.hpp"

namespace ostrel::service::file_transfer {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::eventually;
using namespace std::chrono_literals;

constexpr const char* kDevice = "dev-transfer-1";

class TransferSessionTest : public testing::TransferDisk {
 protected:
  void SetUp() override {
    TransferDisk::SetUp();
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{{"SSL_CERT_FILE", plane_->ca_file()}});
    auto agent = service::testing::make_plane_agent(*plane_, host_.root() / "data", kDevice,
                                                    Json{{"ice_servers", Json::array()}});
    ASSERT_TRUE(agent.ok()) << agent.error();
    agent_.emplace(std::move(agent).value());
    auto tls = webrtc::SignalingTlsConfig::create(plane_->ca_file());
    ASSERT_TRUE(tls.ok()) << tls.error();
    tls_ = std::move(tls).value();
  }
  void TearDown() override {
    core::request_stop(stop_);
    if (session_.valid()) session_.wait_for(60s);
    TransferDisk::TearDown();
  }

  // Starts the session of a grant on its own thread.
  void start(std::uint64_t ttl_ms = 600'000, GrantRunOptions options = {}) {
    grant_ = Grant{"t-" + std::to_string(++count_), kDevice,
                   core::unix_now_ms(*core::system_clocks().wall) + ttl_ms};
    options_ = std::move(options);
    // This test's control plane, whose CA the process-wide TLS set-up of
    // an earlier test does not know.
    options_.connect = [tls = tls_](const webrtc::SignalingUrl& url)
        -> Result<std::unique_ptr<webrtc::SignalingSocket>, std::string> {
      auto connected = webrtc::connect_control_signaling(url, tls);
      if (!connected) return fail(std::move(connected).error());
      return std::unique_ptr<webrtc::SignalingSocket>(std::move(connected->socket));
    };
    session_ = std::async(std::launch::async, [this] {
      return run_grant(plane_->origin() + "/api/v2", kDevice, agent_->credentials, agent_->verifier, grant_, roots(),
                       stop_, options_);
    });
  }
  GrantRun result(std::chrono::seconds limit = 60s) {
    if (session_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      core::request_stop(stop_);
    }
    return session_.get();
  }
  Json connection() {
    auto answer = plane_->control("GET", std::string("/__test/file-transfer/connections?device_id=") + kDevice);
    if (!answer) return Json();
    const Json all = Json::parse(*answer);
    for (const auto& c : all["connections"]) {
      if (c["transfer_id"] == grant_.transfer_id) return c;
    }
    return Json();
  }
  ::testing::AssertionResult ready() {
    const bool ok = eventually([&] {
      Json c = connection();
      return (c.is_object() && c["ready"] == true) || session_.wait_for(0s) == std::future_status::ready;
    }, 30s);
    if (ok && session_.wait_for(0s) != std::future_status::ready) return ::testing::AssertionSuccess();
    if (session_.wait_for(0s) == std::future_status::ready) {
      GrantRun run = session_.get();
      return ::testing::AssertionFailure() << "the session ended: " << (run.result ? "ok" : run.result.error());
    }
    return ::testing::AssertionFailure() << "no ready connection: " << connection().dump();
  }
  // The agent's frames after its auth frame, by type.
  std::size_t frames_of(const std::string& type) {
    std::size_t n = 0;
    const Json c = connection();
    if (!c.is_object()) return 0;
    for (const auto& f : c["frames"]) n += f.value("type", "") == type ? 1 : 0;
    return n;
  }
  void send(Json request) {
    request["device_id"] = kDevice;
    request["transfer_id"] = grant_.transfer_id;
    auto sent = plane_->control("POST", "/__test/file-transfer/send", request.dump());
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  // The browser's offer sent, the agent's answer and candidates taken from
  // its frames, the browser's candidates sent, until the channel opens.
  ::testing::AssertionResult link(testing::LoopbackTransferBrowser& browser) {
    send({{"body", {{"type", "offer"}, {"sdp", browser.offer_sdp()}, {"dtls_fingerprint", browser.fingerprint()}}}});
    Json answer;
    if (!eventually([&] {
          const Json frames = connection()["frames"];
          for (const auto& f : frames) {
            if (f.value("type", "") == "answer") answer = f;
          }
          return answer.is_object();
        }, 60s)) {
      return ::testing::AssertionFailure() << "no answer: " << connection().dump();
    }
    if (auto accepted = browser.accept_answer(answer["sdp"].get<std::string>()); !accepted) {
      return ::testing::AssertionFailure() << accepted.error();
    }
    std::size_t relayed = 0;
    const bool open = eventually([&] {
      const Json frames = connection()["frames"];
      for (std::size_t i = 0, seen = 0; i < frames.size(); ++i) {
        if (frames[i].value("type", "") != "ice" || seen++ < relayed) continue;
        browser.add_remote_candidate(frames[i].value("sdpMLineIndex", 0u), frames[i]["candidate"].get<std::string>());
        ++relayed;
      }
      for (const auto& [index, candidate] : browser.take_candidates()) {
        send({{"body", {{"type", "ice"}, {"candidate", candidate}, {"sdpMLineIndex", index}}}});
      }
      return browser.wait_open(0, 100ms);
    }, 60s);
    if (!open) return ::testing::AssertionFailure() << "the channel did not open";
    return ::testing::AssertionSuccess();
  }
  bool logged(std::string_view line) {
    for (const auto& l : service::testing::event_log_messages(platform::program_data_directory())) {
      if (l.find(line) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<ControlPlane> plane_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::optional<service::testing::PlaneAgent> agent_;
  std::shared_ptr<const webrtc::SignalingTlsConfig> tls_;
  std::atomic<bool> stop_{false};
  Grant grant_;
  GrantRunOptions options_;
  int count_ = 0;
  std::future<GrantRun> session_;
};

TEST_F(TransferSessionTest, ASignalBeforeReadinessEndsTheSessionUnready) {
  ASSERT_TRUE(plane_->script("GET /api/v2/agents/:device_id/file-transfers/:transfer_id/ws",
                             R"([{"text_before_ready":true,"ack":"none"}])")
                  .ok());
  start();
  GrantRun run = result();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "file transfer signaling arrived before Control readiness; reconnecting");
  EXPECT_FALSE(run.reached_readiness);
}

TEST_F(TransferSessionTest, AReplayedAcknowledgementIsRefusedAndTheSessionTimesOut) {
  core::FakeClock clock;
  clock.set_real_pause(1ms);
  GrantRunOptions options;
  options.monotonic = clock.clocks().monotonic;
  // The first probe is answered, the second with the same message id again,
  // later ones not at all.
  ASSERT_TRUE(plane_->script("GET /api/v2/agents/:device_id/file-transfers/:transfer_id/ws",
                             R"([{"acks":["verified","replay"],"ack":"none"}])")
                  .ok());
  start(600'000, options);
  ASSERT_TRUE(eventually([&] { return logged("File transfer Control readiness verified"); }, 30s));
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return logged("Rejected unauthenticated or stale file transfer readiness ACK"); }, 30s));
  clock.advance(21s);
  GrantRun run = result();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "file transfer Control readiness/liveness timed out; reconnecting");
  EXPECT_TRUE(run.reached_readiness);
}

// Each frame, after readiness, ends the session with its text.
TEST_F(TransferSessionTest, SignalsThatEndTheSession) {
  const std::string big(65537, ' ');
  const struct {
    const char* name;
    Json send;  // for /__test/file-transfer/send, or {"frame": kind}
    std::string error;
  } cases[] = {
      {"ping", {{"frame", "ping"}}, "non-text signaling frame rejected"},
      {"binary", {{"frame", "binary"}}, "non-text signaling frame rejected"},
      {"oversized", {{"text", std::string(65537, ' ')}}, "oversized signaling message"},
      {"at the limit", {{"text", std::string(65536, ' ')}}, "invalid encrypted signaling envelope"},
      {"answer", {{"body", {{"type", "answer"}, {"sdp", "v=0"}}}}, "unexpected answer from browser offerer"},
      {"constraint outside the offer", {{"body", {{"type", "ice"}, {"candidate", "c"}, {"upload_constraint", Json::object()}}}},
       "upload constraint outside signed offer"},
      {"other kind", {{"body", {{"type", "end"}}}, {"payload", {{"kind", "session_grant"}}}},
       "signed file transfer grant context mismatch"},
      {"other transfer", {{"body", {{"type", "end"}}}, {"payload", {{"session_id", "t-other"}}}},
       "signed file transfer grant context mismatch"},
      {"no body", {{"payload", Json::object()}}, "file transfer signal body missing"},
      {"bad body", {{"body", {{"type", "bye"}}}}, "invalid signed signaling payload"},
      {"expired signature", {{"body", {{"type", "end"}}}, {"payload", {{"expired", true}}}},
       "file transfer grant signature rejected"},
      {"mismatched fingerprint", {{"body", {{"type", "offer"}, {"sdp", "v=0\r\n"}, {"dtls_fingerprint", "sha-256 " + std::string(64, 'A')}}}},
       "signed file-transfer DTLS fingerprint does not match offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    ASSERT_TRUE(ready());
    if (c.send.contains("frame")) {
      ASSERT_TRUE(plane_->control("POST", "/__test/file-transfer/frame",
                                  Json{{"device_id", kDevice}, {"transfer_id", grant_.transfer_id},
                                       {"kind", c.send["frame"]}}.dump()).ok());
    } else {
      send(c.send);
    }
    GrantRun run = result();
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error(), c.error);
    EXPECT_EQ(frames_of("end"), 0u);
  }
}

TEST_F(TransferSessionTest, AReplayedSignalIsRefused) {
  start();
  ASSERT_TRUE(ready());
  // A candidate before any offer is dropped; the same frame again is a replay.
  send({{"body", {{"type", "ice"}, {"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"}}}});
  send({{"replay", true}});
  GrantRun run = result();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), "file transfer grant signature rejected");
}

TEST_F(TransferSessionTest, OneOfferStartsThePeerAndASecondEndsTheSession) {
  auto browser = testing::LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  start();
  ASSERT_TRUE(ready());
  const Json offer{{"type", "offer"}, {"sdp", (*browser)->offer_sdp()}, {"dtls_fingerprint", (*browser)->fingerprint()}};
  send({{"body", offer}});
  ASSERT_TRUE(eventually([&] { return frames_of("answer") == 1; }, 60s)) << connection().dump();
  EXPECT_TRUE(logged(kOfferAccepted));
  // The fresh ICE request named the transfer.
  auto requests = plane_->requests("POST /api/v2/agents/:device_id/file-transfers/webrtc/config");
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ(Json::parse((*requests)[0].opened)["payload"], (Json{{"transfer_id", grant_.transfer_id}}));
  send({{"body", offer}});
  GrantRun run = result();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), kDuplicateOffer);
  EXPECT_TRUE(run.reached_readiness);
}

// What serves the channel in the test below: its first text request takes
// 40 s of the session's clock, as the hash of a large file on a slow disk
// would, asking keep_going as the back end does.
class SlowRequestService final : public TransferChannelService {
 public:
  SlowRequestService(core::FakeClock& clock, std::atomic<bool>& busy, std::atomic<bool>& sent)
      : clock_(clock), busy_(busy), sent_(sent) {}
  void set_channel(std::shared_ptr<TransferDataChannel> channel) override { channel_ = std::move(channel); }
  bool has_channel() const override { return channel_ != nullptr; }
  Status<std::string> handle_text(std::string_view, const KeepGoing& keep_going, const Reauthorize&) override {
    busy_ = true;
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    for (int second = 0;; ++second) {
      if (second < 40) clock_.advance(1s);
      std::this_thread::sleep_for(300ms);
      if (!keep_going()) return fail(std::string("keep_going said stop"));
      if (sent_ && !sent_at) sent_at = std::chrono::steady_clock::now();
      // The signals sent meanwhile have had a second to arrive.
      if (second >= 40 && sent_at && std::chrono::steady_clock::now() - *sent_at > 1s) break;
    }
    busy_ = false;
    return {};
  }
  Status<std::string> handle_binary(std::span<const std::uint8_t>) override { return {}; }
  Status<std::string> pump() override { return {}; }
  bool pump_would_send() const override { return false; }

 private:
  core::FakeClock& clock_;
  std::atomic<bool>& busy_;
  std::atomic<bool>& sent_;
  std::shared_ptr<TransferDataChannel> channel_;
};

// A request that runs longer than the liveness window keeps the session:
// its keep_going probes and takes the acknowledgements, and the signals
// that come meanwhile wait, in their order, for the request to return.
TEST_F(TransferSessionTest, ALongRequestKeepsLivenessAndHoldsSignalsInOrder) {
  core::FakeClock clock;
  clock.set_real_pause(1ms);
  std::atomic<bool> busy{false};
  std::atomic<bool> sent{false};
  GrantRunOptions options;
  options.monotonic = clock.clocks().monotonic;
  options.make_service = [&](TransferRequestsSetup) {
    return std::unique_ptr<TransferChannelService>(std::make_unique<SlowRequestService>(clock, busy, sent));
  };
  auto browser = testing::LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  start(600'000, std::move(options));
  ASSERT_TRUE(ready());
  ASSERT_TRUE(link(**browser));
  const std::size_t probes_before = frames_of("control_ready");
  ASSERT_TRUE((*browser)->send_text(0, R"({"v":1,"id":"r","type":"list_roots"})").ok());
  ASSERT_TRUE(eventually([&] { return busy.load(); }, 30s));
  // An end and then a second offer: handled in this order, the end ends
  // the session normally before the offer could fail it.
  send({{"body", {{"type", "end"}}}});
  send({{"body", {{"type", "offer"}, {"sdp", (*browser)->offer_sdp()}, {"dtls_fingerprint", (*browser)->fingerprint()}}}});
  sent = true;
  GrantRun run = result(120s);
  EXPECT_TRUE(run.result.ok()) << run.result.error();
  EXPECT_FALSE(busy.load());
  // Over the 40 s, a probe 10 s after each acknowledgement, each of them
  // acknowledged: the session outlived its 30 s liveness window.
  EXPECT_TRUE(eventually([&] { return frames_of("control_ready") - probes_before >= 3; }, 10s));
}

TEST_F(TransferSessionTest, ABadConstraintOrNoIceConfigurationRefusesTheOffer) {
  auto browser = testing::LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  const Json offer{{"type", "offer"}, {"sdp", (*browser)->offer_sdp()}, {"dtls_fingerprint", (*browser)->fingerprint()}};
  start();
  ASSERT_TRUE(ready());
  auto constraint = plane_->control(
      "POST", "/__test/file-transfer/constraint",
      Json{{"transfer_id", grant_.transfer_id}, {"file_id", "0123456789abcdef0123456789abcdef"}, {"path", "D:\\u.bin"},
           {"size", 1}, {"sha256", std::string(64, 'a')}, {"set", {{"direction", "download"}}}}.dump());
  ASSERT_TRUE(constraint.ok());
  Json bent = offer;
  bent["upload_constraint"] = Json::parse(*constraint);
  send({{"body", bent}});
  GrantRun run = result();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), kInvalidSignedConstraint);

  ASSERT_TRUE(plane_->script("POST /api/v2/agents/:device_id/file-transfers/webrtc/config", R"([{"status":502},{"status":502}])").ok());
  start();
  ASSERT_TRUE(ready());
  send({{"body", offer}});
  run = result();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(), kFreshIceUnavailable);
}

TEST_F(TransferSessionTest, ExpiryAndStopSendOneEndWhileABrowserEndSendsNone) {
  start(6'000);
  ASSERT_TRUE(ready());
  GrantRun run = result();
  EXPECT_TRUE(run.result.ok()) << run.result.error();
  // The control plane opens the last frame after the socket closed.
  EXPECT_TRUE(eventually([&] { return frames_of("end") == 1; }, 10s)) << connection().dump();

  start();
  ASSERT_TRUE(ready());
  core::request_stop(stop_);
  run = result();
  EXPECT_TRUE(run.result.ok());
  ASSERT_TRUE(eventually([&] { return frames_of("end") == 1; }, 10s));
  stop_ = false;

  start();
  ASSERT_TRUE(ready());
  send({{"body", {{"type", "end"}}}});
  run = result();
  EXPECT_TRUE(run.result.ok());
  EXPECT_EQ(frames_of("end"), 0u);

  start();
  ASSERT_TRUE(ready());
  ASSERT_TRUE(plane_->control("POST", "/__test/file-transfer/close",
                              Json{{"device_id", kDevice}, {"transfer_id", grant_.transfer_id}}.dump()).ok());
  run = result();
  EXPECT_TRUE(run.result.ok());
}

}  // namespace
}  // namespace ostrel::service::file_transfer
