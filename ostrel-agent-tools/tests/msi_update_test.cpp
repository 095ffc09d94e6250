// The update run in process over the real files, the icacls.exe stand-in and
// a test clock, with Windows Installer, the signer checks and the service
// standing in as small fakes: what each installer exit code leaves (the
// service, the recovery copy, the outcome), the checks before the intent,
// and one Windows Installer run per intent.
#include "msi_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trust/digest.hpp"
#include "base/encoding.hpp"
#include "installer_result.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "reboot_confirmation.hpp"
#include "support/provision_fixtures.hpp"
#include "update_phase_log.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using ostrel::testing::read_file;
using ostrel::testing::write_file;

const std::string kSigner = "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";
const std::string kBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kUpgradeCode = "{6D1C0F43-3B9E-4A0C-9D2E-7A51B8C3E0F1}";
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string sha(const std::string& bytes) { return core::sha256_hex(core::encoding::as_bytes(bytes)); }
std::string code_of(std::string_view version) { return "{CODE-" + std::string(version) + "}"; }

class MsiUpdateRun : public ::testing::Test {
 protected:
  MsiUpdateRun() {
    fs::create_directories(updates());
    write_file(msi(), target_bytes_);
    write_file(cache(), "installed package 1.0.0");
    write_file(data() / "device-identity.json", "{\"state\":\"active\"}");
    write_file(platform::boot_id_override_file(), kBoot);
    write_ready("1.0.0", clock_.wall_ms() - 1000);
    request_.job_id = "job-1";
    request_.release_id = "rel-7";
    request_.platform = "windows-x64";
    request_.channel = "stable";
    request_.msi = msi();
    request_.version = "1.1.0";
    request_.previous_version = "1.0.0";
    request_.artifact_sha256 = sha(target_bytes_);
    request_.signer_thumbprint = kSigner;
    request_.data_directory = data();
    facilities();
  }

  fs::path data() const { return host_.root() / "ProgramData" / "OstrelControl" / "Agent"; }
  fs::path updates() const { return data() / "updates"; }
  fs::path msi() const { return updates() / "agent-1.1.0.msi"; }
  fs::path cache() const { return platform::windows_directory() / "Installer" / "cached.msi"; }
  fs::path result_path() const { return updates() / "installer-result.json"; }
  void write_ready(const std::string& version, std::uint64_t heartbeat) const {
    json::Object o = {{"boot_id", kBoot}, {"heartbeat_at_ms", heartbeat}, {"version", version}};
    write_file(updates() / "ready.json", json::write_compact(json::Value(o)).value());
  }
  std::vector<std::string> recovery_copies() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updates())) {
      if (e.path().filename().string().rfind("recovery-", 0) == 0) names.push_back(e.path().filename().string());
    }
    return names;
  }

  void facilities() {
    MsiFacilities& f = msi_;
    f.agent_upgrade_code = kUpgradeCode;
    f.installed_agent_product = [this]() -> Result<InstalledAgentProduct, std::string> {
      return InstalledAgentProduct{code_of(installed_version_), installed_version_, "C:\\Windows\\Installer\\cached.msi"};
    };
    f.inspect_agent_msi = [this](const fs::path& path) -> Result<MsiPackageIdentity, std::string> {
      if (inspect_hook_) inspect_hook_(path);
      const std::string version = path == cache() ? "1.0.0" : request_.version;
      return MsiPackageIdentity{code_of(version), version, kUpgradeCode, 2};
    };
    f.expected_agent_msi_product_code = [](std::string_view v) { return std::optional<std::string>(code_of(v)); };
    f.same_msi_product_code = [](std::string_view a, std::string_view b) { return a == b; };
    // The pinned signer signs whatever has the pinned bytes or the cache's.
    f.verify_target_authenticode = [](const fs::path& path, std::string_view digest,
                                      std::string_view) -> Result<std::string, std::string> {
      if (sha(read_file(path)) != digest) return fail(std::string("target MSI SHA-256 differs from its signed update manifest"));
      return kSigner;
    };
    f.verify_authenticode = [](const fs::path&) -> Result<std::string, std::string> { return kSigner; };
    f.verify_untrusted_root_target_authenticode = [](const fs::path&, std::string_view,
                                                     std::string_view) -> Result<std::string, std::string> {
      return fail(std::string("MSI signature did not qualify for the pinned untrusted-root exception"));
    };
    f.validate_msi_update_pair = [](const MsiPackageIdentity&, const MsiPackageIdentity&, std::string_view,
                                    std::string_view, bool) -> Status<std::string> { return {}; };
    f.prepare_recovery_msi = [](const fs::path& from, const fs::path& updates, std::string_view digest,
                                std::string_view attempt, std::string_view, std::string_view,
                                const MsiPackageIdentity&) -> Result<RecoveryCopy, std::string> {
      const fs::path copy = updates / ("recovery-" + std::string(digest) + "-" + std::string(attempt) + ".msi");
      fs::copy_file(from, copy);
      return RecoveryCopy{copy, true};
    };
    f.run_msiexec = [this](const fs::path& package, bool downgrade,
                           const std::function<void(std::string_view)>& record) -> Result<std::uint32_t, std::string> {
      EXPECT_EQ(package, msi());
      ++msiexec_runs_;
      downgrade_ = downgrade;
      record("msiexec_spawn_pending");
      record("msiexec_spawned");
      // The receipt is on disk before the installer starts, which takes the
      // guard itself.
      EXPECT_NE(read_file(result_path()).find("\"msiexec_spawn_attempted\":true"), std::string::npos);
      EXPECT_FALSE(guard_held_);
      if (exit_code_ == 0 || exit_code_ == 3010) installed_version_ = request_.version;
      record("msiexec_completed");
      return exit_code_;
    };
    f.configure_delayed_start = []() -> Status<std::string> { return {}; };
    f.start_service_and_wait_for_health = [this](const fs::path&, std::string_view version, std::uint64_t) {
      service_running_ = true;
      waited_for_ = std::string(version);
      return healthy_;
    };
    f.stop_agent_service = [this] { service_running_ = false; };
    f.acquire_installer_guard = [this]() -> Result<std::unique_ptr<InstallerGuardHold>, std::string> {
      if (guard_busy_) return fail(std::string("another Windows Installer operation may still be active"));
      return std::unique_ptr<InstallerGuardHold>(new Guard(*this));
    };
    f.agent_service_is_running = [this] { return service_running_; };
  }

  Result<MsiUpdateOutcome, std::string> run(UpdatePhaseLog* journal = nullptr, bool* published = nullptr) {
    return perform_msi_update(request_, journal, msi_, clock_.clocks(), published);
  }

  // The installer guard as this run holds it; at its release it notes
  // whether the receipt was written meanwhile.
  class Guard final : public InstallerGuardHold {
   public:
    explicit Guard(MsiUpdateRun& t) : t_(t) { t_.guard_held_ = true; }
    ~Guard() override {
      t_.guard_held_ = false;
      t_.receipt_under_guard_ =
          read_file(t_.result_path()).find("\"msiexec_spawn_attempted\":true") != std::string::npos;
    }

   private:
    MsiUpdateRun& t_;
  };

  testing::StandinHost host_;
  core::FakeClock clock_;
  std::string target_bytes_ = "signed package 1.1.0";
  MsiUpdateRequest request_;
  MsiFacilities msi_;
  std::string installed_version_ = "1.0.0";
  std::uint32_t exit_code_ = 0;
  bool healthy_ = true;
  bool service_running_ = true;
  bool downgrade_ = false;
  int msiexec_runs_ = 0;
  std::string waited_for_;
  std::function<void(const fs::path&)> inspect_hook_;
  bool guard_busy_ = false;
  bool guard_held_ = false;
  bool receipt_under_guard_ = false;
};

TEST_F(MsiUpdateRun, ExitCodeZeroRecordsThePhasesInOrderAndDeletesTheCopy) {
  auto file = platform::create_new_file(update_phase_path(updates(), "job-1", kNonce));
  ASSERT_TRUE(file);
  UpdatePhaseLog journal(update_phase_path(updates(), "job-1", kNonce), std::move(file).value(), "job-1", "1.1.0",
                         kNonce);
  auto outcome = run(&journal);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->reboot_required);
  EXPECT_EQ(outcome->msi_contract, 2u);
  EXPECT_FALSE(outcome->recovery_msi_name);
  EXPECT_TRUE(recovery_copies().empty());
  EXPECT_TRUE(service_running_);
  EXPECT_EQ(waited_for_, "1.1.0");
  std::vector<std::string> phases;
  const std::string journal_text = read_file(journal.path());
  for (std::string_view text = journal_text; !text.empty();) {
    const auto end = text.find('\n');
    phases.push_back(json::parse(text.substr(0, end)).value().find("phase")->as_string());
    text.remove_prefix(end + 1);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"validate_target", "verify_target_hash", "verify_target_signature",
                                              "inspect_target", "inspect_installed", "validate_pair",
                                              "preserve_recovery", "invoke_msi", "msiexec_spawn_pending",
                                              "msiexec_spawned", "msiexec_completed", "verify_service",
                                              "restore_service"}));
  // The intent with its receipt is still there for the update command to replace.
  auto intent = json::parse(read_file(result_path())).value();
  EXPECT_EQ(intent.as_object().size(), 22u);
  EXPECT_EQ(intent.find("status")->as_string(), "installing");
  EXPECT_TRUE(intent.find("reboot_required")->is_null());
  EXPECT_EQ(intent.find("pre_install_boot_id")->as_string(), kBoot);
  EXPECT_EQ(intent.find("identity_record_sha256")->as_string(), sha("{\"state\":\"active\"}"));
  EXPECT_EQ(intent.find("intent_created_at_ms")->as_number().as_u64(), clock_.wall_ms());
}

TEST_F(MsiUpdateRun, EachExitCodeLeavesItsServiceCopyAndOutcome) {
  struct Row {
    std::uint32_t code;
    bool healthy;
    std::string error;  // empty: an outcome
    bool running;
    bool copy_kept;
    std::string waited_for;
  };
  const std::string withheld_failed =
      "; automatic MSI rollback was withheld because service health could not be proven, and the enrolled identity "
      "was preserved";
  const std::vector<Row> rows = {
      {3010, true, "", true, true, "1.1.0"},
      {3010, false, "", false, true, "1.1.0"},
      {1603, true, "Windows Installer returned exit code 1603", true, true, "1.0.0"},
      {1618, true, "Windows Installer returned exit code 1618", true, true, "1.0.0"},
      {1641, true, "Windows Installer returned exit code 1641", true, true, "1.0.0"},
      // A crashed installer's status code reads as the signed number it is.
      {0xC0000005u, true, "Windows Installer returned exit code -1073741819", true, true, "1.0.0"},
      {1603, false, "Windows Installer returned exit code 1603" + withheld_failed, false, true, "1.0.0"},
      {0, false,
       "updated service did not report fresh health; automatic MSI rollback was withheld and the enrolled identity "
       "was preserved",
       false, true, "1.1.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + (row.healthy ? " healthy" : " unhealthy"));
    fs::remove(result_path());
    for (const auto& name : recovery_copies()) fs::remove(updates() / name);
    write_ready("1.0.0", clock_.wall_ms() - 1000);
    installed_version_ = "1.0.0";
    service_running_ = true;
    exit_code_ = row.code;
    healthy_ = row.healthy;
    auto outcome = run();
    if (row.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_TRUE(outcome->reboot_required);
      EXPECT_EQ(outcome->pre_install_boot_id, kBoot);
      ASSERT_TRUE(outcome->recovery_msi_name);
      EXPECT_EQ(outcome->recovery_msi_sha256, sha("installed package 1.0.0"));
      EXPECT_EQ(outcome->recovery_msi_signer, kSigner);
      EXPECT_EQ(outcome->post_install_health_error,
                row.healthy ? std::nullopt : std::optional<std::string>("updated service did not report fresh health"));
      EXPECT_EQ(recovery_copies(), std::vector<std::string>{*outcome->recovery_msi_name});
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), row.error);
    }
    EXPECT_EQ(service_running_, row.running);
    EXPECT_EQ(recovery_copies().size(), row.copy_kept ? 1u : 0u);
    EXPECT_EQ(waited_for_, row.waited_for);
  }
}

TEST_F(MsiUpdateRun, ChecksBeforeTheIntentStopTheRunWithTheirText) {
  struct Row {
    std::string name;
    std::function<void()> change;
    std::string error;
    bool copy_left;
  };
  const std::vector<Row> rows = {
      {"digest of another package", [this] { request_.artifact_sha256 = std::string(64, 'e'); },
       "downloaded MSI SHA-256 does not match the signed update manifest", false},
      {"service stopped", [this] { service_running_ = false; },
       "running Agent version does not match the requested MSI update base", false},
      {"another version installed", [this] { installed_version_ = "0.9.0"; },
       "running Agent version does not match the requested MSI update base", false},
      {"stale health marker", [this] { write_ready("1.0.0", clock_.wall_ms() - 480001); },
       "running Agent health marker does not match the installed MSI version", false},
      {"no identity record", [this] { fs::remove(data() / "device-identity.json"); },
       "Agent identity record is required for a safe MSI update", false},
      {"identity record too large", [this] { write_file(data() / "device-identity.json", std::string(16385, ' ')); },
       "Agent identity record is not a bounded regular file", false},
      {"cache signature invalid",
       [this] {
         msi_.verify_authenticode = [](const fs::path&) -> Result<std::string, std::string> {
           return fail(std::string("MSI signature was invalid or its signer thumbprint did not match the signed manifest"));
         };
       },
       "cached MSI signature is invalid; refusing update", false},
      // The package is swapped once its signature was checked.
      {"package swapped after its signature check",
       [this] {
         inspect_hook_ = [this](const fs::path& path) {
           if (path == msi()) write_file(msi(), "another package");
         };
       },
       "signed target MSI changed before durable install intent", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Back to the passing machine.
    write_file(msi(), target_bytes_);
    write_file(data() / "device-identity.json", "{\"state\":\"active\"}");
    write_ready("1.0.0", clock_.wall_ms() - 1000);
    for (const auto& name : recovery_copies()) fs::remove(updates() / name);
    request_.artifact_sha256 = sha(target_bytes_);
    installed_version_ = "1.0.0";
    service_running_ = true;
    inspect_hook_ = nullptr;
    facilities();
    row.change();
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), row.error);
    EXPECT_FALSE(fs::exists(result_path())) << "no intent";
    EXPECT_EQ(msiexec_runs_, 0);
    EXPECT_EQ(recovery_copies().size(), row.copy_left ? 1u : 0u);
  }
}

TEST_F(MsiUpdateRun, AnAuthorisedDowngradeRunsTheInstallerAsSuch) {
  request_.version = "0.9.0";
  request_.force_downgrade = true;
  ASSERT_TRUE(run());
  EXPECT_TRUE(downgrade_);
}

TEST_F(MsiUpdateRun, ASecondRunOverTheSameIntentNeverStartsTheInstaller) {
  // Two runs that both found no result: the first publishes its intent, the
  // second reaches its own intent after that.
  ASSERT_TRUE(run());
  ASSERT_EQ(msiexec_runs_, 1);
  const std::string first = read_file(result_path());
  installed_version_ = "1.0.0";
  write_ready("1.0.0", clock_.wall_ms() - 1000);
  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kPriorResultPresentText);
  EXPECT_EQ(msiexec_runs_, 1);
  EXPECT_EQ(read_file(result_path()), first);
}

TEST_F(MsiUpdateRun, TheLaunchReceiptIsWrittenUnderTheInstallerGuard) {
  bool published = false;
  ASSERT_TRUE(run(nullptr, &published));
  EXPECT_TRUE(published);
  EXPECT_TRUE(receipt_under_guard_);

  // Held elsewhere (a reboot confirmation settling this very intent): the
  // intent stays without a receipt and the installer never starts.
  fs::remove(result_path());
  installed_version_ = "1.0.0";
  write_ready("1.0.0", clock_.wall_ms() - 1000);
  guard_busy_ = true;
  published = false;
  auto refused = run(nullptr, &published);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "another Windows Installer operation may still be active");
  EXPECT_TRUE(published);
  EXPECT_EQ(msiexec_runs_, 1);
  EXPECT_NE(read_file(result_path()).find("\"msiexec_spawn_attempted\":false"), std::string::npos);

  // A run that stops before its intent has published nothing.
  fs::remove(result_path());
  guard_busy_ = false;
  published = false;
  write_ready("0.0.1", clock_.wall_ms() - 1000);
  ASSERT_FALSE(run(nullptr, &published));
  EXPECT_FALSE(published);
  EXPECT_FALSE(fs::exists(result_path()));
}

}  // namespace
}  // namespace ostrel::provision
