#include "msi_facilities.hpp"

#include <utility>

#include "ostrel/platform/msi.hpp"

#include "authenticode_checks.hpp"
#include "installed_product.hpp"
#include "installer_run.hpp"
#include "msi_contract.hpp"
#include "recovery_msi.hpp"
#include "service_command.hpp"

namespace ostrel::provision {
namespace {

class HeldInstallerGuard final : public InstallerGuardHold {
 public:
  explicit HeldInstallerGuard(InstallerExecutionGuard guard) : guard_(std::move(guard)) {}

 private:
  InstallerExecutionGuard guard_;
};

}  // namespace

std::optional<std::filesystem::path> cached_package_file(std::string_view local_package) {
  return platform::msi::installed_file_path(local_package);
}

MsiFacilities host_msi_facilities(const core::Clocks& clocks) {
  MsiFacilities m;
  m.agent_upgrade_code = std::string(kAgentUpgradeCode);
  m.installed_agent_product = [] { return installed_agent_product(); };
  m.inspect_agent_msi = [](const std::filesystem::path& msi) { return inspect_agent_msi(msi); };
  m.expected_agent_msi_product_code = [](std::string_view version) { return expected_agent_msi_product_code(version); };
  m.same_msi_product_code = [](std::string_view a, std::string_view b) { return same_msi_product_code(a, b); };
  m.verify_target_authenticode = [](const std::filesystem::path& msi, std::string_view sha256,
                                    std::string_view signer) { return verify_target_authenticode(msi, sha256, signer); };
  m.verify_recovery_authenticode = [](const std::filesystem::path& msi, std::string_view recovery_signer,
                                      std::string_view recovery_sha256, std::string_view target_signer) {
    return verify_recovery_authenticode(msi, recovery_signer, recovery_sha256, target_signer);
  };
  // Any signer, as long as the signature is valid.
  m.verify_authenticode = [](const std::filesystem::path& msi) -> Result<std::string, std::string> {
    auto identity = authenticode_identity(msi);
    if (!identity) return fail(std::move(identity).error());
    if (identity->status != "Valid" || identity->thumbprint.size() != 40) {
      return fail(std::string("MSI signature was invalid or its signer thumbprint did not match the signed manifest"));
    }
    return std::move(identity->thumbprint);
  };
  m.verify_untrusted_root_target_authenticode = [](const std::filesystem::path& msi, std::string_view sha256,
                                                   std::string_view signer) {
    return verify_untrusted_root_target_authenticode(msi, sha256, signer);
  };
  m.validate_msi_update_pair = [](const MsiPackageIdentity& target, const MsiPackageIdentity& installed,
                                  std::string_view target_version, std::string_view installed_version,
                                  bool forced) {
    return validate_msi_update_pair(target, installed, target_version, installed_version, forced);
  };
  m.prepare_recovery_msi = [](const std::filesystem::path& cache, const std::filesystem::path& updates,
                              std::string_view cache_sha256, std::string_view attempt, std::string_view cache_signer,
                              std::string_view manifest_signer,
                              const MsiPackageIdentity& identity) -> Result<RecoveryCopy, std::string> {
    RecoveryExpectation expected{std::string(cache_signer), std::string(manifest_signer), identity};
    auto copy = prepare_recovery_msi(cache, updates, cache_sha256, attempt, expected);
    if (!copy) return fail(std::move(copy).error());
    return RecoveryCopy{copy->path, copy->created};
  };
  m.run_msiexec = [](const std::filesystem::path& package, bool downgrade,
                     const std::function<void(std::string_view)>& record) {
    return downgrade ? run_msiexec_with_authorized_downgrade(package, record) : run_msiexec(package, record);
  };
  m.configure_delayed_start = [] { return run_sc({"config", std::string(kAgentServiceName), "start=", "delayed-auto"}); };
  m.start_service_and_wait_for_health = [clocks](const std::filesystem::path& ready, std::string_view version,
                                                 std::uint64_t not_before_ms) {
    return start_service_and_wait_for_health(ready, version, not_before_ms, clocks);
  };
  m.stop_agent_service = [] { (void)stop_service_and_return(std::string()); };
  m.acquire_installer_guard = []() -> Result<std::unique_ptr<InstallerGuardHold>, std::string> {
    auto guard = InstallerExecutionGuard::acquire();
    if (!guard) return fail(std::move(guard).error());
    return std::unique_ptr<InstallerGuardHold>(new HeldInstallerGuard(std::move(guard).value()));
  };
  m.ensure_no_windows_installer_execution = [] { return ensure_no_windows_installer_execution(); };
  m.agent_service_is_running = [] { return agent_service_is_running(); };
  return m;
}

}  // namespace ostrel::provision
