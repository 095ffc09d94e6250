// What the MSI update run and the reboot confirmation ask of Windows
// Installer, Authenticode and the service table: the registered agent
// product, package identities, the product-code rule, signer checks, the
// recovery copy, the installer run, the installer execution guard and
// quiescence, and the agent service's state and health. One struct of
// operations so that both callers take them from one place and tests can
// stand in a registration, a signer or an installer without building
// packages.
//
// The operations keep no state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "installed_product.hpp"
#include "msi_contract.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

// Held "Global\_MSIExecute": while it lives no installation enters its
// execution phase. Released when destroyed.
class InstallerGuardHold {
 public:
  virtual ~InstallerGuardHold() = default;
};

// The preserved copy of the installed package in the updates folder.
struct RecoveryCopy {
  std::filesystem::path path;
  bool created = false;  // this run made it
};

struct MsiFacilities {
  // The agent's UpgradeCode, braced (38 characters).
  std::string agent_upgrade_code;
  std::function<Result<InstalledAgentProduct, std::string>()> installed_agent_product;
  std::function<Result<MsiPackageIdentity, std::string>(const std::filesystem::path& msi)> inspect_agent_msi;
  // The braced upper-case product code of a version, nothing when the
  // version does not parse.
  std::function<std::optional<std::string>(std::string_view version)> expected_agent_msi_product_code;
  std::function<bool(std::string_view a, std::string_view b)> same_msi_product_code;
  // Each returns the signer thumbprint it accepted.
  std::function<Result<std::string, std::string>(const std::filesystem::path& msi, std::string_view sha256,
                                                 std::string_view signer)>
      verify_target_authenticode;
  std::function<Result<std::string, std::string>(const std::filesystem::path& msi, std::string_view recovery_signer,
                                                 std::string_view recovery_sha256, std::string_view target_signer)>
      verify_recovery_authenticode;
  // verify_authenticode without an expected signer: the signer of a Valid
  // signature.
  std::function<Result<std::string, std::string>(const std::filesystem::path& msi)> verify_authenticode;
  std::function<Result<std::string, std::string>(const std::filesystem::path& msi, std::string_view sha256,
                                                 std::string_view signer)>
      verify_untrusted_root_target_authenticode;
  std::function<Status<std::string>(const MsiPackageIdentity& target, const MsiPackageIdentity& installed,
                                    std::string_view target_version, std::string_view installed_version,
                                    bool forced_downgrade)>
      validate_msi_update_pair;
  // prepare_recovery_msi: the cache copied new into `updates` and checked.
  std::function<Result<RecoveryCopy, std::string>(
      const std::filesystem::path& cache, const std::filesystem::path& updates, std::string_view cache_sha256,
      std::string_view attempt_id, std::string_view cache_signer, std::string_view manifest_signer,
      const MsiPackageIdentity& cache_identity)>
      prepare_recovery_msi;
  // run_msiexec (or its authorised-downgrade form): msiexec.exe's exit
  // code; `record` gets the three launch phases.
  std::function<Result<std::uint32_t, std::string>(const std::filesystem::path& package, bool authorized_downgrade,
                                                   const std::function<void(std::string_view phase)>& record)>
      run_msiexec;
  // "config" OstrelAgent "start=" "delayed-auto".
  std::function<Status<std::string>()> configure_delayed_start;
  // Starts the service and waits until `ready.json` shows `version` with a
  // heartbeat after `not_before_ms` (480 s at most).
  std::function<bool(const std::filesystem::path& ready, std::string_view version, std::uint64_t not_before_ms)>
      start_service_and_wait_for_health;
  std::function<void()> stop_agent_service;
  std::function<Result<std::unique_ptr<InstallerGuardHold>, std::string>()> acquire_installer_guard;
  std::function<Status<std::string>()> ensure_no_windows_installer_execution;
  std::function<bool()> agent_service_is_running;
};

// The host's own operations; the health wait runs on `clocks`.
MsiFacilities host_msi_facilities(const core::Clocks& clocks = core::system_clocks());

// The file a registration's LocalPackage text names (a Windows path), or
// nothing when it names none.
std::optional<std::filesystem::path> cached_package_file(std::string_view local_package);

}  // namespace ostrel::provision
