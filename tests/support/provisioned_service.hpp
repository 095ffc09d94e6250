// A test fixture for end-to-end runs of the service: a test host root, the
// test control plane, an installation provisioned against it and the
// "OstrelAgent" service under the service manager, stopped again when the
// test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control_plane.hpp"
#include "provisioned_install.hpp"
#include "temp_dir.hpp"

namespace ostrel::testing {

class ProvisionedServiceTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kServiceName = "OstrelAgent";

  // Starts the control plane.
  void start_control_plane();
  // Starts the control plane unless it runs and provisions the installation;
  // the service's environment trusts the control plane's CA and gains
  // `environment`'s entries. `machine` also lays out what Windows brings
  // (provision_machine). `options` adds its members to the provisioning
  // options.
  void provision(const nlohmann::json& environment = nlohmann::json::object(), bool machine = true,
                 const nlohmann::json& options = nlohmann::json::object());

  // The service host of this build.
  static std::filesystem::path service_host_binary();
  // What the service printed and its agent log, for failure messages.
  static std::string service_output();
  // The agent's log file.
  static std::string agent_log();

  // Registers the service with `binary` (start on demand unless told).
  void create_service(const std::filesystem::path& binary = service_host_binary(),
                      std::optional<std::uint32_t> start_type = std::nullopt);
  // Starts the service, registering the build's service host first if no
  // service was created yet.
  void start_service();
  // Stops a running service; its Win32 exit code.
  std::optional<std::uint32_t> stop_service();
  // The running service's process id, or 0.
  static std::uint32_t service_pid();

  void TearDown() override;

  ScopedHostRoot host_;
  std::unique_ptr<ControlPlane> plane_;
  ProvisionedInstall install_;
  bool created_ = false;
};

}  // namespace ostrel::testing
