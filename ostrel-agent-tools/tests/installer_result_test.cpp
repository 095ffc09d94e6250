// The lifecycle result's writers and the phase journal, on the real file
// facility: what each leaves on disk, and what each refuses before writing.
#include "installer_result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"
#include "update_phase_log.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
using ostrel::testing::read_file;
using ostrel::testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LifecycleResult : public ::testing::Test {
 protected:
  LifecycleResult() { fs::create_directories(updates_); }
  ostrel::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "Agent";
  fs::path updates_ = data_ / "updates";
  fs::path target_ = updates_ / "installer-result.json";
};

TEST_F(LifecycleResult, ReplacesInOneStepAndLeavesNoTemporary) {
  ASSERT_TRUE(atomic_write_lifecycle_result(target_, "{\"a\":1}"));
  ASSERT_TRUE(atomic_write_lifecycle_result(target_, "{\"b\":2}"));
  EXPECT_EQ(read_file(target_), "{\"b\":2}");
  EXPECT_EQ(names_in(updates_), std::vector<std::string>{"installer-result.json"});
}

TEST_F(LifecycleResult, RefusesATargetThatIsNoBoundedRegularFileBeforeWriting) {
  fs::create_directories(target_);
  auto dir = atomic_write_lifecycle_result(target_, "{}");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "existing MSI lifecycle result is not a bounded regular file");
  fs::remove(target_);

  write_file(target_, std::string(32769, ' '));
  auto large = atomic_write_lifecycle_result(target_, "{}");
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "existing MSI lifecycle result is not a bounded regular file");
  EXPECT_EQ(names_in(updates_), std::vector<std::string>{"installer-result.json"});

  write_file(target_, std::string(32768, ' '));
  EXPECT_TRUE(atomic_write_lifecycle_result(target_, "{}"));

  // A link anywhere on the path: the reparse check's own text.
  fs::remove(target_);
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, data_ / "linked");
  auto linked = atomic_write_lifecycle_result(data_ / "linked" / "installer-result.json", "{}");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "setup handoff contains a reparse point");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(LifecycleResult, AnIntentIsPublishedOnlyWhereNoResultIs) {
  ASSERT_TRUE(publish_lifecycle_intent(target_, "{\"job_id\":\"first\"}"));
  auto second = publish_lifecycle_intent(target_, "{\"job_id\":\"second\"}");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kPriorResultPresentText);
  EXPECT_EQ(read_file(target_), "{\"job_id\":\"first\"}");
  EXPECT_EQ(names_in(updates_), std::vector<std::string>{"installer-result.json"});
}

TEST_F(LifecycleResult, RecordsAreCompactWithKeysInAscendingOrder) {
  core::json::Object record = {{"status", "installing"}, {"channel", "stable"}, {"error", ""},
                               {"artifact_sha256", "ab"}, {"reboot_required", nullptr}};
  EXPECT_EQ(lifecycle_record_text(core::json::Value(record)).value(),
            "{\"artifact_sha256\":\"ab\",\"channel\":\"stable\",\"error\":\"\",\"reboot_required\":null,"
            "\"status\":\"installing\"}");
}

TEST_F(LifecycleResult, TheLaunchReceiptIsWrittenOncePerIntent) {
  const std::string intent =
      "{\"job_id\":\"job-1\",\"msiexec_spawn_attempted\":false,\"status\":\"installing\",\"version\":\"1.1.0\"}";
  struct Row {
    std::string name;
    std::string content;  // empty: no file; "/": a directory
    std::string error;    // empty: success
  };
  const std::vector<Row> rows = {
      {"no intent", "", "durable MSI intent disappeared before process launch"},
      {"a directory", "/", "durable MSI intent is not a bounded regular file"},
      {"too large", std::string(32769, ' '), "durable MSI intent is not a bounded regular file"},
      {"not JSON", "{", "durable MSI intent is invalid before launch"},
      {"another job", "{\"job_id\":\"job-2\",\"msiexec_spawn_attempted\":false,\"status\":\"installing\"}",
       "durable MSI intent no longer authorizes this one process launch"},
      {"a final record", "{\"job_id\":\"job-1\",\"msiexec_spawn_attempted\":false,\"status\":\"failed\"}",
       "durable MSI intent no longer authorizes this one process launch"},
      {"receipt already written",
       "{\"job_id\":\"job-1\",\"msiexec_spawn_attempted\":true,\"status\":\"installing\"}",
       "durable MSI intent no longer authorizes this one process launch"},
      {"flag not a boolean", "{\"job_id\":\"job-1\",\"msiexec_spawn_attempted\":0,\"status\":\"installing\"}",
       "durable MSI intent no longer authorizes this one process launch"},
      {"the intent", intent, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(target_);
    if (row.content == "/") {
      fs::create_directories(target_);
    } else if (!row.content.empty()) {
      write_file(target_, row.content);
    }
    auto marked = mark_msi_spawn_attempted(data_, "job-1");
    if (row.error.empty()) {
      ASSERT_TRUE(marked) << marked.error();
      EXPECT_EQ(read_file(target_),
                "{\"job_id\":\"job-1\",\"msiexec_spawn_attempted\":true,\"status\":\"installing\",\"version\":\"1.1.0\"}");
      auto again = mark_msi_spawn_attempted(data_, "job-1");
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "durable MSI intent no longer authorizes this one process launch");
    } else {
      ASSERT_FALSE(marked);
      EXPECT_EQ(marked.error(), row.error);
    }
  }
}

class PhaseJournal : public ::testing::Test {
 protected:
  UpdatePhaseLog open() {
    auto file = pf::create_new_file(path_);
    EXPECT_TRUE(file);
    return UpdatePhaseLog(path_, std::move(file).value(), "job-1", "1.1.0", nonce_);
  }
  ostrel::testing::TempDir dir_;
  std::string nonce_ = "0123456789abcdef0123456789ABCDEF";
  fs::path path_ = update_phase_path(dir_.path(), "job-1", nonce_);
};

TEST_F(PhaseJournal, WritesOneCompactLinePerKnownPhase) {
  EXPECT_EQ(path_.filename(), "update-job-1-0123456789abcdef0123456789ABCDEF.phase.jsonl");
  UpdatePhaseLog log = open();
  log.record("helper_started");
  log.record("no_such_phase");
  log.record("persist_result");
  const std::string line = "{\"job_id\":\"job-1\",\"nonce\":\"" + nonce_ + "\",\"phase\":\"";
  EXPECT_EQ(read_file(path_), line + "helper_started\",\"version\":\"1.1.0\"}\n" + line +
                                  "persist_result\",\"version\":\"1.1.0\"}\n");
  std::move(log).remove();
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PhaseJournal, ALineThatWouldPassTheCapStopsEveryLaterLine) {
  UpdatePhaseLog log = open();
  // A "verify_service" line is 105 bytes: 38 of them leave 106 of 4096.
  for (int i = 0; i < 38; ++i) log.record("verify_service");
  const auto full = fs::file_size(path_);
  EXPECT_EQ(full, 38u * 105u);
  log.record("verify_target_signature");  // 114 bytes: past the cap
  EXPECT_TRUE(log.disabled());
  log.record("invoke_msi");  // 101 bytes would fit, but the journal is off for good
  EXPECT_EQ(fs::file_size(path_), full);
}

}  // namespace
}  // namespace ostrel::provision
