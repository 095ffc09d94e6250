// Support grant transitions over a fake support runtime and input fence:
// the acknowledgement history, the queue of 8 with its thread, installation
// under the transition lock, the denied acknowledgement read from the
// unverified body, and the input fence that a later accepted grant lifts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "eventually.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {
namespace {

using ostrel::testing::eventually;

// A grant labelled by its key id; its payload names a room, epoch and
// revision in the body, as the Admin writes one (or leaves one out).
core::SignedEnvelope grant(const std::string& label, const std::string& body_members) {
  const std::string payload = R"({"device_id":"d","message_id":")" + label +
                              R"(","issued_at_ms":1,"expires_at_ms":2,"kind":"support_control","session_id":"r","body":{)" +
                              body_members + "}}";
  return core::SignedEnvelope{2, label, core::encoding::base64url_encode(payload), "sig"};
}

struct Plan {
  std::function<bool()> requires_fence = [] { return false; };
  std::optional<std::string> refusal;  // accept_grant's error
  std::string room = "room-1";
  std::uint64_t epoch = 1;
  std::uint64_t revision = 1;
  std::function<void()> while_accepting;
};

class FakeRuntime final : public SupportGrantRuntime {
 public:
  bool requires_input_fence(const core::SignedEnvelope& g) override { return plans.at(g.key_id).requires_fence(); }
  Result<support_runtime::SupportGrant, std::string> accept_grant(const core::SignedEnvelope& g) override {
    const Plan& p = plans.at(g.key_id);
    {
      std::lock_guard<std::mutex> guard(mutex);
      accepted_order.push_back(g.key_id);
    }
    if (p.while_accepting) p.while_accepting();
    if (p.refusal) return fail(*p.refusal);
    support_runtime::SupportGrant out;
    out.room_id = p.room;
    out.epoch = p.epoch;
    out.grant_revision = p.revision;
    return out;
  }
  std::size_t accepted() const {
    std::lock_guard<std::mutex> guard(mutex);
    return accepted_order.size();
  }
  std::map<std::string, Plan> plans;
  mutable std::mutex mutex;
  std::vector<std::string> accepted_order;
};

class FakeFence final : public SupportInputFence {
 public:
  Outcome fence_inputs() override {
    ++fences;
    const std::uint64_t r = revision.fetch_add(1) + 1;
    fenced = true;
    return Outcome{release_ok, r};
  }
  void refuse_input() override {
    revision.fetch_add(1);
    fenced = true;
  }
  bool input_fenced() const override { return fenced.load(); }
  void lift(std::uint64_t r) override {
    fenced = false;
    if (revision.load() != r) fenced = true;
  }
  std::atomic<std::uint64_t> revision{1};
  std::atomic<bool> fenced{false};
  std::atomic<int> fences{0};
  bool release_ok = true;
};

ControlAckSignal ack(const SignalMessage& m) { return std::get<ControlAckSignal>(m); }

TEST(ControlAckHistory, OneEntryPerRoomThatOnlyMovesForward) {
  ControlAckHistory h;
  remember_control_ack(h, ControlAckSignal{"R", 3, 7, "accepted"});
  remember_control_ack(h, ControlAckSignal{"R", 3, 6, "accepted"});  // older revision
  remember_control_ack(h, ControlAckSignal{"R", 3, 7, "denied"});    // lower status
  remember_control_ack(h, ControlAckSignal{"R", 2, 9, "stopped"});   // older epoch
  remember_control_ack(h, EndSignal{});
  auto snap = control_ack_snapshot(h);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(ack(snap[0]), (ControlAckSignal{"R", 3, 7, "accepted"}));
  remember_control_ack(h, ControlAckSignal{"R", 3, 7, "stopped"});
  remember_control_ack(h, ControlAckSignal{"R", 3, 7, "accepted"});
  EXPECT_EQ(ack(control_ack_snapshot(h)[0]).status, "stopped");

  // The replaced entry moves to the end; nine rooms keep the last eight.
  remember_control_ack(h, ControlAckSignal{"S", 1, 1, "accepted"});
  remember_control_ack(h, ControlAckSignal{"R", 4, 1, "denied"});
  snap = control_ack_snapshot(h);
  EXPECT_EQ(ack(snap[0]).room_id, "S");
  EXPECT_EQ(ack(snap[1]), (ControlAckSignal{"R", 4, 1, "denied"}));
  for (int i = 0; i < 7; ++i) remember_control_ack(h, ControlAckSignal{"T" + std::to_string(i), 1, 1, "accepted"});
  snap = control_ack_snapshot(h);
  ASSERT_EQ(snap.size(), 8u);
  EXPECT_EQ(ack(snap[0]).room_id, "R");
  EXPECT_EQ(ack(snap[7]).room_id, "T6");

  // Unsent: keys per peer route; the sent set hides what went out.
  ControlAckSentSet sent = {"false:2:R:4:1:denied"};
  auto unsent = unsent_control_acks(snap, false, 2, sent);
  ASSERT_EQ(unsent.size(), 7u);
  EXPECT_EQ(unsent[0].second, "false:2:T0:1:1:accepted");
  EXPECT_EQ(unsent_control_acks(snap, true, 2, sent).size(), 8u);
}

class Transitions : public ::testing::Test {
 protected:
  std::size_t log_count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : service::testing::event_log_messages(root_.program_data())) n += l.starts_with(prefix);
    return n;
  }
  ostrel::testing::ScopedHostRoot root_;
  FakeRuntime runtime_;
  FakeFence fence_;
  TransitionLock lock_;
  std::shared_ptr<ControlAckHistory> history_ = std::make_shared<ControlAckHistory>();
};

TEST_F(Transitions, InstallFencesAcknowledgesAndRefuses) {
  SupportTransitions t(runtime_, fence_, lock_);
  runtime_.plans["a"] = Plan{.requires_fence = [] { return true; }, .room = "room-a", .epoch = 2, .revision = 3};
  auto a = t.install(grant("a", ""), *history_);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, "room-a");
  EXPECT_EQ(fence_.fences.load(), 1);
  EXPECT_FALSE(fence_.input_fenced());
  EXPECT_EQ(ack(control_ack_snapshot(*history_).back()), (ControlAckSignal{"room-a", 2, 3, "accepted"}));

  // A refusal acknowledges "denied" when the body names room, epoch and
  // revision, and nothing when one is missing; the fence is left as it is.
  runtime_.plans["d"] = Plan{.refusal = "GrantStale"};
  auto d = t.install(grant("d", R"("room_id":"room-d","epoch":4,"grant_revision":5)"), *history_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "GrantStale");
  EXPECT_EQ(ack(control_ack_snapshot(*history_).back()), (ControlAckSignal{"room-d", 4, 5, "denied"}));
  auto no_epoch = t.install(grant("d", R"("room_id":"room-e","grant_revision":5)"), *history_);
  ASSERT_FALSE(no_epoch.ok());
  auto signed_epoch = t.install(grant("d", R"("room_id":"room-e","epoch":-1,"grant_revision":5)"), *history_);
  ASSERT_FALSE(signed_epoch.ok());
  EXPECT_EQ(control_ack_snapshot(*history_).size(), 2u);

  // A fence that cannot prove the inputs released: refused, input stays
  // fenced, nothing acknowledged.
  fence_.release_ok = false;
  auto f = t.install(grant("a", ""), *history_);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "could not release previous controller inputs");
  EXPECT_TRUE(fence_.input_fenced());
  EXPECT_EQ(control_ack_snapshot(*history_).size(), 2u);
}

TEST_F(Transitions, AFenceSetWhenQueuedLiftsAfterTheLaterGrant) {
  SupportTransitions t(runtime_, fence_, lock_);
  // B needs a fence against the old room, not once A is stored.
  std::atomic<bool> a_stored{false};
  // Read where it happens: B's own install may lift the fence as soon as
  // A's returns.
  std::atomic<bool> fenced_when_queued{false};
  runtime_.plans["b"] = Plan{.requires_fence = [&] { return !a_stored.load(); }, .room = "room-1", .revision = 2};
  runtime_.plans["a"] = Plan{.requires_fence = [] { return true; },
                             .while_accepting =
                                 [&] {
                                   t.queue(grant("b", ""), history_);
                                   fenced_when_queued = fence_.input_fenced();
                                   a_stored = true;
                                 }};
  ASSERT_TRUE(t.install(grant("a", ""), *history_).ok());
  EXPECT_TRUE(fenced_when_queued);  // B's fence began during A
  ASSERT_TRUE(eventually([&] { return control_ack_snapshot(*history_).size() == 1 &&
                                      ack(control_ack_snapshot(*history_)[0]).grant_revision == 2; }));
  EXPECT_EQ(runtime_.accepted_order, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fence_.input_fenced());
  EXPECT_EQ(fence_.fences.load(), 2);
}

TEST_F(Transitions, AFullQueueFencesDropsTheGrantAndALaterGrantLiftsIt) {
  SupportTransitions t(runtime_, fence_, lock_);
  runtime_.plans["q"] = Plan{};
  runtime_.plans["late"] = Plan{.room = "room-late"};
  {
    // Hold the lock so that the thread waits with the first grant.
    auto held = lock_.acquire();
    ASSERT_TRUE(held);
    t.queue(grant("q", ""), history_);
    ASSERT_TRUE(eventually([&] { return t.queued() == 0; }));
    for (int i = 0; i < 8; ++i) t.queue(grant("q", ""), history_);
    EXPECT_EQ(t.queued(), 8u);
    EXPECT_FALSE(fence_.input_fenced());
    t.queue(grant("q", ""), history_);
    EXPECT_EQ(t.queued(), 8u);
    EXPECT_TRUE(fence_.input_fenced());
    EXPECT_EQ(log_count("Support transition queue unavailable; input fenced"), 1u);
  }
  ASSERT_TRUE(eventually([&] { return runtime_.accepted() == 9; }));
  EXPECT_FALSE(fence_.input_fenced());  // the first installation after the drop lifted it
  // Refusals from the thread are logged.
  runtime_.plans["r"] = Plan{.refusal = "GrantExpired"};
  t.queue(grant("r", ""), history_);
  ASSERT_TRUE(eventually([&] { return log_count("Support transition refused: GrantExpired") == 1; }));
}

TEST_F(Transitions, AnUnusableLockRefusesEveryInstallation) {
  SupportTransitions t(runtime_, fence_, lock_);
  runtime_.plans["x"] = Plan{.while_accepting = [] { throw std::runtime_error("failed half-way"); }};
  EXPECT_THROW((void)t.install(grant("x", ""), *history_), std::runtime_error);
  runtime_.plans["ok"] = Plan{};
  auto after = t.install(grant("ok", ""), *history_);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "support transition unavailable");
  EXPECT_TRUE(control_ack_snapshot(*history_).empty());
}

}  // namespace
}  // namespace ostrel::service::webrtc
