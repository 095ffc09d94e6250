// Changing the agent through the administration program's primitives: the
// Environment commit with its rollback, the atomic file replacement, the
// service restart under the service manager (a test service, and the real
// service against the test control plane), and the media diagnostics
// switch.
#include "admin_ui/service_changes.hpp"

#include <gtest/gtest.h>

#include "admin_ui/agent_status.hpp"
#include "base/owned_environment.hpp"
#include "eventually.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "provisioned_install.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::admin_ui {
namespace {

namespace reg = platform::registry;
namespace scm = platform::service_control;
constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";

std::vector<std::uint8_t> stored_bytes() {
  auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue);
  if (!key) return {};
  auto value = reg::read_value(*key, core::kEnvironmentValueName);
  return value ? value->data : std::vector<std::uint8_t>{};
}

std::uint32_t running_pid() {
  auto status = scm::query_service_status(kServiceName);
  return status && status->status.current_state == scm::kServiceRunning ? status->process_id : 0;
}

class ServiceUnderManager : public ::testing::Test {
 protected:
  void SetUp() override {
    scm::ServiceConfig config;
    config.service_name = std::string(kServiceName);
    config.binary_path = testing::test_service_binary().string();
    ASSERT_TRUE(scm::create_service(config).ok());
  }
  void TearDown() override {
    platform::faults::clear();
    if (running_pid() != 0) (void)scm::stop_service(kServiceName, std::chrono::seconds(60));
  }
  void seed(const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kKey, "Environment", reg::kRegMultiSz, bytes).ok());
  }

  testing::ScopedHostRoot host_;
};

TEST_F(ServiceUnderManager, RestartStopsARunningServiceAndStartsAStoppedOne) {
  ASSERT_TRUE(restart_service()) << "a stopped service is only started";
  const std::uint32_t first = running_pid();
  ASSERT_NE(first, 0u);
  // The baseline of a heartbeat wait is read here: the old instance has
  // gone and the new one has not started.
  int calls = 0;
  std::uint32_t running_when_stopped = 1;
  ASSERT_TRUE(restart_service(core::system_clocks(), [&] {
    ++calls;
    running_when_stopped = running_pid();
  }));
  const std::uint32_t second = running_pid();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(running_when_stopped, 0u);
}

TEST_F(ServiceUnderManager, RestartOfAServiceThatCannotStartFails) {
  scm::ServiceConfigChange change;
  change.start_type = scm::kServiceDisabled;
  ASSERT_TRUE(scm::change_service_config(kServiceName, change).ok());
  core::FakeClock clock;
  EXPECT_FALSE(restart_service(clock.clocks()));
  EXPECT_EQ(running_pid(), 0u);
}

TEST_F(ServiceUnderManager, AFailedWriteRestoresThePreviousBytesExactly) {
  // An unpaired surrogate the rollback must not turn into U+FFFD.
  const std::u16string previous_units = std::u16string(u"OSTREL_CAPTURE_BACKEND=g\xDC01") + u'\0' + u'\0';
  const std::vector<std::uint8_t> previous_bytes = platform::utf16::le_bytes(previous_units);
  seed(previous_bytes);
  auto previous = read_environment();
  ASSERT_TRUE(previous.ok());
  EnvironmentList next = *previous;
  set_env(next, std::string(kDiagnosticsName), "1");

  platform::faults::inject("RegSetValueExW", 5);
  auto committed = commit_with_rollback(next, *previous);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), kWriteFailed);
  EXPECT_EQ(stored_bytes(), previous_bytes);

  platform::faults::inject("RegFlushKey", 5, 2);
  committed = commit_with_rollback(next, *previous);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error(), kRollbackUnverified);

  ASSERT_TRUE(commit_with_rollback(next, *previous).ok());
  EXPECT_EQ(env_value(*read_environment(), kDiagnosticsName), "1");
}

TEST_F(ServiceUnderManager, TheDiagnosticsSwitch) {
  const struct {
    const char* name;
    std::vector<std::string> before;
    bool on;
    std::string text;
    std::vector<std::string> after;
    bool restarts;
  } cases[] = {
      {"off when the value is true", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=true", "A=1"}, false,
       "Detailed media diagnostics are already disabled.", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=true", "A=1"}, false},
      {"on when already on", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1"}, true, "Detailed media diagnostics are already enabled.",
       {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1"}, false},
      {"on when the value is 0", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=0", "A=1"}, true,
       "Detailed media diagnostics enabled. Agent service restarted.", {"A=1", "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1"},
       true},
      {"off removes every entry", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1", "A=1", "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1"},
       false, "Detailed media diagnostics disabled. Agent service restarted.", {"A=1"}, true},
      {"a trailing blank is off", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1 "}, true,
       "Detailed media diagnostics enabled. Agent service restarted.", {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1"}, true},
  };
  for (const auto& c : cases) {
    seed(reg::multi_sz_bytes(c.before));
    const std::uint32_t before = running_pid();
    auto switched = set_verbose_diagnostics(c.on);
    ASSERT_TRUE(switched.ok()) << c.name << ": " << switched.error();
    EXPECT_EQ(*switched, c.text) << c.name;
    EXPECT_EQ(environment_texts(*read_environment()), c.after) << c.name;
    if (c.restarts) {
      EXPECT_NE(running_pid(), 0u) << c.name;
      EXPECT_NE(running_pid(), before) << c.name;
    } else {
      EXPECT_EQ(running_pid(), before) << c.name;
    }
  }
}

TEST_F(ServiceUnderManager, ASwitchWhoseRestartFailsKeepsTheSetting) {
  seed(reg::multi_sz_bytes({"A=1"}));
  scm::ServiceConfigChange change;
  change.start_type = scm::kServiceDisabled;
  ASSERT_TRUE(scm::change_service_config(kServiceName, change).ok());
  core::FakeClock clock;
  auto switched = set_verbose_diagnostics(true, clock.clocks());
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error(),
            "The setting was saved, but the Agent service did not restart. Retry Restart Agent service.");
  EXPECT_TRUE(verbose_diagnostics_enabled(*read_environment()));
}

TEST(AtomicReplace, ReplacesOrLeavesTheTargetAlone) {
  testing::TempDir dir;
  const auto target = dir.path() / "ostrel-agent.json";
  testing::write_file(target, "old");
  ASSERT_TRUE(atomic_replace(target, "new").ok());
  EXPECT_EQ(testing::read_file(target), "new");

  const auto temporary = dir.path() / ("ostrel-agent.json." + std::to_string(platform::current_process_id()) + ".tmp");
  testing::write_file(temporary, "someone else's");
  auto refused = atomic_replace(target, "newer");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kTemporaryNotCreated);
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(testing::read_file(temporary), "someone else's") << "a file we did not create is not removed";
  std::filesystem::remove(temporary);

  const auto folder = dir.path() / "folder";
  std::filesystem::create_directories(folder / "inside");
  auto not_moved = atomic_replace(folder, "x");
  ASSERT_FALSE(not_moved.ok());
  EXPECT_EQ(not_moved.error(), kNotActivated);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ("folder." + std::to_string(platform::current_process_id()) + ".tmp")));
}

TEST(ConnectionWaits, LimitsAndAWaitThatRunsOut) {
  const struct {
    std::vector<std::string> entries;
    std::chrono::seconds limit;
  } cases[] = {{{}, std::chrono::seconds(45)},
               {{"OSTREL_HEARTBEAT_INTERVAL_SECONDS=1000"}, std::chrono::seconds(315)},
               {{"OSTREL_HEARTBEAT_INTERVAL_SECONDS=0"}, std::chrono::seconds(20)},
               {{"OSTREL_HEARTBEAT_INTERVAL_SECONDS=+60"}, std::chrono::seconds(75)},
               {{"OSTREL_HEARTBEAT_INTERVAL_SECONDS="}, std::chrono::seconds(45)},
               {{"OSTREL_HEARTBEAT_INTERVAL_SECONDS=x"}, std::chrono::seconds(45)}};
  for (const auto& c : cases) EXPECT_EQ(connection_wait_limit(environment_of(c.entries)), c.limit);

  testing::ScopedHostRoot host;
  core::FakeClock clock;
  EXPECT_FALSE(wait_for_heartbeat_after(std::nullopt, environment_of({"OSTREL_HEARTBEAT_INTERVAL_SECONDS=1000"}),
                                        clock.clocks()));
  EXPECT_GE(clock.slept(), std::chrono::seconds(314));
  EXPECT_LE(clock.slept(), std::chrono::seconds(316));
}

class RealService : public testing::ProvisionedServiceTest {};

TEST_F(RealService, ARestartGivesANewProcessAndANewerConnectedHeartbeat) {
  provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}});
  ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
  start_service();
  auto list = read_environment();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_TRUE(testing::eventually([] { return heartbeat_status_is_connected(control_connection_status()); },
                                  std::chrono::seconds(120)))
      << control_connection_status() << service_output();
  const auto directory = data_directory(*list);
  ASSERT_TRUE(directory);
  const auto baseline = heartbeat_marker_ms(*directory);
  ASSERT_TRUE(baseline);
  const std::uint32_t before = service_pid();

  ASSERT_TRUE(restart_service());
  EXPECT_NE(service_pid(), before);
  EXPECT_TRUE(wait_for_heartbeat_after(baseline, *list)) << control_connection_status() << service_output();
  EXPECT_GT(heartbeat_marker_ms(*directory).value_or(0), *baseline);
}

}  // namespace
}  // namespace ostrel::admin_ui
