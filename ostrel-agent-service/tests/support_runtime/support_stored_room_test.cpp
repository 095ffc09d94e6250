#include "support_runtime/stored_room.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/security.hpp"
#include "support/support_world.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::SupportWorld;

const std::string kBinding(64, 'a');

PersistedControl sample_room(const SupportWorld& world) {
  const core::SignedEnvelope envelope = world.grant();
  PersistedControl room;
  room.grant = *parse_support_grant(SupportWorld::grant_body({}).dump());
  room.highest_epoch = room.grant.epoch;
  room.room_id = room.grant.room_id;
  room.envelope = envelope;
  room.accepted_at_ms = 1'700'000'000'000;
  room.decision = LocalDecision::kApproved;
  room.user_binding = kBinding;
  room.view_grant = room.grant;
  room.view_user_binding = kBinding;
  return room;
}

std::vector<fs::path> leftovers(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  }
  return out;
}

class StoredRoomTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::faults::clear(); }
  Json room_json() const { return Json::parse(*persisted_control_text(sample_room(world_))); }
  Result<std::optional<PersistedControl>, std::string> read_json(const Json& j) {
    testing::write_file(world_.room_path(), j.dump());
    return read_state(world_.room_path());
  }
  SupportWorld world_;
};

TEST_F(StoredRoomTest, WrittenInDeclaredOrderAndReadBack) {
  auto none = read_state(world_.room_path());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const PersistedControl room = sample_room(world_);
  ASSERT_TRUE(write_state(world_.room_path(), room).ok());
  const std::string text = testing::read_file(world_.room_path());
  std::size_t at = 0;
  for (const char* key : {"schema_version", "highest_epoch", "room_id", "grant", "envelope", "accepted_at_ms",
                          "decision", "locally_stopped", "user_binding", "view_grant", "view_user_binding"}) {
    const std::size_t found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << "compact";
  EXPECT_EQ(*platform::read_sddl(world_.room_path()), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  auto back = read_state(world_.room_path());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(**back, room);
  EXPECT_TRUE(leftovers(world_.data_dir()).empty());
}

TEST_F(StoredRoomTest, TheReaderAndTheInvariants) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
  } cases[] = {
      {"as written", [](Json&) {}, true},
      {"members in another order",
       [](Json& j) {
         Json reordered = Json::object();
         reordered["view_user_binding"] = j["view_user_binding"];
         for (auto& [k, v] : j.items()) reordered[k] = v;
         j = reordered;
       },
       true},
      {"schema 1", [](Json& j) { j["schema_version"] = 1; }, false},
      {"schema 3", [](Json& j) { j["schema_version"] = 3; }, false},
      {"highest epoch not the grant's", [](Json& j) { j["highest_epoch"] = 2; }, false},
      {"room not the grant's", [](Json& j) { j["room_id"] = "room-2"; }, false},
      {"accepted at 0", [](Json& j) { j["accepted_at_ms"] = 0; }, false},
      {"binding of 63", [](Json& j) { j["user_binding"] = std::string(63, 'a'); }, false},
      {"binding of 65", [](Json& j) { j["view_user_binding"] = std::string(65, 'a'); }, false},
      {"binding with g", [](Json& j) { j["user_binding"] = std::string(63, 'a') + "g"; }, false},
      {"upper-case binding", [](Json& j) { j["user_binding"] = std::string(64, 'A'); }, true},
      {"view grant of another room", [](Json& j) { j["view_grant"]["room_id"] = "room-2"; }, false},
      {"an unknown member", [](Json& j) { j["note"] = "x"; }, false},
      {"no locally_stopped", [](Json& j) { j.erase("locally_stopped"); }, true},
      {"view grant null", [](Json& j) { j["view_grant"] = nullptr; }, true},
      {"view grant absent", [](Json& j) { j.erase("view_grant"); }, true},
      {"decision in capitals", [](Json& j) { j["decision"] = "Approved"; }, false},
      {"grant refused by its reader", [](Json& j) { j["grant"]["extra"] = 1; }, false},
      {"envelope without signature", [](Json& j) { j["envelope"].erase("signature_b64"); }, false},
      {"epoch beyond 64 bits", [](Json& j) { j["highest_epoch"] = 18446744073709551616.0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = room_json();
    c.change(j);
    auto read = read_json(j);
    EXPECT_EQ(read.ok(), c.valid);
    if (read.ok()) {
      ASSERT_TRUE(read->has_value());
    } else {
      EXPECT_EQ(read.error(), kStateInvalid);
    }
  }
  Json j = room_json();
  j.erase("locally_stopped");
  j.erase("view_grant");
  auto read = read_json(j);
  EXPECT_FALSE((*read)->locally_stopped);
  EXPECT_FALSE((*read)->view_grant.has_value());

  std::string repeated = room_json().dump();
  repeated.insert(1, R"("decision":"denied",)");
  testing::write_file(world_.room_path(), repeated);
  EXPECT_EQ(read_state(world_.room_path()).error(), kStateInvalid);
}

TEST_F(StoredRoomTest, SizeBoundsOnDiskAndInTheWrittenForm) {
  std::string text = *persisted_control_text(sample_room(world_));
  text.resize(kMaxRoomBytes, ' ');  // JSON white space after the object
  testing::write_file(world_.room_path(), text);
  EXPECT_TRUE(read_state(world_.room_path()).ok());
  testing::write_file(world_.room_path(), text + " ");
  EXPECT_EQ(read_state(world_.room_path()).error(), kStateOversized);

  ASSERT_TRUE(write_state(world_.room_path(), sample_room(world_)).ok());
  const std::string before = testing::read_file(world_.room_path());
  PersistedControl huge = sample_room(world_);
  huge.envelope.signature_b64 = std::string(kMaxRoomBytes, 'A');
  EXPECT_EQ(write_state(world_.room_path(), huge).error(), kStateOversized);
  EXPECT_EQ(testing::read_file(world_.room_path()), before);
}

TEST_F(StoredRoomTest, LinksAreRefusedAndFailedWritesLeaveNothing) {
  const fs::path elsewhere = world_.data_dir() / "elsewhere.json";
  ASSERT_TRUE(write_state(elsewhere, sample_room(world_)).ok());
  fs::create_symlink(elsewhere, world_.room_path());
  EXPECT_EQ(read_state(world_.room_path()).error(), kStateReparseRefused);
  EXPECT_EQ(write_state(world_.room_path(), sample_room(world_)).error(), kStateReparseRefused);
  fs::remove(world_.room_path());

  ASSERT_TRUE(write_state(world_.room_path(), sample_room(world_)).ok());
  const std::string before = testing::read_file(world_.room_path());
  PersistedControl changed = sample_room(world_);
  changed.decision = LocalDecision::kDenied;
  platform::faults::inject("SetNamedSecurityInfoW", 5);
  EXPECT_EQ(write_state(world_.room_path(), changed).error(), "support_state_acl_failed");
  EXPECT_EQ(testing::read_file(world_.room_path()), before);
  EXPECT_TRUE(leftovers(world_.data_dir()).empty());

  PersistedControl invalid_text = sample_room(world_);
  invalid_text.room_id = "\xff";
  EXPECT_EQ(write_state(world_.room_path(), invalid_text).error(), kStateInvalid);
}

TEST_F(StoredRoomTest, TemporaryNamesAreNumberedFromOne) {
  reset_runtime_for_testing();
  EXPECT_EQ(next_temp_sequence(), 1u);
  EXPECT_EQ(next_temp_sequence(), 2u);
  // A leftover of this process's next name makes that write fail without
  // touching the leftover; the next write takes a new number.
  const std::string next = "support-control.json." + std::to_string(::getpid()) + ".3.tmp";
  testing::write_file(world_.data_dir() / next, "leftover");
  ASSERT_TRUE(init(world_.data_dir(), testing::kSupportDevice, testing::kSupportSigningKeyId,
                   world_.signer().public_key_b64(), RuntimeHost::kCaptureHelper)
                  .ok());
  EXPECT_EQ(write_state(world_.room_path(), sample_room(world_)).error(), kStateWriteFailed);
  EXPECT_EQ(testing::read_file(world_.data_dir() / next), "leftover");
  EXPECT_TRUE(write_state(world_.room_path(), sample_room(world_)).ok());
}

TEST_F(StoredRoomTest, AHolderLeavingByAnExceptionBreaksTheLockForGood) {
  ASSERT_TRUE(write_state(world_.room_path(), sample_room(world_)).ok());
  {
    auto lock = lock_local_state();
    ASSERT_TRUE(lock.ok());
  }
  EXPECT_TRUE(lock_local_state().ok()) << "a normal release leaves it whole";
  try {
    auto lock = lock_local_state();
    ASSERT_TRUE(lock.ok());
    throw std::runtime_error("failed while holding the room lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock_local_state().error(), kStateBusy);
  EXPECT_EQ(lock_local_state().error(), kStateBusy);
  EXPECT_EQ(stop_room("room-1", 1).error(), kStateBusy);
  EXPECT_TRUE(read_state(world_.room_path()).ok()) << "reads take no lock";
}

TEST_F(StoredRoomTest, TwoProcessesWritingTheRoomKeepItValid) {
  ASSERT_TRUE(write_state(world_.room_path(), sample_room(world_)).ok());
  auto job = platform::Job::create();
  ASSERT_TRUE(job.ok());
  auto first = world_.start_peer({"write-room", "150"}, *job);
  auto second = world_.start_peer({"write-room", "150"}, *job);
  ASSERT_TRUE(first.ok() && second.ok());
  int reads = 0;
  PersistedControl ours = sample_room(world_);
  while (!first->process.exit_status() || !second->process.exit_status() || reads < 50) {
    auto read = read_state(world_.room_path());
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->has_value());
    ours.accepted_at_ms = 2'000'000 + static_cast<std::uint64_t>(reads);
    {
      auto lock = lock_local_state();
      ASSERT_TRUE(lock.ok());
      ASSERT_TRUE(write_state(world_.room_path(), ours).ok());
    }
    ++reads;
  }
  EXPECT_EQ(first->process.wait().code, 0u);
  EXPECT_EQ(second->process.wait().code, 0u);
  auto last = read_state(world_.room_path());
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_TRUE(leftovers(world_.data_dir()).empty());
}

}  // namespace
}  // namespace ostrel::service::support_runtime
