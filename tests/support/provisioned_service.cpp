#include "provisioned_service.hpp"

#include <chrono>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "process_end.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using namespace std::chrono_literals;

void ProvisionedServiceTest::start_control_plane() {
  auto started = ControlPlane::start();
  ASSERT_TRUE(started) << started.error();
  plane_ = std::move(started).value();
}

void ProvisionedServiceTest::provision(const nlohmann::json& environment, bool machine,
                                       const nlohmann::json& options_json) {
  if (!plane_) {
    start_control_plane();
    if (!plane_) return;
  }
  nlohmann::json entries = environment;
  entries["SSL_CERT_FILE"] = plane_->ca_file();
  ProvisionOptions options;
  nlohmann::json merged = options_json;
  merged["environment"] = entries;
  options.options_json = merged.dump();
  auto install = provisioned_install(*plane_, options);
  ASSERT_TRUE(install) << install.error();
  install_ = std::move(install).value();
  if (machine) {
    auto provisioned = provision_machine();
    ASSERT_TRUE(provisioned) << provisioned.error();
  }
}

fs::path ProvisionedServiceTest::service_host_binary() {
  return fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
}

std::string ProvisionedServiceTest::service_output() {
  std::string out;
  for (const fs::path& path : {platform::host_root() / "services" / "ostrelagent.output",
                               platform::program_data_directory() / "Ostrel" / "agent.log"}) {
    if (fs::exists(path)) out += "\n" + path.string() + ":\n" + read_file(path);
  }
  return out;
}

std::string ProvisionedServiceTest::agent_log() {
  const fs::path path = platform::program_data_directory() / "Ostrel" / "agent.log";
  return fs::exists(path) ? read_file(path) : std::string();
}

void ProvisionedServiceTest::create_service(const fs::path& binary, std::optional<std::uint32_t> start_type) {
  sc::ServiceConfig config;
  config.service_name = std::string(kServiceName);
  config.binary_path = binary.string();
  if (start_type) config.start_type = *start_type;
  auto created = sc::create_service(config);
  ASSERT_TRUE(created) << created.error().message();
  created_ = true;
}

void ProvisionedServiceTest::start_service() {
  if (!created_) {
    create_service();
    if (!created_) return;
  }
  auto started = sc::start_service(kServiceName);
  ASSERT_TRUE(started) << started.error().message() << service_output();
}

std::optional<std::uint32_t> ProvisionedServiceTest::stop_service() {
  const std::vector<SeenProcess> seen = process_tree(service_pid());
  auto stopped = sc::stop_service(kServiceName, 60s);
  if (!stopped) return std::nullopt;
  expect_processes_ended(seen, "the service host", service_output());
  return stopped->status.win32_exit_code;
}

std::uint32_t ProvisionedServiceTest::service_pid() {
  auto status = sc::query_service_status(kServiceName);
  return status && status->status.current_state == sc::kServiceRunning ? status->process_id : 0;
}

void ProvisionedServiceTest::TearDown() {
  if (!created_) return;
  auto status = sc::query_service_status(kServiceName);
  // The host root's end checks the service's output for sanitizer reports.
  if (status && status->status.current_state != sc::kServiceStopped) (void)stop_service();
}

}  // namespace ostrel::testing
