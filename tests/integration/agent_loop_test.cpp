// The agent loop with its real environment against the test control plane:
// a fresh installation enrolls, selects the configured Gateway and sends the
// two heartbeats of a healthy pass.
#include "agent_loop/agent_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "trust/e2e_crypto.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "provisioned_install.hpp"
#include "agent_loop/service_config.hpp"
#include "temp_dir.hpp"

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

std::string event_log() {
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(AgentLoop, FirstStartEnrollsAndSendsBothHeartbeatsOfAHealthyPass) {
  ScopedHostRoot host;
  auto control_plane = ControlPlane::start();
  ASSERT_TRUE(control_plane) << control_plane.error();
  ProvisionOptions options;
  options.options_json = R"({"environment":{"SSL_CERT_FILE":")" + (*control_plane)->ca_file() + R"("}})";
  auto install = provisioned_install(**control_plane, options);
  ASSERT_TRUE(install) << install.error();
  ASSERT_TRUE(core::AgentE2eKey::open(install->data_directory));
  const auto saved_cert_file = platform::get_env("SSL_CERT_FILE");
  install->export_environment();
  auto config = service::ServiceConfig::from_environment();
  ASSERT_TRUE(config) << config.error();

  std::atomic<bool> stop{false};
  std::thread agent([&] { service::run_agent(*config, stop); });
  const bool healthy = eventually(
      [] { return occurrences(event_log(), "Ostrel heartbeat succeeded in ") >= 1; });
  core::request_stop(stop);
  agent.join();
  // Leave this process's environment as it was for the tests that follow.
  for (const std::string& entry : install->environment) platform::unset_env(entry.substr(0, entry.find('=')));
  if (saved_cert_file) platform::set_env("SSL_CERT_FILE", *saved_cert_file);

  const std::string log = event_log();
  ASSERT_TRUE(healthy) << log;
  const std::size_t enrolled = log.find("Ostrel agent enrolled with the Control Plane");
  const std::size_t selected =
      log.find("Ostrel selected Gateway configured-bootstrap at " + (*control_plane)->origin() +
               " (policy revision bootstrap)");
  const std::size_t succeeded = log.find("Ostrel heartbeat succeeded in ");
  ASSERT_NE(enrolled, std::string::npos) << log;
  ASSERT_NE(selected, std::string::npos) << log;
  EXPECT_LT(enrolled, selected);
  EXPECT_LT(selected, succeeded);
  EXPECT_EQ(log.find("Ostrel heartbeat failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Ostrel agent loop stopping"), std::string::npos) << log;

  // The generation heartbeat and then the attempt heartbeat, both accepted.
  auto heartbeats = (*control_plane)->requests("POST /api/v2/agents/heartbeat");
  ASSERT_TRUE(heartbeats) << heartbeats.error();
  ASSERT_GE(heartbeats->size(), 2u);
  for (const RecordedRequest& request : *heartbeats) EXPECT_EQ(request.status, 200) << request.error;
  EXPECT_TRUE(std::filesystem::exists(install->data_directory / "updates" / "ready.json"));
}

}  // namespace
}  // namespace ostrel::testing
