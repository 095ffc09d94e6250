#include "support_runtime/room_queries.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "console_session.hpp"
#include "policy/tray.hpp"
#include "support/support_world.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/stored_room.hpp"

namespace ostrel::service::support_runtime {
namespace {

using Json = nlohmann::json;
using testing::GrantSpec;
using testing::participant;
using testing::SupportWorld;
namespace rap = core::remote_agent_policy;

std::uint64_t now() { return now_ms(); }

class RoomQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override { base_.expires_at_ms = now() + 600'000; }

  // Stores the room of `spec` as the acceptance would have left it.
  PersistedControl store(GrantSpec spec, LocalDecision decision = LocalDecision::kApproved,
                         std::optional<std::string> binding = std::nullopt, bool with_view = true) {
    if (!spec.expires_at_ms) spec.expires_at_ms = base_.expires_at_ms;
    PersistedControl room;
    room.grant = *parse_support_grant(SupportWorld::grant_body(spec).dump());
    room.highest_epoch = room.grant.epoch;
    room.room_id = room.grant.room_id;
    room.envelope = world_.grant(spec);
    room.accepted_at_ms = now();
    room.decision = decision;
    room.user_binding = binding ? binding : world_.binding();
    if (with_view) {
      room.view_grant = room.grant;
      room.view_user_binding = room.user_binding;
    }
    write(room);
    return room;
  }
  void write(const PersistedControl& room) {
    auto lock = lock_local_state();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(write_state(world_.room_path(), room).ok());
  }
  GrantSpec ai() const {
    GrantSpec s = base_;
    s.controller_kind = "ai";
    s.ai_bridge_id = "bridge-1";
    return s;
  }
  void pending_screenshot() {
    testing::write_file(world_.data_dir() / "support-screenshot-prompt.pending",
                        R"({"request_id":"shot-1","expires_at_ms":)" + std::to_string(now() + 60'000) + "}");
  }

  SupportWorld world_;
  GrantSpec base_;
};

TEST_F(RoomQueriesTest, EveryQuestionRefusesWithoutARuntime) {
  store(base_);
  reset_runtime_for_testing();
  EXPECT_FALSE(room_view_allowed("room-1"));
  EXPECT_FALSE(room_live("room-1"));
  EXPECT_TRUE(requires_input_fence(world_.grant(base_)));
  EXPECT_FALSE(allow_peer_input("media-session-1", "7", 1));
  EXPECT_FALSE(can_cua("bridge-1"));
  EXPECT_FALSE(current_epoch_for_bridge("bridge-1"));
  EXPECT_FALSE(local_stop_notification("room-1"));
  EXPECT_EQ(stop_room("room-1", 1).error(), kNotInitialized);
}

TEST_F(RoomQueriesTest, PeerInputNeedsBothControllerIdsTheEpochAndTheConsoleUser) {
  store(base_);
  EXPECT_TRUE(allow_peer_input("media-session-1", "7", 1));
  EXPECT_TRUE(room_live("room-1"));
  const struct {
    const char* name;
    const char* session;
    const char* connection;
    std::uint64_t epoch;
  } refused[] = {
      {"the room id is not the controller session", "room-1", "7", 1},
      {"another connection", "media-session-1", "8", 1},
      {"another epoch", "media-session-1", "7", 2},
      {"empty ids", "", "", 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(allow_peer_input(c.session, c.connection, c.epoch));
  }

  const struct {
    const char* name;
    std::function<void()> arrange;
    bool allowed;
    std::optional<bool> live;  // when it differs
  } worlds[] = {
      {"pending", [&] { store(base_, LocalDecision::kPending); }, false},
      {"expired", [&] { GrantSpec s = base_; s.expires_at_ms = now() - 1; store(s); }, false},
      {"stopped", [&] { store(base_, LocalDecision::kStopped); }, false},
      {"policy revision moved on", [&] { store(base_); world_.write_policy(testing::kPolicyRevision + 1, false, false); },
       false},
      {"only the window flag changed", [&] { store(base_); world_.write_policy(testing::kPolicyRevision, false, true); },
       true},
      {"nobody at the console", [&] { store(base_); world_.sign_out(); }, false},
      {"another logon", [&] { store(base_); world_.sign_in_as(0x4242); }, false},
      {"recorded without a user, nobody at the console",
       [&] {
         PersistedControl r = store(base_);
         r.user_binding.reset();
         write(r);
         world_.sign_out();
       },
       true},
      {"a screenshot question pending", [&] { store(base_); pending_screenshot(); }, false, true},
      {"no policy", [&] { store(base_); world_.remove_policy(); }, false},
      {"an unreadable room", [&] { testing::write_file(world_.room_path(), "{"); }, false},
  };
  for (const auto& c : worlds) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(allow_peer_input("media-session-1", "7", 1), c.allowed);
    EXPECT_EQ(room_live("room-1"), c.live.value_or(c.allowed));
    std::filesystem::remove(world_.data_dir() / "support-screenshot-prompt.pending");
    world_.write_policy(testing::kPolicyRevision, false, false);
    world_.restore_console();
  }
  GrantSpec none = base_;
  none.controller_kind = "none";
  none.controller_session_id.reset();
  none.controller_connection_id.reset();
  store(none);
  EXPECT_FALSE(allow_peer_input("media-session-1", "7", 1));
}

TEST_F(RoomQueriesTest, ViewingGoesOnUnderTheViewGrantWhileANewEpochWaits) {
  PersistedControl r = store(base_);
  EXPECT_TRUE(room_view_allowed("room-1"));
  EXPECT_FALSE(room_view_allowed("room-2"));

  GrantSpec next = base_;
  next.epoch = 2;
  PersistedControl pending = r;
  pending.grant = *parse_support_grant(SupportWorld::grant_body(next).dump());
  pending.highest_epoch = 2;
  pending.decision = LocalDecision::kPending;
  write(pending);
  EXPECT_TRUE(room_view_allowed("room-1"));
  EXPECT_FALSE(room_live("room-1"));
  EXPECT_FALSE(allow_peer_input("media-session-1", "7", 2));

  for (LocalDecision ended : {LocalDecision::kDenied, LocalDecision::kStopped, LocalDecision::kRevoked}) {
    SCOPED_TRACE(std::string(to_string(ended)));
    pending.decision = ended;
    write(pending);
    EXPECT_FALSE(room_view_allowed("room-1"));
  }
  GrantSpec lapsed = base_;
  lapsed.expires_at_ms = now() - 1;
  store(lapsed);
  EXPECT_FALSE(room_view_allowed("room-1")) << "a view grant that expired a moment ago";
  PersistedControl without_view = store(base_, LocalDecision::kApproved, std::nullopt, false);
  EXPECT_FALSE(room_view_allowed("room-1"));
  (void)without_view;
  store(base_);
  world_.sign_in_as(0x4242);
  EXPECT_FALSE(room_view_allowed("room-1")) << "another logon at the console";
}

TEST_F(RoomQueriesTest, TheInputFenceForAnIncomingGrant) {
  base_.participants = Json::array({participant("a", "Alice")});
  store(base_);
  auto same_epoch = [&](const std::function<void(GrantSpec&)>& change) {
    GrantSpec s = base_;
    s.grant_revision = 2;
    change(s);
    return world_.grant(s);
  };
  EXPECT_FALSE(requires_input_fence(world_.grant(base_))) << "the approved grant itself";
  EXPECT_FALSE(requires_input_fence(same_epoch([](GrantSpec& s) { s.participants.erase(0); })));
  EXPECT_FALSE(requires_input_fence(same_epoch([](GrantSpec& s) { s.participants.push_back(participant("c", "C")); })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) { s.participants[0] = participant("c", "C"); })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) { *s.expires_at_ms += 1; })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) {
    s.grant_revision = 1;
    s.participants.erase(0);
  })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) { s.epoch = 2; })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) { s.room_id = "room-2"; })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) {
    s.controller_kind = "none";
    s.controller_session_id.reset();
    s.controller_connection_id.reset();
  })));
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) { s.policy_revision = 9; }))) << "does not decode";

  // Adding a participant with confirmation asks first.
  world_.write_policy(testing::kPolicyRevision, true, false);
  base_.require_local_confirmation = true;
  store(base_);
  EXPECT_TRUE(requires_input_fence(same_epoch([](GrantSpec& s) { s.participants.push_back(participant("c", "C")); })));
  EXPECT_FALSE(requires_input_fence(same_epoch([](GrantSpec& s) { s.participants.erase(0); })));

  store(base_, LocalDecision::kPending);
  EXPECT_TRUE(requires_input_fence(world_.grant(base_))) << "not approved";
  std::filesystem::remove(world_.room_path());
  EXPECT_TRUE(requires_input_fence(world_.grant(base_))) << "no room";
}

TEST_F(RoomQueriesTest, ComputerUseNeedsTheBridgeAndTheRoomsOwnUser) {
  store(ai());
  EXPECT_TRUE(can_cua("bridge-1"));
  EXPECT_EQ(current_epoch_for_bridge("bridge-1"), 1u);
  EXPECT_FALSE(can_cua("bridge-2"));
  EXPECT_FALSE(current_epoch_for_bridge("bridge-2"));

  pending_screenshot();
  EXPECT_FALSE(can_cua("bridge-1"));
  EXPECT_EQ(current_epoch_for_bridge("bridge-1"), 1u) << "the epoch still answers";
  std::filesystem::remove(world_.data_dir() / "support-screenshot-prompt.pending");

  PersistedControl r = store(ai());
  r.user_binding.reset();
  write(r);
  EXPECT_FALSE(can_cua("bridge-1")) << "computer use always needs the recorded user";
  EXPECT_FALSE(current_epoch_for_bridge("bridge-1"));
  store(ai());
  world_.sign_out();
  EXPECT_FALSE(can_cua("bridge-1"));
  EXPECT_FALSE(current_epoch_for_bridge("bridge-1"));
  world_.restore_console();
  store(base_);  // human
  EXPECT_FALSE(can_cua("bridge-1"));
}

TEST_F(RoomQueriesTest, TheLocalStop) {
  EXPECT_EQ(stop_room("room-1", 1).error(), kStateUnavailable);
  GrantSpec third = base_;
  third.epoch = 3;
  third.grant_revision = 5;
  store(third);
  const std::string before = testing::read_file(world_.room_path());
  for (const auto& [room, epoch] : std::vector<std::pair<std::string, std::uint64_t>>{{"room-1", 0}, {"room-1", 4},
                                                                                        {"room-2", 3}}) {
    SCOPED_TRACE(room + " " + std::to_string(epoch));
    EXPECT_EQ(stop_room(room, epoch).error(), kGrantSuperseded);
    EXPECT_EQ(testing::read_file(world_.room_path()), before);
  }
  EXPECT_FALSE(local_stop_notification("room-1"));
  ASSERT_TRUE(stop_room("room-1", 2).ok()) << "an older epoch of the room stops it";
  auto r = read_state(world_.room_path());
  EXPECT_EQ((*r)->decision, LocalDecision::kStopped);
  EXPECT_TRUE((*r)->locally_stopped);
  EXPECT_FALSE((*r)->view_grant);
  EXPECT_FALSE((*r)->view_user_binding);
  EXPECT_EQ((*r)->highest_epoch, 3u);
  EXPECT_EQ(local_stop_notification("room-1"), (LocalStop{3, 5}));
  EXPECT_FALSE(local_stop_notification("room-2"));
  EXPECT_FALSE(room_view_allowed("room-1"));

  GrantSpec none = base_;
  none.controller_kind = "none";
  none.controller_session_id.reset();
  none.controller_connection_id.reset();
  store(none, LocalDecision::kRevoked);
  ASSERT_TRUE(stop_room("room-1", 1).ok()) << "whatever its decision";
  EXPECT_FALSE(local_stop_notification("room-1")) << "nothing to report for kind none";
}

TEST_F(RoomQueriesTest, TheTrayIconFollowsThePolicysMode) {
  world_.write_policy(testing::kPolicyRevision, false, false, rap::TrayMode::kEnabled);
  EXPECT_TRUE(tray_icon_enabled(world_.data_dir()));
  world_.write_policy(testing::kPolicyRevision, false, false, rap::TrayMode::kDisabled);
  EXPECT_FALSE(tray_icon_enabled(world_.data_dir()));
  world_.write_policy(testing::kPolicyRevision, false, false, rap::TrayMode::kInheritLocal);
  EXPECT_FALSE(tray_icon_enabled(world_.data_dir())) << "no local preference: off";
  ASSERT_TRUE(core::tray::save_local_enabled(world_.data_dir(), true));
  EXPECT_TRUE(tray_icon_enabled(world_.data_dir())) << "the local preference decides";
  world_.remove_policy();
  EXPECT_FALSE(tray_icon_enabled(world_.data_dir()));
}

}  // namespace
}  // namespace ostrel::service::support_runtime
