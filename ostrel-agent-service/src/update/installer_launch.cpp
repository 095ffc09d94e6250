#include "update/installer_launch.hpp"

#include <system_error>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/path_text.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/script_texts/zip_update_script.hpp"
#include "update/installer_gate.hpp"
#include "update/update_readiness.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
namespace au = core::agent_update;
using core::log_agent_event;

constexpr std::string_view kNonceVariable = "OSTREL_UPDATE_DIAGNOSTIC_NONCE";

// Sets NAME=value in an environment list, replacing an entry of that name.
void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
  environment.push_back(prefix + std::string(value));
}

void remove_variable(std::vector<std::string>& environment, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
}

InstallerLaunchHooks with_defaults(const InstallerLaunchHooks& hooks) {
  InstallerLaunchHooks h = hooks;
  if (!h.nonce_bytes) {
    h.nonce_bytes = []() -> std::optional<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> bytes(16);
      if (!pf::try_fill_random(bytes)) return std::nullopt;
      return bytes;
    };
  }
  if (!h.start) h.start = [](const pf::DetachedProcessOptions& o) { return pf::start_detached_process(o); };
  if (!h.start_monitor) h.start_monitor = [](InstallerWatch w) { return InstallerChildMonitor::start(std::move(w)); };
  return h;
}

struct Launch {
  fs::path data_directory;
  fs::path install_directory;
};

Result<fs::path, std::string> installation_directory(const InstallerLaunchHooks& hooks) {
  if (hooks.installation_directory) return *hooks.installation_directory;
  return service_installation_directory();
}

Result<fs::path, std::string> data_directory_from_environment() {
  auto value = pf::get_env("OSTREL_DATA_DIRECTORY");
  auto path = value ? pf::drives::host_path_of(*value) : std::nullopt;
  if (!path) return fail(std::string("agent data directory is missing"));
  return std::move(*path);
}

// Monitor, gate, spawn, binding, hand-off: the part both launches share.
Status<std::string> launch_child(const fs::path& data_directory, const au::UpdateManifest& manifest,
                                 const std::optional<std::string>& nonce, const pf::DetachedProcessOptions& options,
                                 const InstallerActiveGuard& guard, const InstallerLaunchHooks& hooks,
                                 std::string_view spawn_failure, std::string_view binding_failure) {
  InstallerWatch watch;
  watch.report_failure = hooks.report_failure;
  watch.data_directory = data_directory;
  watch.job_id = manifest.job_id;
  watch.version = manifest.version;
  watch.nonce = nonce;
  watch.guard = guard;
  auto monitor = hooks.start_monitor(std::move(watch));
  if (!monitor) return fail(monitor.error());
  const InstallerIdentity identity = installer_identity(manifest);
  auto gate = create_installer_launch_gate(data_directory, identity);
  if (!gate) return fail(gate.error());  // the monitor closes with its hand-off
  auto child = hooks.start(options);
  if (!child) {
    std::string message = std::string(spawn_failure) + child.error().text();
    if (auto removed = remove_owned_installer_launch_gate(*gate, identity); !removed) {
      message += "; durable launch gate retained: " + removed.error();
    }
    return fail(std::move(message));
  }
  if (auto bound = record_installer_child_identity(data_directory, manifest, (*child)->id(), **child); !bound) {
    log_agent_event(std::string(binding_failure) + bound.error());
  }
  monitor->submit(std::move(child).value(), guard);
  return {};
}

}  // namespace

Result<fs::path, std::string> service_installation_directory() {
  auto exe = pf::current_executable_path();
  if (!exe) return fail(exe.error().text());
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    return fail(std::string("service executable has no parent directory"));
  }
  return exe->parent_path();
}

std::vector<std::string> msi_update_environment(std::vector<std::string> environment,
                                                const au::UpdateManifest& manifest,
                                                const std::optional<std::string>& nonce) {
  set_variable(environment, "OSTREL_UPDATE_RELEASE_ID", manifest.release_id);
  set_variable(environment, "OSTREL_UPDATE_PLATFORM", manifest.platform);
  set_variable(environment, "OSTREL_UPDATE_CHANNEL", manifest.channel);
  set_variable(environment, "OSTREL_UPDATE_FORCE_DOWNGRADE", manifest.force_downgrade ? "1" : "0");
  remove_variable(environment, kNonceVariable);
  if (nonce) set_variable(environment, kNonceVariable, *nonce);
  return environment;
}

Result<std::vector<std::string>, std::string> msi_update_arguments(const fs::path& msi_path,
                                                                   const au::UpdateManifest& manifest) {
  // The child reads the path as Windows writes it.
  auto msi = pf::drives::drive_path_of(msi_path);
  if (!msi) return fail("no drive holds " + pf::path_utf8(msi_path));
  return std::vector<std::string>{"update",
                                  "--msi",
                                  std::move(*msi),
                                  "--job-id",
                                  manifest.job_id,
                                  "--version",
                                  manifest.version,
                                  "--previous-version",
                                  std::string(kServiceVersion),
                                  "--sha256",
                                  manifest.artifact.sha256,
                                  "--signer-thumbprint",
                                  manifest.artifact.signer_thumbprint.value_or(""),
                                  "--force-downgrade",
                                  manifest.force_downgrade ? "1" : "0"};
}

Status<std::string> launch_msi_update(const fs::path& msi_path, const au::UpdateManifest& manifest,
                                      const au::AgentUpdater& updater, const InstallerActiveGuard& guard) {
  InstallerLaunchHooks hooks;
  hooks.report_failure = failure_reporter(updater);
  return launch_msi_update(msi_path, manifest, guard, hooks);
}

Status<std::string> launch_msi_update(const fs::path& msi_path, const au::UpdateManifest& manifest,
                                      const InstallerActiveGuard& guard, const InstallerLaunchHooks& given) {
  const InstallerLaunchHooks hooks = with_defaults(given);
  auto data_directory = data_directory_from_environment();
  if (!data_directory) return fail(data_directory.error());
  const fs::path updates = installer_updates_directory(*data_directory);
  if (auto created = pf::create_directories(updates); !created) return fail(created.error().text());
  auto install_directory = installation_directory(hooks);
  if (!install_directory) return fail(install_directory.error());
  const fs::path staged = updates / std::string(kStagedProvisioningTool);
  std::error_code ec;
  fs::copy_file(*install_directory / std::string(kInstalledProvisioningTool), staged,
                fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("could not stage MSI update helper: " + ec.message());
  if (!manifest.artifact.signer_thumbprint) {
    return fail(std::string("signed MSI manifest omitted the Authenticode signer thumbprint"));
  }
  std::optional<std::string> nonce;
  if (auto bytes = hooks.nonce_bytes()) nonce = core::encoding::hex_lower(*bytes);
  auto arguments = msi_update_arguments(msi_path, manifest);
  if (!arguments) return fail("could not start protected MSI updater: " + arguments.error());
  pf::DetachedProcessOptions options;
  options.executable = staged;
  options.arguments = std::move(arguments).value();
  options.environment = msi_update_environment(pf::environment_entries(), manifest, nonce);
  return launch_child(*data_directory, manifest, nonce, options, guard, hooks, "could not start protected MSI updater: ",
                      "Ostrel MSI child started but its durable PID/creation-time binding could not be saved; "
                      "service-restart recovery will remain fail-closed: ");
}

fs::path zip_staging_directory(const fs::path& package_path) {
  fs::path staging = package_path;
  staging.replace_extension("extract");
  return staging;
}

Result<std::vector<std::string>, std::string> zip_update_environment(std::vector<std::string> environment,
                                                                     const ZipLaunchPaths& paths,
                                                                     const au::UpdateManifest& manifest,
                                                                     std::string_view current_sha256) {
  // The child reads the paths as Windows writes them.
  std::string missing;
  auto drive = [&](const fs::path& path) {
    auto named = pf::drives::drive_path_of(path);
    if (!named && missing.empty()) missing = pf::path_utf8(path);
    return named.value_or("");
  };
  const std::string package = drive(paths.package);
  const std::string staging = drive(zip_staging_directory(paths.package));
  const std::string install = drive(paths.install_directory);
  const std::string data = drive(paths.data_directory);
  const std::string result = drive(installer_result_path(paths.data_directory));
  if (!missing.empty()) return fail("no drive holds " + missing);
  set_variable(environment, "OSTREL_UPDATE_ARCHIVE", package);
  set_variable(environment, "OSTREL_UPDATE_EXTRACT", staging);
  set_variable(environment, "OSTREL_UPDATE_JOB_ID", manifest.job_id);
  set_variable(environment, "OSTREL_UPDATE_VERSION", manifest.version);
  set_variable(environment, "OSTREL_UPDATE_SHA256", manifest.artifact.sha256);
  set_variable(environment, "OSTREL_UPDATE_RELEASE_ID", manifest.release_id);
  set_variable(environment, "OSTREL_UPDATE_PLATFORM", manifest.platform);
  set_variable(environment, "OSTREL_UPDATE_CHANNEL", manifest.channel);
  set_variable(environment, "OSTREL_UPDATE_FORCE_DOWNGRADE", manifest.force_downgrade ? "1" : "0");
  set_variable(environment, "OSTREL_UPDATE_SIGNER_THUMBPRINT", manifest.artifact.signer_thumbprint.value_or(""));
  set_variable(environment, "OSTREL_UPDATE_INSTALL_DIRECTORY", install);
  set_variable(environment, "OSTREL_UPDATE_DATA_DIRECTORY", data);
  set_variable(environment, "OSTREL_UPDATE_PREVIOUS_VERSION", kServiceVersion);
  set_variable(environment, "OSTREL_UPDATE_PREVIOUS_SHA256", current_sha256);
  set_variable(environment, "OSTREL_UPDATE_RESULT_PATH", result);
  set_variable(environment, "OSTREL_INSTALL_DIRECTORY", install);
  set_variable(environment, "OSTREL_DATA_DIRECTORY", data);
  return environment;
}

std::vector<std::string> zip_update_arguments() {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          std::string(script_texts::kZipUpdateScript)};
}

Status<std::string> launch_package_installer(const fs::path& package_path, const au::UpdateManifest& manifest,
                                             std::string_view current_sha256, const au::AgentUpdater& updater,
                                             const InstallerActiveGuard& guard) {
  InstallerLaunchHooks hooks;
  hooks.report_failure = failure_reporter(updater);
  return launch_package_installer(package_path, manifest, current_sha256, guard, hooks);
}

Status<std::string> launch_package_installer(const fs::path& package_path, const au::UpdateManifest& manifest,
                                             std::string_view current_sha256, const InstallerActiveGuard& guard,
                                             const InstallerLaunchHooks& given) {
  const InstallerLaunchHooks hooks = with_defaults(given);
  auto install_directory = installation_directory(hooks);
  if (!install_directory) return fail(install_directory.error());
  auto data_directory = data_directory_from_environment();
  if (!data_directory) return fail(data_directory.error());
  // By its absolute path: a bare "powershell.exe" would be searched for
  // beside the service and in the current folder first.
  const fs::path powershell = pf::system_program_path(pf::SystemProgram::kPowerShell);
  if (powershell.empty()) return fail(std::string("could not start LocalSystem updater: system directory is unknown"));
  pf::DetachedProcessOptions options;
  options.executable = powershell;
  options.arguments = zip_update_arguments();
  auto environment = zip_update_environment(pf::environment_entries(),
                                            ZipLaunchPaths{package_path, *install_directory, *data_directory},
                                            manifest, current_sha256);
  if (!environment) return fail("could not start LocalSystem updater: " + environment.error());
  options.environment = std::move(environment).value();
  return launch_child(*data_directory, manifest, std::nullopt, options, guard, hooks,
                      "could not start LocalSystem updater: ",
                      "Ostrel ZIP child started but its durable PID/creation-time binding could not be saved; "
                      "service-restart recovery will remain fail-closed: ");
}

}  // namespace ostrel::service
