#include "update/installer_outcome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "tray_runtime/update_flag.hpp"
#include "trust/digest.hpp"
#include "update/agent_update/download.hpp"
#include "update/agent_update/outbox.hpp"
#include "update/installer_gate.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace au = core::agent_update;
using ostrel::testing::read_file;
using ostrel::testing::ScopedHostRoot;
using ostrel::testing::write_file;

const std::string kSha = std::string(64, 'a');
const std::string kThumb = std::string(40, 'b');

// Queues into the real outbox; a delivery either fails or takes every
// queued report, which it keeps in order.
class RecordingReporter final : public OutcomeReporter {
 public:
  explicit RecordingReporter(fs::path data) : data_(std::move(data)) {}
  Result<au::UpdateReport, std::string> queue_report(au::UpdateReport report) const override {
    if (queue_error) return fail(*queue_error);
    return outbox().enqueue_or_reuse(std::move(report));
  }
  Status<std::string> flush_reports() const override {
    ++flushes;
    if (refuse) return fail(std::string("encrypted update API returned HTTP 503"));
    for (;;) {
      auto next = outbox().next();
      if (!*next) return {};
      delivered.push_back(**next);
      (void)outbox().acknowledge((*next)->report_seq);
    }
  }
  au::ReportOutbox outbox() const { return *au::ReportOutbox::open(data_); }
  std::size_t queued() const { return outbox().report_paths()->size(); }

  bool refuse = false;
  std::optional<std::string> queue_error;
  mutable int flushes = 0;
  mutable std::vector<au::UpdateReport> delivered;

 private:
  fs::path data_;
};

class InstallerOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = platform::default_data_directory();
    fs::create_directories(updates() / "downloads");
    tray_runtime::set_updating(true);
  }
  fs::path updates() const { return installer_updates_directory(data_); }
  fs::path downloads() const { return updates() / "downloads"; }
  std::vector<std::string> log() const { return testing::event_log_messages(host_.program_data()); }

  void write_gate(std::string_view status, bool msi) const {
    std::string text = R"({"artifact_sha256":")" + kSha +
                       R"(","channel":"stable","force_downgrade":false,"job_id":"job-1","launch_gate_version":1,)"
                       R"("platform":"windows-x86_64","release_id":"rel-1",)";
    if (msi) text += R"("signer_thumbprint":")" + kThumb + R"(",)";
    text += R"("status":")" + std::string(status) + R"(","version":"0.3.0"})";
    write_file(installer_gate_path(data_), text);
  }
  void write_result(std::string_view status, std::string extra = {}) const {
    write_file(installer_result_path(data_),
               R"({"artifact_sha256":")" + kSha + R"(","channel":"stable","force_downgrade":false,"job_id":"job-1",)"
               R"("platform":"windows-x86_64","release_id":"rel-1","signer_thumbprint":")" + kThumb +
                   R"(","status":")" + std::string(status) + R"(","version":"0.3.0")" + extra + "}");
  }
  void write_journal(std::string_view phase, std::string_view history = R"(["extracting","swapping"])") const {
    write_file(updates() / "transaction.json",
               R"({"job_id":"job-1","release_id":"rel-1","old_version":"0.2.132","old_sha256":")" +
                   std::string(64, '1') + R"(","new_version":"0.3.0","artifact_sha256":")" + kSha +
                   R"(","new_sha256":")" + std::string(64, '2') + R"(","phase":")" + std::string(phase) +
                   R"(","phase_history":)" + std::string(history) + R"(,"updated_at_ms":1})");
  }
  void write_packages() const {
    write_file(downloads() / "job-1.zip", "zip");
    write_file(downloads() / "job-1.part", "part");
    fs::create_directories(downloads() / "job-1.extract" / "bin");
    write_file(downloads() / "job-1.extract" / "bin" / "a", "a");
  }
  bool no_packages() const {
    return !fs::exists(downloads() / "job-1.zip") && !fs::exists(downloads() / "job-1.part") &&
           !fs::exists(downloads() / "job-1.extract");
  }
  std::vector<std::string> delivered_phases(const RecordingReporter& r) const {
    std::vector<std::string> phases;
    for (const auto& report : r.delivered) phases.push_back(report.phase + "/" + report.status);
    return phases;
  }

  ScopedHostRoot host_;
  fs::path data_;
};

TEST_F(InstallerOutcomeTest, ACommittedJournalWithoutAGateIsReportedAndRemoved) {
  write_journal("committed", R"(["extracting","committed"])");
  write_packages();
  fs::remove(downloads() / "job-1.part");  // a finished download has none
  RecordingReporter reporter(data_);
  EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kGoOn);
  EXPECT_EQ(delivered_phases(reporter), (std::vector<std::string>{"extracting/in_progress", "committed/succeeded"}));
  EXPECT_EQ(reporter.delivered[1].installed_sha256, kSha);
  EXPECT_FALSE(fs::exists(updates() / "transaction.json"));
  EXPECT_FALSE(fs::exists(updates() / std::string(kOutcomeMarkerFileName)));
  EXPECT_TRUE(no_packages());
  EXPECT_FALSE(tray_runtime::UPDATING.load());
}

// A day of refused deliveries must not queue a copy of the outcome per pass.
TEST_F(InstallerOutcomeTest, RefusedDeliveriesQueueTheOutcomeOnceAndDeliverItOnce) {
  write_journal("rollback", R"(["extracting","rollback"])");
  write_gate("child_exited", false);
  write_packages();
  RecordingReporter reporter(data_);
  reporter.refuse = true;
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kEndPass);
    // The first delivery to succeed may have emptied the queue; the marker
    // must keep later passes from queueing again.
  }
  EXPECT_EQ(reporter.queued(), 2u);
  EXPECT_TRUE(no_packages()) << "a rolled-back package and its extraction tree go too";
  reporter.refuse = false;
  EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kGoOn);
  EXPECT_EQ(delivered_phases(reporter), (std::vector<std::string>{"extracting/in_progress", "rollback/failed"}));
  EXPECT_FALSE(fs::exists(installer_gate_path(data_)));
  EXPECT_FALSE(fs::exists(updates() / "transaction.json"));
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Ostrel ZIP terminal report acknowledgement remains pending: encrypted update API returned HTTP 503"),
            5);
}

TEST_F(InstallerOutcomeTest, AFailedResultCleanupEndsThePassAndDeliveredReportsAreNotQueuedAgain) {
  write_journal("committed", R"(["extracting","committed"])");
  fs::create_directory(installer_result_path(data_));  // cannot be read as a result
  RecordingReporter reporter(data_);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kEndPass);
  }
  EXPECT_EQ(reporter.delivered.size(), 2u) << "delivered on the first pass only";
  EXPECT_TRUE(fs::exists(updates() / "transaction.json")) << "the journal stays while the result does";
  EXPECT_TRUE(log().back().starts_with("Ostrel installer result cleanup deferred: ")) << log().back();
  fs::remove(installer_result_path(data_));
  EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kGoOn);
  EXPECT_EQ(reporter.delivered.size(), 2u);
  EXPECT_FALSE(fs::exists(updates() / "transaction.json"));
}

TEST_F(InstallerOutcomeTest, AQueueingFailureEndsThePassAndKeepsEverything) {
  write_journal("committed");
  write_gate("child_exited", false);
  RecordingReporter reporter(data_);
  reporter.queue_error = std::string(au::kSequenceExhausted);
  EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kEndPass);
  EXPECT_EQ(reporter.flushes, 0);
  EXPECT_TRUE(fs::exists(updates() / "transaction.json"));
  EXPECT_NE(read_file(installer_gate_path(data_)).find("child_exited"), std::string::npos);
  EXPECT_EQ(log().back(), "Ostrel update result report remains queued: update report sequence is exhausted");
}

TEST_F(InstallerOutcomeTest, JournalsThatAreNotSettledYet) {
  struct Case {
    const char* name;
    const char* phase;
    const char* gate_status;  // nullptr: no gate
    const char* gate_version;
  };
  const Case cases[] = {
      {"still running", "swapping", nullptr, "0.3.0"},
      {"gate still launching", "committed", "launching", "0.3.0"},
      {"gate of another version", "committed", "child_exited", "0.4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_journal(c.phase);
    fs::remove(installer_gate_path(data_));
    if (c.gate_status != nullptr) {
      write_gate(c.gate_status, false);
      std::string text = read_file(installer_gate_path(data_));
      text.replace(text.find("\"0.3.0\""), 7, std::string("\"") + c.gate_version + "\"");
      write_file(installer_gate_path(data_), text);
    }
    RecordingReporter reporter(data_);
    EXPECT_EQ(settle_zip_journal_outcome(reporter, data_), SettleOutcome::kGoOn);
    EXPECT_EQ(reporter.queued(), 0u);
    EXPECT_TRUE(fs::exists(updates() / "transaction.json"));
  }
}

TEST_F(InstallerOutcomeTest, AFailedResultIsSettledOnlyOnceItsChildHasExited) {
  write_gate("launching", true);
  write_result("failed", R"(,"error":"msiexec failed with 1603")");
  write_file(updates() / "ostrel-agent-provision-update.exe", "tool");
  write_file(downloads() / "job-1.msi", "msi");
  RecordingReporter reporter(data_);
  report_failed_installer_result(reporter, data_);
  EXPECT_EQ(reporter.queued(), 0u);
  EXPECT_TRUE(fs::exists(installer_result_path(data_)));

  write_gate("child_exited", true);
  reporter.refuse = true;
  report_failed_installer_result(reporter, data_);
  report_failed_installer_result(reporter, data_);
  EXPECT_EQ(reporter.queued(), 1u) << "queued once over both passes";
  EXPECT_EQ(log().back(), "Ostrel installer failure report deferred: encrypted update API returned HTTP 503");
  reporter.refuse = false;
  report_failed_installer_result(reporter, data_);
  ASSERT_EQ(reporter.delivered.size(), 1u);
  EXPECT_EQ(reporter.delivered[0].phase, "failed");
  EXPECT_EQ(reporter.delivered[0].error_code, "update_error");
  EXPECT_EQ(reporter.delivered[0].error_message, "msiexec failed with 1603");
  for (const fs::path& gone : {installer_result_path(data_), installer_gate_path(data_),
                               updates() / "ostrel-agent-provision-update.exe", downloads() / "job-1.msi"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

TEST_F(InstallerOutcomeTest, AFailedResultWithoutAnErrorTextGetsTheDefaultOne) {
  write_gate("child_exited", true);
  write_file(installer_result_path(data_),
             R"({"artifact_sha256":")" + kSha + R"(","channel":"stable","force_downgrade":false,"job_id":"job-1",)"
             R"("platform":"windows-x86_64","release_id":"rel-1","signer_thumbprint":")" + kThumb +
                 R"(","status":"failed","version":"0.3.0","error":7})");
  RecordingReporter reporter(data_);
  report_failed_installer_result(reporter, data_);
  ASSERT_EQ(reporter.delivered.size(), 1u);
  EXPECT_EQ(reporter.delivered[0].error_message, "installer exited unsuccessfully");
}

TEST(RebootConfirmationOutput, OnlyAnExactMarkerLineIsAccepted) {
  struct Case {
    std::string output;
    std::optional<RebootConfirmation> answer;
    const char* error;
  };
  const Case cases[] = {
      {"OSTREL_REBOOT_CONFIRM|PENDING\n", RebootConfirmation::kPending, nullptr},
      {"OSTREL_REBOOT_CONFIRM|VERIFIED\r\n", RebootConfirmation::kVerified, nullptr},
      {"OSTREL_REBOOT_CONFIRM|FAILED_PREVIOUS\n", RebootConfirmation::kFailedPrevious, nullptr},
      {"OSTREL_REBOOT_CONFIRM|VERIFIED", std::nullopt, "reboot confirmation output did not match an exact marker"},
      {"OSTREL_REBOOT_CONFIRM|VERIFIED \n", std::nullopt, "reboot confirmation output did not match an exact marker"},
      {"OSTREL_REBOOT_CONFIRM|VERIFIED\nmore\n", std::nullopt,
       "reboot confirmation output did not match an exact marker"},
      {"OSTREL_REBOOT_CONFIRM|VERIFIED\n\n", std::nullopt, "reboot confirmation output did not match an exact marker"},
      {"OSTREL_REBOOT_CONFIRM|VERIFIED\r\r\n", std::nullopt,
       "reboot confirmation output did not match an exact marker"},
      {"", std::nullopt, "reboot confirmation output did not match an exact marker"},
      {"OSTREL_REBOOT_CONFIRM|\xff\n", std::nullopt, "reboot confirmation output was not UTF-8"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_reboot_confirmation(c.output);
    if (c.answer) {
      ASSERT_TRUE(parsed) << c.output;
      EXPECT_EQ(*parsed, *c.answer);
    } else {
      ASSERT_FALSE(parsed) << c.output;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The MSI result with a stand-in "confirm-reboot" that prints what it is told.
class MsiResultTest : public InstallerOutcomeTest {
 protected:
  void tool(const std::string& body) {
    tool_ = host_.root() / "confirm-tool.sh";
    write_file(tool_, "#!/bin/sh\n" + body + "\n");
    fs::permissions(tool_, fs::perms::owner_all);
    options_.provisioning_tool = tool_;
  }
  std::string recovery_name() const { return "recovery-" + std::string(64, 'd') + "-" + std::string(32, 'e') + ".msi"; }
  // The recovery copy on disk and the result keys that pin it.
  std::string recovery_keys() const {
    write_file(updates() / recovery_name(), "old msi");
    return R"(,"recovery_msi_name":")" + recovery_name() + R"(","recovery_msi_sha256":")" +
           *core::sha256_file_hex(updates() / recovery_name()) + R"(")";
  }
  json::Value result() const { return *json::parse(read_file(installer_result_path(data_))); }

  fs::path tool_;
  OutcomeOptions options_;
};

TEST_F(MsiResultTest, ASucceededResultIsCommittedAndEverythingRemoved) {
  write_gate("child_exited", true);
  write_result("succeeded");
  write_file(downloads() / "job-1.msi", "msi");
  RecordingReporter reporter(data_);
  ASSERT_TRUE(report_installer_success(reporter, data_, options_));
  ASSERT_EQ(reporter.delivered.size(), 1u);
  const au::UpdateReport& commit = reporter.delivered[0];
  EXPECT_EQ(commit.phase, "committed");
  EXPECT_EQ(commit.status, "succeeded");
  EXPECT_FALSE(commit.percent);
  EXPECT_EQ(commit.installed_version, "0.3.0");
  EXPECT_EQ(commit.installed_sha256, kSha);
  EXPECT_FALSE(fs::exists(installer_result_path(data_)));
  EXPECT_FALSE(fs::exists(installer_gate_path(data_)));
  EXPECT_FALSE(fs::exists(downloads() / "job-1.msi"));
  EXPECT_FALSE(tray_runtime::UPDATING.load());
}

TEST_F(MsiResultTest, PendingIsReportedOnceThenVerifiedCommitsWithItsPercentOnce) {
  write_gate("child_exited", true);
  write_result("reboot_pending", R"(,"reboot_required":true)");
  RecordingReporter reporter(data_);
  tool("echo 'OSTREL_REBOOT_CONFIRM|PENDING'");
  ASSERT_TRUE(report_installer_success(reporter, data_, options_));
  ASSERT_TRUE(report_installer_success(reporter, data_, options_));
  ASSERT_EQ(reporter.delivered.size(), 1u);
  EXPECT_EQ(reporter.delivered[0].phase, "reboot_pending");
  EXPECT_EQ(reporter.delivered[0].error_code, "reboot-required");
  EXPECT_EQ(reporter.delivered[0].error_message, kRebootPendingMessage);
  EXPECT_EQ(reporter.delivered[0].percent, 100);
  EXPECT_TRUE(result().find("pending_report_queued")->as_bool());
  EXPECT_TRUE(tray_runtime::UPDATING.load());

  // VERIFIED, but the gate cannot be acknowledged yet: the result is
  // "succeeded" with its marker kept, and the commit is not queued again.
  write_result("reboot_pending", recovery_keys());
  tool("echo 'OSTREL_REBOOT_CONFIRM|VERIFIED'");
  reporter.refuse = true;
  EXPECT_FALSE(report_installer_success(reporter, data_, options_));
  EXPECT_EQ(*string_member(result(), "status"), "succeeded");
  EXPECT_TRUE(result().find("post_reboot_verified")->as_bool());
  reporter.refuse = false;
  ASSERT_TRUE(report_installer_success(reporter, data_, options_));
  ASSERT_EQ(reporter.delivered.size(), 2u) << "one commit only";
  EXPECT_EQ(reporter.delivered[1].phase, "committed");
  EXPECT_EQ(reporter.delivered[1].percent, 100);
  EXPECT_FALSE(fs::exists(updates() / recovery_name()));
  EXPECT_FALSE(fs::exists(installer_result_path(data_)));
  EXPECT_FALSE(fs::exists(installer_gate_path(data_)));
}

TEST_F(MsiResultTest, AToolThatDoesNotAnswerCleanlyBlocksOncePerReason) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"exit 1", "reboot-pending MSI verification did not complete cleanly (exit=Some(1))"},
      {"echo 'OSTREL_REBOOT_CONFIRM|VERIFIED'; printf 'warn\\001ing\\n' >&2",
       "reboot-pending MSI verification remains blocked: warning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    write_gate("child_exited", true);
    write_result("reboot_pending");
    tool(c.body);
    RecordingReporter reporter(data_);
    ASSERT_TRUE(report_installer_success(reporter, data_, options_));
    ASSERT_TRUE(report_installer_success(reporter, data_, options_));
    ASSERT_EQ(reporter.delivered.size(), 1u);
    EXPECT_EQ(reporter.delivered[0].phase, "reboot_pending");
    EXPECT_EQ(reporter.delivered[0].error_code, "installer-reconciliation-blocked");
    EXPECT_EQ(reporter.delivered[0].error_message, c.message);
    EXPECT_EQ(*string_member(result(), "recovery_blocked_reason"), c.message);
  }
}

TEST_F(MsiResultTest, EveryConfirmationToolReturnsWithinItsDeadline) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // nullptr: the tool's output
  };
  const Case cases[] = {
      {"prints and exits", "echo 'OSTREL_REBOOT_CONFIRM|PENDING'", nullptr},
      // Once held the update worker until the sleeper ended.
      {"exits leaving a background child on the pipes", "sleep 60 & echo 'OSTREL_REBOOT_CONFIRM|PENDING'", nullptr},
      {"never exits", "exec sleep 60", "reboot-pending MSI verification timed out"},
      {"floods the pipe", "head -c 3000000 /dev/zero | tr '\\0' x; echo", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.body);
    const auto started = std::chrono::steady_clock::now();
    auto run = run_reboot_confirmation(tool_, "job-1", std::chrono::seconds(8));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    if (c.error != nullptr) {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), c.error);
    } else {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->exit_code, 0u);
      EXPECT_FALSE(run->standard_output.empty());
    }
  }

  // The update worker's stop flag ends a long wait at once.
  tool("sleep 15 & exec sleep 15");
  std::atomic<bool> stop{false};
  std::chrono::steady_clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stopped_at = std::chrono::steady_clock::now();
    core::request_stop(stop);
  });
  auto run = run_reboot_confirmation(tool_, "job-1", std::chrono::seconds(15), &stop);
  const auto ended_at = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), kRebootConfirmationStopped);
  EXPECT_LT(ended_at - stopped_at, std::chrono::seconds(8));
}

TEST_F(MsiResultTest, ToolFailuresChangeNothing) {
  struct Case {
    const char* body;  // nullptr: no tool at all
    const char* error_start;
  };
  const Case cases[] = {
      {nullptr, "could not verify reboot-pending MSI: "},
      {"sleep 30", "reboot-pending MSI verification timed out"},
      {"echo 'OSTREL_REBOOT_CONFIRM|MAYBE'", "reboot confirmation output did not match an exact marker"},
      // A full pipe must not stall the child into the deadline.
      {"head -c 300000 /dev/zero | tr '\\0' x; echo", "reboot confirmation output did not match an exact marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    write_gate("child_exited", true);
    write_result("installing");
    const std::string before = read_file(installer_result_path(data_));
    if (c.body != nullptr) {
      tool(c.body);
    } else {
      options_.provisioning_tool = host_.root() / "missing-tool";
    }
    options_.confirmation_deadline = std::chrono::milliseconds(c.body != nullptr && std::string(c.body) == "sleep 30"
                                                                   ? 600
                                                                   : 20000);
    RecordingReporter reporter(data_);
    const auto started = std::chrono::steady_clock::now();
    auto reported = report_installer_success(reporter, data_, options_);
    ASSERT_FALSE(reported);
    EXPECT_TRUE(reported.error().starts_with(c.error_start)) << reported.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(read_file(installer_result_path(data_)), before);
    EXPECT_EQ(reporter.queued(), 0u);
  }
}

TEST_F(MsiResultTest, SameBootPendingRecordsTheBlockInGateAndResult) {
  write_gate("child_exited", true);
  write_result("installing");
  tool("echo 'OSTREL_REBOOT_CONFIRM|PENDING'");
  RecordingReporter reporter(data_);
  ASSERT_TRUE(report_installer_success(reporter, data_, options_));
  ASSERT_TRUE(report_installer_success(reporter, data_, options_));
  ASSERT_EQ(reporter.delivered.size(), 1u);
  EXPECT_EQ(reporter.delivered[0].phase, "activating");
  EXPECT_EQ(reporter.delivered[0].error_message, kSameBootReason);
  EXPECT_NE(read_file(installer_gate_path(data_)).find(std::string(kSameBootReason)), std::string::npos);
  EXPECT_TRUE(tray_runtime::UPDATING.load());
}

TEST_F(MsiResultTest, ResultsLeftToOtherSteps) {
  RecordingReporter reporter(data_);
  write_gate("child_exited", true);
  write_result("failed");
  EXPECT_TRUE(report_installer_success(reporter, data_, options_));
  write_gate("launching", true);
  write_result("succeeded");
  EXPECT_TRUE(report_installer_success(reporter, data_, options_)) << "the child may still run";
  EXPECT_EQ(reporter.queued(), 0u);
  EXPECT_TRUE(fs::exists(installer_result_path(data_)));
  fs::remove(installer_gate_path(data_));
  EXPECT_EQ(report_installer_success(reporter, data_, options_).error(),
            "installer result has no durable launch/child-exit gate");
}

}  // namespace
}  // namespace ostrel::service
