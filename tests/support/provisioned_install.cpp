#include "provisioned_install.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "ostrel/platform/certificate_store.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
namespace reg = ostrel::platform::registry;

constexpr std::string_view kIdentityRecordFile = "device-identity.json";
constexpr std::string_view kEnrollmentTokenFile = "enrollment-token.txt";

constexpr std::string_view kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";

// One line of a DMI file without its line break; nothing when absent or empty.
std::optional<std::string> dmi_text(const char* name) {
  std::ifstream in(std::string("/sys/class/dmi/id/") + name);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

// A file of the data directory as the installation leaves it: written (it
// inherits the folder's entries), then given its own protected descriptor.
Status<std::string> write_protected(const std::filesystem::path& path, std::string_view text) {
  auto file = pf::create_or_truncate_file(path);
  if (!file) return fail("cannot create " + path.string() + ": " + file.error().text());
  if (auto written = file->write_all(text); !written) return fail("cannot write " + path.string());
  if (auto closed = file->close(); !closed) return fail("cannot write " + path.string());
  if (auto applied = pf::apply_sddl(path, pf::kSddlSystemAdministratorsOnly); !applied) {
    return fail("cannot protect " + path.string() + ": " + applied.error().text());
  }
  return {};
}

}  // namespace

MachineFirmware machine_firmware() { return {dmi_text("sys_vendor"), dmi_text("product_name")}; }

Status<std::string> provision_machine() {
  const std::pair<pf::SystemProgram, const char*> programs[] = {{pf::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN},
                                                                {pf::SystemProgram::kSc, OSTREL_SC_STANDIN},
                                                                {pf::SystemProgram::kIcacls, OSTREL_ICACLS_STANDIN}};
  for (const auto& [program, standin] : programs) {
    if (auto installed = pf::install_system_program(program, standin); !installed) {
      return fail("could not install the stand-in " + std::string(standin) + ": " + installed.error().message);
    }
  }
  // Programs started from outside the build tree (a staged copy of the
  // provisioning tool, say) find the process start helper here.
  std::error_code ec;
  fs::copy_file(OSTREL_SPAWN_SHIM, pf::system_directory() / "ostrel-spawn-shim", fs::copy_options::overwrite_existing, ec);
  if (ec) return fail("could not install the process start helper: " + ec.message());
  const MachineFirmware firmware = machine_firmware();
  const std::pair<const char*, const std::optional<std::string>*> names[] = {
      {"SystemManufacturer", &firmware.manufacturer}, {"SystemProductName", &firmware.model}};
  for (const auto& [name, text] : names) {
    if (!*text) continue;
    if (auto seeded = reg::seed::string_value(reg::RootKey::kLocalMachine, kBiosKey, name, **text); !seeded) {
      return fail(std::string("could not store the BIOS value ") + name);
    }
  }
  return {};
}

Status<std::string> trust_control_plane(const ControlPlane& control_plane) {
  auto pem = pf::read_whole_file(control_plane.ca_file());
  if (!pem) return fail("cannot read the control plane's CA: " + pem.error().text());
  if (auto added = pf::add_machine_root_certificates(*pem); !added) {
    return fail("cannot add the control plane's CA to the root store: " + added.error().text());
  }
  return {};
}

std::filesystem::path test_service_binary() { return OSTREL_TEST_SERVICE; }

std::optional<std::string> ProvisionedInstall::environment_value(std::string_view name) const {
  for (const std::string& entry : environment) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos && std::string_view(entry).substr(0, equals) == name) {
      return entry.substr(equals + 1);
    }
  }
  return std::nullopt;
}

void ProvisionedInstall::export_environment(std::span<const std::string_view> clear_first) const {
  for (std::string_view name : clear_first) pf::unset_env(name);
  for (const std::string& entry : environment) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    pf::set_env(std::string_view(entry).substr(0, equals), std::string_view(entry).substr(equals + 1));
  }
}

Result<ProvisionedInstall, std::string> provisioned_install(ControlPlane& control_plane,
                                                           const ProvisionOptions& options) {
  nlohmann::json request = nlohmann::json::parse(options.options_json, nullptr, false);
  if (!request.is_object()) return fail(std::string("provision options must be a JSON object"));
  const std::filesystem::path data_directory = options.data_directory.value_or(pf::default_data_directory());
  // The Environment value names it as Windows does.
  if (!request.contains("data_directory")) request["data_directory"] = drive_path(data_directory);

  auto answer = control_plane.control("POST", "/__control/provision", request.dump());
  if (!answer) return fail("provision call failed: " + answer.error());
  const nlohmann::json reply = nlohmann::json::parse(answer.value(), nullptr, false);
  if (!reply.is_object()) return fail("provision answer is not JSON: " + answer.value());

  ProvisionedInstall install;
  install.data_directory = data_directory;
  try {
    install.device_id = reply.at("device_id").get<std::string>();
    install.entity_id = reply.at("entity_id").get<std::string>();
    install.descriptor_b64 = reply.at("descriptor_b64").get<std::string>();
    install.environment = reply.at("environment").get<std::vector<std::string>>();
    const nlohmann::json& files = reply.at("files");
    install.enrollment_token = files.at(std::string(kEnrollmentTokenFile)).get<std::string>();
    if (files.contains(std::string(kIdentityRecordFile))) {
      install.identity_record_text = files.at(std::string(kIdentityRecordFile)).get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    return fail("provision answer is incomplete: " + std::string(e.what()));
  }

  // As the installation does: the folders made protected, and the data
  // directory protected also when it was there already.
  if (auto created = pf::create_protected_directories(data_directory, pf::kSddlSystemAdministratorsFullControlFolder);
      !created) {
    return fail("cannot create " + data_directory.string() + ": " + created.error().text());
  }
  if (auto applied = pf::apply_sddl(data_directory, pf::kSddlSystemAdministratorsFullControlFolder); !applied) {
    return fail("cannot protect " + data_directory.string() + ": " + applied.error().text());
  }
  if (auto written = write_protected(data_directory / kEnrollmentTokenFile, install.enrollment_token); !written) {
    return fail(written.error());
  }
  if (!install.identity_record_text.empty()) {
    if (auto written = write_protected(data_directory / kIdentityRecordFile, install.identity_record_text);
        !written) {
      return fail(written.error());
    }
  } else {
    // Not issued: nothing of an earlier provisioning may stand in for it.
    (void)pf::remove_file(data_directory / kIdentityRecordFile);
  }
  if (options.write_registry) {
    auto written = reg::seed::multi_sz_value(reg::RootKey::kLocalMachine, kServiceKeyPath,
                                             kServiceEnvironmentValue, install.environment);
    if (!written) return fail("cannot write the service Environment value: " + std::string(reg::message(written.error())));
  }
  return install;
}

}  // namespace ostrel::testing
