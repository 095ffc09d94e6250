// One signed MSI update end to end through the staged provisioning tool: a
// host root where the msiexec.exe stand-in installed agent package 1.0.0
// (the test service as the agent, proving health through "ready.json"), the
// tool copied to "updates/ostrel-agent-provision-update.exe" and started as
// the service's update worker starts it, then "confirm-reboot" after a
// reboot made by rewriting the stand-in's boot id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <thread>

#include "agent_msi.hpp"
#include "base/clock.hpp"
#include "code_signing.hpp"
#include "eventually.hpp"
#include "installed_product.hpp"
#include "msi_installation.hpp"
#include "msi_packages.hpp"
#include "msi_update.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/file_lock.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"
#include "provisioned_install.hpp"
#include "reboot_confirmation.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"
#include "update_command.hpp"

extern char** environ;

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
namespace pv = provision;
namespace sc = platform::service_control;
using Json = nlohmann::json;

const std::string kNonce = "00112233445566778899aabbccddeeff";

struct Ran {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

class MsiUpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provision_machine().ok());
    ASSERT_TRUE(install_msiexec_standin());
    ASSERT_TRUE(install_powershell_standin());
    fs::create_directories(pf::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(release_.root_certificate(), pf::standin_facts::authenticode_trust_roots());
    write_boot(kOldBoot);
    for (const char* version : {"1.0.0", "1.1.0", "0.9.0"}) package(version);
    ASSERT_EQ(msiexec({"/i", package("1.0.0").string(), "/qn", "/norestart"}), 0u);
    ASSERT_TRUE(sc::start_service("OstrelAgent").ok());
    ASSERT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
    write_file(data() / "device-identity.json", "{\"state\":\"active\"}");
    fs::create_directories(updates());
    fs::copy_file(OSTREL_PROVISION_TOOL, staged(), fs::copy_options::overwrite_existing);
  }
  void TearDown() override;

  fs::path data() const { return pf::default_data_directory(); }
  fs::path updates() const { return data() / "updates"; }
  fs::path staged() const { return updates() / "ostrel-agent-provision-update.exe"; }
  fs::path result_path() const { return updates() / "installer-result.json"; }

  // Each package signed by the release signer; its agent proves health at
  // once, or never (`healthy` false).
  fs::path package(const std::string& version, bool healthy = true) {
    const std::string name = "agent-" + version + (healthy ? "" : "-silent");
    const fs::path signed_package = pf::drives::system_drive_folder() / "media" / (name + ".msi");
    if (fs::exists(signed_package)) return signed_package;
    AgentMsiSpec spec;
    spec.version = version;
    spec.install_service = true;
    spec.service_host = test_service_binary();
    spec.spawn_shim = fs::path(OSTREL_SPAWN_SHIM);
    spec.release_note = healthy ? Json{{"version", version}, {"ready_after_ms", 100}}.dump()
                                : Json{{"version", version}, {"ready", false}}.dump();
    auto built = build_agent_msi(host_.root() / "build", name, spec);
    EXPECT_TRUE(built) << built.error();
    fs::create_directories(signed_package.parent_path());
    EXPECT_TRUE(release_.sign(*built, signed_package));
    return signed_package;
  }

  std::uint32_t msiexec(const std::vector<std::string>& args) { return run_msiexec(args).value_or(1u); }
  void script_msiexec(const Json& behaviour) { write_file(pf::msi::standin::behaviour_file(), behaviour.dump()); }
  void write_boot(const std::string& boot) { write_file(pf::boot_id_override_file(), boot + "\n"); }

  std::optional<std::string> ready_version() const {
    auto text = pf::read_whole_file(updates() / "ready.json");
    if (!text) return std::nullopt;
    auto j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j["version"].is_string()) return std::nullopt;
    return j["version"].get<std::string>();
  }
  Json result() const { return Json::parse(read_file(result_path())); }
  std::string installed_version() const {
    auto product = pv::installed_agent_product();
    return product ? product->version : product.error();
  }

  pf::ProcessOptions tool(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) const {
    pf::ProcessOptions options;
    options.executable = staged();
    options.arguments = args;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("OSTREL_", 0) == 0) continue;
      environment.push_back(entry);
    }
    environment.push_back("OSTREL_HOST_ROOT=" + host_.root().string());
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    options.environment = environment;
    options.standard_output = pf::StdioSpec::pipe();
    options.standard_error = pf::StdioSpec::pipe();
    return options;
  }
  // A started tool whose output is read meanwhile.
  struct Running {
    pf::StartedProcess started;
    std::optional<pf::BoundedPipeReader> out, err;
    Ran finish() {
      Ran ran;
      ran.code = started.process.wait().code;
      ran.out = out->join().bytes;
      ran.err = err->join().bytes;
      return ran;
    }
  };
  Running start(const pf::ProcessOptions& options) const {
    auto started = pf::start_process(options);
    EXPECT_TRUE(started);
    Running r{std::move(started).value(), std::nullopt, std::nullopt};
    r.out = std::move(pf::BoundedPipeReader::start(std::move(r.started.stdout_pipe), 65536)).value();
    r.err = std::move(pf::BoundedPipeReader::start(std::move(r.started.stderr_pipe), 65536)).value();
    return r;
  }
  Ran run(const pf::ProcessOptions& options) const { return start(options).finish(); }
  std::vector<std::string> update_args(const std::string& version, bool downgrade = false,
                                       std::optional<fs::path> given = std::nullopt,
                                       const std::string& job = "job-1") {
    const fs::path msi = given ? *given : package(version);
    // As the service names it: by its drive.
    return {"update", "--msi", pf::drives::drive_path_of(msi).value_or(""), "--job-id", job, "--version", version,
            "--previous-version", "1.0.0", "--sha256", pv::hash_file_sha256(msi).value(), "--signer-thumbprint", release_.signer_thumbprint(),
            "--force-downgrade", downgrade ? "1" : "0"};
  }
  std::vector<std::string> update_env(bool downgrade = false, const std::string& nonce = kNonce) const {
    return {"OSTREL_UPDATE_RELEASE_ID=rel-7", "OSTREL_UPDATE_PLATFORM=windows-x64", "OSTREL_UPDATE_CHANNEL=stable",
            std::string("OSTREL_UPDATE_FORCE_DOWNGRADE=") + (downgrade ? "1" : "0"),
            "OSTREL_UPDATE_DIAGNOSTIC_NONCE=" + nonce};
  }
  fs::path journal(const std::string& job = "job-1", const std::string& nonce = kNonce) const {
    return updates() / ("update-" + job + "-" + nonce + ".phase.jsonl");
  }
  Ran update(const std::string& version, bool downgrade = false) {
    return run(tool(update_args(version, downgrade), update_env(downgrade)));
  }
  // The stand-ins share this machine's process table with the other tests'
  // hosts, whose installers the confirmation sees as this machine's; it
  // writes nothing when it finds one, so it is asked again.
  Ran confirm() {
    Ran ran;
    for (int attempt = 0; attempt < 100; ++attempt) {
      ran = run(tool({"confirm-reboot", "job-1"}, {}));
      if (ran.err != "Ostrel provisioning failed: a Windows Installer process is still present\n") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return ran;
  }
  std::vector<std::string> recovery_copies() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updates())) {
      if (e.path().filename().string().rfind("recovery-", 0) == 0) names.push_back(e.path().filename().string());
    }
    return names;
  }

  const std::string kOldBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string kNewBoot = "11111111-2222-3333-4444-555555555555";
  ScopedHostRoot host_;
  CodeSigningAuthority release_{host_.root() / "ca", "Ostrel Release"};
};

TEST_F(MsiUpdateRoad, ExitCodeZeroSucceedsAndTheNewVersionRunsHealthy) {
  const Ran ran = update("1.1.0");
  ASSERT_EQ(ran.code, 0u) << ran.err;
  EXPECT_EQ(ran.err, "");
  const Json r = result();
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["msi_contract"], 2);
  EXPECT_EQ(r["reboot_required"], false);
  EXPECT_FALSE(fs::exists(updates() / ("update-job-1-" + kNonce + ".phase.jsonl")));
  EXPECT_TRUE(recovery_copies().empty());
  EXPECT_EQ(installed_version(), "1.1.0");
  EXPECT_TRUE(eventually([&] { return ready_version() == "1.1.0"; }));
  EXPECT_EQ(sc::query_service_status("OstrelAgent")->status.current_state, sc::kServiceRunning);
}

TEST_F(MsiUpdateRoad, ARebootIsPendingUntilTheBootChangesThenVerified) {
  script_msiexec({{"exit_code", 3010}});
  const Ran ran = update("1.1.0");
  ASSERT_EQ(ran.code, 0u) << ran.err;
  const Json r = result();
  EXPECT_EQ(r["status"], "reboot_pending");
  EXPECT_EQ(r["pre_install_boot_id"], kOldBoot);
  EXPECT_TRUE(r["post_install_health_error"].is_null());
  EXPECT_EQ(recovery_copies(), std::vector<std::string>{r["recovery_msi_name"].get<std::string>()});
  const std::string stored = read_file(result_path());

  Ran pending = confirm();
  EXPECT_EQ(pending.code, 0u);
  EXPECT_EQ(pending.out, "OSTREL_REBOOT_CONFIRM|PENDING\n");
  EXPECT_EQ(pending.err, "");

  write_boot(kNewBoot);
  // The agent's next heartbeat carries the new boot.
  ASSERT_TRUE(eventually([&] {
    return read_file(updates() / "ready.json").find(kNewBoot) != std::string::npos;
  }));
  Ran verified = confirm();
  EXPECT_EQ(verified.out, "OSTREL_REBOOT_CONFIRM|VERIFIED\n");
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(verified.code, 0u);
  EXPECT_EQ(read_file(result_path()), stored) << "VERIFIED writes nothing";
}

TEST_F(MsiUpdateRoad, AFailedInstallRestartsThePreviousVersion) {
  for (std::uint32_t code : {1603u, 1618u, 1641u}) {
    SCOPED_TRACE(code);
    fs::remove(result_path());
    script_msiexec({{"exit_code", code}});
    const Ran ran = update("1.1.0");
    EXPECT_EQ(ran.code, 1u);
    EXPECT_EQ(ran.err, "Ostrel provisioning failed: MSI update failed; see the protected update result for the failure code\n");
    const Json r = result();
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["error"], "Windows Installer returned exit code " + std::to_string(code));
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
    EXPECT_EQ(sc::query_service_status("OstrelAgent")->status.current_state, sc::kServiceRunning);
  }
}

// ---- The 480 s bounds, in this process over the same host --------------------------

// The update run's health waits and the reboot confirmation's freshness
// bound on the real host layer (service table, Windows Installer and signer
// stand-ins, files), timed by a clock the test moves: a sleep of the wait
// moves it on at once. It starts a minute ahead of the real clock, so the
// agent's heartbeats, stamped by the real one, pass the freshness check
// before the install but none is ever after the install.
class MsiUpdateBounds : public MsiUpdateRoad {
 protected:
  pv::UpdateContext in_process_update() {
    pv::UpdateContext context;
    context.data_directory = data();
    context.environment = [this](std::string_view name) -> std::optional<std::string> {
      for (const std::string& entry : update_env()) {
        if (entry.starts_with(std::string(name) + "=")) return entry.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    context.perform = [this](const pv::MsiUpdateRequest& request, pv::UpdatePhaseLog* journal, bool& published) {
      return pv::perform_msi_update(request, journal, pv::host_msi_facilities(clock_.clocks()), clock_.clocks(),
                                    &published);
    };
    return context;
  }
  std::uint32_t agent_pid() const {
    auto status = sc::query_service_status("OstrelAgent");
    return status && status->status.current_state == sc::kServiceRunning ? status->process_id : 0;
  }

  core::FakeClock clock_{std::chrono::system_clock::now() + std::chrono::minutes(1)};
};

TEST_F(MsiUpdateBounds, AHealthWaitGivesUpAfter480SecondsAndTheServiceIsStopped) {
  struct Case {
    const char* name;
    std::uint32_t exit_code;
    bool healthy_target;
    std::string error;
    std::string installed;
  };
  const Case cases[] = {
      {"the previous version sends no heartbeat after the failed install", 1603, true,
       "Windows Installer returned exit code 1603; automatic MSI rollback was withheld because service health could "
       "not be proven, and the enrolled identity was preserved",
       "1.0.0"},
      {"the new version never proves health", 0, false,
       "updated service did not report fresh health; automatic MSI rollback was withheld and the enrolled identity "
       "was preserved",
       "1.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) {
      // 1.0.0 running again, with a heartbeat of this run.
      for (const std::string& copy : recovery_copies()) fs::remove(updates() / copy);
      fs::remove(result_path());
      fs::remove(updates() / "ready.json");
      ASSERT_TRUE(sc::start_service("OstrelAgent").ok());
      ASSERT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
    }
    clock_.set_wall(std::chrono::system_clock::now() + std::chrono::minutes(1));
    script_msiexec({{"exit_code", c.exit_code}});
    const auto slept_before = clock_.slept();
    const std::vector<std::string> words = update_args("1.1.0", false, package("1.1.0", c.healthy_target));
    auto ran = pv::run_update(std::span(words).subspan(1), in_process_update());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), std::string(pv::kUpdateFailedText));
    const auto waited = clock_.slept() - slept_before;
    EXPECT_GE(waited, std::chrono::seconds(480));
    EXPECT_LE(waited, std::chrono::seconds(482));
    const Json r = result();
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(installed_version(), c.installed);
    EXPECT_EQ(agent_pid(), 0u) << "stopped before the failure is reported";
    EXPECT_EQ(recovery_copies().size(), 1u) << "kept for the recovery";
    EXPECT_FALSE(fs::exists(updates() / ("update-job-1-" + kNonce + ".phase.jsonl")));
  }
}

// After a reboot the installed target is VERIFIED only while its last
// heartbeat is at most 480 s old by the confirming clock and not in its
// future; otherwise the command fails and leaves the result as it was.
TEST_F(MsiUpdateBounds, ARebootIsVerifiedOnlyWithinTheFreshnessBound) {
  script_msiexec({{"exit_code", 3010}});
  const Ran ran = update("1.1.0");
  ASSERT_EQ(ran.code, 0u) << ran.err;
  write_boot(kNewBoot);
  ASSERT_TRUE(eventually([&] {
    return read_file(updates() / "ready.json").find(kNewBoot) != std::string::npos;
  }));
  // The agent held still, so its marker keeps one heartbeat.
  const pid_t agent = static_cast<pid_t>(agent_pid());
  ASSERT_NE(agent, 0);
  ASSERT_EQ(::kill(agent, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{agent};
  const std::uint64_t heartbeat = Json::parse(read_file(updates() / "ready.json"))["heartbeat_at_ms"];
  const std::string stored = read_file(result_path());

  const std::string stale = "locked target Agent health or boot identity changed before VERIFIED";
  struct Case {
    const char* name;
    std::int64_t clock_after_heartbeat_ms;
    std::optional<std::string> error;  // VERIFIED when none
  };
  const Case cases[] = {
      {"480 s old", 480000, std::nullopt},
      {"one millisecond more", 480001, stale},
      {"a heartbeat one millisecond ahead", -1, stale},
      {"the same millisecond", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_wall_ms(static_cast<std::uint64_t>(static_cast<std::int64_t>(heartbeat) + c.clock_after_heartbeat_ms));
    pv::RebootConfirmationContext context = pv::default_reboot_confirmation_context();
    context.clock = clock_.clocks().wall;
    // The process table is this machine's, not the host root's: a Windows
    // Installer that another test runs meanwhile is waited out.
    Result<pv::RebootConfirmation, std::string> answer = fail(std::string());
    EXPECT_TRUE(eventually([&] {
      answer = pv::confirm_rebooted_msi_update("job-1", context);
      return answer || answer.error() != "a Windows Installer process is still present";
    }));
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, pv::RebootConfirmation::kVerified);
    }
    EXPECT_EQ(read_file(result_path()), stored);
  }
}

// The msiexec.exe stand-in's command lines after SetUp's installation.
std::vector<Json> msiexec_calls_after_setup() {
  std::vector<Json> calls;
  std::istringstream lines(read_file(pf::msi::standin::call_log()));
  for (std::string line; std::getline(lines, line);) calls.push_back(Json::parse(line));
  if (!calls.empty()) calls.erase(calls.begin());
  return calls;
}

TEST_F(MsiUpdateRoad, ADowngradeRunsOnlyWhenAuthorisedAndThenInstallsTheOlderPackage) {
  const Ran refused = update("0.9.0", false);
  EXPECT_EQ(refused.code, 1u);
  EXPECT_EQ(refused.err, "Ostrel provisioning failed: MSI update version does not match its authorized direction\n");
  EXPECT_FALSE(fs::exists(result_path()));
  EXPECT_TRUE(msiexec_calls_after_setup().empty());

  const Ran ran = update("0.9.0", true);
  ASSERT_EQ(ran.code, 0u) << ran.err;
  EXPECT_EQ(ran.err, "");
  const Json r = result();
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["force_downgrade"], true);
  EXPECT_EQ(r["version"], "0.9.0");
  const auto calls = msiexec_calls_after_setup();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], Json({"/i", package("0.9.0").string(), "OSTREL_FORCE_DOWNGRADE=1", "/qn", "/norestart"}));
  EXPECT_EQ(installed_version(), "0.9.0");
  EXPECT_TRUE(recovery_copies().empty());
  EXPECT_TRUE(eventually([&] { return ready_version() == "0.9.0"; }));
  EXPECT_EQ(sc::query_service_status("OstrelAgent")->status.current_state, sc::kServiceRunning);
}

// Polls `done` every millisecond for up to 60 s.
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 60000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The process ids of this host root's running msiexec.exe (the machine's
// process table also lists other tests' hosts).
std::vector<std::uint32_t> msiexec_processes() {
  std::vector<std::uint32_t> pids;
  const std::u16string ours =
      pf::utf16::from_utf8_lossy(pf::system_program_path(pf::SystemProgram::kMsiexec).string());
  auto snapshot = pf::system_process_table().snapshot();
  if (!snapshot) return pids;
  for (const pf::ProcessEntry& e : *snapshot) {
    if (pf::utf16::until_nul(e.exe_file) != u"msiexec.exe") continue;
    auto process = pf::system_process_table().open_limited(e.pid);
    if (!process) continue;
    auto image = (*process)->image_path();
    if (image && *image == ours) pids.push_back(e.pid);
  }
  return pids;
}

void MsiUpdateRoad::TearDown() {
  // A test that failed while the installer hung leaves nothing running.
  for (std::uint32_t pid : msiexec_processes()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)sc::stop_service("OstrelAgent", std::chrono::seconds(60));
}

TEST_F(MsiUpdateRoad, AnIntentLeftWithoutALaunchReceiptSettlesAsFailedPreviousInTheSameBoot) {
  // The tool ends between the durable intent and its launch receipt.
  Running killed = start(tool(update_args("1.1.0"), update_env()));
  const auto intent_without_receipt = [&] {
    auto j = Json::parse(pf::read_whole_file(result_path()).value_or(""), nullptr, false);
    return j.is_object() && j.value("status", "") == "installing" && j.value("msiexec_spawn_attempted", true) == false;
  };
  ASSERT_TRUE(soon(intent_without_receipt));
  ASSERT_TRUE(killed.started.process.terminate(137));
  killed.finish();
  ASSERT_TRUE(intent_without_receipt()) << "the receipt was written before the tool ended: " << read_file(result_path());
  EXPECT_TRUE(msiexec_calls_after_setup().empty());

  // The previous version kept running and writes its marker again.
  ASSERT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
  const Ran settled = confirm();
  EXPECT_EQ(settled.out, "OSTREL_REBOOT_CONFIRM|FAILED_PREVIOUS\n");
  EXPECT_EQ(settled.err, "");
  EXPECT_EQ(settled.code, 0u);
  const Json r = result();
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["recovery_outcome"], "previous_version_verified_no_msi_launch");
  EXPECT_EQ(r["recovery_boot_id"], kOldBoot);
  EXPECT_EQ(r["installer_quiescence_verified"], true);
  const std::string stored = read_file(result_path());

  const Ran again = confirm();
  EXPECT_EQ(again.code, 1u);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Ostrel provisioning failed: pending MSI result does not match the requested job\n");
  EXPECT_EQ(read_file(result_path()), stored);
  EXPECT_EQ(installed_version(), "1.0.0");
}

TEST_F(MsiUpdateRoad, AToolKilledWhileWindowsInstallerHangsLeavesTheUpdateLockedUntilItIsSettled) {
  script_msiexec({{"hang", true}});
  Running killed = start(tool(update_args("1.1.0"), update_env()));
  ASSERT_TRUE(soon([&] { return !msiexec_processes().empty(); }));
  ASSERT_TRUE(soon([&] { return read_file(journal()).find("msiexec_spawned") != std::string::npos; }));
  ASSERT_TRUE(killed.started.process.terminate(137));
  killed.finish();
  const std::string stored = read_file(result_path());
  const Json r = Json::parse(stored);
  EXPECT_EQ(r["status"], "installing");
  EXPECT_EQ(r["msiexec_spawn_attempted"], true);
  const std::vector<std::string> copies = recovery_copies();
  ASSERT_EQ(copies.size(), 1u);
  const std::string phases = read_file(journal());
  const auto unchanged = [&] {
    EXPECT_EQ(read_file(result_path()), stored);
    EXPECT_EQ(recovery_copies(), copies);
    EXPECT_EQ(read_file(journal()), phases) << "the journal stays with the phases written";
  };

  // In the same boot Windows Installer may still finish.
  const Ran pending = confirm();
  EXPECT_EQ(pending.out, "OSTREL_REBOOT_CONFIRM|PENDING\n");
  EXPECT_EQ(pending.err, "");
  EXPECT_EQ(pending.code, 0u);
  // Another update waits for the result to be collected.
  const Ran refused = update("1.1.0");
  EXPECT_EQ(refused.code, 1u);
  EXPECT_EQ(refused.err,
            "Ostrel provisioning failed: a prior MSI lifecycle result must be reported before another install\n");
  EXPECT_EQ(msiexec_calls_after_setup().size(), 1u);
  unchanged();

  // The reboot ends the installer; the previous version came back, but this
  // job may have launched Windows Installer, so nothing is settled.
  for (std::uint32_t pid : msiexec_processes()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(soon([&] { return msiexec_processes().empty(); }));
  write_boot(kNewBoot);
  ASSERT_TRUE(eventually([&] { return read_file(updates() / "ready.json").find(kNewBoot) != std::string::npos; }));
  const Ran after_reboot = confirm();
  EXPECT_EQ(after_reboot.code, 1u);
  EXPECT_EQ(after_reboot.out, "");
  EXPECT_EQ(after_reboot.err,
            "Ostrel provisioning failed: installed Agent is neither the pinned target nor a provably unlaunched "
            "previous version\n");
  unchanged();
  EXPECT_EQ(installed_version(), "1.0.0");
}

TEST_F(MsiUpdateRoad, OfTwoConcurrentRunsOnlyOneOwnsTheResultAndWindowsInstallerRunsAtMostOnce) {
  const std::string other_nonce = "ffeeddccbbaa99887766554433221100";
  Running first = start(tool(update_args("1.1.0", false, std::nullopt, "job-1"), update_env(false, kNonce)));
  Running second = start(tool(update_args("1.1.0", false, std::nullopt, "job-2"), update_env(false, other_nonce)));
  const Ran ran[] = {first.finish(), second.finish()};
  const Json r = result();
  const int owner = r["job_id"] == "job-1" ? 0 : 1;
  ASSERT_EQ(r["job_id"], owner == 0 ? "job-1" : "job-2");
  // The other run wrote nothing over the owner's intent, receipt or outcome.
  EXPECT_EQ(ran[1 - owner].code, 1u);
  EXPECT_EQ(ran[1 - owner].err,
            "Ostrel provisioning failed: a prior MSI lifecycle result must be reported before another install\n");
  const auto calls = msiexec_calls_after_setup();
  if (r["status"] == "succeeded") {
    EXPECT_EQ(ran[owner].code, 0u) << ran[owner].err;
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(installed_version(), "1.1.0");
  } else {
    // The other run's intent kept the owner from its own before either
    // launched anything.
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(ran[owner].code, 1u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(installed_version(), "1.0.0");
  }
}

TEST_F(MsiUpdateRoad, WithThirtyTwoJournalsOrTheReservationLockHeldTheUpdateRunsWithoutAJournal) {
  struct Row {
    std::string name;
    int journals;
    bool lock_held;
    bool journaled;
  };
  const Row rows[] = {
      {"31 earlier journals", 31, false, true},
      {"32 earlier journals", 32, false, false},
      {"the lock held by another process", 0, true, false},
  };
  // Windows Installer fails without changing anything, so 1.0.0 keeps
  // running for the next row.
  script_msiexec({{"exit_code", 1603}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(result_path());
    for (const auto& e : fs::directory_iterator(updates())) {
      if (e.path().extension() == ".jsonl") fs::remove(e.path());
    }
    for (int i = 0; i < row.journals; ++i) {
      write_file(updates() / ("update-old-" + std::to_string(i) + ".phase.jsonl"), "");
    }
    std::optional<pf::FileLock> held;
    if (row.lock_held) held = std::move(pf::FileLock::try_acquire(updates() / ".update-phase-reservation.lock").value());
    const std::size_t calls_before = msiexec_calls_after_setup().size();
    Running running = start(tool(update_args("1.1.0"), update_env()));
    std::atomic<bool> seen{false}, ended{false};
    std::thread watcher([&] {
      while (!ended && !seen) {
        seen = fs::exists(journal());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const Ran ran = running.finish();
    ended = true;
    watcher.join();
    EXPECT_EQ(seen.load(), row.journaled);
    EXPECT_EQ(ran.code, 1u);
    EXPECT_EQ(result()["error"], "Windows Installer returned exit code 1603") << "the update ran to its end";
    EXPECT_EQ(msiexec_calls_after_setup().size(), calls_before + 1);
    EXPECT_FALSE(fs::exists(journal()));
    ASSERT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
  }
}

}  // namespace
}  // namespace ostrel::testing
