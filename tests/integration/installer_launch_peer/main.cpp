// A service-like process that launches one Windows Installer update and ends
// at once, as a service does when the provisioning tool stops it: the child
// it started must outlive it, and only a later service run can settle it.
//
// Usage: ostrel-installer-launch-peer INSTALL_DIR MSI JOB VERSION SHA256 THUMBPRINT
// (OSTREL_DATA_DIRECTORY names the data directory). Exit code 0 once the
// child runs; 1 with the launch error on standard error.
#include <cstdio>
#include <memory>
#include <string>

#include "ostrel/platform/process.hpp"
#include "update/installer_launch.hpp"

int main(int argc, char** argv) {
  namespace svc = ostrel::service;
  if (argc != 7) return 2;
  ostrel::core::agent_update::UpdateManifest manifest;
  manifest.job_id = argv[3];
  manifest.release_id = "rel-1";
  manifest.version = argv[4];
  manifest.platform = "windows-x86_64";
  manifest.channel = "stable";
  manifest.artifact.sha256 = argv[5];
  manifest.artifact.signer_thumbprint = std::string(argv[6]);
  svc::InstallerLaunchHooks hooks;
  hooks.installation_directory = std::filesystem::path(argv[1]);
  hooks.report_failure = [](std::string_view, std::string_view, std::string_view) {
    return ostrel::Status<std::string>();
  };
  const auto guard = std::make_shared<std::atomic<bool>>(false);
  auto launched = svc::launch_msi_update(argv[2], manifest, guard, hooks);
  if (!launched) {
    std::fprintf(stderr, "%s\n", launched.error().c_str());
    ostrel::platform::exit_process(1);
  }
  // Gone before the child: its monitor thread ends with this process.
  ostrel::platform::exit_process_now(0);
}
