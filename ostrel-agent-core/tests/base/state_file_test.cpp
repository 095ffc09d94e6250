#include "base/state_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace stdfs = std::filesystem;
using platform::IoErrorKind;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class StateFileTest : public ::testing::Test {
 protected:
  stdfs::path at(const std::string& name) const { return dir_.path() / name; }
  TempDir dir_;
};

TEST_F(StateFileTest, PidTemporaryPathReplacesTheExtension) {
  const std::string pid = std::to_string(platform::current_process_id());
  EXPECT_EQ(pid_temporary_path(at("gateway-policy.json")), at("gateway-policy." + pid + ".tmp"));
  EXPECT_EQ(pid_temporary_path(at("plain")), at("plain." + pid + ".tmp"));
}

TEST_F(StateFileTest, ReplaceKeepsTheOldTargetUntilTheMove) {
  write_file(at("state.json"), "old");
  const StateFileWrite w{at("state.json"), pid_temporary_path(at("state.json"))};
  // The two halves one after the other, as a crash between them would leave them.
  ASSERT_TRUE(write_temporary_file(w.temporary, "new", w.creation).ok());
  EXPECT_EQ(read_file(at("state.json")), "old");
  EXPECT_EQ(read_file(w.temporary), "new");

  ASSERT_TRUE(replace_atomically(w, "newer").ok());
  EXPECT_EQ(read_file(at("state.json")), "newer");
  EXPECT_FALSE(stdfs::exists(w.temporary));
}

// In an open folder, with write-through or without, the target is replaced
// in one move: the old file stays whole for a reader that holds it.
TEST_F(StateFileTest, ReplaceInAFolderMovesInOneStepDurableOrNot) {
  for (const bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "durable" : "not durable");
    write_file(at("ready.json"), "old");
    auto reader = platform::open_for_read(at("ready.json"));
    ASSERT_TRUE(reader.ok());
    auto folder = platform::open_directory(dir_.path(), /*follow_final_link=*/false);
    ASSERT_TRUE(folder.ok());
    StateFileWrite w{at("ready.json"), pid_temporary_path(at("ready.json")), TemporaryCreation::kCreateOrTruncate};
    w.durable = durable;
    ASSERT_TRUE(replace_atomically_in(*folder, w, "new").ok());
    EXPECT_EQ(read_file(at("ready.json")), "new");
    EXPECT_FALSE(stdfs::exists(w.temporary));
    auto old = reader->read_to_end(16);
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(*old, "old");
  }
}

TEST_F(StateFileTest, LeftoverTemporaryIsHandledAsTheCallerAsks) {
  struct Case {
    TemporaryCreation creation;
    bool ok;
  };
  const Case cases[] = {
      {TemporaryCreation::kCreateOrTruncate, true},
      {TemporaryCreation::kCreateNew, false},
      {TemporaryCreation::kCreateNewRemovingStale, true},
  };
  for (const auto& c : cases) {
    write_file(at("t.json"), "old");
    write_file(at("t.tmp"), "leftover of a crashed process with our id");
    const StateFileWrite w{at("t.json"), at("t.tmp"), c.creation};
    auto st = replace_atomically(w, "new");
    ASSERT_EQ(st.ok(), c.ok) << static_cast<int>(c.creation);
    if (c.ok) {
      EXPECT_EQ(read_file(at("t.json")), "new");
      EXPECT_FALSE(stdfs::exists(at("t.tmp")));
    } else {
      EXPECT_EQ(st.error().kind, IoErrorKind::kAlreadyExists);
      EXPECT_EQ(read_file(at("t.json")), "old");
      EXPECT_EQ(read_file(at("t.tmp")), "leftover of a crashed process with our id");
      stdfs::remove(at("t.tmp"));
    }
  }
}

TEST_F(StateFileTest, LinkAtTheTemporaryNameIsNeverWrittenThrough) {
  TempDir outside;
  const auto victim = outside.path() / "victim";
  write_file(victim, "precious");
  stdfs::create_symlink(victim, at("t.tmp"));

  auto refused = replace_atomically({at("t.json"), at("t.tmp"), TemporaryCreation::kCreateOrTruncate}, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoErrorKind::kReparsePoint);
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(stdfs::exists(at("t.json")));
  EXPECT_TRUE(stdfs::is_symlink(at("t.tmp")));  // not ours to clean up

  // The stale-removing mode removes the link itself and writes a fresh file.
  ASSERT_TRUE(replace_atomically({at("t.json"), at("t.tmp")}, "x").ok());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(at("t.json")), "x");
}

TEST_F(StateFileTest, FailedMoveKeepsTheTargetAndCleansUpWhenAsked) {
  stdfs::create_directory(at("taken"));
  for (bool remove : {true, false}) {
    const StateFileWrite w{at("taken"), at("taken.tmp"), TemporaryCreation::kCreateOrTruncate, remove};
    auto st = replace_atomically(w, "x");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(stdfs::is_directory(at("taken")));
    EXPECT_EQ(stdfs::exists(at("taken.tmp")), !remove);
  }
}

TEST_F(StateFileTest, PublishNeverOverwrites) {
  const StateFileWrite w{at("key.json"), at("key.json.1.tmp"), TemporaryCreation::kCreateNew};
  ASSERT_TRUE(publish_atomically(w, "first").ok());
  EXPECT_EQ(read_file(at("key.json")), "first");
  EXPECT_FALSE(stdfs::exists(w.temporary));

  auto st = publish_atomically(w, "second");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kAlreadyExists);
  EXPECT_EQ(read_file(at("key.json")), "first");
  EXPECT_FALSE(stdfs::exists(w.temporary));
}

TEST_F(StateFileTest, BoundedReadRefusesLinksAndOversizedFiles) {
  write_file(at("policy.json"), "{}");
  stdfs::create_symlink(at("policy.json"), at("link.json"));
  EXPECT_EQ(*read_bounded_regular_file(at("policy.json"), 2), "{}");
  EXPECT_EQ(read_bounded_regular_file(at("policy.json"), 1).error().kind, IoErrorKind::kTooLarge);
  EXPECT_EQ(read_bounded_regular_file(at("link.json"), 100).error().kind, IoErrorKind::kReparsePoint);
  EXPECT_EQ(read_bounded_regular_file(dir_.path(), 100).error().kind, IoErrorKind::kIsDirectory);
}

}  // namespace
}  // namespace ostrel::core
