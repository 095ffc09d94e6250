#include "msi_facilities.hpp"

namespace ostrel::provision {
namespace {

constexpr std::string_view kUnavailable = "Windows Installer checks are not available in this build of the provisioning tool";

template <typename T>
Result<T, std::string> unavailable() {
  return fail(std::string(kUnavailable));
}

}  // namespace

MsiFacilities host_msi_facilities() {
  MsiFacilities m;
  m.installed_agent_product = [] { return unavailable<InstalledAgentProduct>(); };
  m.inspect_agent_msi = [](const std::filesystem::path&) { return unavailable<MsiPackageIdentity>(); };
  m.expected_agent_msi_product_code = [](std::string_view) { return std::optional<std::string>(); };
  m.same_msi_product_code = [](std::string_view, std::string_view) { return false; };
  m.verify_target_authenticode = [](const std::filesystem::path&, std::string_view, std::string_view) {
    return unavailable<std::string>();
  };
  m.verify_recovery_authenticode = [](const std::filesystem::path&, std::string_view, std::string_view,
                                      std::string_view) { return unavailable<std::string>(); };
  m.acquire_installer_guard = [] { return unavailable<std::unique_ptr<InstallerGuardHold>>(); };
  m.ensure_no_windows_installer_execution = []() -> Status<std::string> { return fail(std::string(kUnavailable)); };
  m.agent_service_is_running = [] { return false; };
  return m;
}

}  // namespace ostrel::provision
