// The provisioning tool's installation end to end: the real executable
// against the test control plane, in a host root of its own with the sc.exe
// and icacls.exe stand-ins, trusting the control plane only through the
// machine root store. Fresh version-1 and version-2 installs enroll and the
// real service heartbeats; enrolled re-runs keep identity and consent and
// restart the service; a failed enrollment, a killed run and a dropped
// answer resume; the fallback route and the rejected token; the MSI setup
// handoff and the adjacent file; local retirement and its acknowledgement.
// Where the service itself is not under test, a service that only runs
// stands in for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_loop/retirement_completion.hpp"
#include "control_plane.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/utf16.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
namespace reg = platform::registry;
namespace sc = platform::service_control;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kService = "OstrelAgent";

std::filesystem::path service_host_binary() {
  return std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
}

struct Ran {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

// One machine: a host root with the outside programs, the control plane's
// CA in its root store and the service entry as the agent's package creates
// it. The tool runs with OSTREL_HOST_ROOT naming it and without
// SSL_CERT_FILE.
class Machine {
 public:
  Machine(ControlPlane& plane, const fs::path& service_binary) : plane_(plane) {
    EXPECT_TRUE(provision_machine().ok());
    auto trusted = trust_control_plane(plane);
    EXPECT_TRUE(trusted.ok()) << trusted.error();
    sc::ServiceConfig config;
    config.service_name = std::string(kService);
    config.display_name = "Ostrel Agent";
    config.binary_path = service_binary.string();
    EXPECT_TRUE(sc::create_service(config).ok());
  }
  ~Machine() {
    auto status = sc::query_service_status(kService);
    if (status && status->status.current_state != sc::kServiceStopped) (void)sc::stop_service(kService, 60s);
  }

  fs::path root() const { return host_.root(); }
  fs::path data() const { return pf::default_data_directory(); }

  Ran tool(const std::vector<std::string>& arguments, const std::function<void(pf::Process&)>& while_running = {}) {
    pf::ProcessOptions options;
    options.executable = OSTREL_PROVISION_TOOL;
    options.arguments = arguments;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("SSL_CERT_FILE=", 0) == 0 || entry.rfind("OSTREL_HOST_ROOT=", 0) == 0) continue;
      environment.push_back(entry);
    }
    environment.push_back("OSTREL_HOST_ROOT=" + host_.root().string());
    options.environment = environment;
    options.standard_output = pf::StdioSpec::pipe();
    options.standard_error = pf::StdioSpec::pipe();
    auto started = pf::start_process(options);
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return {};
    auto out = pf::BoundedPipeReader::start(std::move(started->stdout_pipe), 1 << 20);
    auto err = pf::BoundedPipeReader::start(std::move(started->stderr_pipe), 1 << 20);
    if (while_running) while_running(started->process);
    Ran ran;
    ran.code = started->process.wait().code;
    ran.out = out->join().bytes;
    ran.err = err->join().bytes;
    return ran;
  }

  // A provisioning file minted by the control plane, written to the media folder.
  fs::path mint(Json options, const std::string& name = "provisioning.json") {
    options["address"] = plane_.origin() + "/";
    if (!options.contains("defaults")) options["defaults"] = {{"heartbeat_interval_seconds", 5}};
    auto minted = plane_.control("POST", "/__control/provisioning-file", options.dump());
    EXPECT_TRUE(minted.ok()) << (minted.ok() ? "" : minted.error());
    const fs::path file = host_.root() / "media" / name;
    write_file(file, minted.ok() ? Json::parse(*minted)["text"].get<std::string>() : "");
    return file;
  }
  Ran install(const fs::path& file) { return tool({"install", "--config", file.string()}); }

  // The raw "Environment" value; empty when there is none.
  std::vector<std::uint8_t> environment_bytes() const {
    auto key = reg::open_key(reg::local_machine(), u"SYSTEM\\CurrentControlSet\\Services\\OstrelAgent", 0,
                             reg::kKeyQueryValue);
    if (!key) return {};
    auto value = reg::read_value(*key, u"Environment");
    if (!value || value->type != reg::kRegMultiSz) return {};
    return value->data;
  }
  std::vector<std::string> environment() const {
    const auto bytes = environment_bytes();
    std::vector<std::string> entries;
    const std::u16string units = pf::utf16::units_from_le_bytes(bytes);
    std::size_t start = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (units[i] != 0) continue;
      if (i > start) entries.push_back(pf::utf16::to_utf8(units.substr(start, i - start)).value_or("?"));
      start = i + 1;
    }
    return entries;
  }
  std::string environment_value(std::string_view name) const {
    for (const std::string& e : environment()) {
      if (e.rfind(std::string(name) + "=", 0) == 0) return e.substr(name.size() + 1);
    }
    return {};
  }
  void set_environment(const std::vector<std::string>& entries) const {
    ASSERT_TRUE(reg::seed::multi_sz_value(reg::RootKey::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent",
                                          "Environment", entries)
                    .ok());
  }
  sc::ServiceConfig service_config() const { return sc::query_service_config(kService).value(); }
  sc::ServiceStatusProcess service_status() const { return sc::query_service_status(kService).value(); }
  // Waits until the service runs; its process id (0 when it does not).
  std::uint32_t running_service() const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto s = sc::query_service_status(kService);
      if (s && s->status.current_state == sc::kServiceRunning) return s->process_id;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }
  Json claim_state() const {
    auto text = pf::read_whole_file(data() / "installer-claim.json");
    return text ? Json::parse(*text) : Json();
  }

 private:
  ScopedHostRoot host_;
  ControlPlane& plane_;
};

class ProvisioningInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
  }
  std::size_t count(const std::string& route) {
    auto seen = plane_->requests(route);
    EXPECT_TRUE(seen.ok());
    return seen.ok() ? seen->size() : 0;
  }
  // Waits for an answered heartbeat of the service (on either route).
  bool heartbeat_answered(const std::string& route, std::size_t after = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto seen = plane_->requests(route);
      if (seen.ok()) {
        std::size_t ok = 0;
        for (const auto& r : *seen) ok += r.status == 200 ? 1 : 0;
        if (ok > after) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string ok_line(const Ran& ran) { return std::to_string(ran.code) + " " + ran.err; }

  std::unique_ptr<ControlPlane> plane_;
  // The tool and the service trust the machine root store alone.
  ostrel::testing::ScopedEnvironment no_cert_file_{{{"SSL_CERT_FILE", std::nullopt}}};
};

const std::string kPrepare = "POST /api/v2/enrollment/prepare";
const std::string kClaims = "POST /api/v2/installer/claims";
const std::string kDevices = "POST /api/v2/devices";
const std::string kLegacyDevices = "POST /devices";

// The value's bytes as the service reads them: UTF-16LE, one zero unit after
// each entry and one at the end.
std::vector<std::uint8_t> multi_sz(const std::vector<std::string>& entries) {
  std::vector<std::uint8_t> bytes;
  for (const std::string& entry : entries) {
    for (const char c : entry) {
      bytes.push_back(static_cast<std::uint8_t>(c));
      bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The descriptor entry: standard padded Base64 of compact JSON with sorted keys.
void expect_descriptor_form(const std::string& b64) {
  std::string decoded;
  {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    ASSERT_EQ(b64.size() % 4, 0u);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : b64) {
      if (c == '=') break;
      bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
      count += 6;
      if (count >= 8) {
        count -= 8;
        decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
      }
    }
  }
  EXPECT_EQ(Json::parse(decoded).dump(), decoded);  // nlohmann writes objects compact with sorted keys
  EXPECT_EQ(Json::parse(decoded)["version"], 2);
}

std::vector<std::string> expected_environment(const ControlPlane& plane, std::uint8_t version, const std::string& device,
                                              const std::string& descriptor, const std::string& consent) {
  const std::string api = version == 2 ? "/api/v2" : "";
  return {
      "OSTREL_CONTROL_ENDPOINT=" + plane.origin() + api + "/agents/heartbeat",
      "OSTREL_DEVICE_ID=" + device,
      "OSTREL_ADMIN_SIGNING_KEY_ID=" + plane.admin_signing_key_id(),
      "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + plane.admin_signing_public_key(),
      "OSTREL_ADMIN_HPKE_KEY_ID=" + plane.admin_hpke_key_id(),
      "OSTREL_ADMIN_HPKE_PUBLIC_KEY=" + plane.admin_hpke_public_key(),
      "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64=" + descriptor,
      "OSTREL_MINIMUM_PROTOCOL_VERSION=2",
      "OSTREL_ALLOW_SECURE_DESKTOP_INPUT=" + consent,
      "OSTREL_HEARTBEAT_INTERVAL_SECONDS=5",
      "OSTREL_CAPTURE_BACKEND=auto",
      "OSTREL_DATA_DIRECTORY=C:\\ProgramData\\OstrelControl\\Agent",
      "OSTREL_FRAME_CONTROL_ENDPOINT=" + plane.origin() + api,
      "OSTREL_AGENT_ID=ostrel-test-agent",
  };
}

std::vector<std::string> with_consent(std::vector<std::string> entries, const std::string& consent) {
  for (std::string& e : entries) {
    if (e.rfind("OSTREL_ALLOW_SECURE_DESKTOP_INPUT=", 0) == 0) e = "OSTREL_ALLOW_SECURE_DESKTOP_INPUT=" + consent;
  }
  return entries;
}

TEST_F(ProvisioningInstall, AFreshVersionOneInstallEnrollsAndAnEnrolledReRunKeepsItsIdentity) {
  Machine machine(*plane_, service_host_binary());
  const fs::path file = machine.mint({{"version", 1}});
  ASSERT_EQ(ok_line(machine.install(file)), "0 ");
  EXPECT_EQ(count(kLegacyDevices), 1u);
  EXPECT_EQ(count(kPrepare), 0u);
  EXPECT_FALSE(fs::exists(file));
  const std::string descriptor = machine.environment_value("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64");
  expect_descriptor_form(descriptor);
  EXPECT_EQ(machine.environment_bytes(),
            multi_sz(expected_environment(*plane_, 1, "device-1", descriptor, "0")));
  const std::uint32_t first = machine.running_service();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(heartbeat_answered("POST /agents/heartbeat"));
  EXPECT_TRUE(machine.service_config().delayed_auto_start);

  // Input on the secure desktop was allowed meanwhile; the same file again.
  machine.set_environment(with_consent(machine.environment(), "1"));
  const std::size_t beats = count("POST /agents/heartbeat");
  ASSERT_EQ(ok_line(machine.install(machine.mint({{"version", 1}, {"device_id", "device-1"}}))), "0 ");
  EXPECT_EQ(count(kLegacyDevices), 1u);
  EXPECT_EQ(machine.environment_value("OSTREL_ALLOW_SECURE_DESKTOP_INPUT"), "1");
  EXPECT_EQ(machine.environment_value("OSTREL_DEVICE_ID"), "device-1");
  const std::uint32_t second = machine.running_service();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_TRUE(heartbeat_answered("POST /agents/heartbeat", beats));
}

TEST_F(ProvisioningInstall, AFreshVersionTwoInstallClaimsAndEnrollsAndAReRunReconciles) {
  Machine machine(*plane_, service_host_binary());
  const fs::path file = machine.mint({{"version", 2}});
  ASSERT_EQ(ok_line(machine.install(file)), "0 ");
  EXPECT_EQ(count(kPrepare), 1u);
  EXPECT_EQ(count(kDevices), 1u);
  const Json claim = machine.claim_state();
  ASSERT_TRUE(claim.contains("result"));
  const std::string entity = claim["result"]["entity_id"];
  // Enrolled with the ticket (the control plane takes nothing else).
  auto enrolled = plane_->requests(kDevices);
  ASSERT_TRUE(enrolled.ok());
  EXPECT_EQ(Json::parse(enrolled->front().opened)["enrollment_token"], claim["result"]["enrollment_ticket"]);
  const std::string descriptor = machine.environment_value("OSTREL_ADMIN_HPKE_DESCRIPTOR_B64");
  expect_descriptor_form(descriptor);
  EXPECT_EQ(machine.environment_bytes(), multi_sz(expected_environment(*plane_, 2, entity, descriptor, "0")));
  auto record = core::identity::read_identity_record(machine.data() / "device-identity.json");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->state, core::identity::IdentityState::kActive);
  EXPECT_FALSE(fs::exists(machine.data() / "enrollment-token.txt"));
  const std::uint32_t first = machine.running_service();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(heartbeat_answered("POST /api/v2/agents/heartbeat"));

  // A fresh blank template (a new nonce) on the enrolled machine.
  machine.set_environment(with_consent(machine.environment(), "1"));
  const std::size_t beats = count("POST /api/v2/agents/heartbeat");
  ASSERT_EQ(ok_line(machine.install(machine.mint({{"version", 2}}))), "0 ");
  EXPECT_EQ(count(kPrepare), 1u);
  EXPECT_EQ(count(kDevices), 1u);
  EXPECT_EQ(machine.environment_value("OSTREL_DEVICE_ID"), entity);
  EXPECT_EQ(machine.environment_value("OSTREL_ALLOW_SECURE_DESKTOP_INPUT"), "1");
  EXPECT_NE(machine.running_service(), first);
  EXPECT_TRUE(heartbeat_answered("POST /api/v2/agents/heartbeat", beats));
}

TEST_F(ProvisioningInstall, AFailedEnrollmentDisablesTheServiceAndTheNextRunEnrollsFromTheStoredClaim) {
  Machine machine(*plane_, test_service_binary());
  const fs::path file = machine.mint({{"version", 2}});
  ASSERT_TRUE(plane_->script(kDevices, R"([{"status":403,"json":{"error":"not now"}}])").ok());
  EXPECT_EQ(ok_line(machine.install(file)),
            "1 Ostrel provisioning failed: device enrollment failed; the protected pending identity was kept for "
            "retry: heartbeat transport failed: HTTP status 403\n");
  EXPECT_EQ(machine.service_config().start_type, sc::kServiceDisabled);
  EXPECT_TRUE(machine.environment_bytes().empty());
  EXPECT_TRUE(fs::exists(machine.data() / "ostrel-agent.json"));
  EXPECT_TRUE(fs::exists(file));

  ASSERT_EQ(ok_line(machine.install(file)), "0 ");
  EXPECT_EQ(count(kPrepare), 1u);  // completed from the stored answer
  EXPECT_EQ(count(kDevices), 2u);
  EXPECT_EQ(machine.service_config().start_type, sc::kServiceAutoStart);
  EXPECT_NE(machine.running_service(), 0u);
  EXPECT_FALSE(machine.environment_bytes().empty());
}

TEST_F(ProvisioningInstall, AKilledRunAndADroppedAnswerResumeWithTheSameClaim) {
  {
    Machine machine(*plane_, test_service_binary());
    const fs::path file = machine.mint({{"version", 2}});
    // The enrollment hangs; the tool is killed once the claim was answered.
    ASSERT_TRUE(plane_->script(kDevices, R"([{"delay_ms":4000}])").ok());
    const Ran killed = machine.tool({"install", "--config", file.string()}, [&](pf::Process& process) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!machine.claim_state().contains("result") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      (void)process.terminate(9);
    });
    EXPECT_EQ(killed.code, 9u);
    ASSERT_EQ(ok_line(machine.install(file)), "0 ");
    EXPECT_EQ(count(kPrepare), 1u);
  }
  ASSERT_TRUE(plane_->reset().ok());
  {
    Machine machine(*plane_, test_service_binary());
    const fs::path file = machine.mint({{"version", 2}});
    ASSERT_TRUE(plane_->script(kPrepare, R"([{"mode":"claim","drop_after_answer":true}])").ok());
    EXPECT_EQ(ok_line(machine.install(file)),
              "1 Ostrel provisioning failed: enrollment preparation failed; the protected request can be retried\n");
    const std::string nonce = machine.claim_state()["claim_nonce"];
    EXPECT_FALSE(machine.claim_state().contains("signed_response"));
    ASSERT_EQ(ok_line(machine.install(file)), "0 ");
    auto claims = plane_->requests(kPrepare);
    ASSERT_TRUE(claims.ok());
    ASSERT_EQ(claims->size(), 2u);
    EXPECT_EQ(Json::parse((*claims)[1].opened)["claim_nonce"], nonce);
  }
}

TEST_F(ProvisioningInstall, TheFallbackRouteRunsOnceAndARejectedTokenIsItsCode) {
  {
    Machine machine(*plane_, test_service_binary());
    ASSERT_TRUE(plane_->script(kPrepare, R"([{"status":404}])").ok());
    ASSERT_EQ(ok_line(machine.install(machine.mint({{"version", 2}}))), "0 ");
    EXPECT_EQ(count(kPrepare), 1u);
    EXPECT_EQ(count(kClaims), 1u);
  }
  ASSERT_TRUE(plane_->reset().ok());
  {
    Machine machine(*plane_, test_service_binary());
    ASSERT_TRUE(plane_->script(kPrepare, R"([{"status":401,"json":{"code":"enrollment-token-rejected"}}])").ok());
    EXPECT_EQ(ok_line(machine.install(machine.mint({{"version", 2}}))),
              "1 Ostrel provisioning failed: enrollment-token-rejected\n");
    EXPECT_EQ(count(kClaims), 0u);
    EXPECT_EQ(count(kDevices), 0u);
  }
}

TEST_F(ProvisioningInstall, TheSetupHandoffAndTheAdjacentFile) {
  {
    Machine machine(*plane_, test_service_binary());
    const fs::path msi = machine.root() / "media" / "agent.msi";
    write_file(msi, "the agent's package");
    const fs::path attempt =
        machine.root() / "Users" / "alice" / "AppData" / "Local" / "OstrelControl" / "Installer" / std::string(32, 'a');
    // A blank template without a label: the caller's becomes it.
    auto minted = plane_->control("POST", "/__control/provisioning-file",
                                  Json{{"version", 2}, {"agent_id", nullptr}, {"claim_nonce", nullptr},
                                       {"address", plane_->origin()}, {"defaults", {{"heartbeat_interval_seconds", 5}}}}
                                      .dump());
    ASSERT_TRUE(minted.ok());
    auto digest = [&] {
      pf::ProcessOptions o;
      o.executable = "/usr/bin/sha256sum";
      o.arguments = {msi.string()};
      o.standard_output = pf::StdioSpec::pipe();
      auto p = pf::start_process(o);
      auto out = pf::BoundedPipeReader::start(std::move(p->stdout_pipe), 4096);
      p->process.wait();
      return out->join().bytes.substr(0, 64);
    }();
    const Json handoff = {{"setup", Json::parse(Json::parse(*minted)["text"].get<std::string>())},
                          {"msi_sha256", digest},
                          {"created_at_unix_seconds",
                           std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count()},
                          {"allow_secure_desktop_input", true},
                          {"tray_enabled", false}};
    write_file(attempt / "setup.json", handoff.dump());
    ASSERT_EQ(ok_line(machine.tool({"install-msi", msi.string(), attempt.string(), "0", "alice"})), "0 ");
    EXPECT_FALSE(fs::exists(attempt));
    EXPECT_EQ(read_file(machine.data() / "tray-preference.json"), R"({"schema_version":1,"enabled":false})");
    EXPECT_EQ(machine.environment_value("OSTREL_ALLOW_SECURE_DESKTOP_INPUT"), "1");
    EXPECT_EQ(machine.environment_value("OSTREL_AGENT_ID"), "alice");
    auto enrolled = plane_->requests(kDevices);
    ASSERT_TRUE(enrolled.ok());
    ASSERT_EQ(enrolled->size(), 1u);
    EXPECT_EQ(Json::parse(enrolled->front().opened)["initial_console_policy"],
              (Json{{"schema_version", 1}, {"allow_login_input", true}, {"allow_secure_desktop_input", true}}));
  }
  ASSERT_TRUE(plane_->reset().ok());
  {
    Machine machine(*plane_, test_service_binary());
    const fs::path msi = machine.root() / "media" / "agent.msi";
    write_file(msi, "the agent's package");
    const fs::path adjacent = machine.mint({{"version", 1}}, "ostrel-agent.json");
    ASSERT_EQ(ok_line(machine.tool({"install-adjacent", msi.string()})), "0 ");
    EXPECT_FALSE(fs::exists(adjacent));
    EXPECT_EQ(machine.environment_value("OSTREL_ALLOW_SECURE_DESKTOP_INPUT"), "0");
    EXPECT_EQ(count(kLegacyDevices), 1u);
  }
}

TEST_F(ProvisioningInstall, RetirementIsRequestedLocallyAndAcknowledgedOnceTheCleanupIsComplete) {
  Machine machine(*plane_, test_service_binary());
  ASSERT_EQ(ok_line(machine.install(machine.mint({{"version", 2}}))), "0 ");
  ASSERT_NE(machine.running_service(), 0u);
  ASSERT_TRUE(sc::stop_service(kService, 60s).ok());
  const std::string data = machine.data().string();

  const Ran retired = machine.tool({"retire-local", data});
  EXPECT_EQ(ok_line(retired), "0 ");
  EXPECT_EQ(retired.out, "Control authenticated retirement; local identity may now be removed.\n");
  EXPECT_TRUE(fs::exists(machine.data() / "retirement-ack.json"));
  EXPECT_TRUE(fs::exists(machine.data() / "server-retired.json"));

  EXPECT_EQ(ok_line(machine.tool({"ack-retirement", data})),
            "1 Ostrel provisioning failed: retirement acknowledgement remains pending: local retirement cleanup is "
            "incomplete; acknowledgement was not sent\n");
  // The service's cleanup, its own acknowledgement failing.
  (void)service::resume_retired_cleanup(
      machine.data(),
      [](std::string_view, std::string_view) -> Result<core::HeartbeatReply, std::string> {
        return fail(std::string("offline"));
      },
      *core::system_clocks().wall);
  ASSERT_TRUE(fs::exists(machine.data() / "retirement-ack.json"));
  const Ran acknowledged = machine.tool({"ack-retirement", data});
  EXPECT_EQ(ok_line(acknowledged), "0 ");
  EXPECT_EQ(acknowledged.out, "Retirement acknowledgement confirmed by Control.\n");
  const Ran again = machine.tool({"ack-retirement", data});
  EXPECT_EQ(ok_line(again), "0 ");
  EXPECT_EQ(again.out, "");
}

}  // namespace
}  // namespace ostrel::testing
