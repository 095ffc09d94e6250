// Reboot confirmation over a fixture builder: the result, the identity
// record, the recovery copy, the registration, "ready.json", the boot id and
// the installer guard, each varied by one row; every row gives its answer or
// its message, leaves the files as they were unless it answered
// FAILED_PREVIOUS, and ends with the guard released.
#include "reboot_confirmation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "trust/digest.hpp"
#include "base/encoding.hpp"
#include "installer_result.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using ostrel::testing::read_file;
using ostrel::testing::write_file;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;
const std::string kOldBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string kNewBoot = "11111111-2222-3333-4444-555555555555";
const std::string kTargetSigner = "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";
const std::string kPreviousSigner = "0000111122223333444455556666777788889999";
const std::string kUpgradeCode = "{6D1C0F43-3B9E-4A0C-9D2E-7A51B8C3E0F1}";
const std::string kAttempt = "0123456789abcdef0123456789abcdef";

std::string sha(const std::string& bytes) { return core::sha256_hex(core::encoding::as_bytes(bytes)); }

class WallAt final : public core::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}};
  }
  std::uint64_t ms = kNowMs;
};

struct Guard final : InstallerGuardHold {
  explicit Guard(int& holds) : holds_(holds) { ++holds_; }
  ~Guard() override { --holds_; }
  int& holds_;
};

// The machine as one row sees it; the builder writes its files.
struct Machine {
  // The pending result.
  json::Object result;
  std::optional<std::string> identity = std::string("{\"state\":\"active\"}");
  std::string target_package = "target package 1.1.0";
  std::string previous_package = "previous package 1.0.0";
  bool recovery_copy = true;
  std::optional<InstalledAgentProduct> registration;  // nothing: the lookup fails
  std::optional<std::string> ready;                   // nothing: no "ready.json"
  std::string boot = kNewBoot;
  enum class Mutex { kFree, kBusy, kAbandoned } mutex = Mutex::kFree;
  std::optional<std::string> installer_running;  // the quiescence failure
  bool service_running = true;
  std::uint32_t target_contract = 2;
  std::uint32_t previous_contract = 2;
};

class RebootConfirmationTable : public ::testing::Test {
 protected:
  fs::path data() const { return host_.root() / "ProgramData" / "OstrelControl" / "Agent"; }
  fs::path updates() const { return data() / "updates"; }
  fs::path target_cache() const { return platform::windows_directory() / "Installer" / "target.msi"; }
  fs::path previous_cache() const { return platform::windows_directory() / "Installer" / "previous.msi"; }
  // The LocalPackage texts Windows Installer registers for them.
  static std::string target_local_package() { return "C:\\Windows\\Installer\\target.msi"; }
  static std::string previous_local_package() { return "C:\\Windows\\Installer\\previous.msi"; }
  std::string recovery_name(const Machine& m) const { return "recovery-" + sha(m.previous_package) + "-" + kAttempt + ".msi"; }

  static std::string code_of(std::string_view version) { return "{C0DE0000-0000-5000-8000-" + std::string(12 - version.size(), '0') + std::string(version) + "}"; }

  static std::string ready(const std::string& version, const std::optional<std::string>& boot,
                           std::uint64_t heartbeat = kNowMs - 1000) {
    json::Object o = {{"boot_id", boot ? json::Value(*boot) : json::Value(nullptr)},
                      {"heartbeat_at_ms", heartbeat},
                      {"version", version}};
    return json::write_compact(json::Value(o)).value();
  }

  // A reboot-pending update to 1.1.0 whose target is installed and healthy
  // after the reboot.
  Machine verified_after_reboot() const {
    Machine m;
    m.result = base_result(m, "reboot_pending", true);
    m.registration = InstalledAgentProduct{code_of("1.1.0"), "1.1.0", target_local_package()};
    m.ready = ready("1.1.0", kNewBoot);
    return m;
  }
  // An intent that never got its launch receipt, with 1.0.0 still installed
  // and healthy in the same boot.
  Machine unlaunched_intent() const {
    Machine m;
    m.result = base_result(m, "installing", false);
    json::set_member(m.result, "reboot_required", nullptr);
    m.registration = InstalledAgentProduct{code_of("1.0.0"), "1.0.0", previous_local_package()};
    m.boot = kOldBoot;
    m.ready = ready("1.0.0", kOldBoot);
    return m;
  }

  json::Object base_result(const Machine& m, const std::string& status, bool spawned) const {
    return {{"artifact_sha256", sha(m.target_package)},
            {"channel", "stable"},
            {"error", ""},
            {"force_downgrade", false},
            {"identity_record_sha256", sha(*m.identity)},
            {"job_id", "job-1"},
            {"msi_contract", 2},
            {"msiexec_spawn_attempted", spawned},
            {"pending_report_queued", false},
            {"platform", "windows-x64"},
            {"post_reboot_verified", false},
            {"pre_install_boot_id", kOldBoot},
            {"previous_version", "1.0.0"},
            {"reboot_required", status == "reboot_pending"},
            {"recovery_msi_name", recovery_name(m)},
            {"recovery_msi_sha256", sha(m.previous_package)},
            {"recovery_msi_signer", kPreviousSigner},
            {"release_id", "rel-7"},
            {"signer_thumbprint", kTargetSigner},
            {"status", status},
            {"version", "1.1.0"}};
  }

  void build(const Machine& m) {
    fs::remove_all(host_.root() / "ProgramData");
    fs::remove_all(platform::windows_directory());
    fs::create_directories(updates());
    write_file(updates() / "installer-result.json", json::write_compact(json::Value(m.result)).value());
    if (m.identity) write_file(data() / "device-identity.json", *m.identity);
    write_file(target_cache(), m.target_package);
    write_file(previous_cache(), m.previous_package);
    if (m.recovery_copy) write_file(updates() / recovery_name(m), m.previous_package);
    if (m.ready) write_file(updates() / "ready.json", *m.ready);
    write_file(platform::boot_id_override_file(), m.boot + "\n");
  }

  RebootConfirmationContext context(const Machine& m) {
    RebootConfirmationContext c;
    c.data_directory = data();
    c.clock = &clock_;
    MsiFacilities& f = c.msi;
    f.agent_upgrade_code = kUpgradeCode;
    f.installed_agent_product = [this, &m]() -> Result<InstalledAgentProduct, std::string> {
      if (holds_ > 0) ++locked_lookups_;
      if (!m.registration) return fail(std::string("installed Ostrel MSI identity is missing or ambiguous"));
      return *m.registration;
    };
    // Packages are told apart by their bytes, as their databases would be.
    f.inspect_agent_msi = [&m](const fs::path& msi) -> Result<MsiPackageIdentity, std::string> {
      const std::string bytes = read_file(msi);
      if (bytes == m.target_package) return MsiPackageIdentity{code_of("1.1.0"), "1.1.0", kUpgradeCode, m.target_contract};
      if (bytes == m.previous_package) {
        return MsiPackageIdentity{code_of("1.0.0"), "1.0.0", kUpgradeCode, m.previous_contract};
      }
      return fail(std::string("MSI identity property is missing"));
    };
    f.expected_agent_msi_product_code = [](std::string_view version) -> std::optional<std::string> {
      if (version != "1.0.0" && version != "1.1.0") return std::nullopt;
      return code_of(version);
    };
    f.same_msi_product_code = [](std::string_view a, std::string_view b) {
      const auto bare = [](std::string_view s) {
        while (!s.empty() && (s.front() == '{')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == '}')) s.remove_suffix(1);
        return core::encoding::ascii_uppercase(s);
      };
      return bare(a) == bare(b);
    };
    const auto signer_of = [&m](const fs::path& msi) -> Result<std::string, std::string> {
      const std::string bytes = read_file(msi);
      if (bytes == m.target_package) return kTargetSigner;
      if (bytes == m.previous_package) return kPreviousSigner;
      return fail(std::string("MSI signature was invalid or its signer thumbprint did not match the signed manifest"));
    };
    f.verify_target_authenticode = [signer_of](const fs::path& msi, std::string_view, std::string_view) {
      return signer_of(msi);
    };
    f.verify_recovery_authenticode = [signer_of](const fs::path& msi, std::string_view, std::string_view,
                                                 std::string_view) { return signer_of(msi); };
    f.acquire_installer_guard = [this, &m]() -> Result<std::unique_ptr<InstallerGuardHold>, std::string> {
      if (m.mutex == Machine::Mutex::kBusy) return fail(std::string("another Windows Installer operation may still be active"));
      if (m.mutex == Machine::Mutex::kAbandoned) {
        return fail(std::string("Windows Installer execution guard was abandoned; rollback state is ambiguous"));
      }
      return std::unique_ptr<InstallerGuardHold>(new Guard(holds_));
    };
    f.ensure_no_windows_installer_execution = [this, &m]() -> Status<std::string> {
      EXPECT_GT(holds_, 0) << "quiescence is only proven under the guard";
      if (quiet_hook_) quiet_hook_();
      if (m.installer_running) return fail(*m.installer_running);
      return {};
    };
    f.agent_service_is_running = [&m] { return m.service_running; };
    return c;
  }

  std::string confirm(const Machine& m) {
    auto answer = confirm_rebooted_msi_update("job-1", context(m));
    EXPECT_EQ(holds_, 0) << "the guard is released on every path";
    if (!answer) return answer.error();
    switch (*answer) {
      case RebootConfirmation::kPending: return "PENDING";
      case RebootConfirmation::kVerified: return "VERIFIED";
      case RebootConfirmation::kFailedPrevious: return "FAILED_PREVIOUS";
    }
    return "?";
  }

  std::string result_text() const { return read_file(updates() / "installer-result.json"); }

  ostrel::testing::ScopedHostRoot host_;
  WallAt clock_;
  int holds_ = 0;
  int locked_lookups_ = 0;
  std::function<void()> quiet_hook_;
};

TEST_F(RebootConfirmationTable, EachMachineGivesItsAnswerOrMessage) {
  struct Row {
    std::string name;
    std::function<Machine()> machine;
    std::string answer;
  };
  const auto vary = [](Machine m, const std::function<void(Machine&)>& change) {
    change(m);
    return m;
  };
  const auto after_reboot = [&](const std::function<void(Machine&)>& change) {
    return [=, this] { return vary(verified_after_reboot(), change); };
  };
  const auto unlaunched = [&](const std::function<void(Machine&)>& change) {
    return [=, this] { return vary(unlaunched_intent(), change); };
  };
  const auto set = [](const char* key, json::Value v) {
    return [=](Machine& m) { json::set_member(m.result, key, v); };
  };
  const std::vector<Row> rows = {
      {"verified after the reboot", after_reboot([](Machine&) {}), "VERIFIED"},
      {"same boot but for letter case", after_reboot([](Machine& m) {
         m.boot = core::encoding::ascii_uppercase(kOldBoot);
       }),
       "PENDING"},
      {"launched intent in the same boot", after_reboot([](Machine& m) {
         m.boot = kOldBoot;
         json::set_member(m.result, "status", "installing");
         json::set_member(m.result, "reboot_required", nullptr);
       }),
       "PENDING"},
      {"launched intent after the reboot", after_reboot([](Machine& m) {
         json::set_member(m.result, "status", "installing");
         json::set_member(m.result, "reboot_required", nullptr);
       }),
       "VERIFIED"},
      {"empty result", after_reboot([](Machine& m) { m.result.clear(); }), "pending MSI result omitted status"},
      {"status missing", after_reboot(set("status", 1)), "pending MSI result omitted status"},
      {"another job", after_reboot(set("job_id", "job-2")), "pending MSI result does not match the requested job"},
      {"reboot pending without receipt", after_reboot(set("msiexec_spawn_attempted", false)),
       "pending MSI result does not match the requested job"},
      {"reboot pending without reboot flag", after_reboot(set("reboot_required", false)),
       "pending MSI result does not match the requested job"},
      {"already settled", after_reboot(set("status", "failed")), "pending MSI result does not match the requested job"},
      {"version missing", after_reboot(set("version", nullptr)), "pending MSI result omitted target version"},
      {"identity digest missing", after_reboot(set("identity_record_sha256", 5)),
       "pending MSI result omitted identity digest"},
      {"recovery name with an upper-case digest", after_reboot([this](Machine& m) {
         json::set_member(m.result, "recovery_msi_name",
                          "recovery-" + core::encoding::ascii_uppercase(sha(m.previous_package)) + "-" + kAttempt + ".msi");
       }),
       "pending MSI result pins are malformed"},
      {"thumbprint of 39", after_reboot(set("signer_thumbprint", kTargetSigner.substr(1))),
       "pending MSI result pins are malformed"},
      {"identity record gone", after_reboot([](Machine& m) { m.identity.reset(); }),
       "post-reboot Agent identity record is unavailable"},
      {"identity record changed", after_reboot(set("identity_record_sha256", std::string(64, 'e'))),
       "post-reboot Agent identity record differs from pre-update identity"},
      {"no registration", after_reboot([](Machine& m) { m.registration.reset(); }),
       "installed Ostrel MSI identity is missing or ambiguous"},
      {"recovery copy gone", after_reboot([](Machine& m) { m.recovery_copy = false; }),
       "pinned recovery MSI is missing or changed"},
      {"recovery copy of another version", after_reboot(set("previous_version", "0.9.0")),
       "pinned recovery MSI identity does not match previous Agent"},
      {"no readiness marker", after_reboot([](Machine& m) { m.ready.reset(); }),
       "post-reboot Agent readiness marker is unavailable"},
      {"readiness marker not JSON", after_reboot([](Machine& m) { m.ready = "{"; }),
       "post-reboot Agent readiness marker is invalid"},
      {"readiness marker too large", after_reboot([](Machine& m) { m.ready = std::string(32769, ' '); }),
       "post-reboot Agent readiness marker is not a bounded regular file"},
      {"installer mutex busy", after_reboot([](Machine& m) { m.mutex = Machine::Mutex::kBusy; }),
       "another Windows Installer operation may still be active"},
      {"installer mutex abandoned", after_reboot([](Machine& m) { m.mutex = Machine::Mutex::kAbandoned; }),
       "Windows Installer execution guard was abandoned; rollback state is ambiguous"},
      {"msiexec still running", after_reboot([](Machine& m) { m.installer_running = "a Windows Installer process is still present"; }),
       "a Windows Installer process is still present"},
      {"cache of other bytes", after_reboot([](Machine& m) {
         m.registration->cached_package = "C:\\Windows\\Installer\\gone.msi";
       }),
       "locked post-quiescence target registration, LocalPackage path or digest changed; keeping MSI result pending"},
      {"contract stored as text counts as 1", after_reboot(set("msi_contract", "2")),
       "locked target MSI cache identity failed validation"},
      {"marker without a boot id", after_reboot([](Machine& m) { m.ready = ready("1.1.0", std::nullopt); }),
       "locked target Agent health or boot identity changed before VERIFIED"},
      {"marker of the old boot", after_reboot([](Machine& m) { m.ready = ready("1.1.0", kOldBoot); }),
       "locked target Agent health or boot identity changed before VERIFIED"},
      {"heartbeat 480 s old", after_reboot([](Machine& m) { m.ready = ready("1.1.0", kNewBoot, kNowMs - 480000); }),
       "VERIFIED"},
      {"heartbeat too old", after_reboot([](Machine& m) { m.ready = ready("1.1.0", kNewBoot, kNowMs - 480001); }),
       "locked target Agent health or boot identity changed before VERIFIED"},
      {"heartbeat in the future", after_reboot([](Machine& m) { m.ready = ready("1.1.0", kNewBoot, kNowMs + 1); }),
       "locked target Agent health or boot identity changed before VERIFIED"},
      {"service stopped", after_reboot([](Machine& m) { m.service_running = false; }),
       "locked target Agent health or boot identity changed before VERIFIED"},
      {"previous version after a launched reboot", after_reboot([this](Machine& m) {
         m.registration = InstalledAgentProduct{code_of("1.0.0"), "1.0.0", previous_local_package()};
       }),
       "installed Agent is neither the pinned target nor a provably unlaunched previous version"},
      // An intent that never got its receipt.
      {"unlaunched, previous healthy", unlaunched([](Machine&) {}), "FAILED_PREVIOUS"},
      {"unlaunched, target registered", unlaunched([this](Machine& m) {
         m.registration = InstalledAgentProduct{code_of("1.1.0"), "1.1.0", target_local_package()};
       }),
       "target Agent is registered but this job has no MSI launch receipt; refusing to attribute another installer to "
       "this job"},
      {"unlaunched, previous unhealthy", unlaunched([](Machine& m) { m.ready = ready("1.0.0", kOldBoot, 1); }),
       "locked previous Agent service health or boot identity changed before failure commit"},
      {"unlaunched, cache changed", unlaunched([this](Machine& m) {
         m.registration->cached_package = target_local_package();
       }),
       "locked post-quiescence Agent registration, LocalPackage path or digest changed; retaining MSI recovery gate"},
      {"unlaunched, mutex busy", unlaunched([](Machine& m) { m.mutex = Machine::Mutex::kBusy; }),
       "another Windows Installer operation may still be active"},
      {"unlaunched downgrade from a contract-1 copy", unlaunched([](Machine& m) {
         json::set_member(m.result, "force_downgrade", true);
         m.previous_contract = 1;
       }),
       "pinned recovery MSI identity does not match previous Agent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Machine m = row.machine();
    build(m);
    const std::string before = result_text();
    EXPECT_EQ(confirm(m), row.answer);
    if (row.answer != "FAILED_PREVIOUS") {
      EXPECT_EQ(result_text(), before) << "nothing is written";
    }
  }
}

TEST_F(RebootConfirmationTable, FailedPreviousRewritesTheResultOnceAndKeepsItsOtherKeys) {
  const Machine m = unlaunched_intent();
  build(m);
  ASSERT_EQ(confirm(m), "FAILED_PREVIOUS");
  auto record = json::parse(result_text()).value();
  EXPECT_EQ(record.find("status")->as_string(), "failed");
  EXPECT_EQ(record.find("reboot_required")->as_bool(), false);
  EXPECT_EQ(record.find("error")->as_string(),
            "this job never attempted to launch Windows Installer; previous Agent identity, recovery MSI, installer "
            "quiescence and fresh service health were verified");
  EXPECT_EQ(record.find("recovery_outcome")->as_string(), "previous_version_verified_no_msi_launch");
  EXPECT_EQ(record.find("recovery_boot_id")->as_string(), kOldBoot);
  EXPECT_EQ(record.find("installer_quiescence_verified")->as_bool(), true);
  EXPECT_EQ(record.find("recovery_msi_signer")->as_string(), kPreviousSigner);
  EXPECT_EQ(record.find("release_id")->as_string(), "rel-7");
  EXPECT_EQ(record.as_object().size(), m.result.size() + 3);
  EXPECT_EQ(result_text(), lifecycle_record_text(record).value()) << "compact, keys ascending";

  const std::string settled = result_text();
  EXPECT_EQ(confirm(m), "pending MSI result does not match the requested job");
  EXPECT_EQ(result_text(), settled);
}

TEST_F(RebootConfirmationTable, AReceiptWrittenMeanwhileIsNeverOverwritten) {
  const Machine m = unlaunched_intent();
  build(m);
  // An update run marks its launch while the command checks the machine.
  std::string receipt;
  int calls = 0;
  quiet_hook_ = [&] {
    if (++calls != 2) return;
    auto record = json::parse(result_text()).value();
    json::set_member(record.as_object(), "msiexec_spawn_attempted", true);
    receipt = lifecycle_record_text(record).value();
    write_file(updates() / "installer-result.json", receipt);
  };
  EXPECT_EQ(confirm(m), "pending MSI result changed during previous-version reconciliation; leaving it unchanged");
  EXPECT_EQ(result_text(), receipt);
}

TEST_F(RebootConfirmationTable, TheBootIdFollowsTheHostRootsOverride) {
  write_file(platform::boot_id_override_file(), "AABBCCDD-0000-1111-2222-333344445555\n");
  EXPECT_EQ(windows_boot_identifier().value(), "aabbccdd-0000-1111-2222-333344445555");
  write_file(platform::boot_id_override_file(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(windows_boot_identifier().error(), "could not obtain a valid Windows boot identifier");
  write_file(platform::boot_id_override_file(), "not a guid");
  EXPECT_EQ(windows_boot_identifier().error(), "could not obtain a valid Windows boot identifier");

  EXPECT_FALSE(boot_identifier_changed("a-b", ""));
  EXPECT_TRUE(boot_identifier_changed("a-b", "a-bc"));
  EXPECT_FALSE(boot_identifier_changed("A-B", "a-b"));
  EXPECT_EQ(msi_reconcile_action("succeeded", true), ReconcileAction::kUnsupported);
  EXPECT_EQ(msi_reconcile_action("reboot_pending", false), ReconcileAction::kWait);
}

TEST_F(RebootConfirmationTable, RecoveryCopyHelpers) {
  const auto id = random_recovery_attempt_id().value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, core::encoding::ascii_lowercase(id));
  EXPECT_NE(id, random_recovery_attempt_id().value());

  const fs::path marker = host_.root() / "ready.json";
  EXPECT_TRUE(clear_stale_update_health_marker(marker));
  write_file(marker, "{}");
  EXPECT_TRUE(clear_stale_update_health_marker(marker));
  EXPECT_FALSE(fs::exists(marker));
  fs::create_directories(marker / "inside");
  EXPECT_EQ(clear_stale_update_health_marker(marker).error(), "could not clear stale update health marker");

  const fs::path copy = host_.root() / "recovery.msi";
  struct Cleanup {
    std::uint32_t code;
    bool created;
    bool stays;
  };
  for (const Cleanup& c : std::vector<Cleanup>{{3010, true, true}, {0, false, true}, {1603, true, true}, {0, true, false}}) {
    write_file(copy, "x");
    cleanup_recovery_msi_after_success(copy, c.code, c.created);
    EXPECT_EQ(fs::exists(copy), c.stays) << c.code << " " << c.created;
  }
}

}  // namespace
}  // namespace ostrel::provision
