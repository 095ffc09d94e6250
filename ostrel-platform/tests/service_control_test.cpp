#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/service_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/registry.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::service_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kUserControl = 200;

ServiceConfig config_for(const std::string& name, const std::string& binary = "/bin/true",
                         std::vector<std::string> arguments = {}) {
  ServiceConfig config;
  config.service_name = name;
  config.binary_path = binary;
  config.arguments = std::move(arguments);
  return config;
}

// Polls the table until `done` holds for the status or `limit` passes.
template <typename Pred>
std::optional<ServiceStatusProcess> wait_for(const std::string& name, Pred done,
                                             std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = query_service_status(name);
    if (status && done(*status)) return *status;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// The body of a service process as the agent's service main shapes it:
// Stop and Shutdown end it, the test's own control 200 is handled, anything
// else is not implemented. The Stopped report carries, for the test to
// read back, the control that stopped it (service-specific exit code) and
// the number of controls the handler saw (checkpoint).
// `before_register` runs first, for tests that hold the registration back.
[[noreturn]] void run_service_child(const std::string& name, const std::function<void()>& before_register) {
  int code = 0;
  auto result = run_service_dispatcher(name, [&](const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0] != name) code = 10;
    if (before_register) before_register();
    std::mutex mu;
    std::condition_variable cv;
    std::uint32_t stopped_by = 0;
    std::uint32_t seen = 0;
    auto handle = register_control_handler(name, [&](std::uint32_t control) -> std::uint32_t {
      std::lock_guard lock(mu);
      ++seen;
      if (control == kServiceControlStop || control == kServiceControlShutdown) {
        stopped_by = control;
        cv.notify_all();
        return kNoError;
      }
      return control == kUserControl ? kNoError : kErrorCallNotImplemented;
    });
    if (!handle) {
      code = 11;
      return;
    }
    ServiceStatus running;
    running.current_state = kServiceRunning;
    running.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
    running.wait_hint = 5000;
    if (!set_service_status(*handle, running)) code = 12;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return stopped_by != 0; })) code = 13;
    ServiceStatus stopped = running;
    stopped.current_state = kServiceStopped;
    stopped.service_specific_exit_code = stopped_by;
    stopped.check_point = seen;
    if (!set_service_status(*handle, stopped)) code = 14;
  });
  if (!result) code = 15;
  _exit(code);
}

class ServiceControlTest : public ::testing::Test {
 protected:
  pid_t fork_service(const std::string& name, std::function<void()> before_register = nullptr) {
    const pid_t pid = ::fork();
    if (pid == 0) run_service_child(name, before_register);
    children_.push_back(pid);
    return pid;
  }

  // The child's exit status; the child is reaped.
  int join(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  testing::ScopedHostRoot host_;
  std::vector<pid_t> children_;
};

TEST_F(ServiceControlTest, StatusReportedByTheServiceIsReadFromAnotherProcess) {
  ASSERT_TRUE(create_service(config_for("OstrelAgent")));
  const pid_t child = fork_service("OstrelAgent");

  auto running = wait_for("ostrelagent", [](const ServiceStatusProcess& s) {
    return s.status.current_state == kServiceRunning;
  });
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->status.service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(running->status.controls_accepted, 0x5u);
  EXPECT_EQ(running->status.win32_exit_code, 0u);
  EXPECT_EQ(running->status.check_point, 0u);
  EXPECT_EQ(running->status.wait_hint, 5000u);
  EXPECT_EQ(running->process_id, static_cast<std::uint32_t>(child));

  auto stopped = stop_service("OstrelAgent", 10s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status.current_state, kServiceStopped);
  EXPECT_EQ(stopped->status.service_specific_exit_code, kServiceControlStop);
  EXPECT_EQ(stopped->status.check_point, 1u);
  EXPECT_EQ(stopped->process_id, 0u);
  EXPECT_EQ(join(child), 0);

  auto again = control_service("OstrelAgent", kServiceControlStop);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kErrorServiceNotActive);
}

TEST_F(ServiceControlTest, TerminationSignalsReachTheHandlerAsStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(create_service(config_for("OstrelAgent")));
    const pid_t child = fork_service("OstrelAgent");
    ASSERT_TRUE(wait_for("OstrelAgent", [](const ServiceStatusProcess& s) {
      return s.status.current_state == kServiceRunning;
    }));
    ASSERT_EQ(::kill(child, sig), 0);
    auto stopped = wait_for("OstrelAgent", [](const ServiceStatusProcess& s) {
      return s.status.current_state == kServiceStopped;
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status.service_specific_exit_code, kServiceControlStop);
    EXPECT_EQ(join(child), 0);
    ASSERT_TRUE(delete_service("OstrelAgent"));
  }
}

TEST_F(ServiceControlTest, StopSentBeforeTheHandlerIsRegisteredIsDeliveredAtRegistration) {
  ASSERT_TRUE(create_service(config_for("OstrelAgent")));
  const fs::path go = host_.root() / "go";
  const pid_t child = fork_service("OstrelAgent", [go] {
    while (!fs::exists(go)) std::this_thread::sleep_for(2ms);
  });
  ASSERT_TRUE(wait_for("OstrelAgent", [child](const ServiceStatusProcess& s) {
    return s.status.current_state == kServiceStartPending && s.process_id == static_cast<std::uint32_t>(child);
  }));
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  testing::write_file(go, "");
  auto stopped = wait_for("OstrelAgent", [](const ServiceStatusProcess& s) {
    return s.status.current_state == kServiceStopped;
  });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status.service_specific_exit_code, kServiceControlStop);
  EXPECT_EQ(join(child), 0);
}

TEST_F(ServiceControlTest, OtherControlsGetTheHandlersAnswerOrTheManagersRefusal) {
  ASSERT_TRUE(create_service(config_for("OstrelAgent")));
  const pid_t child = fork_service("OstrelAgent");
  ASSERT_TRUE(wait_for("OstrelAgent", [](const ServiceStatusProcess& s) {
    return s.status.current_state == kServiceRunning;
  }));

  struct Case {
    std::uint32_t control;
    std::uint32_t error;  // 0: success
    bool reaches_handler;
  };
  const Case cases[] = {
      {kServiceControlInterrogate, kErrorCallNotImplemented, true},
      {kUserControl, kNoError, true},
      {kServiceControlPause, kErrorInvalidServiceControl, false},     // not accepted
      {kServiceControlContinue, kErrorInvalidServiceControl, false},  // not accepted
      {kServiceControlShutdown, kErrorInvalidParameter, false},       // only the system sends it
      {0, kErrorInvalidParameter, false},
      {300, kErrorInvalidParameter, false},
  };
  std::uint32_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    auto result = control_service("OstrelAgent", c.control);
    if (c.error == kNoError) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->status.current_state, kServiceRunning);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.error);
      EXPECT_EQ(result.error().message(), ScmError::of(c.error).message());
    }
    if (c.reaches_handler) ++delivered;
  }
  EXPECT_EQ(query_service_status("OstrelAgent")->status.current_state, kServiceRunning);

  auto stopped = stop_service("OstrelAgent", 10s);
  ASSERT_TRUE(stopped);
  // The refused controls never reached the handler; Stop did.
  EXPECT_EQ(stopped->status.check_point, delivered + 1);
  EXPECT_EQ(join(child), 0);
}

TEST_F(ServiceControlTest, ServiceSideRefusals) {
  auto outside = register_control_handler("OstrelAgent", [](std::uint32_t) { return kNoError; });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, kErrorFailedServiceControllerConnect);
  auto no_handle = set_service_status(StatusHandle{}, ServiceStatus{});
  ASSERT_FALSE(no_handle);
  EXPECT_EQ(no_handle.error().code, kErrorInvalidHandle);

  auto missing = run_service_dispatcher("OstrelAgent", [](const std::vector<std::string>&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(missing.error().message(), "The specified service does not exist as an installed service.");

  ASSERT_TRUE(create_service(config_for("OstrelAgent")));
  bool ran = false;
  auto run = run_service_dispatcher("ostrelagent", [&](const std::vector<std::string>& arguments) {
    ran = true;
    EXPECT_EQ(arguments, std::vector<std::string>{"OstrelAgent"});
    auto pending = query_service_status("OstrelAgent");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status.current_state, kServiceStartPending);
    EXPECT_EQ(pending->process_id, static_cast<std::uint32_t>(::getpid()));

    auto nested = run_service_dispatcher("OstrelAgent", [](const std::vector<std::string>&) {});
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().code, kErrorServiceAlreadyRunning);
    auto other = register_control_handler("OtherService", [](std::uint32_t) { return kNoError; });
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, kErrorServiceNotInExe);

    auto handle = register_control_handler("OSTRELAGENT", [](std::uint32_t) { return kNoError; });
    ASSERT_TRUE(handle);
    ServiceStatus bad;
    bad.current_state = 8;
    auto refused = set_service_status(*handle, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kErrorInvalidData);
    ServiceStatus stopped;
    stopped.current_state = kServiceStopped;
    stopped.win32_exit_code = 1;
    EXPECT_TRUE(set_service_status(*handle, stopped));
  });
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(ran);
  auto after = query_service_status("OstrelAgent");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status.current_state, kServiceStopped);
  EXPECT_EQ(after->status.win32_exit_code, 1u);

  // The dispatcher gave SIGTERM back: a registration now fails again.
  auto late = register_control_handler("OstrelAgent", [](std::uint32_t) { return kNoError; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, kErrorFailedServiceControllerConnect);
}

TEST_F(ServiceControlTest, StartRunsTheBinaryWithTheRegistryEnvironmentOnly) {
  const fs::path out = host_.root() / "env.txt";
  ASSERT_TRUE(create_service(config_for("OstrelAgent", "/bin/sh",
                                        {"-c", "env > \"$1.part\" && mv \"$1.part\" \"$1\"", "sh", out.string()})));
  ASSERT_TRUE(registry::seed::multi_sz_value(registry::RootKey::kLocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent", "Environment",
                                             {"OSTREL_DEVICE_ID=dev-1", "OSTREL_DATA_DIRECTORY=C:\\Data dir"}));
  ::setenv("OSTREL_SC_TEST_CALLER_ONLY", "1", 1);
  auto started = start_service("OstrelAgent");
  ::unsetenv("OSTREL_SC_TEST_CALLER_ONLY");
  ASSERT_TRUE(started) << started.error().message();

  // The script never reports: once it has gone the entry reads as crashed.
  auto ended = wait_for("OstrelAgent", [](const ServiceStatusProcess& s) {
    return s.status.current_state == kServiceStopped;
  });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status.win32_exit_code, kErrorProcessAborted);
  EXPECT_EQ(ended->process_id, 0u);

  std::vector<std::string> lines;
  std::istringstream in(testing::read_file(out));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto has = [&](const std::string& entry) { return std::find(lines.begin(), lines.end(), entry) != lines.end(); };
  EXPECT_TRUE(has("OSTREL_DEVICE_ID=dev-1"));
  EXPECT_TRUE(has("OSTREL_DATA_DIRECTORY=C:\\Data dir"));
  EXPECT_TRUE(has("ProgramData=C:\\ProgramData"));
  EXPECT_TRUE(has("OSTREL_HOST_ROOT=" + host_.root().string()));
  for (const auto& line : lines) EXPECT_NE(line.rfind("OSTREL_SC_TEST_CALLER_ONLY=", 0), 0u) << line;
}

// Runs only inside the process that the next test starts through the
// manager; its environment comes from the service's registry value.
TEST(ServiceChildProcess, ServesWhenStartedByTheManager) {
  const char* name = std::getenv("OSTREL_SC_TEST_SERVICE");
  if (name == nullptr) GTEST_SKIP() << "runs only as the service started by StartedBinaryRunsTheDispatcher";
  run_service_child(name, nullptr);
}

TEST_F(ServiceControlTest, StartedBinaryRunsTheDispatcher) {
  auto self = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(create_service(config_for("OstrelAgent", self.string(),
                                        {"--gtest_filter=ServiceChildProcess.ServesWhenStartedByTheManager"})));
  ASSERT_TRUE(registry::seed::multi_sz_value(registry::RootKey::kLocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent", "Environment",
                                             {"OSTREL_SC_TEST_SERVICE=OstrelAgent"}));
  auto started = start_service("OstrelAgent");
  ASSERT_TRUE(started) << started.error().message();
  auto running = wait_for("OstrelAgent", [](const ServiceStatusProcess& s) {
    return s.status.current_state != kServiceStartPending;
  }, 30s);
  ASSERT_TRUE(running.has_value());
  ASSERT_EQ(running->status.current_state, kServiceRunning)
      << testing::read_file(host_.root() / "services" / "ostrelagent.output");
  auto stopped = stop_service("OstrelAgent", 10s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status.service_specific_exit_code, kServiceControlStop);
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
}

TEST_F(ServiceControlTest, StartRefusals) {
  auto missing = start_service("OstrelAgent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorServiceDoesNotExist);

  ASSERT_TRUE(create_service(config_for("NoProgram", (host_.root() / "absent").string())));
  auto no_program = start_service("NoProgram");
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().code, kErrorFileNotFound);
  EXPECT_EQ(query_service_status("NoProgram")->status.current_state, kServiceStopped);

  ServiceConfig disabled = config_for("Disabled");
  disabled.start_type = kServiceDisabled;
  ASSERT_TRUE(create_service(disabled));
  auto refused = start_service("Disabled");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kErrorServiceDisabled);

  ASSERT_TRUE(create_service(config_for("Sleeper", "/bin/sleep", {"30"})));
  ASSERT_TRUE(start_service("Sleeper"));
  auto pending = query_service_status("Sleeper");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->status.current_state, kServiceStartPending);
  ASSERT_NE(pending->process_id, 0u);
  auto twice = start_service("Sleeper");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, kErrorServiceAlreadyRunning);
  auto early_stop = control_service("Sleeper", kServiceControlStop);
  ASSERT_FALSE(early_stop);
  EXPECT_EQ(early_stop.error().code, kErrorServiceCannotAcceptCtrl);
  // Another process holds the entry: a dispatcher here must not take it over.
  auto taken = run_service_dispatcher("Sleeper", [](const std::vector<std::string>&) { ADD_FAILURE(); });
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, kErrorServiceAlreadyRunning);

  ASSERT_EQ(::kill(static_cast<pid_t>(pending->process_id), SIGKILL), 0);
  auto crashed = wait_for("Sleeper", [](const ServiceStatusProcess& s) {
    return s.status.current_state == kServiceStopped;
  });
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->status.win32_exit_code, kErrorProcessAborted);
}

TEST_F(ServiceControlTest, TableEntriesAreCreatedChangedListedAndDeleted) {
  ServiceConfig agent = config_for("OstrelAgent", "/opt/ostrel/ostrel-agent-service", {"a b", "100%\n"});
  agent.start_type = kServiceAutoStart;
  ASSERT_TRUE(create_service(agent));
  ASSERT_TRUE(create_service(config_for("alpha")));

  auto duplicate = create_service(config_for("OSTRELAGENT"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, kErrorServiceExists);

  auto config = query_service_config("ostrelAgent");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->service_name, "OstrelAgent");
  EXPECT_EQ(config->display_name, "OstrelAgent");  // defaults to the name
  EXPECT_EQ(config->binary_path, "/opt/ostrel/ostrel-agent-service");
  EXPECT_EQ(config->arguments, (std::vector<std::string>{"a b", "100%\n"}));
  EXPECT_EQ(config->start_type, kServiceAutoStart);
  EXPECT_FALSE(config->delayed_auto_start);

  ServiceConfigChange change;
  change.start_type = kServiceDisabled;
  change.delayed_auto_start = true;
  change.display_name = "Ostrel Agent";
  ASSERT_TRUE(change_service_config("OstrelAgent", change));
  config = query_service_config("OstrelAgent");
  EXPECT_EQ(config->start_type, kServiceDisabled);
  EXPECT_TRUE(config->delayed_auto_start);
  EXPECT_EQ(config->display_name, "Ostrel Agent");
  EXPECT_EQ(config->binary_path, "/opt/ostrel/ostrel-agent-service");

  ServiceConfigChange bad;
  bad.start_type = 7;
  EXPECT_EQ(change_service_config("OstrelAgent", bad).error().code, kErrorInvalidParameter);

  auto listed = enum_services();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].service_name, "alpha");
  EXPECT_EQ((*listed)[1].service_name, "OstrelAgent");
  EXPECT_EQ((*listed)[1].display_name, "Ostrel Agent");
  EXPECT_EQ((*listed)[1].status.status.current_state, kServiceStopped);

  // The service's registry key exists from creation and goes with the entry.
  const std::u16string key_path = u"SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";
  EXPECT_TRUE(registry::open_key(registry::local_machine(), key_path, 0, registry::kKeyRead));
  ASSERT_TRUE(delete_service("OSTRELAGENT"));
  EXPECT_EQ(query_service_status("OstrelAgent").error().code, kErrorServiceDoesNotExist);
  EXPECT_EQ(delete_service("OstrelAgent").error().code, kErrorServiceDoesNotExist);
  EXPECT_FALSE(registry::open_key(registry::local_machine(), key_path, 0, registry::kKeyRead));
}

TEST_F(ServiceControlTest, InvalidNamesAndConfigurationsAreRefused) {
  struct Case {
    std::string name;
    std::string binary;
    std::uint32_t start_type;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"", "/bin/true", kServiceDemandStart, kErrorInvalidName},
      {"a/b", "/bin/true", kServiceDemandStart, kErrorInvalidName},
      {"a\\b", "/bin/true", kServiceDemandStart, kErrorInvalidName},
      {"..", "/bin/true", kServiceDemandStart, kErrorInvalidName},
      {"line\nbreak", "/bin/true", kServiceDemandStart, kErrorInvalidName},
      {std::string(241, 'x'), "/bin/true", kServiceDemandStart, kErrorInvalidName},
      {"Ok", "", kServiceDemandStart, kErrorInvalidParameter},
      {"Ok", "bin/true", kServiceDemandStart, kErrorInvalidParameter},
      {"Ok", "/bin/true", 0, kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceConfig config = config_for(c.name, c.binary);
    config.start_type = c.start_type;
    auto created = create_service(config);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, c.error);
  }
  EXPECT_TRUE(create_service(config_for(std::string(240, 'x'))));
  EXPECT_EQ(query_service_status("a/b").error().code, kErrorInvalidName);
}

TEST_F(ServiceControlTest, DamagedEntryIsRefusedNotGuessed) {
  ASSERT_TRUE(create_service(config_for("OstrelAgent")));
  const fs::path entry = host_.root() / "services" / "ostrelagent.svc";
  std::string text = testing::read_file(entry);
  ASSERT_FALSE(text.empty());
  for (const std::string& damaged : {text.substr(0, text.size() - 1),  // cut short
                                     text + "state x\n", std::string("garbage\n")}) {
    testing::write_file(entry, damaged);
    auto status = query_service_status("OstrelAgent");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, kErrorIoDevice);
  }
}

TEST_F(ServiceControlTest, EntryThatIsNoBoundedRegularFileFailsAtOnce) {
  ASSERT_TRUE(create_service(config_for("OstrelAgent")));
  const fs::path entry = host_.root() / "services" / "ostrelagent.svc";
  const std::string text = testing::read_file(entry);
  const std::function<void()> plant[] = {
      // A FIFO with no writer: a blocking open would wait for one for good.
      [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); },
      [&] { fs::create_directory(entry); },
      [&] {
        testing::write_file(entry, text);
        fs::resize_file(entry, 2u << 20);
      },
  };
  for (const auto& planted : plant) {
    fs::remove(entry);
    planted();
    const auto started = std::chrono::steady_clock::now();
    auto status = query_service_status("OstrelAgent");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, kErrorIoDevice) << status.error().message();
    EXPECT_FALSE(start_service("OstrelAgent"));
    // Far below the stop's own deadline: the entry is refused, not waited on.
    EXPECT_FALSE(stop_service("OstrelAgent", 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
}

TEST(ServiceEnvironment, DamagedHiveIsAnErrorNotAnEmptyEnvironment) {
  testing::ScopedHostRoot host;
  ASSERT_TRUE(registry::seed::multi_sz_value(registry::RootKey::kLocalMachine,
                                             "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent", "Environment",
                                             {"OSTREL_DEVICE_ID=dev-1"}));
  auto merged = service_environment("OstrelAgent");
  ASSERT_TRUE(merged);
  EXPECT_NE(std::find(merged->begin(), merged->end(), "OSTREL_DEVICE_ID=dev-1"), merged->end());
  EXPECT_TRUE(service_environment("NoSuchService"));  // no key: the system environment alone

  const fs::path hive = host.root() / "registry" / "MACHINE.hive";
  const std::string text = testing::read_file(hive);
  testing::write_file(hive, text.substr(0, text.rfind("end\n")));
  auto cut = service_environment("OstrelAgent");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, 1015u) << cut.error().message();  // ERROR_REGISTRY_CORRUPT
  fs::remove(hive);
  ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0);
  auto fifo = service_environment("OstrelAgent");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, 1016u) << fifo.error().message();  // ERROR_REGISTRY_IO_FAILED
}

TEST(ServiceEnvironment, RegistryEntriesMergeIntoTheSystemEnvironment) {
  auto bytes = [](const std::u16string& units) {
    std::vector<std::uint8_t> out;
    for (char16_t u : units) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  };
  const std::vector<std::string> system = {"PATH=/bin", "ProgramData=/pd"};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> value;
    std::vector<std::string> expected;
  };
  std::vector<std::uint8_t> odd = bytes(std::u16string(u"A=1\0\0", 5));
  odd.push_back(0x41);
  const Case cases[] = {
      {"empty value", {}, system},
      {"empty list", bytes(std::u16string(u"\0\0", 2)), system},
      {"new names follow in order", bytes(std::u16string(u"B=2\0A=1\0\0", 9)),
       {"PATH=/bin", "ProgramData=/pd", "B=2", "A=1"}},
      {"same name in another case replaces in place", bytes(std::u16string(u"PROGRAMDATA=/x\0\0", 16)),
       {"PATH=/bin", "PROGRAMDATA=/x"}},
      {"later duplicate wins", bytes(std::u16string(u"A=1\0a=2\0\0", 9)),
       {"PATH=/bin", "ProgramData=/pd", "a=2"}},
      {"list ends at the first empty string", bytes(std::u16string(u"A=1\0\0B=2\0\0", 10)),
       {"PATH=/bin", "ProgramData=/pd", "A=1"}},
      {"missing terminator", bytes(u"A=1"), {"PATH=/bin", "ProgramData=/pd", "A=1"}},
      {"odd final byte ignored", odd, {"PATH=/bin", "ProgramData=/pd", "A=1"}},
      {"entries without a name and value skipped", bytes(std::u16string(u"NOEQUALS\0=x\0E=\0\0", 16)),
       {"PATH=/bin", "ProgramData=/pd", "E="}},
      {"non-ASCII text", bytes(std::u16string(u"N=caf\u00e9\0\0", 8)),
       {"PATH=/bin", "ProgramData=/pd", "N=caf\xc3\xa9"}},
      {"unpaired surrogate replaced", bytes(std::u16string(u"N=\xd800\0\0", 5)),
       {"PATH=/bin", "ProgramData=/pd", "N=\xef\xbf\xbd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_service_environment(system, c.value), c.expected);
  }
}

TEST(ServiceEnvironment, SystemEnvironmentPointsAtTheHostRoot) {
  testing::ScopedHostRoot host;
  const auto env = system_environment();
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("OSTREL_HOST_ROOT=" + host.root().string()));
  // As Windows writes them.
  EXPECT_TRUE(has("ProgramData=C:\\ProgramData"));
  EXPECT_TRUE(has("ALLUSERSPROFILE=C:\\ProgramData"));
  EXPECT_TRUE(has("SystemRoot=C:\\Windows"));
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
}

}  // namespace
}  // namespace ostrel::platform::service_control
