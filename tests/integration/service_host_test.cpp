// The service executable under the service control manager of a test host
// root: started, stopped, and refusing a retired installation.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control_plane.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/service_control.hpp"
#include "process_end.hpp"
#include "provisioned_install.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {
namespace {

namespace sc = platform::service_control;
using namespace std::chrono_literals;

constexpr std::string_view kServiceName = "OstrelAgent";

std::filesystem::path service_host_binary() {
  return std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
}

std::string event_log() {
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// Polls the entry until `done` holds or 60 s pass (a sanitizer build starts slowly).
template <typename Done>
sc::ServiceStatusProcess wait_status(Done done) {
  sc::ServiceStatusProcess last;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = sc::query_service_status(kServiceName);
    if (status) {
      last = *status;
      if (done(last)) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

bool wait_log_line(std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (event_log().find(line) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void create_agent_service() {
  ASSERT_TRUE(std::filesystem::exists(service_host_binary())) << service_host_binary();
  sc::ServiceConfig config;
  config.service_name = std::string(kServiceName);
  config.binary_path = service_host_binary().string();
  auto created = sc::create_service(config);
  ASSERT_TRUE(created) << created.error().message();
}

// What the service printed (the stand-in manager keeps its output streams).
std::string service_output() {
  const auto path = platform::host_root() / "services" / "ostrelagent.output";
  return std::filesystem::exists(path) ? read_file(path) : std::string();
}

TEST(ServiceHost, StartsRunningAndStopsWithExitCodeZero) {
  ScopedHostRoot host;
  auto control_plane = ControlPlane::start();
  ASSERT_TRUE(control_plane) << control_plane.error();
  ProvisionOptions options;
  options.options_json =
      R"({"environment":{"SSL_CERT_FILE":")" + (*control_plane)->ca_file() + R"("}})";
  auto install = provisioned_install(**control_plane, options);
  ASSERT_TRUE(install) << install.error();
  // The installation tool leaves the device key beside the identity record.
  auto key = core::AgentE2eKey::open(install->data_directory);
  ASSERT_TRUE(key);
  create_agent_service();

  auto started = sc::start_service(kServiceName);
  ASSERT_TRUE(started) << started.error().message();
  const auto running = wait_status([](const auto& s) { return s.status.current_state != sc::kServiceStartPending; });
  ASSERT_EQ(running.status.current_state, sc::kServiceRunning) << service_output();
  EXPECT_EQ(running.status.controls_accepted, 0x5u);
  EXPECT_EQ(running.status.wait_hint, 5000u);
  ASSERT_TRUE(wait_log_line("Ostrel Windows service entered Running state"));

  // Interrogate reaches the handler over the control socket and is refused.
  auto interrogated = sc::control_service(kServiceName, sc::kServiceControlInterrogate);
  ASSERT_FALSE(interrogated);
  EXPECT_EQ(interrogated.error().code, sc::kErrorCallNotImplemented);

  const std::vector<SeenProcess> seen = process_tree(running.process_id);
  auto stopped = sc::stop_service(kServiceName, 60s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status.current_state, sc::kServiceStopped);
  expect_processes_ended(seen, "the service host", service_output());
  expect_no_sanitizer_report(service_output(), "the service host");
  EXPECT_EQ(stopped->status.win32_exit_code, 0u) << event_log() << service_output();
  // The service logs its last line just after it reported Stopped.
  EXPECT_TRUE(wait_log_line("Ostrel Windows service stopped")) << event_log();
  const std::string log = event_log();
  EXPECT_NE(log.find("Ostrel Windows service stop requested"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ostrel service configuration rejected"), std::string::npos) << log;
}

// The status window's manager reads the support state every half second; a
// stop in the middle of its passes once left it reading after the exit had
// torn down the host root (a use-after-free, then a hang at exit). Stopped
// again and again, the service ends at once, whole and without a report.
TEST(ServiceHost, AStopWhileTheStatusManagerRunsEndsTheProcessWithoutASanitizerReport) {
  ScopedHostRoot host;
  auto control_plane = ControlPlane::start();
  ASSERT_TRUE(control_plane) << control_plane.error();
  ProvisionOptions options;
  options.options_json =
      R"({"environment":{"SSL_CERT_FILE":")" + (*control_plane)->ca_file() + R"("}})";
  auto install = provisioned_install(**control_plane, options);
  ASSERT_TRUE(install) << install.error();
  ASSERT_TRUE(core::AgentE2eKey::open(install->data_directory));
  create_agent_service();

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = event_log().size();
    ASSERT_TRUE(sc::start_service(kServiceName));
    const auto running = wait_status([](const auto& s) { return s.status.current_state != sc::kServiceStartPending; });
    ASSERT_EQ(running.status.current_state, sc::kServiceRunning) << service_output();
    // The manager starts before the loop's first heartbeat.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (event_log().find("Ostrel heartbeat attempt started", before) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(event_log().find("Ostrel heartbeat attempt started", before), std::string::npos) << event_log();
    EXPECT_EQ(event_log().find("Remote support status window supervisor could not be started", before),
              std::string::npos);
    const std::vector<SeenProcess> seen = process_tree(running.process_id);
    ASSERT_FALSE(seen.empty());

    auto stopped = sc::stop_service(kServiceName, 60s);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(stopped->status.win32_exit_code, 0u) << service_output();
    expect_processes_ended(seen, "the service host", service_output());
    expect_no_sanitizer_report(service_output(), "the service host");
  }
}

TEST(ServiceHost, RetiredInstallationStopsWithExitCodeOneWithoutConfiguration) {
  ScopedHostRoot host;
  // No Environment value at all: the configuration could not even be read.
  const auto data_directory = platform::default_data_directory();
  std::filesystem::create_directories(data_directory);
  write_file(data_directory / "server-retired.json", R"({"schema_version":1,"retired":true})");
  create_agent_service();

  auto started = sc::start_service(kServiceName);
  ASSERT_TRUE(started) << started.error().message();
  const auto stopped = wait_status([](const auto& s) {
    return s.status.current_state == sc::kServiceStopped;
  });
  ASSERT_EQ(stopped.status.current_state, sc::kServiceStopped) << service_output();
  EXPECT_EQ(stopped.status.win32_exit_code, 1u);
  const std::string log = event_log();
  EXPECT_NE(log.find("Ostrel installation has a verified retirement tombstone; service will not re-enroll"),
            std::string::npos)
      << log;
  // Without a receipt nothing is pending.
  EXPECT_EQ(log.find("Retired installation cleanup remains pending"), std::string::npos) << log;
  EXPECT_NE(log.find("Ostrel agent main worker exited unexpectedly; stopping service"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ostrel service configuration rejected"), std::string::npos) << log;
}


// Modes of the real executable: exit codes and the one line each writes.
TEST(ServiceHost, ModesOfTheExecutable) {
  struct Case {
    std::vector<std::string> arguments;
    std::uint32_t exit_code;
    std::string line;  // empty: nothing logged
  };
  const Case cases[] = {
      {{}, 0, "Ostrel service dispatcher failed: The specified service does not exist as an installed service."},
      {{"--support-ui", "x"}, 1, ""},
      {{"--cua-worker", "--cua-worker"}, 1, ""},
      // No request line on its (null) standard input: nothing written, nothing logged.
      {{"--support-ui"}, 1, ""},
      {{"--cua-worker"}, 1, ""},
      {{"--capture-helper", "active"}, 0, "capture helper refused missing or unsupported desktop argument"},
      {{"--capture-helper", "active", "ftp://gw"}, 0, "capture helper refused an invalid Gateway endpoint"},
      // The helper's start-up needs the device id and data directory.
      {{"--capture-helper", "active", "https://gw.example.com/api/v2"}, 0,
       "frame relay configuration is missing from session host"},
      {{"--capture-worker", "44656661756c74", "1", "2", "3", "2", "4", "5"}, 0,
       "capture worker rejected invalid launch arguments"},
      // Valid values, but no console session to capture: the start-up checks
      // end it silently, as do a zero generation and equal handles.
      {{"--capture-worker", "44656661756c74", "1", "2", "3", "1", "4", "5"}, 0, ""},
      {{"--capture-worker", "44656661756c74", "1", "0", "3", "1", "4", "5"}, 0, ""},
      {{"--capture-worker", "44656661756c74", "1", "2", "3", "1", "4", "4"}, 0, ""},
  };
  for (const Case& c : cases) {
    ScopedHostRoot host;
    platform::ProcessOptions options;
    options.executable = service_host_binary();
    options.arguments = c.arguments;
    // The child's host root and ProgramData are this test's.
    options.environment = sc::system_environment();
    auto started = platform::start_process(options);
    ASSERT_TRUE(started) << started.error().text();
    const auto status = started->process.wait();
    const std::string name = c.arguments.empty() ? "<none>" : c.arguments[0] + " #" + std::to_string(c.arguments.size());
    EXPECT_EQ(status.code, c.exit_code) << name;
    const std::string log = event_log();
    if (c.line.empty()) {
      EXPECT_EQ(log, "") << name;
    } else {
      // One line: "<ms> <text>\n".
      EXPECT_EQ(log.substr(log.find(' ') + 1), c.line + "\n") << name;
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
