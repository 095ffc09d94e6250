#include "update/agent_update/journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json_reader.hpp"
#include "temp_dir.hpp"
#include "update/agent_update/updater.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const std::string kJournal =
    R"({"job_id":"job-1","release_id":"rel-1","old_version":"0.2.132","old_sha256":"o","new_version":"0.2.133",)"
    R"("artifact_sha256":"ABC","new_sha256":"n","phase":"committed","phase_history":["staged","committed"],)"
    R"("updated_at_ms":5,"script_note":"ignored"})";

std::string with(const std::string& from, const std::string& to) {
  std::string text = kJournal;
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(UpdateJournalRecord, StrictWhereItMatters) {
  auto journal = parse_update_journal(kJournal);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->artifact_sha256, "ABC");
  EXPECT_EQ(journal->phase_history, (std::vector<std::string>{"staged", "committed"}));
  EXPECT_TRUE(journal->terminal());

  EXPECT_FALSE(parse_update_journal(with(R"("artifact_sha256":"ABC")", R"("artifact_sha256":null)"))->artifact_sha256);
  EXPECT_FALSE(parse_update_journal(with(R"("artifact_sha256":"ABC",)", ""))->artifact_sha256);
  EXPECT_TRUE(parse_update_journal(with(R"("phase_history":["staged","committed"],)", ""))->phase_history.empty());
  EXPECT_FALSE(parse_update_journal(with(R"("phase":"committed")", R"("phase":"Committed")"))->terminal());
  for (const std::string& corrupt : {
           std::string("{}"),
           with(R"(,"updated_at_ms":5)", ""),
           with(R"(["staged","committed"])", "null"),
           with(R"("phase":"committed")", R"("phase":"committed","phase":"rollback")"),
           with(R"("updated_at_ms":5)", R"("updated_at_ms":-5)"),
           with(R"(["staged","committed"])", R"(["staged",1])"),
       }) {
    EXPECT_FALSE(parse_update_journal(corrupt)) << corrupt;
  }
}

class JournalFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_.path() / "updates"); }
  fs::path file() const { return dir_.path() / "updates" / "transaction.json"; }
  TempDir dir_;
};

TEST_F(JournalFileTest, OnlyAMissingFileIsNoJournal) {
  auto none = load_journal(dir_.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::create_symlink(dir_.path() / "nowhere", file());
  EXPECT_FALSE(*load_journal(dir_.path())) << "a dangling link leads to nothing";
  fs::remove(file());

  // A link loop: the lookup fails without "not found". Taking that for no
  // journal could report a committed update as failed.
  fs::create_symlink(file(), file());
  auto looped = load_journal(dir_.path());
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), kJournalCorrupt);
  EXPECT_TRUE(fs::is_symlink(file())) << "the file stays";
  fs::remove(file());

  write_file(file(), "{\"job_id\":");
  EXPECT_EQ(load_journal(dir_.path()).error(), kJournalCorrupt);
  EXPECT_TRUE(fs::exists(file()));
  write_file(file(), kJournal);
  auto loaded = load_journal(dir_.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->job_id, "job-1");

  ASSERT_TRUE(clear_journal(dir_.path()));
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(clear_journal(dir_.path())) << "nothing to clear";
}

TEST(UpdateJournalRecord, MatchingALaunchGate) {
  const UpdateJournal journal = *parse_update_journal(kJournal);
  const auto gate = [](const char* text) { return *json::parse(text); };
  struct Case {
    const char* gate;
    bool matches;
  };
  const Case cases[] = {
      {R"({"job_id":"job-1","version":"0.2.133","release_id":"rel-1","artifact_sha256":"abc"})", true},
      {R"({"job_id":"job-1","version":"0.2.133","release_id":"rel-1","artifact_sha256":"abd"})", false},
      {R"({"job_id":"job-1","version":"0.2.133","release_id":"rel-1","artifact_sha256":"abcd"})", false},
      {R"({"job_id":"job-1","version":"0.2.133","release_id":"rel-1","artifact_sha256":null})", false},
      {R"({"job_id":"job-2","version":"0.2.133","release_id":"rel-1","artifact_sha256":"abc"})", false},
      {R"({"job_id":"job-1","version":"0.2.132","release_id":"rel-1","artifact_sha256":"abc"})", false},
      {R"({"job_id":"job-1","version":"0.2.133","artifact_sha256":"abc"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(installer_journal_matches_launch_gate(journal, gate(c.gate)), c.matches) << c.gate;

  UpdateJournal without = journal;
  without.artifact_sha256.reset();
  EXPECT_TRUE(installer_journal_matches_launch_gate(
      without, gate(R"({"job_id":"job-1","version":"0.2.133","release_id":"rel-1","artifact_sha256":"zzz"})")));
  without.release_id = "";
  EXPECT_TRUE(installer_journal_matches_launch_gate(
      without, gate(R"({"job_id":"job-1","version":"0.2.133","release_id":7,"artifact_sha256":"zzz"})")))
      << "a gate without a string release matches only an empty release";
}

TEST(UpdateJournalRecord, EachPhaseBecomesItsReport) {
  UpdateJournal journal = *parse_update_journal(kJournal);
  const UpdateReport committed = journal_phase_report(journal, "committed", 9);
  EXPECT_EQ(committed.status, "succeeded");
  EXPECT_EQ(committed.installed_version, "0.2.133");
  EXPECT_EQ(committed.installed_sha256, "ABC") << "the package digest";
  EXPECT_FALSE(committed.error_code);
  journal.artifact_sha256.reset();
  EXPECT_EQ(journal_phase_report(journal, "committed", 9).installed_sha256, "n") << "else the new agent's digest";

  const UpdateReport rollback = journal_phase_report(journal, "rollback", 9);
  EXPECT_EQ(rollback.status, "failed");
  EXPECT_EQ(rollback.error_code, "rollback");
  EXPECT_EQ(rollback.error_message, "Update was rolled back to the last known good agent.");
  EXPECT_EQ(rollback.installed_version, "0.2.132");
  EXPECT_EQ(rollback.installed_sha256, "o");

  const UpdateReport other = journal_phase_report(journal, "Committed", 9);
  EXPECT_EQ(other.status, "in_progress");
  EXPECT_EQ(other.installed_version, "0.2.132");
  EXPECT_EQ(other.version, "0.2.133");
  EXPECT_EQ(other.phase, "Committed");
  EXPECT_EQ(other.occurred_at_ms, 9u);
  EXPECT_FALSE(other.percent);
}

}  // namespace
}  // namespace ostrel::core::agent_update
