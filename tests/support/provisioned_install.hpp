// A provisioned installation laid out in a test host root: the files the
// installation tool leaves in the data directory and the service
// "Environment" value, both as the test control plane issues them for one
// device. Call from the test thread, inside a ScopedHostRoot.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::testing {

inline constexpr std::string_view kServiceKeyPath = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";
inline constexpr std::string_view kServiceEnvironmentValue = "Environment";

struct ProvisionOptions {
  // Options of POST /__control/provision as a JSON object text (identity
  // state, device id, descriptor faults, extra environment entries, ...).
  std::string options_json = "{}";
  // Where the files go; the installation default when not given. Also
  // becomes OSTREL_DATA_DIRECTORY, as its drive path (drive_path), unless
  // options_json names one.
  std::optional<std::filesystem::path> data_directory;
  // Writes the service "Environment" REG_MULTI_SZ value.
  bool write_registry = true;
};

struct ProvisionedInstall {
  std::string device_id;
  std::string entity_id;
  std::filesystem::path data_directory;
  std::string identity_record_text;  // empty when the options omitted it
  std::string enrollment_token;
  std::string descriptor_b64;
  std::vector<std::string> environment;  // "NAME=value", in issue order

  // The value of one entry, or nothing.
  std::optional<std::string> environment_value(std::string_view name) const;
  // Sets every entry in this process's environment, after unsetting the
  // names in `clear_first`.
  void export_environment(std::span<const std::string_view> clear_first = {}) const;
};

// What a Windows machine brings along before the agent is installed, in the
// current host root, as scripts/run provisions it: the PowerShell, sc.exe and
// icacls.exe stand-ins and the process start helper below the system
// directory, and the firmware's names under
// HKLM\HARDWARE\DESCRIPTION\System\BIOS from this machine's DMI tables where
// it has them.
[[nodiscard]] Status<std::string> provision_machine();

// The control plane's test CA added to the machine root store of the current
// host root, which every HTTPS client of the agent (the provisioning tool
// and the service among them) trusts.
[[nodiscard]] Status<std::string> trust_control_plane(const ControlPlane& control_plane);

// A service that only runs and stops (tests/support/bin/test_service.cpp);
// it logs each start with its OSTREL_* environment to
// <host root>/test-service.log.
std::filesystem::path test_service_binary();

// This machine's firmware names (DMI), as provision_machine stores them:
// nothing where the machine does not say.
struct MachineFirmware {
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
};
MachineFirmware machine_firmware();

// Asks the control plane for a provisioned installation and writes it out.
[[nodiscard]] Result<ProvisionedInstall, std::string> provisioned_install(ControlPlane& control_plane,
                                                                         const ProvisionOptions& options = {});

}  // namespace ostrel::testing
