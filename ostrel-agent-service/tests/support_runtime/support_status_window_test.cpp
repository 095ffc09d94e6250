// The session status window manager over a scripted world: when windows are
// started, replaced and closed, which replies stop the room, and how long a
// window that answers at once (a locked console, a window that cannot show)
// holds the next one back.
#include "support_runtime/status_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/named_thread.hpp"
#include "support_runtime/windows_ui.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::support_runtime::windows_ui {
namespace {

using namespace std::chrono_literals;

struct WindowState {
  bool ended = false;
  bool closed = false;
};

class FakeWindow final : public RunningStatusWindow {
 public:
  explicit FakeWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}
  ~FakeWindow() override { state_->closed = true; }
  bool ended() override { return state_->ended; }

 private:
  std::shared_ptr<WindowState> state_;
};

DesiredStatus status_for(std::string room, std::uint64_t epoch, std::string binding = std::string(64, 'b')) {
  DesiredStatus d;
  d.grant.room_id = std::move(room);
  d.grant.epoch = epoch;
  d.grant.controller_kind = ControllerKind::kHuman;
  d.highest_epoch = epoch;
  d.user_binding = std::move(binding);
  d.grant_digest = status_grant_digest(d.grant, d.highest_epoch, d.user_binding).value();
  return d;
}

class StatusManagerTest : public ::testing::Test {
 protected:
  struct Started {
    std::shared_ptr<WindowState> state;
    Sender<StatusReply> replies;
    std::string nonce;
  };

  StatusManagerWorld world() {
    StatusManagerWorld w;
    w.desired = [this] { return desired_; };
    w.start = [this](const DesiredStatus& d) -> Result<StartedStatusWindow, std::string> {
      ++attempts_;
      if (refuse_start_) return fail(std::string(kUiUnavailable));
      auto state = std::make_shared<WindowState>();
      auto [tx, rx] = make_channel<StatusReply>(1);
      const std::string nonce = "nonce-" + std::to_string(windows_.size());
      windows_.push_back(Started{state, tx, nonce});
      started_for_.push_back(d.grant_digest);
      return StartedStatusWindow{std::make_unique<FakeWindow>(state), rx, nonce};
    };
    w.user_binding = [this] { return binding_; };
    w.stop_room = [this](std::string_view room, std::uint64_t epoch) { stops_.emplace_back(room, epoch); };
    w.clock = clock_.clocks().monotonic;
    return w;
  }

  Started& last() { return windows_.back(); }
  // The running window answers.
  void reply(UiDecision decision, std::optional<std::string> nonce = std::nullopt) {
    UiResponse r{decision, desired_->grant_digest, nonce.value_or(last().nonce)};
    ASSERT_EQ(last().replies.try_send(StatusReply(r)), SendStatus::kSent);
  }

  core::FakeClock clock_;
  std::optional<DesiredStatus> desired_ = status_for("room-1", 1);
  std::optional<std::string> binding_ = std::string(64, 'b');
  bool refuse_start_ = false;
  int attempts_ = 0;
  std::vector<Started> windows_;
  std::vector<std::string> started_for_;
  std::vector<std::pair<std::string, std::uint64_t>> stops_;
};

TEST(StatusGrantDigest, ItIsTheSha256OfTheCompactGrantEpochAndBindingAndMovesWithEach) {
  const DesiredStatus d = status_for("room-1", 3);
  const std::string text = "[" + support_grant_text(d.grant) + ",3,\"" + d.user_binding + "\"]";
  EXPECT_EQ(d.grant_digest, core::sha256_hex(core::encoding::as_bytes(text)));
  EXPECT_NE(status_for("room-1", 4).grant_digest, d.grant_digest);
  EXPECT_NE(status_for("room-1", 3, std::string(64, 'c')).grant_digest, d.grant_digest);
  EXPECT_NE(status_for("room-2", 3).grant_digest, d.grant_digest);
}

// The service stops the manager before it exits: once stopped, run ends and
// takes its window (and so the window's reader) with it.
TEST_F(StatusManagerTest, RunEndsOnItsStopFlagAndEndsTheWindowItHeld) {
  std::promise<void> first_start;
  auto started = first_start.get_future();
  StatusManagerWorld w = world();
  w.start = [start = w.start, &first_start, once = std::make_shared<std::once_flag>()](const DesiredStatus& d) {
    auto window = start(d);
    std::call_once(*once, [&] { first_start.set_value(); });
    return window;
  };
  StatusManager m(std::move(w));
  std::atomic<bool> stop{false};
  std::promise<void> run_ended;
  auto ended = run_ended.get_future();
  core::NamedThread thread("ostrel-support-status", [&] {
    m.run(stop);
    run_ended.set_value();
  });
  const bool window_started = started.wait_for(60s) == std::future_status::ready;
  core::request_stop(stop);
  ASSERT_TRUE(window_started);
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the manager ran on after its stop";
  thread.join();
  ASSERT_FALSE(windows_.empty());
  EXPECT_TRUE(windows_[0].state->closed);
  EXPECT_FALSE(m.window_running());
}

TEST_F(StatusManagerTest, AWantedWindowStartsOnceAndGoesWhenNoLongerWantedOrReplacedWhenTheRoomChanges) {
  StatusManager m(world());
  m.run_pass();
  ASSERT_EQ(windows_.size(), 1u);
  m.run_pass();
  m.run_pass();
  EXPECT_EQ(windows_.size(), 1u) << "a running window is kept";
  desired_ = status_for("room-1", 2);
  m.run_pass();
  ASSERT_EQ(windows_.size(), 2u) << "a new epoch replaces the window in the same pass";
  EXPECT_TRUE(windows_[0].state->closed);
  EXPECT_EQ(started_for_[1], desired_->grant_digest);
  desired_.reset();
  m.run_pass();
  EXPECT_TRUE(windows_[1].state->closed);
  EXPECT_FALSE(m.window_running());
  m.run_pass();
  EXPECT_EQ(windows_.size(), 2u);
}

TEST_F(StatusManagerTest, StopFromTheBoundUserStopsTheRoomOnlyWithTheWindowsNonceAndDigest) {
  StatusManager m(world());
  m.run_pass();
  reply(UiDecision::kStop, "nonce-stale");
  m.run_pass();
  EXPECT_TRUE(stops_.empty()) << "a stale nonce changes nothing";
  ASSERT_EQ(windows_.size(), 1u) << "and the next window waits";
  clock_.advance(kStatusRelaunchHoldBack);
  m.run_pass();
  ASSERT_EQ(windows_.size(), 2u);

  binding_ = std::string(64, 'c');
  reply(UiDecision::kStop);
  m.run_pass();
  EXPECT_TRUE(stops_.empty()) << "another logon at the console cannot stop the room";

  binding_ = std::string(64, 'b');
  clock_.advance(kStatusRelaunchHoldBack);
  m.run_pass();
  ASSERT_EQ(windows_.size(), 3u);
  reply(UiDecision::kStop);
  m.run_pass();
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], std::pair(std::string("room-1"), std::uint64_t{1}));
  EXPECT_TRUE(windows_[2].state->closed);
  EXPECT_EQ(windows_.size(), 4u) << "an applied stop holds nothing back; the stopped room ends the window next";
  desired_.reset();
  m.run_pass();
  EXPECT_TRUE(windows_[3].state->closed);
}

TEST_F(StatusManagerTest, AWindowThatAnswersAtOnceStartsAtMostOnceInFiveSecondsUnlessTheRoomChanges) {
  StatusManager m(world());
  // A locked console: each window answers "unavailable" as soon as it runs.
  for (int pass = 0; pass < 120; ++pass) {  // a minute of passes
    m.run_pass();
    if (m.window_running() && last().replies.queued() == 0) reply(UiDecision::kUnavailable);
    clock_.advance(kStatusPassEvery);
  }
  EXPECT_GE(windows_.size(), 11u);
  EXPECT_LE(windows_.size(), 13u) << "one window in 5 s, not two a second";
  EXPECT_TRUE(stops_.empty());

  // A deny, then a changed digest: the new room's window does not wait.
  clock_.advance(kStatusRelaunchHoldBack);
  m.run_pass();
  const std::size_t before = windows_.size();
  reply(UiDecision::kDeny);
  m.run_pass();
  EXPECT_EQ(windows_.size(), before);
  desired_ = status_for("room-2", 1);
  m.run_pass();
  EXPECT_EQ(windows_.size(), before + 1);
}

TEST_F(StatusManagerTest, AnEndedWindowGetsItsGraceAndABrokenChannelOrAFailedStartHoldsTheNextBack) {
  StatusManager m(world());
  m.run_pass();
  // Ended with its reply already sent: the reply counts.
  reply(UiDecision::kStop);
  last().state->ended = true;
  m.run_pass();
  EXPECT_EQ(stops_.size(), 1u);
  ASSERT_EQ(windows_.size(), 2u);

  // Ended without a reply: closed, and 5 s until the next.
  last().state->ended = true;
  m.run_pass();
  EXPECT_TRUE(windows_[1].state->closed);
  EXPECT_EQ(windows_.size(), 2u);
  clock_.advance(4s);
  m.run_pass();
  EXPECT_EQ(windows_.size(), 2u);
  clock_.advance(1s);
  m.run_pass();
  ASSERT_EQ(windows_.size(), 3u);

  // The reader went away without a message.
  last().replies = Sender<StatusReply>();
  m.run_pass();
  EXPECT_TRUE(windows_[2].state->closed);
  m.run_pass();
  EXPECT_EQ(windows_.size(), 3u);

  // Failed starts are tried every 5 s, for any room.
  clock_.advance(kStatusRelaunchHoldBack);
  refuse_start_ = true;
  const int attempts = attempts_;
  for (int pass = 0; pass < 21; ++pass) {
    m.run_pass();
    clock_.advance(kStatusPassEvery);
  }
  EXPECT_EQ(attempts_ - attempts, 3);
  desired_ = status_for("room-3", 1);
  m.run_pass();
  EXPECT_EQ(attempts_ - attempts, 3) << "a failed start holds every room back";
}

}  // namespace
}  // namespace ostrel::service::support_runtime::windows_ui
