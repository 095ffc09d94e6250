// The readiness procedure over a scripted socket: what each user's table of
// texts does with frames and failures the test control plane does not
// produce (binary and ping frames, read and send failures, a refused
// metadata step), and the probe pacing.
#include <gtest/gtest.h>

#include <deque>

#include "support/admin_side.hpp"
#include "webrtc/control_readiness.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;

class ScriptedSocket final : public SignalingSocket {
 public:
  Status<std::string> send_text(std::string_view text) override {
    if (sends_left == 0) return fail(std::string("broken pipe"));
    --sends_left;
    sent.emplace_back(text);
    return {};
  }
  Result<SignalingFrame, SignalingReadError> read_frame(std::chrono::milliseconds) override {
    if (frames.empty()) return fail(SignalingReadError{SignalingReadFailure::kTimedOut, ""});
    auto next = std::move(frames.front());
    frames.pop_front();
    return next;
  }
  int sends_left = 1000;
  std::vector<std::string> sent;
  std::deque<Result<SignalingFrame, SignalingReadError>> frames;
};

class Readiness : public ::testing::Test {
 protected:
  ReadinessSetup setup(const ReadinessTexts& texts) {
    ReadinessSetup s{admin_.credentials(), nullptr, "dev-1", "/agents/dev-1/webrtc/ws"};
    s.texts = &texts;
    s.wall = clock_.clocks().wall;
    s.monotonic = clock_.clocks().monotonic;
    return s;
  }
  struct User final : ReadinessUser {
    Status<std::string> on_inbound(std::string_view) override { return {}; }
  } user_;
  core::FakeClock clock_;
  ostrel::testing::AdminSide admin_{clock_, "dev-1", "ed25519-test"};
};

TEST_F(Readiness, EachUsersTextsForFramesAndFailures) {
  using Frame = Result<SignalingFrame, SignalingReadError>;
  const Frame binary = SignalingFrame{SignalingFrameKind::kBinary, "x"};
  const Frame ping = SignalingFrame{SignalingFrameKind::kPing, ""};
  const Frame broken = fail(SignalingReadError{SignalingReadFailure::kFailed, "reset"});
  const Frame closed = SignalingFrame{SignalingFrameKind::kClose, ""};
  struct Case {
    const char* name;
    const ReadinessTexts* texts;
    std::vector<Frame> frames;
    std::optional<ReadinessEndReason> reason;  // none: still open after the frames
    std::string text;
  } cases[] = {
      {"media ignores binary and ping", &kMediaReadinessTexts, {binary, ping}, std::nullopt, ""},
      {"file transfer refuses binary", &kFileTransferReadinessTexts, {binary}, ReadinessEndReason::kNonTextFrame,
       "non-text signaling frame rejected"},
      {"file transfer refuses ping", &kFileTransferReadinessTexts, {ping}, ReadinessEndReason::kNonTextFrame,
       "non-text signaling frame rejected"},
      {"media read failure", &kMediaReadinessTexts, {broken}, ReadinessEndReason::kReadFailed, ""},
      {"file transfer read failure", &kFileTransferReadinessTexts, {broken}, ReadinessEndReason::kReadFailed,
       "signaling websocket read failed"},
      {"close", &kMediaReadinessTexts, {closed}, ReadinessEndReason::kClosed, ""},
      {"file transfer text before readiness", &kFileTransferReadinessTexts,
       {Frame(SignalingFrame{SignalingFrameKind::kText, "{}"})}, ReadinessEndReason::kSignalingBeforeReady,
       "file transfer signaling arrived before Control readiness; reconnecting"},
  };
  for (const Case& c : cases) {
    ScriptedSocket socket;
    auto r = ControlReadiness::open(socket, setup(*c.texts));
    ASSERT_TRUE(r.ok()) << c.name;
    for (const Frame& f : c.frames) socket.frames.push_back(f);
    std::optional<ReadinessEnd> ended;
    for (std::size_t i = 0; i < c.frames.size() && !ended; ++i) ended = r->pass(socket, user_);
    ASSERT_EQ(ended.has_value(), c.reason.has_value()) << c.name;
    if (ended) {
      EXPECT_EQ(ended->reason, *c.reason) << c.name;
      EXPECT_EQ(ended->text, c.text) << c.name;
    }
  }
}

TEST_F(Readiness, ProbesAtOnceThenEveryTenSecondsAndASendFailureEnds) {
  ScriptedSocket socket;
  auto r = ControlReadiness::open(socket, setup(kMediaReadinessTexts));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(socket.sent.size(), 1u);  // the auth frame
  EXPECT_EQ(r->connection_id().size(), 43u);
  EXPECT_EQ(r->next_probe_at(), r->connected_at());
  EXPECT_FALSE(r->pass(socket, user_));
  EXPECT_EQ(socket.sent.size(), 2u);
  EXPECT_FALSE(r->pass(socket, user_));
  EXPECT_EQ(socket.sent.size(), 2u);
  clock_.advance(9999ms);
  EXPECT_FALSE(r->pass(socket, user_));
  EXPECT_EQ(socket.sent.size(), 2u);
  clock_.advance(1ms);
  EXPECT_FALSE(r->pass(socket, user_));
  EXPECT_EQ(socket.sent.size(), 3u);
  EXPECT_EQ(r->outstanding_nonces().size(), 2u);
  EXPECT_NE(r->outstanding_nonces()[0], r->outstanding_nonces()[1]);

  for (const ReadinessTexts* texts : {&kMediaReadinessTexts, &kFileTransferReadinessTexts}) {
    ScriptedSocket refusing;
    refusing.sends_left = 1;
    auto opened = ControlReadiness::open(refusing, setup(*texts));
    ASSERT_TRUE(opened.ok());
    auto ended = opened->pass(refusing, user_);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, ReadinessEndReason::kProbeFailed);
    EXPECT_EQ(ended->text, texts->probe_send_failed);
  }
  EXPECT_EQ(kFileTransferReadinessTexts.probe_send_failed, "file transfer liveness probe send failed; reconnecting");
}

TEST_F(Readiness, AnAuthFrameThatCannotBeSentOrPreparedEndsTheAttempt) {
  ScriptedSocket dead;
  dead.sends_left = 0;
  auto unsent = ControlReadiness::open(dead, setup(kMediaReadinessTexts));
  ASSERT_FALSE(unsent.ok());
  EXPECT_EQ(unsent.error().kind, ReadinessOpenFailure::Kind::kAuthNotSent);

  ScriptedSocket socket;
  ReadinessSetup refused = setup(kFileTransferReadinessTexts);
  refused.metadata = [](core::json::Value&, const core::WallClock&) { return false; };
  auto unprepared = ControlReadiness::open(socket, std::move(refused));
  ASSERT_FALSE(unprepared.ok());
  EXPECT_EQ(unprepared.error().kind, ReadinessOpenFailure::Kind::kAuthNotSent);
  EXPECT_TRUE(socket.sent.empty());
}

}  // namespace
}  // namespace ostrel::service::webrtc
