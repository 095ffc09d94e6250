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
  m.verify_authenticode = [](const std::filesystem::path&) { return unavailable<std::string>(); };
  m.verify_untrusted_root_target_authenticode = [](const std::filesystem::path&, std::string_view,
                                                   std::string_view) { return unavailable<std::string>(); };
  m.validate_msi_update_pair = [](const MsiPackageIdentity&, const MsiPackageIdentity&, std::string_view,
                                  std::string_view, bool) -> Status<std::string> {
    return fail(std::string(kUnavailable));
  };
  m.prepare_recovery_msi = [](const std::filesystem::path&, const std::filesystem::path&, std::string_view,
                              std::string_view, std::string_view, std::string_view,
                              const MsiPackageIdentity&) { return unavailable<RecoveryCopy>(); };
  m.run_msiexec = [](const std::filesystem::path&, bool, const std::function<void(std::string_view)>&) {
    return unavailable<std::uint32_t>();
  };
  m.configure_delayed_start = []() -> Status<std::string> { return fail(std::string(kUnavailable)); };
  m.start_service_and_wait_for_health = [](const std::filesystem::path&, std::string_view, std::uint64_t) {
    return false;
  };
  m.stop_agent_service = [] {};
  m.acquire_installer_guard = [] { return unavailable<std::unique_ptr<InstallerGuardHold>>(); };
  m.ensure_no_windows_installer_execution = []() -> Status<std::string> { return fail(std::string(kUnavailable)); };
  m.agent_service_is_running = [] { return false; };
  return m;
}

}  // namespace ostrel::provision
