#include "update/update_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "update/agent_update/download.hpp"
#include "code_signing.hpp"
#include "trust/digest.hpp"
#include "eventually.hpp"
#include "update/installer_launch.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "update/installer_gate.hpp"
#include "msi_packages.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "tray_runtime/update_flag.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace au = core::agent_update;
using namespace std::chrono_literals;
using ostrel::testing::ScopedHostRoot;
using ostrel::testing::write_file;

const std::string kDigest = std::string(64, 'f');

au::UpdateManifest manifest(std::string version, std::string extension = ".zip", bool force = false) {
  au::UpdateManifest m;
  m.job_id = "job-1";
  m.release_id = "rel-1";
  m.version = std::move(version);
  m.platform = "windows-x86_64";
  m.channel = "stable";
  m.artifact.url = "/artifacts/sha256-" + std::string(64, 'a') + extension;
  m.artifact.sha256 = std::string(64, 'a');
  m.artifact.size_bytes = 10;
  if (extension == ".msi") m.artifact.signer_thumbprint = std::string(40, 'b');
  m.force_downgrade = force;
  return m;
}

// Scripted checks and deliveries; records what the worker asked for.
class FakeClient final : public UpdateWorkerClient {
 public:
  // The fixture's data directory, set in its SetUp.
  explicit FakeClient(const fs::path& data) : data_(data) {}
  Result<au::UpdateReport, std::string> queue_report(au::UpdateReport r) const override {
    return au::ReportOutbox::open(data_)->enqueue_or_reuse(std::move(r));
  }
  Status<std::string> flush_reports() const override {
    ++flushes;
    if (flush_error) return fail(*flush_error);
    return {};
  }
  Result<au::UpdateCheck, std::string> poll(std::string_view version, std::string_view sha) const override {
    polled_version = std::string(version);
    polled_sha = std::string(sha);
    ++polls;
    if (checks.empty()) return au::UpdateCheck{};
    auto next = std::move(checks.front());
    checks.pop_front();
    return next;
  }
  Result<fs::path, std::string> download_artifact(const au::UpdateManifest& m) const override {
    ++downloads;
    if (download_error) return fail(*download_error);
    return au::download_paths(data_, m).final_path;
  }
  Status<std::string> record_phase(std::string_view, std::string_view, std::string_view phase, std::string_view status,
                                   std::optional<std::string_view> error) const override {
    phases.push_back(std::string(phase) + "/" + std::string(status) + (error ? ":" + std::string(*error) : ""));
    return {};
  }
  Status<std::string> launch_msi(const fs::path& package, const au::UpdateManifest& m,
                                 const InstallerActiveGuard& guard) const override {
    launches.push_back("msi");
    if (msi_launcher) return msi_launcher(package, m, guard);
    guard->store(true);
    return {};
  }
  Status<std::string> launch_package(const fs::path&, const au::UpdateManifest&, std::string_view,
                                     const InstallerActiveGuard& guard) const override {
    launches.push_back("zip");
    guard->store(true);
    return {};
  }

  // The real launch, when set.
  std::function<Status<std::string>(const fs::path&, const au::UpdateManifest&, const InstallerActiveGuard&)>
      msi_launcher;
  mutable std::deque<Result<au::UpdateCheck, std::string>> checks;
  std::optional<std::string> flush_error;
  std::optional<std::string> download_error;
  mutable int polls = 0;
  mutable int flushes = 0;
  mutable int downloads = 0;
  mutable std::string polled_version;
  mutable std::string polled_sha;
  mutable std::vector<std::string> phases;
  mutable std::vector<std::string> launches;

 private:
  const fs::path& data_;
};

class UpdateWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = platform::default_data_directory();
    fs::create_directories(installer_updates_directory(data_));
    tray_runtime::set_updating(false);
  }
  UpdateWorker worker() {
    UpdateWorkerOptions options;
    options.clocks = clock_.clocks();
    return UpdateWorker(client_, data_, kDigest, stop_, options);
  }
  std::chrono::seconds until_next(const UpdateWorker& w) const {
    return std::chrono::duration_cast<std::chrono::seconds>(w.next_poll() - clock_.monotonic_now());
  }
  std::vector<std::string> log() const { return testing::event_log_messages(host_.program_data()); }
  bool logged(std::string_view line) const {
    const auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Wall time whose sub-second part is `nanos`, so the jitter is nanos mod 20 or 60.
  void set_jitter_nanos(std::int64_t nanos) {
    clock_.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000} +
                                                          std::chrono::nanoseconds{nanos}});
  }

  ScopedHostRoot host_;
  fs::path data_;
  core::FakeClock clock_;
  std::atomic<bool> stop_{false};
  FakeClient client_{data_};
};

TEST_F(UpdateWorkerTest, FailedChecksBackOffUpTo1800SecondsAndOneSuccessResets) {
  set_jitter_nanos(59);  // the largest failure jitter
  UpdateWorker w = worker();
  const std::int64_t expected[] = {119, 179, 299, 539, 1019, 1800, 1800, 1800, 1800, 1800, 1800, 1800};
  for (const std::int64_t seconds : expected) {
    client_.checks.push_back(fail(std::string("connection failed")));
    clock_.advance(w.next_poll() - clock_.monotonic_now());
    ASSERT_TRUE(w.pass());
    EXPECT_EQ(until_next(w).count(), seconds) << "after " << w.failures() << " failures";
  }
  EXPECT_TRUE(logged("Ostrel update poll deferred: connection failed"));

  set_jitter_nanos(0);
  std::vector<std::int64_t> plain;
  for (std::uint32_t n = 1; n <= 8; ++n) plain.push_back(check_failure_delay(n, clock_.wall_now()).count());
  EXPECT_EQ(plain, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1800, 1800, 1800}));

  set_jitter_nanos(19 + 40);  // 59 for failures, 19 for successes
  clock_.advance(w.next_poll() - clock_.monotonic_now());
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(w.failures(), 0u);
  EXPECT_EQ(until_next(w).count(), 60 + 19);
  EXPECT_EQ(wall_clock_jitter(std::chrono::system_clock::time_point{-1s}, 60).count(), 0) << "before 1970";
}

TEST_F(UpdateWorkerTest, TheFirstPassChecksAtOnceAndALaunchWaits900Seconds) {
  set_jitter_nanos(0);
  UpdateWorker w = worker();
  client_.checks.push_back(au::UpdateCheck{0, manifest("0.2.133")});
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.polls, 1);
  EXPECT_EQ(client_.polled_version, "0.2.132");
  EXPECT_EQ(client_.polled_sha, kDigest);
  EXPECT_EQ(client_.launches, (std::vector<std::string>{"zip"}));
  EXPECT_EQ(client_.phases, (std::vector<std::string>{"available/in_progress", "downloading/in_progress",
                                                      "verified/in_progress", "staged/in_progress"}));
  EXPECT_EQ(until_next(w).count(), 900);
  EXPECT_TRUE(tray_runtime::UPDATING.load()) << "the flag stays raised after a launch";
  EXPECT_TRUE(logged("Ostrel update installer launched for version 0.2.133"));

  // Not due: the next pass does not check.
  clock_.advance(15s);
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.polls, 1);
}

TEST_F(UpdateWorkerTest, ARefusedDeliveryWith409ForcesTheCheck) {
  set_jitter_nanos(0);
  UpdateWorker w = worker();
  ASSERT_TRUE(w.pass());
  ASSERT_EQ(client_.polls, 1);
  client_.flush_error = "encrypted update API returned HTTP 500";
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.polls, 1) << "another delivery error does not force it";
  client_.flush_error = "report 4: encrypted update API returned HTTP 409";
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.polls, 2);
  EXPECT_TRUE(logged("Ostrel update report delivery deferred: report 4: encrypted update API returned HTTP 409"));
}

TEST_F(UpdateWorkerTest, ManifestDecisions) {
  struct Case {
    const char* name;
    au::UpdateManifest manifest;
    std::vector<std::string> phases;  // what was reported
    std::vector<std::string> launches;
    const char* log_line;  // nullptr: none expected
  };
  const std::string rejected = "failed/failed:" + std::string(kForceDowngradeUnavailable);
  const std::vector<std::string> zip_phases = {"available/in_progress", "downloading/in_progress",
                                               "verified/in_progress", "staged/in_progress"};
  std::vector<std::string> msi_phases = zip_phases;
  msi_phases.push_back("activating/in_progress");
  const Case cases[] = {
      {"same version", manifest("0.2.132"), {}, {}, nullptr},
      {"beyond 64 bits", manifest("18446744073709551616.0.0"), {}, {}, nullptr},
      {"older", manifest("0.2.131"), {"failed/failed:server offered a downgrade; update rejected"}, {},
       "Ostrel update rejected: server offered a downgrade; update rejected"},
      {"four-part ZIP", manifest("0.2.132.0"), zip_phases, {"zip"}, nullptr},
      {"four-part MSI", manifest("0.2.133.1", ".msi"), {}, {},
       "Ostrel update dropped: MSI manifest version 0.2.133.1 is not a Windows Installer product version"},
      {"forced MSI downgrade", manifest("0.2.131", ".msi", true), msi_phases, {"msi"}, nullptr},
      {"forced ZIP downgrade", manifest("0.2.131", ".zip", true), {rejected}, {}, nullptr},
      {"forced to the same version", manifest("0.2.132", ".msi", true), {rejected}, {}, nullptr},
      {"forced to a part above 65535", manifest("0.65536.1", ".msi", true), {rejected}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_.phases.clear();
    client_.launches.clear();
    UpdateWorker w = worker();
    client_.checks.push_back(au::UpdateCheck{0, c.manifest});
    if (c.manifest.artifact.url.ends_with(".msi")) client_.checks.push_back(au::UpdateCheck{0, c.manifest});
    write_file(au::download_paths(data_, c.manifest).partial_path, "part");
    ASSERT_TRUE(w.pass());
    client_.checks.clear();
    EXPECT_EQ(client_.phases, c.phases);
    EXPECT_EQ(client_.launches, c.launches);
    if (c.log_line != nullptr) {
      EXPECT_TRUE(logged(c.log_line));
    }
    if (std::string(c.name) == "older") {
      EXPECT_FALSE(fs::exists(au::download_paths(data_, c.manifest).partial_path));
    }
  }
}

TEST_F(UpdateWorkerTest, AChangedMsiManifestBeforeActivationFailsThePreparation) {
  UpdateWorker w = worker();
  au::UpdateManifest changed = manifest("0.2.133", ".msi");
  changed.artifact.size_bytes = 11;
  client_.checks.push_back(au::UpdateCheck{0, manifest("0.2.133", ".msi")});
  client_.checks.push_back(au::UpdateCheck{0, changed});
  ASSERT_TRUE(w.pass());
  EXPECT_TRUE(client_.launches.empty());
  EXPECT_EQ(client_.phases.back(), "failed/failed:active MSI manifest changed before activation");
  EXPECT_TRUE(logged("Ostrel update preparation failed: active MSI manifest changed before activation"));
  EXPECT_FALSE(tray_runtime::UPDATING.load());
  EXPECT_FALSE(w.guard()->load());
}

TEST_F(UpdateWorkerTest, AResultEntryOrAnActiveInstallerBlocksEveryManifest) {
  fs::create_directory(installer_result_path(data_));  // a directory: a check error, no log line
  UpdateWorker w = worker();
  client_.checks.push_back(au::UpdateCheck{0, manifest("0.2.133")});
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.flushes, 0) << "no delivery before the check while blocked";
  EXPECT_EQ(client_.downloads, 0);
  EXPECT_TRUE(logged("Ostrel update remains blocked by an active installer or unprocessed installer result"));
  EXPECT_EQ(until_next(w).count() / 20, 3) << "60 s plus jitter";
  fs::remove(installer_result_path(data_));

  w.guard()->store(true);
  clock_.advance(w.next_poll() - clock_.monotonic_now());
  client_.checks.push_back(au::UpdateCheck{0, manifest("0.2.133")});
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.downloads, 0);
}

TEST_F(UpdateWorkerTest, AGateThatCannotBeReattachedBlocksTheWholeRun) {
  write_file(installer_gate_path(data_),
             R"({"artifact_sha256":")" + std::string(64, 'a') +
                 R"(","channel":"stable","force_downgrade":false,"job_id":"job-1","launch_gate_version":1,)"
                 R"("platform":"windows-x86_64","release_id":"rel-1","status":"launching","version":"0.3.0"})");
  UpdateWorker w = worker();
  w.recover();
  EXPECT_TRUE(w.guard()->load());
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with(
      "Ostrel installer recovery is blocked; no new update can launch. Inspect the protected "
      "updates/installer-launch-gate.json receipt and follow the Agent installer recovery runbook. Cause: "))
      << lines.back();
  fs::remove(installer_gate_path(data_));
  client_.checks.push_back(au::UpdateCheck{0, manifest("0.2.133")});
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.downloads, 0) << "refused although the gate is gone";
}

TEST_F(UpdateWorkerTest, AStopDuringTheWaitIsSeenWithin250Milliseconds) {
  struct StoppingSleeper final : core::Sleeper {
    std::atomic<bool>* stop;
    int calls = 0;
    std::chrono::nanoseconds slept{0};
    void sleep_for(std::chrono::nanoseconds d) override {
      slept += d;
      if (++calls == 7) core::request_stop(*stop);
    }
  } sleeper;
  sleeper.stop = &stop_;
  UpdateWorkerOptions options;
  options.clocks = clock_.clocks();
  options.clocks.sleeper = &sleeper;
  UpdateWorker stopping(client_, data_, kDigest, stop_, options);
  EXPECT_FALSE(stopping.wait());
  EXPECT_EQ(sleeper.slept, 7 * 250ms);
  EXPECT_FALSE(stopping.pass()) << "a pass does nothing once stopped";

  stop_ = false;
  sleeper.calls = -1000;
  sleeper.slept = {};
  EXPECT_TRUE(stopping.wait());
  EXPECT_EQ(sleeper.slept, 15s);
}

// A Windows Installer update from the check to its commit: the staged
// provisioning tool's double installs the signed package and asks for a
// reboot; "confirm-reboot" answers PENDING, then VERIFIED.
TEST_F(UpdateWorkerTest, AnMsiUpdateIsLaunchedWaitsForItsRebootAndIsCommittedOnce) {
  ASSERT_TRUE(ostrel::testing::provision_machine());
  ASSERT_TRUE(ostrel::testing::install_msiexec_standin());
  const fs::path install = host_.root() / "Program Files" / "Ostrel Agent";
  fs::create_directories(install);
  fs::copy_file(OSTREL_PROVISION_DOUBLE, install / std::string(kInstalledProvisioningTool));
  ostrel::testing::CodeSigningAuthority authority(host_.root() / "ca", "Ostrel Release");
  fs::create_directories(platform::standin_facts::authenticode_trust_roots().parent_path());
  fs::copy_file(authority.root_certificate(), platform::standin_facts::authenticode_trust_roots());
  const fs::path unsigned_package = ostrel::testing::build_test_msi(host_.root() / "build", "OstrelAgent", "0.2.133");
  ASSERT_FALSE(unsigned_package.empty());
  au::UpdateManifest m = manifest("0.2.133", ".msi");
  const fs::path msi = au::download_paths(data_, m).final_path;
  fs::create_directories(msi.parent_path());
  ASSERT_TRUE(authority.sign(unsigned_package, msi));
  m.artifact.sha256 = *core::sha256_file_hex(msi);
  m.artifact.signer_thumbprint = authority.signer_thumbprint();
  write_file(host_.root() / "provision-double.json",
             R"({"outcome":"reboot_pending","confirm_reboot":["PENDING","VERIFIED"]})");

  client_.msi_launcher = [&](const fs::path& package, const au::UpdateManifest& launched,
                             const InstallerActiveGuard& guard) {
    InstallerLaunchHooks hooks;
    hooks.installation_directory = install;
    hooks.report_failure = [](std::string_view, std::string_view, std::string_view) { return Status<std::string>(); };
    return launch_msi_update(package, launched, guard, hooks);
  };
  UpdateWorkerOptions options;
  options.clocks = clock_.clocks();
  options.outcome.provisioning_tool = install / std::string(kInstalledProvisioningTool);
  UpdateWorker w(client_, data_, kDigest, stop_, options);

  ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)},
                                          {"OSTREL_HOST_ROOT", host_.root().string()}});
  client_.checks.push_back(au::UpdateCheck{0, m});
  client_.checks.push_back(au::UpdateCheck{0, m});  // the check before activation
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(client_.polls, 2);
  EXPECT_EQ(client_.phases.back(), "activating/in_progress");
  EXPECT_EQ(until_next(w).count(), 900);
  ASSERT_TRUE(ostrel::testing::eventually([&] {
    return ostrel::testing::read_file(installer_gate_path(data_)).find("\"child_exited\"") != std::string::npos;
  })) << "the monitor settled the child's exit";

  auto queued = [&] {
    std::vector<std::string> phases;
    const auto paths = au::ReportOutbox::open(data_)->report_paths();
    for (const fs::path& path : *paths) {
      auto report = au::parse_update_report(ostrel::testing::read_file(path));
      phases.push_back(report->phase + "/" + (report->percent ? std::to_string(*report->percent) : "-"));
    }
    return phases;
  };
  for (int pass = 0; pass < 2; ++pass) {
    clock_.advance(15s);
    ASSERT_TRUE(w.pass());
  }
  EXPECT_EQ(queued(), (std::vector<std::string>{"reboot_pending/100", "committed/100"}));
  for (const fs::path& gone : {installer_gate_path(data_), installer_result_path(data_), msi,
                               installer_updates_directory(data_) / std::string(kStagedProvisioningTool)}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& entry : fs::directory_iterator(installer_updates_directory(data_))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("recovery-")) << entry.path();
  }
  EXPECT_EQ(ostrel::testing::read_file(host_.root() / "drive_c" / "Program Files" / "OstrelAgent" / "OstrelAgent.txt"),
            "OstrelAgent 0.2.133\n")
      << "installed through the msiexec.exe stand-in";
  std::vector<std::string> confirmations;
  std::istringstream calls(ostrel::testing::read_file(host_.root() / "provision-double-calls.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    if (line.find("\"confirm-reboot\"") != std::string::npos) confirmations.push_back(line.substr(0, line.find(",\"env\"")));
  }
  EXPECT_EQ(confirmations, (std::vector<std::string>(2, R"({"args":["confirm-reboot","job-1"])")));
  clock_.advance(15s);
  ASSERT_TRUE(w.pass());
  EXPECT_EQ(queued().size(), 2u) << "nothing more";
}

}  // namespace
}  // namespace ostrel::service
