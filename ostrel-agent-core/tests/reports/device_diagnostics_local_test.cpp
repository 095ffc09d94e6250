#include "reports/device_diagnostics/local_diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/host_source_files.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::device_diagnostics {
namespace {

constexpr std::string_view kDataDirectory = "C:\\ProgramData\\OstrelControl\\Agent";
const std::string kNonce = "0123456789abcdefABCDEF0123456789";

std::string compact(const json::Value& v) {
  auto text = json::write_canonical(v);
  EXPECT_TRUE(text.ok());
  return text ? *text : "";
}

class LocalDiagnostics : public ::testing::Test {
 protected:
  LocalDiagnostics() {
    std::filesystem::create_directories(data() / "updates");
  }
  std::filesystem::path data() const { return files_.host_path(kDataDirectory); }
  void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string updates_text() {
    UpdateDiagnostics u = update_diagnostics(files_, kDataDirectory);
    EXPECT_EQ(u.truncated, u.document.find("status")->as_string() == "partial");
    return compact(u.document);
  }

  ostrel::testing::ScopedHostRoot host_;
  core::testing::HostSourceFiles files_;
};

TEST(ProjectUpdate, KeepsOnlyAllowedMembersThatPassTheirTests) {
  struct Case {
    std::string_view record;
    std::string_view projected;  // empty: no record
  };
  const Case cases[] = {
      {R"({"version":"1.2.3"})", R"({"version":"1.2.3"})"},
      {R"({"version":"12345.0.99999"})", R"({"version":"12345.0.99999"})"},
      {R"({"version":"1.2"})", ""},
      {R"({"version":"1.2.3.4"})", ""},
      {R"({"version":"v1.2.3"})", ""},
      {R"({"version":"123456.0.0"})", ""},
      {R"({"version":"1.2.x"})", ""},
      {R"({"version":"1..3"})", ""},
      {R"({"exit_code":-1})", ""},
      {R"({"exit_code":0,"msiexec_exit_code":3010})", R"({"exit_code":0,"msiexec_exit_code":3010})"},
      {R"({"exit_code":1.5})", ""},
      {R"({"at_ms":18446744073709551615})", R"({"at_ms":18446744073709551615})"},
      {R"({"at_ms":18446744073709551616})", ""},
      {R"({"phase":"invoke_msi","status":"in_progress"})", R"({"phase":"invoke_msi","status":"in_progress"})"},
      {R"({"phase":"Invoke_msi","status":"done"})", ""},
      {R"({"error_code":"update_error"})", R"({"error_code":"update_error"})"},
      {R"({"error_code":"rollback"})", R"({"error_code":"rollback"})"},
      {R"({"error_code":"reboot-required"})", R"({"error_code":"reboot-required"})"},
      {R"({"error_code":"installer-reconciliation-blocked"})", R"({"error_code":"installer-reconciliation-blocked"})"},
      {R"({"error_code":"C:\\secret path"})", ""},
      {R"({"reboot_required":true,"force_downgrade":"yes"})", R"({"reboot_required":true})"},
      {R"({"job_id":"j1","nonce":"n","message":"m","sha256":"00"})", ""},
      {R"(["version","1.2.3"])", ""},
  };
  for (const Case& c : cases) {
    auto value = json::parse_document(c.record);
    ASSERT_TRUE(value.ok()) << c.record;
    auto projected = project_update(*value);
    EXPECT_EQ(projected ? compact(*projected) : "", c.projected) << c.record;
  }
}

TEST(UpdateFileNames, Patterns) {
  EXPECT_TRUE(is_phase_journal_name("update-job-1.a_b-" + kNonce + ".phase.jsonl"));
  EXPECT_TRUE(is_phase_journal_name("update-" + std::string(128, 'j') + "-" + kNonce + ".phase.jsonl"));
  EXPECT_FALSE(is_phase_journal_name("update-" + std::string(129, 'j') + "-" + kNonce + ".phase.jsonl"));
  EXPECT_FALSE(is_phase_journal_name("update--" + kNonce + ".phase.jsonl"));
  EXPECT_FALSE(is_phase_journal_name("update-j-" + kNonce.substr(1) + ".phase.jsonl"));
  EXPECT_FALSE(is_phase_journal_name("update-j-" + kNonce.substr(1) + "g.phase.jsonl"));
  EXPECT_FALSE(is_phase_journal_name("update-j k-" + kNonce + ".phase.jsonl"));
  EXPECT_TRUE(is_report_name("report-00000000000000000001.json"));
  EXPECT_FALSE(is_report_name("report-0000000000000000001.json"));
  EXPECT_FALSE(is_report_name("report-000000000000000000001.json"));
  EXPECT_FALSE(is_report_name("report-0000000000000000000a.json"));
}

TEST_F(LocalDiagnostics, NothingRetainedIsComplete) {
  std::filesystem::remove(data() / "updates");
  EXPECT_EQ(updates_text(),
            R"({"note":"Only retained local update records are available.","records":[],"status":"complete"})");
}

TEST_F(LocalDiagnostics, ReadsTheInstallerResultJournalsInBothPlacesAndReports) {
  write(data() / "updates" / "installer-result.json",
        R"({"status":"failed","error_code":"update_error","msiexec_exit_code":1603,"message":"x"})");
  write(data() / "updates" / ("update-j1-" + kNonce + ".phase.jsonl"),
        "{\"job_id\":\"j1\",\"phase\":\"invoke_msi\",\"version\":\"0.2.132\"}\n\n{\"phase\":\"persist_result\"}\n");
  write(data() / ("update-old-" + kNonce + ".phase.jsonl"), "{\"phase\":\"queued\",\"version\":\"0.2.100\"}\n");
  write(data() / "updates" / "report-00000000000000000007.json", R"({"phase":"committed","at_ms":5})");
  write(data() / "updates" / "report-7.json", R"({"phase":"committed"})");  // not a report name
  write(data() / ("report-00000000000000000008.json"), R"({"phase":"committed"})");  // reports only in updates
  const std::string text = updates_text();
  EXPECT_NE(text.find(R"("status":"complete")"), std::string::npos) << text;
  auto document = json::parse_document(text);
  ASSERT_TRUE(document.ok());
  const auto& records = document->find("records")->as_array();
  ASSERT_EQ(records.size(), 5u) << text;
  EXPECT_EQ(compact(records[0]), R"({"error_code":"update_error","msiexec_exit_code":1603,"status":"failed"})");
  EXPECT_EQ(compact(records.back()), R"({"phase":"queued","version":"0.2.100"})");  // the older build's, last
}

TEST_F(LocalDiagnostics, SkipsAndCutsMarkThePartial) {
  // A journal line that is no JSON marks it; one with no kept member does not.
  write(data() / "updates" / ("update-j-" + kNonce + ".phase.jsonl"), "{\"job_id\":\"j\"}\nnot json\n");
  EXPECT_NE(updates_text().find(R"("records":[],"status":"partial")"), std::string::npos);
  write(data() / "updates" / ("update-j-" + kNonce + ".phase.jsonl"), "{\"job_id\":\"j\"}\n");
  EXPECT_NE(updates_text().find(R"("status":"complete")"), std::string::npos);

  // An installer result of 32769 bytes is skipped; 32768 are read.
  std::string result = R"({"status":"failed"})";
  write(data() / "updates" / "installer-result.json", result + std::string(kUpdateFileBytes - result.size(), ' '));
  EXPECT_NE(updates_text().find(R"("records":[{"status":"failed"}],"status":"complete")"), std::string::npos);
  write(data() / "updates" / "installer-result.json", result + std::string(kUpdateFileBytes + 1 - result.size(), ' '));
  EXPECT_NE(updates_text().find(R"("records":[],"status":"partial")"), std::string::npos);
  std::filesystem::remove(data() / "updates" / "installer-result.json");

  // 600 journal lines: 512 records.
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += "{\"phase\":\"queued\"}\n";
  write(data() / "updates" / ("update-j-" + kNonce + ".phase.jsonl"), lines);
  UpdateDiagnostics u = update_diagnostics(files_, kDataDirectory);
  EXPECT_EQ(u.document.find("records")->as_array().size(), kUpdateRecords);
  EXPECT_TRUE(u.truncated);
  std::filesystem::remove(data() / "updates" / ("update-j-" + kNonce + ".phase.jsonl"));

  // A report with a second link is refused and marks the document.
  write(data() / "report-source", R"({"phase":"committed"})");
  std::filesystem::create_hard_link(data() / "report-source", data() / "updates" / "report-00000000000000000001.json");
  EXPECT_NE(updates_text().find(R"("records":[],"status":"partial")"), std::string::npos);
  std::filesystem::remove(data() / "updates" / "report-00000000000000000001.json");

  // More than 64 candidates.
  for (int i = 0; i < 70; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "report-%020d.json", i);
    write(data() / "updates" / name, R"({"phase":"committed"})");
  }
  u = update_diagnostics(files_, kDataDirectory);
  EXPECT_EQ(u.document.find("records")->as_array().size(), kUpdateCandidates - 1);  // the installer result is missing
  EXPECT_TRUE(u.truncated);
}

// Only the names a scan may examine, and one more, are listed: 4096 foreign
// entries are all examined, a 4097th marks the document partial.
TEST_F(LocalDiagnostics, AFolderScanStopsAtItsLimit) {
  for (std::size_t i = 0; i < kFolderEntriesExamined; ++i) write(data() / "updates" / ("x-" + std::to_string(i)), "");
  EXPECT_NE(updates_text().find(R"("status":"complete")"), std::string::npos);
  write(data() / "updates" / "one-more", "");
  EXPECT_NE(updates_text().find(R"("status":"partial")"), std::string::npos);
}

TEST_F(LocalDiagnostics, AgentDocumentReadsTheReadinessMarker) {
  auto connection = [&] { return compact(*agent_diagnostics(files_, kDataDirectory).find("connection")); };
  EXPECT_EQ(connection(), R"({"last_local_heartbeat_unix_ms":null,"reported_agent_version":null})");
  const std::string marker = R"({"heartbeat_at_ms":1734270000123,"version":"0.2.132","boot_id":null})";
  write(data() / "updates" / "ready.json", marker + std::string(4096 - marker.size(), ' '));
  EXPECT_EQ(connection(), R"({"last_local_heartbeat_unix_ms":1734270000123,"reported_agent_version":"0.2.132"})");
  write(data() / "updates" / "ready.json", marker + std::string(4097 - marker.size(), ' '));
  EXPECT_EQ(connection(), R"({"last_local_heartbeat_unix_ms":null,"reported_agent_version":null})");
  write(data() / "updates" / "ready.json", R"({"heartbeat_at_ms":"1734270000123","version":"0.2"})");
  EXPECT_EQ(connection(), R"({"last_local_heartbeat_unix_ms":null,"reported_agent_version":null})");

  const json::Value document = agent_diagnostics(files_, kDataDirectory);
  ASSERT_TRUE(document.is_object());
  ASSERT_EQ(document.as_object().size(), 3u);
  EXPECT_EQ(document.as_object()[0].key, "connection");
  EXPECT_EQ(document.as_object()[1].key, "os");
  EXPECT_EQ(document.as_object()[2].key, "service");
}

}  // namespace
}  // namespace ostrel::core::device_diagnostics
