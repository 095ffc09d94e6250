#include "agent_loop/windows_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::windows_host {
namespace {

namespace sc = platform::service_control;
using std::chrono::seconds;

// The manager side as the service main sees it: records the reports and
// keeps the handler so that a test can send controls.
class FakeScm {
 public:
  std::optional<sc::ScmError> register_error;
  // Index of the status report that fails (0: Running, 1: Stopped).
  std::optional<std::size_t> failing_report;

  ServiceControlApi api() {
    ServiceControlApi a;
    a.register_control_handler = [this](std::string_view name, sc::ControlHandler handler)
        -> Result<sc::StatusHandle, sc::ScmError> {
      std::lock_guard lock(mu_);
      registered_name_ = std::string(name);
      if (register_error) return fail(*register_error);
      handler_ = std::move(handler);
      return sc::StatusHandle{};
    };
    a.set_service_status = [this](const sc::StatusHandle&, const sc::ServiceStatus& status)
        -> Status<sc::ScmError> {
      std::lock_guard lock(mu_);
      const std::size_t index = attempts_++;
      cv_.notify_all();
      if (failing_report && *failing_report == index) return fail(sc::ScmError{31, "A device attached to the system is not functioning."});
      reports_.push_back(status);
      return {};
    };
    return a;
  }

  bool wait_for_reports(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return reports_.size() >= count; });
  }
  std::uint32_t control(std::uint32_t code) {
    sc::ControlHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    return handler ? handler(code) : 0xFFFFFFFF;
  }
  std::vector<sc::ServiceStatus> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::string registered_name() {
    std::lock_guard lock(mu_);
    return registered_name_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  sc::ControlHandler handler_;
  std::vector<sc::ServiceStatus> reports_;
  std::size_t attempts_ = 0;
  std::string registered_name_;
};

sc::ServiceStatus expected_report(std::uint32_t state, std::uint32_t exit_code) {
  return sc::ServiceStatus{0x10, state, 0x5, exit_code, 0, 0, 5000};
}

// Agent stand-in and log recorder; the data directory is a fresh folder
// named by OSTREL_DATA_DIRECTORY unless a test changes that.
class WindowsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::get_env("OSTREL_DATA_DIRECTORY");
    platform::set_env("OSTREL_DATA_DIRECTORY", testing::drive_path(data_.path()));
  }
  void TearDown() override {
    if (previous_) platform::set_env("OSTREL_DATA_DIRECTORY", *previous_);
    else platform::unset_env("OSTREL_DATA_DIRECTORY");
  }

  WorkerHooks hooks() {
    WorkerHooks h;
    h.read_configuration = [this]() -> Result<ServiceConfig, std::string> {
      {
        std::lock_guard lock(mu_);
        ++configuration_reads_;
      }
      if (read_configuration_) return read_configuration_();
      ServiceConfig config;
      config.device_id = "device-1";
      return config;
    };
    h.run_agent = [this](const ServiceConfig& config, const std::atomic<bool>& stop) {
      {
        std::lock_guard lock(mu_);
        ++agent_runs_;
        agent_device_ = config.device_id;
      }
      if (agent_) agent_(stop);
    };
    h.resume_retired_cleanup = [this](const std::filesystem::path& dir) -> Status<std::string> {
      std::lock_guard lock(mu_);
      resumed_in_.push_back(dir);
      if (resume_error_) return fail(*resume_error_);
      return {};
    };
    h.finalize_verified_retirement = [this](const std::filesystem::path& dir) -> Status<std::string> {
      std::lock_guard lock(mu_);
      finalized_in_.push_back(dir);
      if (resume_error_) return fail(*resume_error_);
      return {};
    };
    h.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return h;
  }

  // Runs the service main on its own thread, as the dispatcher would.
  void start() {
    service_thread_ = std::thread([this] { service_main({"OstrelAgent", "ignored"}, worker_hooks_, scm_api_); });
  }
  void finish() {
    if (service_thread_.joinable()) service_thread_.join();
  }
  void run_to_end() {
    start();
    finish();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  static void wait_for_stop(const std::atomic<bool>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  testing::ScopedHostRoot host_;  // its drive table names data_ and the cases' folders
  testing::TempDir data_;
  std::optional<std::string> previous_;
  FakeScm scm_;
  std::function<Result<ServiceConfig, std::string>()> read_configuration_;
  std::function<void(const std::atomic<bool>&)> agent_;
  std::optional<std::string> resume_error_;
  WorkerHooks worker_hooks_;
  ServiceControlApi scm_api_;

  std::mutex mu_;
  int configuration_reads_ = 0;
  int agent_runs_ = 0;
  std::string agent_device_;
  std::vector<std::filesystem::path> resumed_in_;
  std::vector<std::filesystem::path> finalized_in_;
  std::vector<std::string> lines_;
  std::thread service_thread_;

  void prepare() {
    worker_hooks_ = hooks();
    scm_api_ = scm_.api();
  }
};

TEST_F(WindowsHostTest, StopAndShutdownEndWithExitCodeZero) {
  for (std::uint32_t control : {sc::kServiceControlStop, sc::kServiceControlShutdown}) {
    FakeScm fresh;
    scm_api_ = fresh.api();
    worker_hooks_ = hooks();
    bool saw_stop = false;
    agent_ = [&](const std::atomic<bool>& stop) {
      wait_for_stop(stop);
      saw_stop = stop.load();
    };
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    start();
    ASSERT_TRUE(fresh.wait_for_reports(1));
    EXPECT_EQ(fresh.registered_name(), "OstrelAgent");
    EXPECT_EQ(fresh.control(control), 0u);
    finish();
    EXPECT_TRUE(saw_stop);
    EXPECT_EQ(fresh.reports(), (std::vector<sc::ServiceStatus>{expected_report(4, 0), expected_report(1, 0)}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Ostrel Windows service entered Running state",
                                                 "Ostrel Windows service stop requested",
                                                 "Ostrel Windows service stopped"}))
        << control;
  }
}

TEST_F(WindowsHostTest, AgentReturningOnItsOwnStopsWithExitCodeOne) {
  prepare();
  run_to_end();
  EXPECT_EQ(agent_runs_, 1);
  EXPECT_EQ(agent_device_, "device-1");
  EXPECT_EQ(scm_.reports(), (std::vector<sc::ServiceStatus>{expected_report(4, 0), expected_report(1, 1)}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Ostrel Windows service entered Running state",
                                               "Ostrel agent main worker exited unexpectedly; stopping service",
                                               "Ostrel Windows service stopped"}));
}

TEST_F(WindowsHostTest, AgentFailingWithAnExceptionCountsAsExitedWithoutALine) {
  agent_ = [](const std::atomic<bool>&) { throw std::runtime_error("boom"); };
  prepare();
  run_to_end();
  EXPECT_EQ(scm_.reports().back(), expected_report(1, 1));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Ostrel Windows service entered Running state",
                                               "Ostrel agent main worker exited unexpectedly; stopping service",
                                               "Ostrel Windows service stopped"}));
}

TEST_F(WindowsHostTest, OtherControlsAreNotImplementedAndChangeNothing) {
  agent_ = [](const std::atomic<bool>& stop) { wait_for_stop(stop); };
  prepare();
  start();
  ASSERT_TRUE(scm_.wait_for_reports(1));
  for (std::uint32_t control : {sc::kServiceControlInterrogate, sc::kServiceControlPause,
                                sc::kServiceControlContinue, sc::kServiceControlParamChange, 14u, 128u}) {
    EXPECT_EQ(scm_.control(control), 120u) << control;
  }
  EXPECT_EQ(scm_.reports().size(), 1u);
  EXPECT_EQ(scm_.control(sc::kServiceControlStop), 0u);
  finish();
  EXPECT_EQ(scm_.reports().back(), expected_report(1, 0));
}

TEST_F(WindowsHostTest, StopWhileConfigurationIsReadStillEndsWithZero) {
  std::mutex gate;
  std::condition_variable cv;
  bool reading = false;
  bool release = false;
  read_configuration_ = [&]() -> Result<ServiceConfig, std::string> {
    std::unique_lock lock(gate);
    reading = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ServiceConfig{};
  };
  bool saw_stop = false;
  agent_ = [&](const std::atomic<bool>& stop) {
    wait_for_stop(stop);
    saw_stop = stop.load();
  };
  prepare();
  start();
  {
    std::unique_lock lock(gate);
    ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return reading; }));
  }
  EXPECT_EQ(scm_.control(sc::kServiceControlStop), 0u);
  // The service main has the stop reason before the worker leaves the read.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (lines().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lines().back(), "Ostrel Windows service stop requested");
  {
    std::lock_guard lock(gate);
    release = true;
  }
  cv.notify_all();
  finish();
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(agent_runs_, 1);
  EXPECT_EQ(scm_.reports().back(), expected_report(1, 0));
}

TEST_F(WindowsHostTest, RejectedConfigurationStopsWithExitCodeOne) {
  read_configuration_ = []() -> Result<ServiceConfig, std::string> {
    return fail(std::string("missing required machine environment variable OSTREL_DEVICE_ID"));
  };
  prepare();
  run_to_end();
  EXPECT_EQ(agent_runs_, 0);
  EXPECT_EQ(scm_.reports().back(), expected_report(1, 1));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Ostrel Windows service entered Running state",
                "Ostrel service configuration rejected: missing required machine environment variable OSTREL_DEVICE_ID",
                "Ostrel agent main worker exited unexpectedly; stopping service", "Ostrel Windows service stopped"}));
}

TEST_F(WindowsHostTest, ServiceControlFailuresEndWithTheStartupLine) {
  const std::string text = "A device attached to the system is not functioning.";
  struct Case {
    const char* name;
    bool register_fails;
    std::optional<std::size_t> failing_report;
    std::size_t reports;
    int agent_runs;
  };
  const Case cases[] = {
      {"registration", true, std::nullopt, 0, 0},
      {"running report", false, 0, 0, 0},
      {"stopped report", false, 1, 1, 1},
  };
  for (const Case& c : cases) {
    FakeScm fresh;
    if (c.register_fails) fresh.register_error = sc::ScmError{31, text};
    fresh.failing_report = c.failing_report;
    scm_api_ = fresh.api();
    worker_hooks_ = hooks();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
      agent_runs_ = 0;
    }
    run_to_end();
    EXPECT_EQ(fresh.reports().size(), c.reports) << c.name;
    EXPECT_EQ(agent_runs_, c.agent_runs) << c.name;
    const auto logged = lines();
    ASSERT_FALSE(logged.empty()) << c.name;
    EXPECT_EQ(logged.back(), "Ostrel service stopped during startup: " + text) << c.name;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Ostrel Windows service stopped"), 0) << c.name;
  }
}

TEST_F(WindowsHostTest, TombstoneResumesCleanupWithoutReadingConfiguration) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> lay_out;
    std::optional<std::string> resume_error;
  };
  const auto tombstone = [](const std::filesystem::path& dir) {
    testing::write_file(dir / "server-retired.json", R"({"schema_version":1,"retired":true})");
  };
  const Case cases[] = {
      {"tombstone, cleanup done", tombstone, std::nullopt},
      {"tombstone, cleanup pending", tombstone, "retirement ACK remains retryable: HTTP status 503"},
      {"directory in its place", [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "server-retired.json");
       }, std::nullopt},
      {"dangling link in its place", [](const std::filesystem::path& dir) {
         std::filesystem::create_symlink(dir / "elsewhere", dir / "server-retired.json");
       }, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    c.lay_out(dir.path());
    platform::set_env("OSTREL_DATA_DIRECTORY", testing::drive_path(dir.path()));
    FakeScm fresh;
    scm_api_ = fresh.api();
    resume_error_ = c.resume_error;
    worker_hooks_ = hooks();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
      resumed_in_.clear();
      configuration_reads_ = 0;
    }
    run_to_end();
    EXPECT_EQ(configuration_reads_, 0) << c.name;
    EXPECT_EQ(agent_runs_, 0) << c.name;
    EXPECT_EQ(resumed_in_, std::vector<std::filesystem::path>{dir.path()}) << c.name;
    EXPECT_EQ(fresh.reports().back(), expected_report(1, 1)) << c.name;
    std::vector<std::string> expected{"Ostrel Windows service entered Running state"};
    if (c.resume_error) expected.push_back("Retired installation cleanup remains pending: " + *c.resume_error);
    expected.push_back("Ostrel installation has a verified retirement tombstone; service will not re-enroll");
    expected.push_back("Ostrel agent main worker exited unexpectedly; stopping service");
    expected.push_back("Ostrel Windows service stopped");
    EXPECT_EQ(lines(), expected) << c.name;
  }
}

// A crash between the "retirement_pending" record and the tombstone: the
// configuration would refuse that record, so the start finishes the
// retirement (tombstone first) without reading it. A pending record without
// a receipt, or a receipt beside an active record, is no retirement in
// progress.
TEST_F(WindowsHostTest, VerifiedRetirementWithoutTombstoneIsFinishedWithoutConfiguration) {
  namespace id = core::identity;
  const auto write_record = [](const std::filesystem::path& dir, id::IdentityState state) {
    id::AgentIdentityRecord r;
    r.entity_id = "3f2b8c1e-9d4a-4b6e-8f10-a1b2c3d4e5f6";
    r.agent_id = "agent-7";
    r.server_origin = "https://cp.example.test";
    r.admin_signing_key_id = "admin-sign-1";
    r.admin_signing_fingerprint = std::string(64, 'A');
    r.admin_hpke_key_id = "admin-hpke-1";
    r.device_key_reference = "agent-hpke-key.json";
    r.state = state;
    ASSERT_TRUE(id::persist_identity_record(dir / "device-identity.json", r));
  };
  struct Case {
    const char* name;
    id::IdentityState state;
    bool receipt;
    bool finished_here;
  };
  const Case cases[] = {
      {"pending record and receipt", id::IdentityState::kRetirementPending, true, true},
      {"pending record, no receipt", id::IdentityState::kRetirementPending, false, false},
      {"active record and receipt", id::IdentityState::kActive, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    write_record(dir.path(), c.state);
    if (c.receipt) testing::write_file(dir.path() / "retirement-ack.json", "{}");
    platform::set_env("OSTREL_DATA_DIRECTORY", testing::drive_path(dir.path()));
    FakeScm fresh;
    scm_api_ = fresh.api();
    read_configuration_ = [] () -> Result<ServiceConfig, std::string> { return fail(std::string("refused")); };
    worker_hooks_ = hooks();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
      finalized_in_.clear();
      resumed_in_.clear();
      configuration_reads_ = 0;
    }
    run_to_end();
    EXPECT_TRUE(resumed_in_.empty());
    if (c.finished_here) {
      EXPECT_EQ(configuration_reads_, 0);
      EXPECT_EQ(finalized_in_, std::vector<std::filesystem::path>{dir.path()});
      EXPECT_EQ(lines()[1], "Ostrel installation has a verified retirement tombstone; service will not re-enroll");
    } else {
      EXPECT_EQ(configuration_reads_, 1);
      EXPECT_TRUE(finalized_in_.empty());
      EXPECT_EQ(lines()[1], "Ostrel service configuration rejected: refused");
    }
    EXPECT_EQ(fresh.reports().back(), expected_report(1, 1));
  }
}

TEST_F(WindowsHostTest, TombstoneInTheDefaultDirectoryOnceTheNameIsGone) {
  testing::ScopedHostRoot host;
  platform::unset_env("OSTREL_DATA_DIRECTORY");
  const auto default_dir = platform::default_data_directory();
  EXPECT_EQ(startup_data_directory(), default_dir);
  EXPECT_FALSE(retirement_tombstone_present(default_dir));
  std::filesystem::create_directories(default_dir);
  testing::write_file(default_dir / "server-retired.json", R"({"schema_version":1,"retired":true})");
  prepare();
  run_to_end();
  EXPECT_EQ(configuration_reads_, 0);
  EXPECT_EQ(resumed_in_, std::vector<std::filesystem::path>{default_dir});
  EXPECT_EQ(scm_.reports().back(), expected_report(1, 1));
}

TEST_F(WindowsHostTest, NoTombstoneReadsTheConfiguration) {
  // Files beside the tombstone's name are no tombstone.
  testing::write_file(data_.path() / "server-retired.json.tmp", "x");
  testing::write_file(data_.path() / "retirement-ack.json", "{}");
  agent_ = [](const std::atomic<bool>& stop) { wait_for_stop(stop); };
  prepare();
  start();
  ASSERT_TRUE(scm_.wait_for_reports(1));
  EXPECT_EQ(scm_.control(sc::kServiceControlStop), 0u);
  finish();
  EXPECT_EQ(configuration_reads_, 1);
  EXPECT_TRUE(resumed_in_.empty());
  EXPECT_EQ(agent_runs_, 1);
}


// The service main under the host's own manager: registration for
// "OstrelAgent", the reports in the service table, Stop through the manager.
TEST_F(WindowsHostTest, UnderTheServiceControlManager) {
  testing::ScopedHostRoot host;
  sc::ServiceConfig config;
  config.service_name = "OstrelAgent";
  config.binary_path = "/usr/bin/true";
  ASSERT_TRUE(sc::create_service(config));
  agent_ = [](const std::atomic<bool>& stop) { wait_for_stop(stop); };
  worker_hooks_ = hooks();
  std::thread controller([] {
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = sc::query_service_status("OstrelAgent");
      if (status && status->status.current_state == sc::kServiceRunning) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto interrogated = sc::control_service("OstrelAgent", sc::kServiceControlInterrogate);
    EXPECT_FALSE(interrogated);
    if (!interrogated) {
      EXPECT_EQ(interrogated.error().code, 120u);
    }
    EXPECT_TRUE(sc::control_service("OstrelAgent", sc::kServiceControlStop));
  });
  auto dispatched = sc::run_service_dispatcher("OstrelAgent", [&](const std::vector<std::string>& arguments) {
    service_main(arguments, worker_hooks_, platform_service_control());
  });
  controller.join();
  ASSERT_TRUE(dispatched) << dispatched.error().message();
  auto status = sc::query_service_status("OstrelAgent");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, expected_report(1, 0));
  EXPECT_EQ(lines().back(), "Ostrel Windows service stopped");
}

}  // namespace
}  // namespace ostrel::service::windows_host
