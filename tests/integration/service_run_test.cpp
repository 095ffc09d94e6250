// The running service against the test control plane: the real executable
// under the service manager of a temp host root, at the shortest heartbeat
// interval (5 s), watched through its event log and the requests the control
// plane recorded. The Agent-policy restart runs the loop in-process instead,
// with a monotonic clock the test can jump past the 300 s check period.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_loop/agent_loop.hpp"
#include "agent_loop/agent_loop_environment.hpp"
#include "control_plane.hpp"
#include "trust/credentials.hpp"
#include "delay_loaded.hpp"
#include "eventually.hpp"
#include "trust/e2e_crypto.hpp"
#include "policy/gateway_selection.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_info.hpp"
#include "provisioned_service.hpp"
#include "identity/retirement.hpp"
#include "agent_loop/service_config.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "temp_dir.hpp"
#include "policy/tray.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHeartbeatRoute = "POST /api/v2/agents/heartbeat";
constexpr const char* kRegistrationRoute = "POST /api/v2/devices";
constexpr const char* kAckRoute = "POST /api/v2/retirements/ack";
constexpr std::string_view kSucceeded = "Ostrel heartbeat succeeded in ";
constexpr std::string_view kSelected = "Ostrel selected Gateway ";
constexpr std::string_view kEnrolled = "Ostrel agent enrolled with the Control Plane";
constexpr std::string_view kTombstoneLine =
    "Ostrel installation has a verified retirement tombstone; service will not re-enroll";

struct LogLine {
  std::int64_t ms = 0;
  std::string text;
};

std::string event_log() {
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  return fs::exists(path) ? read_file(path) : std::string();
}

// "<ms> <text>" lines, from byte `from` of the log on.
std::vector<LogLine> log_lines(std::size_t from = 0) {
  const std::string log = event_log();
  std::vector<LogLine> lines;
  std::size_t at = std::min(from, log.size());
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = log.substr(at, end - at);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) {
      lines.push_back({std::stoll(line.substr(0, space)), line.substr(space + 1)});
    }
    at = end + 1;
  }
  return lines;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::size_t count_lines(const std::vector<LogLine>& lines, std::string_view prefix) {
  std::size_t n = 0;
  for (const LogLine& line : lines) n += starts_with(line.text, prefix) ? 1 : 0;
  return n;
}

// Index of the first line starting with `prefix` at or after `from`, or -1.
long find_line(const std::vector<LogLine>& lines, std::string_view prefix, long from = 0) {
  for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i) {
    if (starts_with(lines[i].text, prefix)) return i;
  }
  return -1;
}

// Waits until `count` lines start with `prefix`.
bool wait_lines(std::string_view prefix, std::size_t count = 1) {
  return eventually([&] { return count_lines(log_lines(), prefix) >= count; });
}

std::string dump(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& line : lines) text += std::to_string(line.ms) + " " + line.text + "\n";
  return text;
}

// The first processor's name as /proc/cpuinfo gives it, or null.
Json processor_name() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name")) continue;
    std::string name = line.substr(line.find(':') + 1);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    return name;
  }
  return nullptr;
}

// A provisioned installation at the 5 s interval and its control plane.
class ServiceRun : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}});
    // The installation tool leaves the device key beside the identity record.
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
  }

  fs::path data(std::string_view name) const { return install_.data_directory / std::string(name); }

  // Waits for the service to stop on its own; its Win32 exit code.
  std::optional<std::uint32_t> wait_stopped() {
    std::optional<std::uint32_t> code;
    eventually([&] {
      auto status = sc::query_service_status(kServiceName);
      if (status && status->status.current_state == sc::kServiceStopped) code = status->status.win32_exit_code;
      return code.has_value();
    });
    return code;
  }

  std::vector<RecordedRequest> recorded(const char* route) {
    auto requests = plane_->requests(route);
    EXPECT_TRUE(requests) << requests.error();
    return requests ? *requests : std::vector<RecordedRequest>{};
  }

  Json state() {
    auto text = plane_->control("GET", "/__control/state");
    EXPECT_TRUE(text) << text.error();
    return text ? Json::parse(*text, nullptr, false) : Json();
  }

  void script(const char* route, const std::string& behaviours, const std::string& sticky = "") {
    auto scripted = plane_->script(route, behaviours, sticky);
    ASSERT_TRUE(scripted.ok()) << scripted.error();
  }
};

TEST_F(ServiceRun, EnrollsThenSendsTwoHeartbeatsInEveryHealthyPass) {
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded, 3)) << dump(log_lines()) << service_output();
  EXPECT_EQ(stop_service(), 0u);

  const auto lines = log_lines();
  const long enrolled = find_line(lines, kEnrolled);
  const long selected = find_line(lines, kSelected);
  ASSERT_GE(enrolled, 0) << dump(lines);
  ASSERT_GT(selected, enrolled) << dump(lines);
  EXPECT_EQ(lines[selected].text,
            "Ostrel selected Gateway configured-bootstrap at " + plane_->origin() + " (policy revision bootstrap)");
  EXPECT_EQ(count_lines(lines, "Ostrel heartbeat failed"), 0u) << dump(lines);
  EXPECT_EQ(count_lines(lines, kEnrolled), 1u);

  // Passes follow each other after the interval less the device's offset
  // (at most half a second at 5 s), not at the 30 s default.
  std::vector<std::int64_t> at;
  for (const LogLine& line : lines) {
    if (starts_with(line.text, kSucceeded)) at.push_back(line.ms);
  }
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 4500) << dump(lines);
    EXPECT_LT(at[i] - at[i - 1], 20000) << dump(lines);
  }

  // The generation heartbeat and the attempt heartbeat of every pass (the
  // stop may fall between the two of the last one), all accepted.
  const auto heartbeats = recorded(kHeartbeatRoute);
  EXPECT_GE(heartbeats.size(), 2 * at.size());
  EXPECT_LE(heartbeats.size(), 2 * at.size() + 1);
  for (const RecordedRequest& request : heartbeats) EXPECT_EQ(request.status, 200) << request.error;
  // The support runtime started, so remote-support rooms are announced, and
  // the status window supervisor with it.
  for (const RecordedRequest& request : heartbeats) {
    EXPECT_NE(request.opened.find(R"("support_room_v1","agent_policy_v1")"), std::string::npos) << request.opened;
    // The driver beside the service verifies, but nobody is signed in.
    EXPECT_EQ(request.opened.find("desktop_cua_v1"), std::string::npos) << request.opened;
  }
  EXPECT_EQ(find_line(lines, "Remote support runtime unavailable"), -1) << dump(lines);
  EXPECT_EQ(find_line(lines, "Remote support status window supervisor could not be started"), -1) << dump(lines);
  EXPECT_EQ(recorded(kRegistrationRoute).size(), 1u);
  EXPECT_TRUE(fs::exists(data("updates/ready.json")));

  // What the heartbeat carries is this machine's, as the host and Windows
  // PowerShell report it, not the inventory's fallbacks.
  ASSERT_FALSE(heartbeats.empty());
  const Json opened = Json::parse(heartbeats.back().opened, nullptr, false);
  const Json& inventory = opened["payload"]["inventory"];
  EXPECT_EQ(inventory["hostname"], platform::computer_name().value());
  const Json& windows = inventory["windows"];
  EXPECT_EQ(windows["os"]["caption"], "Microsoft Windows 11 Pro") << windows.dump();
  EXPECT_EQ(windows["os"]["edition"], "Professional");
  EXPECT_EQ(windows["licensing"],
            (Json{{"activation_state", "licensed"}, {"license_name", "Windows(R), Professional edition"}}));
  EXPECT_EQ(windows["cpu"]["name"], processor_name());
  const MachineFirmware firmware = machine_firmware();
  EXPECT_EQ(inventory.contains("manufacturer"), firmware.manufacturer.has_value()) << inventory.dump();
  if (firmware.manufacturer) {
    EXPECT_EQ(inventory["manufacturer"], *firmware.manufacturer);
  }
  if (firmware.model) {
    EXPECT_EQ(inventory["model"], *firmware.model);
  }
}

// The idle service, heartbeating, has none of the libraries that only other
// roles call (media, drawing, Windows Installer, X) loaded: they are
// delay-loaded.
TEST_F(ServiceRun, TheIdleServiceHasNoneOfTheDelayLoadedLibrariesMapped) {
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded, 2)) << dump(log_lines()) << service_output();
  const std::uint32_t pid = service_pid();
  ASSERT_NE(pid, 0u);
  const auto libraries = delay_loaded_libraries();
  ASSERT_FALSE(libraries.empty());
  EXPECT_EQ(mapped_libraries(pid, libraries), std::vector<std::string>{});
  EXPECT_EQ(stop_service(), 0u);
}

// Every worker generation posts a sealed sample about every 10 s, numbered
// from 1 under one boot identifier; the control plane checks each against
// the protocol's bounds. A refused reply (204) is not retried.
TEST_F(ServiceRun, PostsPerformanceSamplesAboutEveryTenSeconds) {
  constexpr const char* kPerformanceRoute = "POST /api/v2/agents/:device_id/performance";
  script(kPerformanceRoute, R"([{}, {"mode": "no_content"}])");
  start_service();
  ASSERT_TRUE(eventually([&] { return recorded(kPerformanceRoute).size() >= 3; }, 45s))
      << dump(log_lines()) << service_output();
  EXPECT_EQ(stop_service(), 0u);

  const auto requests = recorded(kPerformanceRoute);
  ASSERT_GE(requests.size(), 3u);
  std::string boot_id;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(requests[i].error.empty()) << requests[i].error;
    EXPECT_EQ(requests[i].path, "/api/v2/agents/" + install_.device_id + "/performance");
    const Json opened = Json::parse(requests[i].opened, nullptr, false);
    const Json& sample = opened["payload"];
    EXPECT_EQ(sample["sequence"], i + 1) << sample.dump();
    if (i == 0) {
      boot_id = sample["boot_id"].get<std::string>();
      EXPECT_TRUE(sample["cpu_percent"].is_null()) << sample.dump();
    } else {
      EXPECT_EQ(sample["boot_id"], boot_id);
      EXPECT_TRUE(sample["cpu_percent"].is_number()) << sample.dump();
    }
    EXPECT_TRUE(sample["memory_total_bytes"].is_number()) << sample.dump();
    ASSERT_TRUE(sample["disks"].is_array()) << sample.dump();
    ASSERT_FALSE(sample["disks"].empty());
    EXPECT_EQ(sample["disks"][0]["mount"], "C:");
  }
  for (std::size_t i = 1; i < 3; ++i) {
    const auto ms = [&](std::size_t k) {
      return Json::parse(requests[k].opened, nullptr, false)["payload"]["sampled_at_ms"].get<std::int64_t>();
    };
    EXPECT_GE(ms(i) - ms(i - 1), 9900);
    EXPECT_LT(ms(i) - ms(i - 1), 13000);
  }
  EXPECT_EQ(requests[1].status, 204);
  // The 204 counted as not accepted, once; the others passed silently.
  EXPECT_EQ(count_lines(log_lines(), "Ostrel performance telemetry sample was not accepted"), 1u)
      << dump(log_lines());
}

TEST_F(ServiceRun, ThreeHeartbeatFailuresStopTheGenerationAndTheGatewayIsResolvedAgain) {
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
  // Generation and attempt heartbeat of one pass, then the next generation one.
  script(kHeartbeatRoute, R"([{"status":503},{"status":503},{"status":503}])");
  ASSERT_TRUE(wait_lines(kSucceeded, 2)) << dump(log_lines()) << service_output();
  EXPECT_EQ(stop_service(), 0u);

  const auto lines = log_lines();
  const long first_failure = find_line(lines, "Ostrel heartbeat failed (1/3): ");
  const long attempt_failure = find_line(lines, "Ostrel heartbeat failed after ", first_failure);
  const long third_failure = find_line(lines, "Ostrel heartbeat failed (3/3): ", attempt_failure);
  const long threshold = find_line(lines,
                                   "Ostrel Gateway failure threshold reached; stopping the current endpoint worker "
                                   "generation before re-resolution",
                                   third_failure);
  const long reselected = find_line(lines, kSelected, threshold);
  const long recovered = find_line(lines, kSucceeded, reselected);
  ASSERT_GE(first_failure, 0) << dump(lines);
  ASSERT_GE(attempt_failure, 0) << dump(lines);
  EXPECT_NE(lines[attempt_failure].text.find("(consecutive failures=2)"), std::string::npos) << dump(lines);
  ASSERT_GE(third_failure, 0) << dump(lines);
  ASSERT_EQ(threshold, third_failure + 1) << dump(lines);
  ASSERT_GE(reselected, 0) << dump(lines);
  ASSERT_GE(recovered, 0) << dump(lines);
  // The back-off of the first episode is the interval.
  EXPECT_GE(lines[reselected].ms - lines[threshold].ms, 4900) << dump(lines);
  // The generation stop reset the count, so the success is no recovery.
  EXPECT_EQ(lines[recovered].text.find("(recovered)"), std::string::npos) << dump(lines);
  EXPECT_EQ(count_lines(lines, kSelected), 2u) << dump(lines);

  // Exactly the three scripted answers failed; the rest went through.
  std::size_t failed = 0;
  for (const RecordedRequest& request : recorded(kHeartbeatRoute)) failed += request.status == 503 ? 1 : 0;
  EXPECT_EQ(failed, 3u);
}

// The credential store stops yielding the token while the generation
// heartbeat is on its way: the generation stops although that heartbeat
// succeeded. Without a token no Gateway is resolved and every pass tries to
// enroll; a token that comes back is picked up within a second.
TEST_F(ServiceRun, LostTokenStopsTheGenerationBelowTheThreshold) {
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
  const std::string credential = read_file(data("device-credential.json"));
  const std::size_t sent = recorded(kHeartbeatRoute).size();
  script(kHeartbeatRoute, R"([{"delay_ms":4000}])");
  ASSERT_TRUE(eventually([&] { return recorded(kHeartbeatRoute).size() > sent; }));
  fs::remove(data("device-credential.json"));
  ASSERT_TRUE(wait_lines("Ostrel agent enrollment failed: ")) << dump(log_lines()) << service_output();
  // Put back in one step: the agent may read it at any moment.
  write_file(data("device-credential.json.restore"), credential);
  fs::rename(data("device-credential.json.restore"), data("device-credential.json"));
  ASSERT_TRUE(wait_lines(kSelected, 2)) << dump(log_lines()) << service_output();
  const std::size_t succeeded_before = count_lines(log_lines(), kSucceeded);
  ASSERT_TRUE(wait_lines(kSucceeded, succeeded_before + 1)) << dump(log_lines());
  EXPECT_EQ(stop_service(), 0u);

  const auto lines = log_lines();
  const long rejected = find_line(lines,
                                  "Ostrel agent authentication was rejected; stopping the current endpoint worker "
                                  "generation before recovery");
  ASSERT_GE(rejected, 0) << dump(lines);
  EXPECT_EQ(find_line(lines, "Ostrel heartbeat failed ("), -1) << dump(lines);
  EXPECT_EQ(find_line(lines, "Ostrel Gateway failure threshold reached"), -1) << dump(lines);
  const long enroll_failed = find_line(lines, "Ostrel agent enrollment failed: ", rejected);
  ASSERT_GT(enroll_failed, rejected) << dump(lines);
  // The provisioned enrollment token was spent by the first enrollment.
  EXPECT_EQ(lines[enroll_failed].text, "Ostrel agent enrollment failed: agent enrollment token is missing");
  // No resolution while the token is missing, one as soon as it is back.
  const long reselected = find_line(lines, kSelected, rejected);
  ASSERT_GT(reselected, enroll_failed) << dump(lines);
  EXPECT_GE(lines[enroll_failed].ms - lines[rejected].ms, 4900) << dump(lines);
  EXPECT_GE(find_line(lines, kSucceeded, reselected), 0) << dump(lines);
  EXPECT_EQ(recorded(kRegistrationRoute).size(), 1u);
}

// True once `pid` has ended (gone, or a zombie not yet reaped).
bool process_ended(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// FIFOs planted for the registry hive and the service's table entry fail
// every read at once: the loop goes on heartbeating, and a Stop ends the
// service within a second although it can no longer report its state.
TEST_F(ServiceRun, PlantedFifosHangNeitherTheLoopNorTheStop) {
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
  auto status = sc::query_service_status(kServiceName);
  ASSERT_TRUE(status);
  const std::uint32_t pid = status->process_id;
  ASSERT_NE(pid, 0u);

  const fs::path hive = host_.root() / "registry" / "MACHINE.hive";
  const fs::path entry = host_.root() / "services" / "ostrelagent.svc";
  for (const fs::path& at : {hive, entry}) {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  }
  const std::size_t sent = recorded(kHeartbeatRoute).size();
  ASSERT_TRUE(eventually([&] { return recorded(kHeartbeatRoute).size() >= sent + 2; }, 30s))
      << dump(log_lines()) << service_output();
  auto refused = sc::query_service_status(kServiceName);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, sc::kErrorIoDevice);

  const auto stop_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return process_ended(pid); }, 5s));
  // A hang would last past the wait above; the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 3s) << dump(log_lines()) << service_output();
  for (const fs::path& at : {hive, entry}) fs::remove(at);
  created_ = false;  // the table entry is gone with the FIFO
}

// `ostrel-sc run` gives the service its Environment value; a hive that
// cannot be read fails the run with the registry's error before the service
// starts, instead of a service without its configuration.
TEST_F(ServiceRun, ScRunReportsADamagedHiveAndStartsNothing) {
  create_service();
  const fs::path hive = host_.root() / "registry" / "MACHINE.hive";
  const std::string text = read_file(hive);
  write_file(hive, text.substr(0, text.find("value 7 Environment")));

  const std::string command = std::string(OSTREL_SC_STANDIN) + " --host-root '" + host_.root().string() +
                              "' run OstrelAgent 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1015 & 0xFF) << output;  // ERROR_REGISTRY_CORRUPT, as a shell sees it
  EXPECT_NE(output.find("[SC] StartService FAILED 1015:"), std::string::npos) << output;
  EXPECT_EQ(event_log().find("Ostrel service"), std::string::npos) << event_log();  // the service never ran
  write_file(hive, text);
}

// A damaged Agent policy cache is no policy: the Gateway is still selected,
// heartbeats go out, and the first verified policy replaces the file.
TEST_F(ServiceRun, DamagedAgentPolicyCacheLeavesTheAgentHeartbeating) {
  Json policy = {{"schema_version", 1},
                 {"defaults_version", 1},
                 {"revision", 3},
                 {"effective",
                  {{"gateway", nullptr},
                   {"tray", {{"mode", "inherit_local"}}},
                   {"console", {{"allow_login_input", false}, {"allow_secure_desktop_input", false}}},
                   {"remote_support",
                    {{"require_local_confirmation", true}, {"show_session_window_when_tray_active", false}}},
                   {"ai_sessions", {{"max_session_ttl_seconds", 3600}}}}}};
  ASSERT_TRUE(plane_->set_state(Json{{"agent_policy", policy}}.dump()).ok());
  // Enrolled first, so the policy thread's first pass of the next start can
  // fetch at once.
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
  ASSERT_EQ(stop_service(), 0u);
  write_file(data("agent-policy.json"), "{\"accepted_at_ms\":");

  const std::size_t from = event_log().size();
  start_service();
  ASSERT_TRUE(eventually([&] { return count_lines(log_lines(from), kSucceeded) >= 1; }))
      << dump(log_lines(from)) << service_output();
  ASSERT_TRUE(eventually([&] { return read_file(data("agent-policy.json")).starts_with("{\"accepted_at_ms\":1"); }))
      << read_file(data("agent-policy.json"));
  EXPECT_EQ(stop_service(), 0u);

  const auto lines = log_lines(from);
  EXPECT_EQ(count_lines(lines, "Agent policy cache cannot be read (Agent policy cache invalid); replacing it"), 1u)
      << dump(lines);
  EXPECT_EQ(find_line(lines, "No candidate in the saved Admin Gateway policy passed startup checks"), -1)
      << dump(lines);
  EXPECT_EQ(count_lines(lines, "Ostrel heartbeat failed"), 0u) << dump(lines);
  EXPECT_EQ(find_line(lines, "Gateway policy application marker could not be updated"), -1) << dump(lines);
}

TEST_F(ServiceRun, PublishesTheTrayStatusEveryTwoSecondsAndRemovesItWhenStopped) {
  Json policy = {{"schema_version", 1},
                 {"defaults_version", 1},
                 {"revision", 3},
                 {"effective",
                  {{"gateway", nullptr},
                   {"tray", {{"mode", "disabled"}}},
                   {"console", {{"allow_login_input", false}, {"allow_secure_desktop_input", false}}},
                   {"remote_support",
                    {{"require_local_confirmation", true}, {"show_session_window_when_tray_active", false}}},
                   {"ai_sessions", {{"max_session_ttl_seconds", 3600}}}}}};
  ASSERT_TRUE(plane_->set_state(Json{{"agent_policy", policy}}.dump()).ok());
  ASSERT_TRUE(core::tray::save_local_enabled(install_.data_directory, true));
  const fs::path program_data = platform::program_data_directory();
  const fs::path folder = program_data / "OstrelControl" / "TrayStatus";
  // Enrolled first, so the policy thread's first pass of the next start can
  // fetch at once.
  start_service();
  ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
  ASSERT_EQ(stop_service(), 0u);
  EXPECT_FALSE(fs::exists(folder / "status.json"));
  start_service();

  // The policy in force reaches the status once the policy thread has it.
  std::optional<core::tray::TrayPublicStatus> status;
  ASSERT_TRUE(eventually([&] {
    auto read = core::tray::read_public_status(program_data);
    if (read) status = *read;
    return read && read->policy == core::tray::TrayPolicyMode::kDisabled;
  })) << dump(log_lines()) << service_output();
  EXPECT_TRUE(status->local_enabled);
  EXPECT_FALSE(status->updating);
  EXPECT_FALSE(status->active_until_ms);
  EXPECT_EQ(*platform::read_sddl(folder), core::tray::kFolderSddl);
  EXPECT_EQ(*platform::read_sddl(folder / "status.json"), core::tray::kFileSddl);

  // About every 2 s a fresh status.
  std::vector<std::uint64_t> stamps{status->updated_at_ms};
  ASSERT_TRUE(eventually([&] {
    auto read = core::tray::read_public_status(program_data);
    if (read && read->updated_at_ms != stamps.back()) stamps.push_back(read->updated_at_ms);
    return stamps.size() >= 4;
  }));
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_GE(stamps[i] - stamps[i - 1], 1900u) << i;
    EXPECT_LE(stamps[i] - stamps[i - 1], 6000u) << i;
  }
  ASSERT_TRUE(eventually([&] {
    auto markers = core::remote_agent_policy::read_application_markers(
        data(core::remote_agent_policy::kApplicationMarkersFileName), install_.device_id);
    if (!markers) return false;
    auto tray = markers->components.find(core::remote_agent_policy::AgentPolicyComponent::kTray);
    return tray != markers->components.end() && tray->second.revision == 3 &&
           tray->second.state == core::remote_agent_policy::AgentPolicyComponentState::kApplied;
  }));

  EXPECT_EQ(stop_service(), 0u);
  EXPECT_FALSE(fs::exists(folder / "status.json")) << "removed when the supervisor stops";
  EXPECT_EQ(count_lines(log_lines(), "Tray policy application marker could not be updated"), 0u);
}

class ServiceRetirement : public ServiceRun {
 protected:
  // After a healthy pass, the server refuses the token and reports the
  // entity retired.
  void retire_while_running() {
    start_service();
    ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
    auto marked = plane_->set_state(Json{{"retirement", {{install_.entity_id, {{"status", "retired"}}}}}}.dump());
    ASSERT_TRUE(marked.ok()) << marked.error();
    script(kHeartbeatRoute, "[]", R"({"status":401})");
  }
};

TEST_F(ServiceRetirement, VerifiedRetirementEndsTheServiceAndIsAcknowledged) {
  retire_while_running();
  EXPECT_EQ(wait_stopped(), 1u) << dump(log_lines()) << service_output();

  const auto lines = log_lines();
  EXPECT_GE(find_line(lines,
                      "Ostrel Admin verified server retirement; stopping workers and clearing the owned local identity"),
            0)
      << dump(lines);
  EXPECT_EQ(find_line(lines, "Verified retirement cleanup could not finish"), -1) << dump(lines);
  const Json acks = state()["retirement_acks"];
  ASSERT_TRUE(acks.is_array()) << acks.dump();
  EXPECT_EQ(acks.size(), 1u);
  EXPECT_FALSE(fs::exists(data("retirement-ack.json")));
  EXPECT_TRUE(fs::exists(data("server-retired.json")));
  EXPECT_FALSE(fs::exists(data("device-credential.json")));
}

TEST_F(ServiceRetirement, InterruptedRetirementIsFinishedAtTheNextStart) {
  script(kAckRoute, R"([{"status":503}])");
  retire_while_running();
  EXPECT_EQ(wait_stopped(), 1u) << dump(log_lines()) << service_output();
  auto lines = log_lines();
  EXPECT_GE(find_line(lines, "Verified retirement cleanup could not finish: retirement ACK remains retryable: "), 0)
      << dump(lines);
  ASSERT_TRUE(fs::exists(data("retirement-ack.json")));
  ASSERT_TRUE(fs::exists(data("server-retired.json")));
  const Json before = state()["retirement_acks"];
  EXPECT_TRUE(before.is_null() || before.empty()) << before.dump();
  const std::size_t first_run = event_log().size();

  // The owned names are gone from the Environment value now, so the
  // configuration could not be read: the resume must come first.
  start_service();
  EXPECT_EQ(wait_stopped(), 1u) << dump(log_lines(first_run)) << service_output();
  lines = log_lines(first_run);
  EXPECT_GE(find_line(lines, kTombstoneLine), 0) << dump(lines);
  EXPECT_EQ(find_line(lines, "Retired installation cleanup remains pending"), -1) << dump(lines);
  EXPECT_EQ(find_line(lines, "Ostrel service configuration rejected"), -1) << dump(lines);
  EXPECT_EQ(find_line(lines, "Ostrel heartbeat"), -1) << dump(lines);
  const Json acks = state()["retirement_acks"];
  ASSERT_TRUE(acks.is_array()) << acks.dump();
  EXPECT_EQ(acks.size(), 1u);
  EXPECT_EQ(recorded(kAckRoute).size(), 2u);
  EXPECT_FALSE(fs::exists(data("retirement-ack.json")));
  EXPECT_TRUE(fs::exists(data("server-retired.json")));
}

// --- A crash in the middle of a verified retirement -----------------------

constexpr std::string_view kKillAtVariable = "OSTREL_TEST_RETIREMENT_KILL_AT";

std::optional<core::RetirementWrite> write_named(std::string_view name) {
  if (name == "receipt") return core::RetirementWrite::kReceipt;
  if (name == "record") return core::RetirementWrite::kPendingRecord;
  if (name == "tombstone") return core::RetirementWrite::kTombstone;
  return std::nullopt;
}

// The child of the crash test: asks for the retirement status as the
// service's check would, and ends itself with SIGKILL right after the named
// write. Reaching the end is a failure (exit code 3; 2: could not ask).
TEST(ServiceRetirementChild, AsksAndIsKilledAfterOneWrite) {
  auto kill_at_name = platform::get_env(kKillAtVariable);
  if (!kill_at_name) GTEST_SKIP() << "child helper";
  const auto kill_at = write_named(*kill_at_name);
  const auto env = [](std::string_view name) { return platform::get_env(name).value_or(""); };
  const fs::path data_directory = platform::drives::host_path_of(env("OSTREL_DATA_DIRECTORY")).value_or("");
  auto credentials = core::AgentCredentials::open(data_directory);
  auto record = core::identity::read_identity_record(data_directory / "device-identity.json");
  if (!kill_at || !credentials || !record) platform::exit_process(2);
  credentials->configure_admin_hpke(env("OSTREL_ADMIN_HPKE_KEY_ID"), env("OSTREL_ADMIN_HPKE_PUBLIC_KEY"));
  core::HttpHeartbeatTransport transport;
  auto asked = core::request_retirement(
      *credentials, record->server_origin, *record, env("OSTREL_ADMIN_SIGNING_KEY_ID"),
      env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY"), env("OSTREL_ADMIN_HPKE_KEY_ID"), env("OSTREL_ADMIN_HPKE_PUBLIC_KEY"),
      "status", transport, *core::system_clocks().wall, [&](core::RetirementWrite written) {
        if (written == *kill_at) ::kill(::getpid(), SIGKILL);
      });
  std::fprintf(stderr, "retirement request: %s\n", asked ? "no kill point reached" : asked.error().message().c_str());
  platform::exit_process(asked ? 3 : 2);
}

class ServiceRetirementCrash : public ServiceRun {
 protected:
  // Enrolls and heartbeats once, lets the server retire the entity, and has a
  // child process learn it and die after `kill_at`.
  void crash_after(std::string_view kill_at) {
    start_service();
    ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines()) << service_output();
    ASSERT_EQ(stop_service(), 0u);
    auto marked = plane_->set_state(Json{{"retirement", {{install_.entity_id, {{"status", "retired"}}}}}}.dump());
    ASSERT_TRUE(marked.ok()) << marked.error();

    auto self = platform::current_executable_path();
    ASSERT_TRUE(self.ok());
    platform::ProcessOptions options;
    options.executable = *self;
    options.arguments = {"--gtest_filter=ServiceRetirementChild.AsksAndIsKilledAfterOneWrite"};
    options.standard_error = platform::StdioSpec::parent();
    std::vector<std::string> environment = install_.environment;
    environment.push_back(std::string(kKillAtVariable) + "=" + std::string(kill_at));
    environment.push_back("OSTREL_HOST_ROOT=" + platform::host_root().string());
    for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (auto value = platform::get_env(keep)) environment.push_back(std::string(keep) + "=" + *value);
    }
    options.environment = std::move(environment);
    auto child = platform::start_process(options);
    ASSERT_TRUE(child.ok()) << child.error().message;
    const platform::ExitStatus ended = child->process.wait();
    ASSERT_EQ(ended.signal, std::optional<int>(SIGKILL)) << "exit code " << ended.code;
    ASSERT_TRUE(fs::exists(data("retirement-ack.json")));
  }

  // The server refuses the token from now on. Every start ends retired, with
  // the owned files gone and one acknowledgement; a later start changes
  // nothing and sends nothing.
  void expect_every_start_ends_retired() {
    script(kHeartbeatRoute, "[]", R"({"status":401})");
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      const std::size_t from = event_log().size();
      start_service();
      EXPECT_EQ(wait_stopped(), 1u) << dump(log_lines(from)) << service_output();
      const auto lines = log_lines(from);
      EXPECT_EQ(find_line(lines, "Ostrel service configuration rejected"), -1) << dump(lines);
      EXPECT_EQ(find_line(lines, "Ostrel protected identity reconciliation failed"), -1) << dump(lines);
      EXPECT_EQ(find_line(lines, "Retired installation cleanup remains pending"), -1) << dump(lines);
      EXPECT_EQ(find_line(lines, "Verified retirement cleanup could not finish"), -1) << dump(lines);
      EXPECT_EQ(read_file(data("server-retired.json")), core::identity::kTombstoneBytes);
      EXPECT_FALSE(fs::exists(data("retirement-ack.json")));
      for (std::string_view name : core::identity::kOwnedFileNames) EXPECT_FALSE(fs::exists(data(name))) << name;
      const Json acks = state()["retirement_acks"];
      ASSERT_TRUE(acks.is_array()) << acks.dump();
      EXPECT_EQ(acks.size(), 1u);
      if (start == 2) {
        EXPECT_EQ(find_line(lines, "Ostrel heartbeat"), -1) << dump(lines);
      }
    }
    EXPECT_EQ(recorded(kAckRoute).size(), 1u);
  }
};

// Killed after the receipt: the record is still active, so the service runs,
// is refused, asks again and finishes.
TEST_F(ServiceRetirementCrash, KilledAfterTheReceipt) {
  crash_after("receipt");
  ASSERT_FALSE(fs::exists(data("server-retired.json")));
  expect_every_start_ends_retired();
}

// Killed after the record went "retirement_pending": the configuration check
// refuses that record, so the start finishes the retirement before it.
TEST_F(ServiceRetirementCrash, KilledAfterThePendingRecord) {
  crash_after("record");
  ASSERT_FALSE(fs::exists(data("server-retired.json")));
  expect_every_start_ends_retired();
}

TEST_F(ServiceRetirementCrash, KilledAfterTheTombstone) {
  crash_after("tombstone");
  ASSERT_TRUE(fs::exists(data("server-retired.json")));
  expect_every_start_ends_retired();
}

// A monotonic clock that runs with the real one plus a jump the test adds.
class JumpingClock final : public core::MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(jump_ns_.load());
  }
  void jump(std::chrono::nanoseconds by) { jump_ns_ += by.count(); }

 private:
  std::atomic<std::int64_t> jump_ns_{0};
};

// The service's environment with every call forwarded, except that the
// loop's monotonic clock is the jumping one.
class JumpingEnvironment final : public service::AgentLoopEnvironment {
 public:
  JumpingEnvironment() : inner_(service::make_service_environment()) {}
  void jump(std::chrono::nanoseconds by) { clock_.jump(by); }

  core::Clocks clocks() override {
    core::Clocks real = inner_->clocks();
    return core::Clocks{real.wall, &clock_, real.sleeper};
  }
  void log_event(std::string_view line) override { inner_->log_event(line); }
  bool retirement_tombstone_present(const fs::path& d) override { return inner_->retirement_tombstone_present(d); }
  Status<std::string> resume_retired_cleanup(const fs::path& d) override { return inner_->resume_retired_cleanup(d); }
  Status<std::string> finalize_verified_retirement(const fs::path& d) override {
    return inner_->finalize_verified_retirement(d);
  }
  Status<std::string> build_verifier(const service::ServiceConfig& c) override { return inner_->build_verifier(c); }
  Status<std::string> open_credentials(const service::ServiceConfig& c) override {
    return inner_->open_credentials(c);
  }
  Status<std::string> init_support_runtime(const service::ServiceConfig& c) override {
    return inner_->init_support_runtime(c);
  }
  std::optional<service::SupportStatusGuard> start_support_status_manager() override {
    return inner_->start_support_status_manager();
  }
  std::optional<service::AgentPolicyWorkerGuard> start_agent_policy_worker(
      const std::string& api_base, const service::ServiceConfig& c) override {
    return inner_->start_agent_policy_worker(api_base, c);
  }
  std::optional<fs::path> executable_path() override { return inner_->executable_path(); }
  std::optional<service::TraySupervisorGuard> start_tray_supervisor(const fs::path& program,
                                                                    const service::ServiceConfig& c) override {
    return inner_->start_tray_supervisor(program, c);
  }
  Status<std::string> create_publisher(const service::ServiceConfig& c) override {
    return inner_->create_publisher(c);
  }
  bool has_agent_token() override { return inner_->has_agent_token(); }
  Status<std::string> reconcile_identity_state() override { return inner_->reconcile_identity_state(); }
  Result<core::inventory::HostInventory, core::inventory::InventoryError> collect_inventory() override {
    return inner_->collect_inventory();
  }
  std::optional<std::uint64_t> active_agent_policy_revision() override {
    return inner_->active_agent_policy_revision();
  }
  Status<std::string> mark_agent_policy_component(
      core::remote_agent_policy::AgentPolicyComponent component, std::uint64_t revision,
      core::remote_agent_policy::AgentPolicyComponentState s,
      std::optional<core::remote_agent_policy::AgentPolicyComponentReason> reason) override {
    return inner_->mark_agent_policy_component(component, revision, s, reason);
  }
  bool desktop_cua_capability_available() override { return inner_->desktop_cua_capability_available(); }
  Status<core::HeartbeatError> enroll(const core::inventory::HostInventory& i) override { return inner_->enroll(i); }
  Status<core::HeartbeatError> publish(const core::inventory::HostInventory& i) override {
    return inner_->publish(i);
  }
  Status<std::string> write_update_readiness(const fs::path& d) override { return inner_->write_update_readiness(d); }
  Result<service::SelectedGateway, std::string> resolve_startup_gateway(const service::ServiceConfig& c) override {
    return inner_->resolve_startup_gateway(c);
  }
  bool check_server_retirement() override { return inner_->check_server_retirement(); }
  Result<std::optional<std::uint64_t>, std::string> configured_agent_gateway_policy_revision() override {
    return inner_->configured_agent_gateway_policy_revision();
  }
  std::optional<service::ThreadBody> worker_body(service::WorkerSlot slot, const service::ServiceConfig& c) override {
    return inner_->worker_body(slot, c);
  }

 private:
  std::unique_ptr<service::AgentLoopEnvironment> inner_;
  JumpingClock clock_;
};

// An Agent policy whose Gateway component names the control plane itself.
Json agent_policy(std::uint64_t revision, const std::string& origin) {
  return Json{{"schema_version", 1},
              {"defaults_version", 1},
              {"revision", revision},
              {"effective",
               {{"gateway",
                 {{"gateways", Json::array({{{"id", "gw-policy"},
                                             {"public_url", origin},
                                             {"priority", 10},
                                             {"enabled", true}}})}}},
                {"tray", {{"mode", "enabled"}}},
                {"console", {{"allow_login_input", true}, {"allow_secure_desktop_input", false}}},
                {"remote_support",
                 {{"require_local_confirmation", true}, {"show_session_window_when_tray_active", false}}},
                {"ai_sessions", {{"max_session_ttl_seconds", 3600}}}}}};
}

TEST(AgentLoopPolicy, NewAgentPolicyRevisionRestartsTheGeneration) {
  ScopedHostRoot host;
  auto control_plane = ControlPlane::start();
  ASSERT_TRUE(control_plane) << control_plane.error();
  ControlPlane& plane = **control_plane;
  ProvisionOptions options;
  options.options_json =
      Json{{"environment", {{"SSL_CERT_FILE", plane.ca_file()}, {"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}}}.dump();
  auto install = provisioned_install(plane, options);
  ASSERT_TRUE(install) << install.error();
  ASSERT_TRUE(core::AgentE2eKey::open(install->data_directory));
  const auto saved_cert_file = platform::get_env("SSL_CERT_FILE");
  install->export_environment();
  auto config = service::ServiceConfig::from_environment();
  ASSERT_TRUE(config) << config.error();

  JumpingEnvironment env;
  std::atomic<bool> stop{false};
  std::thread agent([&] { service::run_agent_with(*config, stop, env); });
  bool restarted = false;
  [&] {
    // The bootstrap selection leaves the known revision unset.
    ASSERT_TRUE(wait_lines(kSucceeded)) << dump(log_lines());
    ASSERT_TRUE(plane.set_state(Json{{"agent_policy", agent_policy(7, plane.origin())}}.dump()).ok());
    // The policy thread's next refresh (30 s after its first) caches it.
    ASSERT_TRUE(eventually([] {
      auto policy = core::gateway_policy::configured_agent_gateway_policy();
      return policy.ok() && policy->has_value() && (*policy)->revision == 7;
    })) << dump(log_lines());
    env.jump(301s);
    restarted = wait_lines("New aggregate Agent policy revision ");
    if (!restarted) return;
    restarted = wait_lines(kSucceeded, count_lines(log_lines(), kSucceeded) + 1);
    if (!restarted) return;
    // The next check meets the revision the selection applied: no restart.
    env.jump(301s);
    restarted = wait_lines(kSucceeded, count_lines(log_lines(), kSucceeded) + 2);
  }();
  core::request_stop(stop);
  agent.join();
  for (const std::string& entry : install->environment) platform::unset_env(entry.substr(0, entry.find('=')));
  if (saved_cert_file) platform::set_env("SSL_CERT_FILE", *saved_cert_file);
  ASSERT_TRUE(restarted) << dump(log_lines());

  const auto lines = log_lines();
  const long announced = find_line(
      lines,
      "New aggregate Agent policy revision 7 is ready; stopping the active worker generation before applying it");
  ASSERT_GE(announced, 0) << dump(lines);
  const long first = find_line(lines, kSelected);
  ASSERT_GE(first, 0);
  EXPECT_EQ(lines[first].text,
            "Ostrel selected Gateway configured-bootstrap at " + plane.origin() + " (policy revision bootstrap)");
  // The next pass resolves at once, now from the policy's candidate: only
  // the stopping generation's workers speak in between.
  const long next = find_line(lines, kSelected, announced);
  ASSERT_GT(next, announced) << dump(lines);
  for (long i = announced + 1; i < next; ++i) {
    EXPECT_NE(lines[i].text.find("worker stopped"), std::string::npos) << dump(lines);
  }
  EXPECT_EQ(lines[next].text, "Ostrel selected Gateway gw-policy at " + plane.origin() + " (policy revision 7)")
      << dump(lines);
  EXPECT_GE(find_line(lines, kSucceeded, next), 0) << dump(lines);
  EXPECT_EQ(count_lines(lines, "New aggregate Agent policy revision "), 1u) << dump(lines);
}

}  // namespace
}  // namespace ostrel::testing
