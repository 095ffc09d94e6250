#include "update/installer_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "eventually.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "support/event_log.hpp"
#include "support/installer_fixtures.hpp"
#include "temp_dir.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_identity.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace au = core::agent_update;
namespace pf = platform;
using ostrel::testing::read_file;
using ostrel::testing::ScopedHostRoot;
using ostrel::testing::write_file;

const std::string& kSha = testing::kTestArtifactSha256;
const std::string& kThumb = testing::kTestSignerThumbprint;
const std::string kNonce = std::string(32, 'c');
constexpr std::uint64_t kCreated = 133'000'000'000'000'000ULL;
const std::u16string kImage = u"C:\\ProgramData\\updates\\ostrel-agent-provision-update.exe";

// A child that exits when told, with the code given.
class FakeChild final : public pf::DetachedProcess {
 public:
  std::uint32_t id() const override { return 4242; }
  Result<std::optional<std::uint32_t>, pf::ProcessError> try_exit_code() override {
    ++polls;
    if (fail_status.exchange(false)) return fail(pf::ProcessError{pf::kProcessErrorAccessDenied});
    std::lock_guard lock(mu);
    return code;
  }
  Result<pf::ProcessTimes, pf::ProcessError> times() override { return pf::ProcessTimes{kCreated, 0, 0, 0}; }
  Result<std::u16string, pf::ProcessError> image_path() override { return kImage; }
  Result<bool, pf::ProcessError> wait(std::chrono::milliseconds) override { return true; }
  void exit(std::uint32_t c) {
    std::lock_guard lock(mu);
    code = c;
  }
  std::mutex mu;
  std::optional<std::uint32_t> code;
  std::atomic<bool> fail_status{false};
  std::atomic<int> polls{0};
};

class InstallerMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = platform::default_data_directory();
    fs::create_directories(installer_updates_directory(data_));
  }
  static au::UpdateManifest manifest() { return testing::test_update_manifest(); }
  void make_bound_gate(FakeChild& child) {
    ASSERT_TRUE(create_installer_launch_gate(data_, installer_identity(manifest())));
    ASSERT_TRUE(record_installer_child_identity(data_, manifest(), child.id(), child));
  }
  InstallerWatch watch(std::optional<std::string> nonce = kNonce) {
    InstallerWatch w;
    w.report_failure = [this](std::string_view job, std::string_view version, std::string_view error) {
      reports.push_back(std::string(job) + "|" + std::string(version) + "|" + std::string(error));
      return report_outcome;
    };
    w.data_directory = data_;
    w.job_id = "job-1";
    w.version = "0.3.0";
    w.nonce = std::move(nonce);
    w.guard = guard;
    auto clocks = clock.clocks();
    w.clock = clocks.monotonic;
    w.sleeper = clocks.sleeper;
    return w;
  }
  void write_phase_journal(const std::string& lines) {
    write_file(*installer_phase_path(data_, "job-1", kNonce), lines);
  }
  static std::string phase_line(std::string_view phase, std::string_view nonce = kNonce) {
    return R"({"job_id":"job-1","nonce":")" + std::string(nonce) + R"(","phase":")" + std::string(phase) +
           R"(","version":"0.3.0"})" + "\n";
  }
  json::Value file_json(const fs::path& p) { return *json::parse(read_file(p)); }
  std::vector<std::string> log() const { return testing::event_log_messages(host_.program_data()); }

  ScopedHostRoot host_;
  fs::path data_;
  core::FakeClock clock;
  InstallerActiveGuard guard = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> reports;
  Status<std::string> report_outcome;
};

TEST_F(InstallerMonitorTest, PhaseJournalReading) {
  const std::string ok = phase_line("invoke_msi");
  EXPECT_EQ(parse_installer_phase(ok, "job-1", "0.3.0", kNonce), "invoke_msi");
  EXPECT_EQ(parse_installer_phase(ok + phase_line("not_a_phase"), "job-1", "0.3.0", kNonce), "invoke_msi");
  EXPECT_EQ(parse_installer_phase(ok + phase_line("msiexec_spawned", std::string(32, 'd')), "job-1", "0.3.0", kNonce),
            "invoke_msi")
      << "a line for another nonce is ignored";
  EXPECT_EQ(parse_installer_phase(ok + R"({"job_id":"job-1","nonce":")" + kNonce + R"(","phase":"msiexec_spawned")",
                                  "job-1", "0.3.0", kNonce),
            "invoke_msi")
      << "a partial last line is not read";
  EXPECT_EQ(parse_installer_phase("garbage\n" + ok, "job-1", "0.3.0", kNonce), "invoke_msi");
  EXPECT_FALSE(parse_installer_phase(ok.substr(0, ok.size() - 1), "job-1", "0.3.0", kNonce));
  std::string big = ok;
  big.resize(4097, '\n');
  EXPECT_FALSE(parse_installer_phase(big, "job-1", "0.3.0", kNonce));
  big.resize(4096);
  EXPECT_EQ(parse_installer_phase(big, "job-1", "0.3.0", kNonce), "invoke_msi");

  EXPECT_FALSE(installer_phase_path(data_, "job/1", kNonce));
  EXPECT_FALSE(installer_phase_path(data_, "job-1", std::string(31, 'c')));
  EXPECT_EQ(installer_phase_path(data_, "job-1", kNonce)->parent_path(), installer_updates_directory(data_));

  const fs::path journal = *installer_phase_path(data_, "job-1", kNonce);
  write_file(journal, ok);
  EXPECT_EQ(read_installer_phase_journal(journal), ok);
  fs::create_hard_link(journal, data_ / "second-name");
  EXPECT_FALSE(read_installer_phase_journal(journal)) << "a second hard link";
  fs::remove(data_ / "second-name");
  fs::rename(installer_updates_directory(data_), data_ / "real-updates");
  fs::create_directory_symlink(data_ / "real-updates", installer_updates_directory(data_));
  EXPECT_FALSE(read_installer_phase_journal(journal)) << "a link on the way";
}

TEST_F(InstallerMonitorTest, ExitCodeText) {
  EXPECT_EQ(installer_exit_code_text(1603), "1603");
  EXPECT_EQ(installer_exit_code_text(0), "0");
  EXPECT_EQ(installer_exit_code_text(0xC0000005u), "0xC0000005");
  EXPECT_EQ(installer_exit_code_text(0xFFFFFFFFu), "0xFFFFFFFF");
}

TEST_F(InstallerMonitorTest, HandledReceiptMovesGateAndDeletesJournal) {
  FakeChild child;
  make_bound_gate(child);
  write_file(installer_result_path(data_), R"({"job_id":"job-1","version":"0.3.0","release_id":"rel-1",)"
                                           R"("platform":"windows-x86_64","channel":"stable","force_downgrade":false,)"
                                           R"("status":"installing","artifact_sha256":")" + kSha +
                                               R"(","signer_thumbprint":")" + kThumb + R"("})");
  write_phase_journal(phase_line("persist_result"));
  child.exit(0);
  monitor_installer_child_until_exit(child, watch());
  EXPECT_FALSE(guard->load());
  EXPECT_EQ(*string_member(file_json(installer_gate_path(data_)), "status"), "child_exited");
  EXPECT_FALSE(fs::exists(*installer_phase_path(data_, "job-1", kNonce)));
  EXPECT_TRUE(reports.empty());
}

TEST_F(InstallerMonitorTest, ExitWithoutReceiptWritesFailureReceiptNamingThePhase) {
  FakeChild child;
  make_bound_gate(child);
  write_phase_journal(phase_line("invoke_msi") + phase_line("unknown_step"));
  child.exit(1603);
  monitor_installer_child_until_exit(child, watch());
  const json::Value receipt = file_json(installer_result_path(data_));
  EXPECT_EQ(*string_member(receipt, "error"),
            "installer process exited before reporting completion during phase invoke_msi (exit code 1603)");
  EXPECT_EQ(*string_member(receipt, "status"), "failed");
  EXPECT_EQ(*string_member(receipt, "artifact_binding_signer_thumbprint"), kThumb);
  EXPECT_TRUE(installer_launch_gate_matches_result(file_json(installer_gate_path(data_)), receipt));
  EXPECT_EQ(*string_member(file_json(installer_gate_path(data_)), "status"), "child_exited");
  EXPECT_FALSE(fs::exists(*installer_phase_path(data_, "job-1", kNonce)));
}

TEST_F(InstallerMonitorTest, LegacyJournalIsReadButKept) {
  FakeChild child;
  make_bound_gate(child);
  write_file(*legacy_installer_phase_path(data_, "job-1", kNonce), phase_line("verify_service"));
  child.exit(0xC0000005u);
  monitor_installer_child_until_exit(child, watch());
  EXPECT_EQ(*string_member(file_json(installer_result_path(data_)), "error"),
            "installer process exited before reporting completion during phase verify_service (exit code 0xC0000005)");
  EXPECT_TRUE(fs::exists(*legacy_installer_phase_path(data_, "job-1", kNonce)));
}

TEST_F(InstallerMonitorTest, ForeignResultFallsBackToDirectReport) {
  FakeChild child;
  make_bound_gate(child);
  write_file(installer_result_path(data_), R"({"job_id":"other","status":"failed"})");
  write_phase_journal("{}\n");  // yields no phase: stays
  child.exit(2);
  report_outcome = fail(std::string("outbox full"));
  monitor_installer_child_until_exit(child, watch());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "job-1|0.3.0|installer process exited before reporting completion (exit code 2)");
  EXPECT_EQ(*string_member(file_json(installer_gate_path(data_)), "status"), "launching");
  EXPECT_TRUE(fs::exists(*installer_phase_path(data_, "job-1", kNonce)));
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Ostrel installer child failure remains reportable from durable outbox: outbox full"),
            lines.end());
}

TEST_F(InstallerMonitorTest, LongRunningChildLogsOnceAndIsNeverEnded) {
  FakeChild child;
  make_bound_gate(child);
  child.fail_status = true;
  clock.set_real_pause(std::chrono::microseconds(0));
  std::thread ender([&] {
    while (clock.slept() < std::chrono::minutes(10)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    child.exit(0);
  });
  write_file(installer_result_path(data_), R"({"job_id":"job-1","version":"0.3.0","release_id":"rel-1",)"
                                           R"("platform":"windows-x86_64","channel":"stable","force_downgrade":false,)"
                                           R"("status":"succeeded","artifact_sha256":")" + kSha +
                                               R"(","signer_thumbprint":")" + kThumb + R"("})");
  monitor_installer_child_until_exit(child, watch(std::nullopt));
  ender.join();
  const auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Ostrel installer child exceeded the watchdog window for job job-1; it remains active and monitored"),
            1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Ostrel installer child status is temporarily"); }),
            1);
  EXPECT_GE(clock.slept(), std::chrono::minutes(10));
}

TEST_F(InstallerMonitorTest, MonitorThreadHandoff) {
  FakeChild* raw = nullptr;
  {
    auto monitor = InstallerChildMonitor::start(watch());
    ASSERT_TRUE(monitor);
  }  // dropped without a child: the thread ends and touches nothing
  EXPECT_TRUE(guard->load());
  guard->store(false);
  auto monitor = InstallerChildMonitor::start(watch());
  ASSERT_TRUE(monitor);
  auto child = std::make_unique<FakeChild>();
  raw = child.get();
  make_bound_gate(*raw);
  raw->exit(5);
  monitor->submit(std::move(child), guard);
  ASSERT_TRUE(ostrel::testing::eventually([&] { return fs::exists(installer_result_path(data_)); }));
  ASSERT_TRUE(ostrel::testing::eventually([&] { return !guard->load(); }));
}

// --- Re-attachment after a restart

class InstallerRecoveryTest : public InstallerMonitorTest {
 protected:
  void SetUp() override {
    InstallerMonitorTest::SetUp();
    FakeChild child;
    make_bound_gate(child);
    pf::FakeProcess p;
    p.times = pf::ProcessTimes{kCreated, 0, 0, 0};
    p.image_path = kImage;
    table.add(4242, 1, u"tool.exe", p);
  }
  RecoveryOptions options() { return RecoveryOptions{&table, std::chrono::milliseconds(5)}; }
  std::string gate_status() { return *string_member(file_json(installer_gate_path(data_)), "status"); }
  pf::FakeProcessTable table;
};

TEST_F(InstallerRecoveryTest, LiveChildIsWaitedForAndSettled) {
  ASSERT_TRUE(recover_installer_child_watch(data_, guard, options()));
  EXPECT_TRUE(guard->load());
  EXPECT_EQ(gate_status(), "launching");
  table.end(4242);
  ASSERT_TRUE(ostrel::testing::eventually([&] { return !guard->load(); }));
  EXPECT_EQ(gate_status(), "child_exited");
  EXPECT_EQ(*string_member(file_json(installer_result_path(data_)), "error"),
            "installer child exited after service restart without a durable terminal result");
}

TEST_F(InstallerRecoveryTest, GoneOrReusedPidSettlesAtOnce) {
  table.remove(4242);
  ASSERT_TRUE(recover_installer_child_watch(data_, guard, options()));
  EXPECT_FALSE(guard->load());
  EXPECT_EQ(gate_status(), "child_exited");
}

TEST_F(InstallerRecoveryTest, ReusedPidSettlesAtOnce) {
  pf::FakeProcess other;
  other.times = pf::ProcessTimes{kCreated + 1, 0, 0, 0};
  other.image_path = kImage;
  table.reuse(4242, other);
  ASSERT_TRUE(recover_installer_child_watch(data_, guard, options()));
  EXPECT_FALSE(guard->load());
  EXPECT_EQ(gate_status(), "child_exited");
}

TEST_F(InstallerRecoveryTest, OtherImageOrBrokenGateBlocksRecovery) {
  pf::FakeProcess other;
  other.times = pf::ProcessTimes{kCreated, 0, 0, 0};
  other.image_path = u"C:\\Windows\\notepad.exe";
  table.reuse(4242, other);
  EXPECT_EQ(recover_installer_child_watch(data_, guard, options()).error(),
            "recovered PID and creation time resolve to an unexpected executable image");
  EXPECT_TRUE(guard->load());
  EXPECT_EQ(gate_status(), "launching");

  json::Value g = file_json(installer_gate_path(data_));
  *g.find("child_pid") = json::Value(0);
  write_file(installer_gate_path(data_), *json::write_canonical(g));
  EXPECT_EQ(recover_installer_child_watch(data_, guard, options()).error(),
            "installer launch gate has no durable child PID; operator recovery is required");
  *g.find("child_pid") = json::Value(4'294'967'296ULL);
  write_file(installer_gate_path(data_), *json::write_canonical(g));
  EXPECT_EQ(recover_installer_child_watch(data_, guard, options()).error(),
            "installer launch gate has no durable child PID; operator recovery is required");
}

TEST_F(InstallerRecoveryTest, ForeignJournalKeepsEverything) {
  write_file(installer_updates_directory(data_) / "transaction.json",
             R"({"job_id":"job-9","release_id":"rel-1","old_version":"0.2.132","old_sha256":"x","new_version":"0.3.0",)"
             R"("new_sha256":"y","phase":"committed","updated_at_ms":1})");
  table.remove(4242);
  auto settled = recover_installer_child_watch(data_, guard, options());
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(),
            "update journal does not match recovered child gate (journal job=job-9, version=0.3.0, release=rel-1); "
            "preserving both for operator recovery");
  EXPECT_TRUE(guard->load());
  EXPECT_EQ(gate_status(), "launching");
  EXPECT_FALSE(fs::exists(installer_result_path(data_)));
}

TEST_F(InstallerRecoveryTest, PastLaunchingReleasesTheGuard) {
  FakeChild child;
  ASSERT_TRUE(mark_installer_launch_gate_child_exited(data_, "job-1", "0.3.0", child.id(), child));
  ASSERT_TRUE(recover_installer_child_watch(data_, guard, options()));
  EXPECT_FALSE(guard->load());
}

}  // namespace
}  // namespace ostrel::service
