#include "support_runtime/acceptance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/support_world.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::service::support_runtime {
namespace {

using Json = nlohmann::json;
using testing::GrantSpec;
using testing::participant;
using testing::ReplyLineWindow;
using testing::SupportWorld;
using testing::TestServices;
using Action = OrderingDecision::Action;

// ---- the ordering rules, as a pure decision ----

constexpr std::uint64_t kNow = 1'700'000'000'000;
const std::string kB0(64, 'b');
const std::string kOther(64, 'c');

SupportParticipant p(const char* id) { return {id, std::string("Label ") + id, "viewer", false}; }

SupportGrant grant(const char* room = "room-1", std::uint64_t epoch = 2, std::uint64_t revision = 2,
                   ControllerKind kind = ControllerKind::kHuman) {
  SupportGrant g;
  g.room_id = room;
  g.epoch = epoch;
  g.grant_revision = revision;
  g.controller_kind = kind;
  if (kind != ControllerKind::kNone) {
    g.controller_session_id = "media-session-1";
    g.controller_connection_id = "7";
  }
  if (kind == ControllerKind::kAi) g.ai_bridge_id = "bridge-1";
  g.expires_at_ms = kNow + 600'000;
  g.policy_revision = 3;
  g.participants = {p("a"), p("b")};
  return g;
}

SupportGrant none(std::uint64_t epoch = 2, std::uint64_t revision = 3) {
  return grant("room-1", epoch, revision, ControllerKind::kNone);
}

PersistedControl stored(SupportGrant g, LocalDecision decision, std::optional<std::string> binding = kB0) {
  PersistedControl s;
  s.highest_epoch = g.epoch;
  s.room_id = g.room_id;
  s.grant = g;
  s.envelope = core::SignedEnvelope{2, "k", "stored-payload", "sig"};
  s.accepted_at_ms = kNow - 1000;
  s.decision = decision;
  s.user_binding = binding;
  if (decision == LocalDecision::kApproved) {
    s.view_grant = g;
    s.view_user_binding = binding;
  }
  return s;
}

SupportGrant with(SupportGrant g, const std::function<void(SupportGrant&)>& change) {
  change(g);
  return g;
}

TEST(GrantOrdering, EveryRuleInOrder) {
  const SupportGrant g = grant();
  const core::SignedEnvelope e{2, "k", "new-payload", "sig"};
  auto approved = [](SupportGrant s) { return stored(std::move(s), LocalDecision::kApproved); };
  auto decided = [](SupportGrant s, LocalDecision d) { return stored(std::move(s), d); };
  auto rev = [](std::uint64_t r) { return [r](SupportGrant& x) { x.grant_revision = r; }; };
  auto fewer = [](SupportGrant& x) { x.participants = {p("a")}; };
  auto more = [](SupportGrant& x) { x.participants = {p("a"), p("b"), p("c")}; };
  auto locally_stopped = [](PersistedControl s) {
    s.locally_stopped = true;
    s.decision = LocalDecision::kRevoked;
    return s;
  };

  const struct {
    const char* name;
    std::optional<PersistedControl> s;
    SupportGrant g;
    std::optional<std::string> b0;
    Action action;
    std::string_view code;
    bool barrier;
  } cases[] = {
      // No room.
      {"first room", std::nullopt, g, kB0, Action::kWritePending, "", false},
      {"first room, kind none", std::nullopt, none(), kB0, Action::kWritePending, "", true},
      // Another room.
      {"other room approved", approved(grant("room-0")), g, kB0, Action::kRefuse, kRoomActive, false},
      {"other room pending", decided(grant("room-0"), LocalDecision::kPending), g, kB0, Action::kRefuse, kRoomActive,
       false},
      {"other room denied", decided(grant("room-0"), LocalDecision::kDenied), g, kB0, Action::kRefuse, kRoomActive,
       false},
      {"other room expired", approved(with(grant("room-0"), [](SupportGrant& x) { x.expires_at_ms = kNow; })), g, kB0,
       Action::kWritePending, "", false},
      {"other room stopped", decided(grant("room-0"), LocalDecision::kStopped), g, kB0, Action::kWritePending, "",
       false},
      {"other room revoked, kind none", decided(grant("room-0"), LocalDecision::kRevoked), none(), kB0,
       Action::kWritePending, "", true},
      // An older epoch.
      {"older epoch", approved(grant("room-1", 3)), g, kB0, Action::kRefuse, kEpochStale, false},
      // A new epoch.
      {"new epoch", approved(grant("room-1", 1)), g, kB0, Action::kWritePending, "", true},
      {"new epoch while pending", decided(grant("room-1", 1), LocalDecision::kPending), g, kB0,
       Action::kWritePending, "", true},
      {"new epoch of a stopped room", decided(grant("room-1", 1), LocalDecision::kStopped), g, kB0, Action::kRefuse,
       kRoomClosedLocally, false},
      {"new epoch of a locally stopped room", locally_stopped(approved(grant("room-1", 1))), g, kB0, Action::kRefuse,
       kRoomClosedLocally, false},
      {"new epoch of a denied room", decided(grant("room-1", 1), LocalDecision::kDenied), g, kB0, Action::kRefuse,
       kConfirmationDenied, false},
      {"new epoch, kind none, stopped room", decided(grant("room-1", 1), LocalDecision::kStopped), none(), kB0,
       Action::kWritePending, "", true},
      // The same grant again.
      {"repeat while pending", decided(g, LocalDecision::kPending), g, kB0, Action::kWaitForDuplicate, "", false},
      {"repeat after approval", approved(g), g, kB0, Action::kReturnGrant, "", false},
      {"repeat after revocation", decided(none(), LocalDecision::kRevoked), none(), kB0, Action::kReturnGrant, "",
       false},
      {"repeat after denial", decided(g, LocalDecision::kDenied), g, kB0, Action::kRefuse, kConfirmationDenied, false},
      {"repeat after a stop", decided(g, LocalDecision::kStopped), g, kB0, Action::kRefuse, kRoomClosedLocally, false},
      {"repeat of none after a stop", decided(none(), LocalDecision::kStopped), none(), kB0, Action::kWritePending, "",
       true},
      // Ending the room within the epoch.
      {"none, revision not newer", approved(grant("room-1", 2, 3)), none(2, 3), kB0, Action::kRefuse,
       kGrantRevisionStale, false},
      {"none, newer revision", approved(g), none(2, 3), kB0, Action::kWritePending, "", true},
      // The participants within the epoch.
      {"change of a stopped room", decided(g, LocalDecision::kStopped), with(g, rev(3)), kB0, Action::kRefuse,
       kRoomClosedLocally, false},
      {"change of a denied room", decided(g, LocalDecision::kDenied), with(g, rev(3)), kB0, Action::kRefuse,
       kConfirmationDenied, false},
      {"revision not newer", approved(g), with(g, [&](SupportGrant& x) { fewer(x); }), kB0, Action::kRefuse,
       kGrantRevisionStale, false},
      {"another controller", approved(g),
       with(g, [&](SupportGrant& x) {
         rev(3)(x);
         fewer(x);
         x.controller_connection_id = "8";
       }),
       kB0, Action::kRefuse, kEpochConflict, false},
      {"a longer life", approved(g),
       with(g, [&](SupportGrant& x) {
         rev(3)(x);
         fewer(x);
         x.expires_at_ms += 1;
       }),
       kB0, Action::kRefuse, kEpochConflict, false},
      {"one participant replaced", approved(g),
       with(g, [&](SupportGrant& x) {
         rev(3)(x);
         x.participants = {p("a"), p("c")};
       }),
       kB0, Action::kRefuse, kEpochConflict, false},
      {"neither narrower nor wider", approved(g),
       with(g, [&](SupportGrant& x) {
         rev(3)(x);
         x.participants = {p("c")};
       }),
       kB0, Action::kRefuse, kEpochConflict, false},
      {"narrowing in place", approved(g), with(g, [&](SupportGrant& x) { rev(3)(x), fewer(x); }), kB0,
       Action::kUpdateInPlace, "", false},
      {"narrowing with confirmation, another user", approved(g),
       with(g, [&](SupportGrant& x) {
         rev(3)(x);
         fewer(x);
         x.require_local_confirmation = true;
       }),
       kOther, Action::kWritePending, "", true},
      {"narrowing while pending", decided(g, LocalDecision::kPending),
       with(g, [&](SupportGrant& x) { rev(3)(x), fewer(x); }), kB0, Action::kWritePending, "", false},
      {"widening without confirmation takes the barrier", approved(g),
       with(g, [&](SupportGrant& x) { rev(3)(x), more(x); }), kB0, Action::kWritePending, "", true},
      {"widening with confirmation", approved(g),
       with(g, [&](SupportGrant& x) {
         rev(3)(x);
         more(x);
         x.require_local_confirmation = true;
       }),
       kB0, Action::kWritePending, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PersistedControl> s = c.s;
    if (s && std::string_view(c.name).find("with confirmation") != std::string_view::npos) {
      s->grant.require_local_confirmation = true;
      s->view_grant = s->grant;
    }
    const OrderingDecision d = order_grant(s, c.g, e, c.b0, kNow);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.code, c.code);
    if (d.action == Action::kWritePending) {
      EXPECT_EQ(d.barrier_needed, c.barrier);
    }
  }
}

TEST(GrantOrdering, ThePendingRecordAndTheInPlaceRecords) {
  const core::SignedEnvelope e{2, "k", "new-payload", "sig"};
  const SupportGrant g = grant();
  PersistedControl s = stored(grant("room-1", 1), LocalDecision::kApproved);

  // A new epoch keeps viewing under the approved grant while it waits.
  const PersistedControl pending = pending_record(s, g, e, kOther, kNow);
  EXPECT_EQ(pending.highest_epoch, 2u);
  EXPECT_EQ(pending.room_id, "room-1");
  EXPECT_EQ(pending.grant, g);
  EXPECT_EQ(pending.envelope, e);
  EXPECT_EQ(pending.accepted_at_ms, kNow);
  EXPECT_EQ(pending.decision, LocalDecision::kPending);
  EXPECT_FALSE(pending.locally_stopped);
  EXPECT_EQ(pending.user_binding, kOther);
  EXPECT_EQ(pending.view_grant, s.grant);
  EXPECT_EQ(pending.view_user_binding, kB0);
  EXPECT_FALSE(pending_record(s, none(), e, kB0, kNow).view_grant) << "kind none drops the view";
  EXPECT_FALSE(pending_record(stored(grant("room-0"), LocalDecision::kStopped), g, e, kB0, kNow).view_grant);
  s.decision = LocalDecision::kStopped;
  EXPECT_TRUE(pending_record(s, none(), e, kB0, kNow).locally_stopped) << "the stop is carried over";

  // Narrowing in place: with confirmation the view keeps the room's user.
  const PersistedControl room = stored(grant(), LocalDecision::kApproved);
  SupportGrant narrower = grant("room-1", 2, 3);
  narrower.participants = {p("a")};
  OrderingDecision d = order_grant(room, narrower, e, kOther, kNow);
  ASSERT_EQ(d.action, Action::kUpdateInPlace);
  EXPECT_EQ(d.record.grant, narrower);
  EXPECT_EQ(d.record.view_grant, narrower);
  EXPECT_EQ(d.record.decision, LocalDecision::kApproved);
  EXPECT_EQ(d.record.accepted_at_ms, kNow);
  EXPECT_EQ(d.record.user_binding, kOther);
  EXPECT_EQ(d.record.view_user_binding, kOther);
  PersistedControl confirming = room;
  confirming.grant.require_local_confirmation = true;
  narrower.require_local_confirmation = true;
  d = order_grant(confirming, narrower, e, kB0, kNow);
  ASSERT_EQ(d.action, Action::kUpdateInPlace);
  EXPECT_EQ(d.record.user_binding, kB0);
  EXPECT_EQ(d.record.view_user_binding, kB0);

  // Widening ends, through the pending record and the second phase, where
  // an in-place widening would have put it.
  SupportGrant wider = grant("room-1", 2, 3);
  wider.participants.push_back(p("c"));
  d = order_grant(room, wider, e, kOther, kNow);
  ASSERT_EQ(d.action, Action::kWritePending);
  ASSERT_TRUE(d.barrier_needed);
  auto settled = settled_record(d.record, d.record, wider, e, kOther);
  ASSERT_TRUE(settled.ok());
  PersistedControl in_place = room;
  in_place.grant = wider;
  in_place.envelope = e;
  in_place.accepted_at_ms = kNow;
  in_place.decision = LocalDecision::kApproved;
  in_place.user_binding = kOther;
  in_place.view_user_binding = kOther;
  in_place.view_grant = wider;
  EXPECT_EQ(*settled, in_place);
}

TEST(GrantOrdering, TheLaterPhasesGiveWayToAnyoneElsesChange) {
  const core::SignedEnvelope e{2, "k", "new-payload", "sig"};
  const SupportGrant g = grant();
  const PersistedControl written = pending_record(std::nullopt, g, e, kB0, kNow);
  PersistedControl other = written;
  other.envelope.payload_b64 = "someone-else";
  EXPECT_EQ(settled_record(other, written, g, e, kB0).error(), kGrantSuperseded);
  PersistedControl stopped_now = written;
  stopped_now.decision = LocalDecision::kStopped;
  EXPECT_EQ(settled_record(stopped_now, written, g, e, kB0).error(), kGrantSuperseded);
  auto revoked = settled_record(stopped_now, written, none(), e, kB0);
  ASSERT_TRUE(revoked.ok()) << "ending the room needs no consent";
  EXPECT_EQ(revoked->decision, LocalDecision::kRevoked);
  EXPECT_FALSE(revoked->view_grant);

  SupportGrant confirm = g;
  confirm.require_local_confirmation = true;
  PersistedControl awaiting = pending_record(std::nullopt, confirm, e, kB0, kNow);
  auto still_pending = settled_record(awaiting, awaiting, confirm, e, kB0);
  ASSERT_TRUE(still_pending.ok());
  EXPECT_EQ(still_pending->decision, LocalDecision::kPending);
  EXPECT_FALSE(still_pending->view_grant);
  auto yes = answered_record(*still_pending, confirm, kB0, true);
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(yes->decision, LocalDecision::kApproved);
  EXPECT_EQ(yes->view_grant, confirm);
  auto no = answered_record(*still_pending, confirm, kB0, false);
  EXPECT_EQ(no->decision, LocalDecision::kDenied);
  PersistedControl stopped_meanwhile = *still_pending;
  stopped_meanwhile.decision = LocalDecision::kStopped;
  EXPECT_EQ(answered_record(stopped_meanwhile, confirm, kB0, true).error(), kGrantSuperseded);
  EXPECT_EQ(answered_record(*still_pending, g, kB0, true).error(), kGrantSuperseded) << "another grant";
}

TEST(GrantOrdering, TheSameControllerAndThePolicy) {
  SupportGrant a = grant();
  SupportGrant b = a;
  b.participants.clear();
  b.grant_revision = 9;
  b.expires_at_ms = 1;
  EXPECT_TRUE(same_controller_and_policy(a, b));
  for (auto change : std::vector<std::function<void(SupportGrant&)>>{
           [](SupportGrant& x) { x.controller_session_id.reset(); },
           [](SupportGrant& x) { x.ai_bridge_id = "bridge-1"; },
           [](SupportGrant& x) { x.controller_kind = ControllerKind::kAi; },
           [](SupportGrant& x) { x.policy_revision = 4; },
           [](SupportGrant& x) { x.show_session_window_when_tray_active = true; },
       }) {
    SupportGrant c = a;
    change(c);
    EXPECT_FALSE(same_controller_and_policy(a, c));
  }
  EXPECT_FALSE(participant_scope_update({p("a")}, {p("b")}));
  EXPECT_TRUE(participant_scope_update({p("a")}, {}));
  EXPECT_TRUE(participant_scope_update({}, {p("a")}));
  EXPECT_FALSE(participant_scope_update({}, {}));
}

// ---- the driver, on a real room file ----

class AcceptanceTest : public ::testing::Test {
 protected:
  std::optional<PersistedControl> room() {
    auto r = read_state(world_.room_path());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::nullopt;
  }
  Result<SupportGrant, std::string> accept(const core::SignedEnvelope& e) { return accept_grant(e, services_); }
  void use_confirmation() {
    world_.write_policy(testing::kPolicyRevision, true, false);
    confirm_.require_local_confirmation = true;
  }

  SupportWorld world_;
  TestServices services_;
  GrantSpec confirm_;
};

TEST_F(AcceptanceTest, AFirstGrantWithoutConfirmationIsInForceAtOnce) {
  std::vector<AcceptancePhase> phases;
  services_.on_phase = [&](AcceptancePhase ph) { phases.push_back(ph); };
  const core::SignedEnvelope e = world_.grant();
  auto accepted = accept(e);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->room_id, "room-1");
  EXPECT_EQ(phases, (std::vector<AcceptancePhase>{AcceptancePhase::kOrdering, AcceptancePhase::kSettling}));
  EXPECT_EQ(services_.barrier_calls, 0);
  auto r = room();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision, LocalDecision::kApproved);
  EXPECT_EQ(r->envelope, e);
  EXPECT_EQ(r->view_grant, *accepted);
  EXPECT_EQ(r->user_binding, world_.binding());
  EXPECT_EQ(r->view_user_binding, world_.binding());

  // The same envelope again writes nothing.
  const std::string before = testing::read_file(world_.room_path());
  EXPECT_TRUE(accept(e).ok());
  EXPECT_EQ(testing::read_file(world_.room_path()), before);
  // Another room is refused while this one lasts.
  GrantSpec other;
  other.room_id = "room-2";
  EXPECT_EQ(accept(world_.grant(other)).error(), kRoomActive);
  EXPECT_EQ(testing::read_file(world_.room_path()), before);
}

TEST_F(AcceptanceTest, ConfirmationThroughTheWindowsReplyLine) {
  use_confirmation();
  ReplyLineWindow window;
  window.install();
  const core::SignedEnvelope e = world_.grant(confirm_);
  auto accepted = accept_grant(e);  // the real services
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  ASSERT_EQ(window.launches, 1);
  EXPECT_EQ(window.last_session, 1u);
  EXPECT_EQ(window.last_binding, *world_.binding());
  ASSERT_EQ(window.last_request_line.back(), '\n');
  const Json request = Json::parse(window.last_request_line);
  EXPECT_EQ(window.last_request_line.rfind(R"({"kind":"confirm","nonce":")", 0), 0u) << "members in their order";
  EXPECT_EQ(request["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(request["scope"]["scope"], "support");
  EXPECT_EQ(request["scope"]["grant"]["room_id"], "room-1");
  EXPECT_EQ(request["grant_digest"], digest_envelope(e));
  EXPECT_EQ(request["user_binding"], *world_.binding());
  auto r = room();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->decision, LocalDecision::kApproved);
  EXPECT_EQ(r->user_binding, world_.binding());
  EXPECT_EQ(r->view_grant, *accepted);
  EXPECT_EQ(r->view_user_binding, world_.binding());
}

TEST_F(AcceptanceTest, WhatTheWindowAnswersDecides) {
  use_confirmation();
  const struct {
    const char* name;
    std::function<void(ReplyLineWindow&)> arrange;
    std::string_view code;
    LocalDecision decision;
  } cases[] = {
      {"deny", [](ReplyLineWindow& w) { w.decision = "deny"; }, kConfirmationDenied, LocalDecision::kDenied},
      {"unavailable", [](ReplyLineWindow& w) { w.decision = "unavailable"; }, windows_ui::kConfirmationUnavailable,
       LocalDecision::kPending},
      {"stop", [](ReplyLineWindow& w) { w.decision = "stop"; }, windows_ui::kUiUnavailable, LocalDecision::kPending},
      {"another nonce", [](ReplyLineWindow& w) { w.echo_nonce = false; }, windows_ui::kUiUnavailable,
       LocalDecision::kPending},
      {"another digest", [](ReplyLineWindow& w) { w.echo_digest = false; }, windows_ui::kUiUnavailable,
       LocalDecision::kPending},
      {"no line feed", [](ReplyLineWindow& w) { w.raw_reply = R"({"decision":"approve"})"; },
       windows_ui::kUiUnavailable, LocalDecision::kPending},
      {"an extra member",
       [](ReplyLineWindow& w) { w.raw_reply = "{\"decision\":\"approve\",\"grant_digest\":\"\",\"nonce\":\"\",\"x\":1}\n"; },
       windows_ui::kUiUnavailable, LocalDecision::kPending},
  };
  std::uint64_t epoch = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyLineWindow window;
    c.arrange(window);
    window.install();
    std::filesystem::remove(world_.room_path());
    confirm_.epoch = epoch++;
    EXPECT_EQ(accept_grant(world_.grant(confirm_)).error(), c.code);
    auto r = room();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->decision, c.decision);
  }
}

TEST_F(AcceptanceTest, TheConsoleAndThePolicyMustNotChangeWhileTheWindowIsOpen) {
  use_confirmation();
  ReplyLineWindow window;
  window.install();
  window.while_shown = [&] { world_.write_policy(testing::kPolicyRevision + 1, true, false); };
  EXPECT_EQ(accept_grant(world_.grant(confirm_)).error(), kPolicyMismatch);

  std::filesystem::remove(world_.room_path());
  world_.write_policy(testing::kPolicyRevision, true, false);
  window.while_shown = [&] { world_.sign_in_as(0x9999); };
  EXPECT_EQ(accept_grant(world_.grant(confirm_)).error(), windows_ui::kConfirmationUnavailable);

  std::filesystem::remove(world_.room_path());
  window.while_shown = {};
  world_.sign_out();
  EXPECT_EQ(accept_grant(world_.grant(confirm_)).error(), windows_ui::kConfirmationUnavailable);
  EXPECT_EQ(room()->decision, LocalDecision::kPending) << "nobody at the console: the room waits";
  EXPECT_EQ(window.launches, 2) << "no window without a console user";
}

TEST_F(AcceptanceTest, AStopFromTheServiceBetweenThePhasesWins) {
  ASSERT_TRUE(accept(world_.grant()).ok());
  // A new epoch needs the barrier; while the acceptance waits for it the
  // console user presses Stop in the service.
  services_.barrier = [&](std::chrono::milliseconds) -> Result<BarrierHold, std::string> {
    const auto stop = world_.run_peer({"stop-room", "room-1", "2"});
    EXPECT_EQ(stop.code, 0u) << stop.output;
    return BarrierHold(std::function<void()>([] {}));
  };
  GrantSpec next;
  next.epoch = 2;
  EXPECT_EQ(accept(world_.grant(next)).error(), kGrantSuperseded);
  EXPECT_EQ(services_.barrier_calls, 1);
  auto r = room();
  EXPECT_EQ(r->decision, LocalDecision::kStopped);
  EXPECT_TRUE(r->locally_stopped);
  EXPECT_FALSE(r->view_grant);
  next.epoch = 3;
  EXPECT_EQ(accept(world_.grant(next)).error(), kRoomClosedLocally);

  // And while the console user is being asked.
  std::filesystem::remove(world_.room_path());
  use_confirmation();
  confirm_.room_id = "room-9";
  services_.answer = [&](const UiScope&, std::string_view, std::string_view) -> Result<bool, std::string> {
    const auto stop = world_.run_peer({"stop-room", "room-9", "1"});
    EXPECT_EQ(stop.code, 0u) << stop.output;
    return true;
  };
  EXPECT_EQ(accept(world_.grant(confirm_)).error(), kGrantSuperseded);
  EXPECT_EQ(room()->decision, LocalDecision::kStopped);
}

TEST_F(AcceptanceTest, ABusyBarrierLeavesTheNewEpochPending) {
  ASSERT_TRUE(accept(world_.grant()).ok());
  services_.barrier = [](std::chrono::milliseconds timeout) -> Result<BarrierHold, std::string> {
    EXPECT_EQ(timeout, std::chrono::milliseconds(5000));
    return fail(std::string(kHandoffBusy));
  };
  GrantSpec next;
  next.epoch = 2;
  EXPECT_EQ(accept(world_.grant(next)).error(), kHandoffBusy);
  auto r = room();
  EXPECT_EQ(r->decision, LocalDecision::kPending);
  EXPECT_EQ(r->highest_epoch, 2u);
  EXPECT_TRUE(r->view_grant) << "viewing goes on under the approved epoch";
  EXPECT_TRUE(room_view_allowed("room-1"));
  EXPECT_FALSE(room_live("room-1"));
  EXPECT_FALSE(allow_peer_input("media-session-1", "7", 2));
}

TEST_F(AcceptanceTest, ARevocationEndsTheRoomUnderTheBarrier) {
  ASSERT_TRUE(accept(world_.grant()).ok());
  EXPECT_TRUE(room_view_allowed("room-1"));
  GrantSpec end;
  end.controller_kind = "none";
  end.controller_session_id.reset();
  end.controller_connection_id.reset();
  end.grant_revision = 2;
  auto accepted = accept(world_.grant(end));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(services_.barrier_calls, 1);
  auto r = room();
  EXPECT_EQ(r->decision, LocalDecision::kRevoked);
  EXPECT_FALSE(r->view_grant);
  EXPECT_FALSE(room_view_allowed("room-1"));
}

TEST_F(AcceptanceTest, ParticipantChangesWithinTheEpoch) {
  GrantSpec two;
  two.expires_at_ms = testing::SupportWorld::grant_body({})["expires_at_ms"].get<std::uint64_t>();
  two.participants = Json::array({participant("a", "Alice"), participant("b", "Bob")});
  ASSERT_TRUE(accept(world_.grant(two)).ok());
  GrantSpec one = two;
  one.grant_revision = 2;
  *one.expires_at_ms -= 1000;
  one.participants = Json::array({participant("a", "Alice")});
  auto narrowed = accept(world_.grant(one));
  ASSERT_TRUE(narrowed.ok()) << narrowed.error();
  EXPECT_EQ(services_.barrier_calls, 0) << "narrowing needs no barrier";
  EXPECT_EQ(room()->view_grant, *narrowed);

  GrantSpec three = one;
  three.grant_revision = 3;
  three.participants = Json::array({participant("a", "Alice"), participant("c", "Carol", true)});
  std::vector<AcceptancePhase> phases;
  services_.on_phase = [&](AcceptancePhase ph) { phases.push_back(ph); };
  auto widened = accept(world_.grant(three));
  ASSERT_TRUE(widened.ok()) << widened.error();
  EXPECT_EQ(services_.barrier_calls, 1) << "widening takes the barrier";
  EXPECT_EQ(phases, (std::vector<AcceptancePhase>{AcceptancePhase::kOrdering, AcceptancePhase::kSettling}));
  auto r = room();
  EXPECT_EQ(r->decision, LocalDecision::kApproved);
  EXPECT_EQ(r->view_grant, *widened);

  GrantSpec longer = three;
  longer.grant_revision = 4;
  *longer.expires_at_ms += 60'000;
  longer.participants = Json::array({participant("a", "Alice")});
  EXPECT_EQ(accept(world_.grant(longer)).error(), kEpochConflict);
}

TEST_F(AcceptanceTest, ARepeatWaitsForTheFirstDeliverysAnswer) {
  use_confirmation();
  const core::SignedEnvelope e = world_.grant(confirm_);
  std::promise<bool> answer;
  std::shared_future<bool> given = answer.get_future().share();
  std::atomic<bool> asked{false};
  services_.answer = [&](const UiScope&, std::string_view, std::string_view) -> Result<bool, std::string> {
    asked = true;
    return given.get();
  };
  auto first = std::async(std::launch::async, [&] { return accept(e); });
  while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(2));

  TestServices repeat;
  auto second = std::async(std::launch::async, [&] { return accept_grant(e, repeat); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  answer.set_value(true);
  ASSERT_TRUE(first.get().ok());
  auto waited = second.get();
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_EQ(repeat.questions, 0);

  // Without an answer the repeat gives up after 300 s (on a fake clock).
  std::filesystem::remove(world_.room_path());
  confirm_.epoch = 2;
  const core::SignedEnvelope pending = world_.grant(confirm_);
  services_.answer = [](const UiScope&, std::string_view, std::string_view) -> Result<bool, std::string> {
    return fail(std::string(windows_ui::kUiUnavailable));
  };
  EXPECT_EQ(accept(pending).error(), windows_ui::kUiUnavailable);
  core::FakeClock clock;
  TestServices impatient;
  impatient.monotonic = &clock;
  EXPECT_EQ(accept_grant(pending, impatient).error(), kConfirmationPending);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(300'000));
}

TEST_F(AcceptanceTest, RefusalsBeforeTheRoomIsTouched) {
  EXPECT_EQ(accept(world_.grant({.epoch = 0})).error(), kGrantInvalid);
  EXPECT_FALSE(std::filesystem::exists(world_.room_path()));
  reset_runtime_for_testing();
  EXPECT_EQ(accept(world_.grant()).error(), kNotInitialized);
}

}  // namespace
}  // namespace ostrel::service::support_runtime
