// What Windows Installer has registered of the agent and whether it is idle:
// the registered agent product, the product-code rule that ties every agent
// version to one ProductCode, version and product-code comparisons, the
// authorised update pair, installer quiescence, the installer execution
// guard, the locked snapshot comparison and the agent service's state.
// Single-threaded tool; the guard may be dropped on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "msi_contract.hpp"
#include "msi_reader.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kAgentProductName = "Ostrel Agent";
inline constexpr std::string_view kInstallerExecutionMutex = "Global\\_MSIExecute";
inline constexpr std::string_view kInstallerServiceName = "msiserver";
inline constexpr std::uint32_t kInstalledProductBound = 100000;

struct InstalledAgentProduct {
  std::string product_code;    // as enumerated: a braced GUID of 38 characters
  std::string version;         // VersionString
  std::string cached_package;  // LocalPackage: Windows Installer's copy of the package

  friend bool operator==(const InstalledAgentProduct&, const InstalledAgentProduct&) = default;
};

// The one registered product named exactly "Ostrel Agent".
[[nodiscard]] Result<InstalledAgentProduct, std::string> installed_agent_product(MsiApi& api = system_msi_api());
// One property of a product (32768-unit buffer, 32767 passed); nothing when
// it cannot be read.
std::optional<std::string> installed_agent_product_property(std::string_view product_code,
                                                            std::string_view property,
                                                            MsiApi& api = system_msi_api());

// "{" + the version-5 (SHA-1) name-based UUID of "Ostrel Agent MSI <version>"
// in the agent UpgradeCode's namespace, upper case + "}"; nothing for a
// version that does not parse.
std::optional<std::string> expected_agent_msi_product_code(std::string_view version);
// Equal after removing every "{" and "}" at both ends and ASCII upper-casing.
bool same_msi_product_code(std::string_view a, std::string_view b);

enum class VersionOrder : std::int8_t { kLess = -1, kEqual = 0, kGreater = 1 };
// Exactly three "."-separated unsigned 64-bit decimals, each with an
// optional leading "+".
std::optional<std::array<std::uint64_t, 3>> compare_numeric_versions_parts(std::string_view version);
std::optional<VersionOrder> compare_numeric_versions(std::string_view a, std::string_view b);

// "MSI package identities do not match the installed and requested versions"
// or "MSI package version direction does not match update authorization".
[[nodiscard]] Status<std::string> validate_msi_update_pair(const MsiPackageIdentity& target,
                                                           const MsiPackageIdentity& installed,
                                                           std::string_view target_version,
                                                           std::string_view installed_version, bool forced_downgrade);

// One look, without waiting: no process named msiexec.exe (any case) and the
// "msiserver" service proven stopped.
[[nodiscard]] Status<std::string> ensure_no_windows_installer_execution(
    platform::ProcessTable& processes = platform::system_process_table());

// The mutex Windows Installer holds while it executes, taken without
// waiting; released when the guard is dropped.
class InstallerExecutionGuard {
 public:
  [[nodiscard]] static Result<InstallerExecutionGuard, std::string> acquire();
  InstallerExecutionGuard(InstallerExecutionGuard&&) noexcept = default;
  InstallerExecutionGuard& operator=(InstallerExecutionGuard&&) noexcept;
  ~InstallerExecutionGuard();
  bool owned() const { return owned_; }

 private:
  InstallerExecutionGuard(platform::NamedMutex mutex, bool owned) : mutex_(std::move(mutex)), owned_(owned) {}
  void release();
  platform::NamedMutex mutex_;
  bool owned_ = false;
};

struct InstalledSnapshot {
  std::string product_code;
  std::string version;
  std::string cached_package;
  std::string cached_package_sha256;
};
bool installed_msi_snapshot_matches_under_installer_guard(std::string_view expected_product_code,
                                                          std::string_view expected_version,
                                                          std::string_view earlier_cached_package,
                                                          std::string_view pinned_sha256,
                                                          const InstalledSnapshot& locked);

// The OstrelAgent service reports running; any failure is "not running".
bool agent_service_is_running();

}  // namespace ostrel::provision
