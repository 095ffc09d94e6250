// One signed MSI update end to end through the staged provisioning tool: a
// host root where the msiexec.exe stand-in installed agent package 1.0.0
// (the test service as the agent, proving health through "ready.json"), the
// tool copied to "updates/ostrel-agent-provision-update.exe" and started as
// the service's update worker starts it, then "confirm-reboot" after a
// reboot made by rewriting the stand-in's boot id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "agent_msi.hpp"
#include "code_signing.hpp"
#include "digest.hpp"
#include "eventually.hpp"
#include "installed_product.hpp"
#include "msi_installation.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "provisioned_install.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
namespace pv = provision;
namespace sc = platform::service_control;
using Json = nlohmann::json;

const std::string kNonce = "00112233445566778899aabbccddeeff";

struct Ran {
  std::uint32_t code = 0;
  std::string out;
  std::string err;
};

class MsiUpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provision_machine().ok());
    ASSERT_TRUE(install_msiexec_standin());
    ASSERT_TRUE(install_powershell_standin());
    fs::create_directories(pf::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(release_.root_certificate(), pf::standin_facts::authenticode_trust_roots());
    write_boot(kOldBoot);
    for (const char* version : {"1.0.0", "1.1.0", "0.9.0"}) package(version);
    ASSERT_EQ(msiexec({"/i", package("1.0.0").string(), "/qn", "/norestart"}), 0u);
    ASSERT_TRUE(sc::start_service("OstrelAgent").ok());
    ASSERT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
    write_file(data() / "device-identity.json", "{\"state\":\"active\"}");
    fs::create_directories(updates());
    fs::copy_file(OSTREL_PROVISION_TOOL, staged(), fs::copy_options::overwrite_existing);
  }
  void TearDown() override { (void)sc::stop_service("OstrelAgent", std::chrono::seconds(60)); }

  fs::path data() const { return pf::default_data_directory(); }
  fs::path updates() const { return data() / "updates"; }
  fs::path staged() const { return updates() / "ostrel-agent-provision-update.exe"; }
  fs::path result_path() const { return updates() / "installer-result.json"; }

  // Each package signed by the release signer; its agent proves health at
  // once, or never (`healthy` false).
  fs::path package(const std::string& version, bool healthy = true) {
    const std::string name = "agent-" + version + (healthy ? "" : "-silent");
    const fs::path signed_package = host_.root() / "media" / (name + ".msi");
    if (fs::exists(signed_package)) return signed_package;
    AgentMsiSpec spec;
    spec.version = version;
    spec.install_service = true;
    spec.service_host = test_service_binary();
    spec.spawn_shim = fs::path(OSTREL_SPAWN_SHIM);
    spec.release_note = healthy ? Json{{"version", version}, {"ready_after_ms", 100}}.dump()
                                : Json{{"version", version}, {"ready", false}}.dump();
    auto built = build_agent_msi(host_.root() / "build", name, spec);
    EXPECT_TRUE(built) << built.error();
    fs::create_directories(signed_package.parent_path());
    EXPECT_TRUE(release_.sign(*built, signed_package));
    return signed_package;
  }

  std::uint32_t msiexec(const std::vector<std::string>& args) { return run_msiexec(args).value_or(1u); }
  void script_msiexec(const Json& behaviour) { write_file(pf::msi::standin::behaviour_file(), behaviour.dump()); }
  void write_boot(const std::string& boot) { write_file(pf::boot_id_override_file(), boot + "\n"); }

  std::optional<std::string> ready_version() const {
    auto text = pf::read_whole_file(updates() / "ready.json");
    if (!text) return std::nullopt;
    auto j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j["version"].is_string()) return std::nullopt;
    return j["version"].get<std::string>();
  }
  Json result() const { return Json::parse(read_file(result_path())); }
  std::string installed_version() const {
    auto product = pv::installed_agent_product();
    return product ? product->version : product.error();
  }

  pf::ProcessOptions tool(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) const {
    pf::ProcessOptions options;
    options.executable = staged();
    options.arguments = args;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.rfind("OSTREL_", 0) == 0) continue;
      environment.push_back(entry);
    }
    environment.push_back("OSTREL_HOST_ROOT=" + host_.root().string());
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    options.environment = environment;
    options.standard_output = pf::StdioSpec::pipe();
    options.standard_error = pf::StdioSpec::pipe();
    return options;
  }
  Ran run(const pf::ProcessOptions& options) const {
    auto started = pf::start_process(options);
    EXPECT_TRUE(started);
    auto out = pf::BoundedPipeReader::start(std::move(started->stdout_pipe), 65536);
    auto err = pf::BoundedPipeReader::start(std::move(started->stderr_pipe), 65536);
    Ran ran;
    ran.code = started->process.wait().code;
    ran.out = out->join().bytes;
    ran.err = err->join().bytes;
    return ran;
  }
  std::vector<std::string> update_args(const std::string& version, bool downgrade = false) {
    const fs::path msi = package(version);
    return {"update", "--msi", msi.string(), "--job-id", "job-1", "--version", version, "--previous-version", "1.0.0",
            "--sha256", pv::hash_file_sha256(msi).value(), "--signer-thumbprint", release_.signer_thumbprint(),
            "--force-downgrade", downgrade ? "1" : "0"};
  }
  std::vector<std::string> update_env(bool downgrade = false) const {
    return {"OSTREL_UPDATE_RELEASE_ID=rel-7", "OSTREL_UPDATE_PLATFORM=windows-x64", "OSTREL_UPDATE_CHANNEL=stable",
            std::string("OSTREL_UPDATE_FORCE_DOWNGRADE=") + (downgrade ? "1" : "0"),
            "OSTREL_UPDATE_DIAGNOSTIC_NONCE=" + kNonce};
  }
  Ran update(const std::string& version, bool downgrade = false) {
    return run(tool(update_args(version, downgrade), update_env(downgrade)));
  }
  Ran confirm() { return run(tool({"confirm-reboot", "job-1"}, {})); }
  std::vector<std::string> recovery_copies() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updates())) {
      if (e.path().filename().string().rfind("recovery-", 0) == 0) names.push_back(e.path().filename().string());
    }
    return names;
  }

  const std::string kOldBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string kNewBoot = "11111111-2222-3333-4444-555555555555";
  ScopedHostRoot host_;
  CodeSigningAuthority release_{host_.root() / "ca", "Ostrel Release"};
};

TEST_F(MsiUpdateRoad, ExitCodeZeroSucceedsAndTheNewVersionRunsHealthy) {
  const Ran ran = update("1.1.0");
  ASSERT_EQ(ran.code, 0u) << ran.err;
  EXPECT_EQ(ran.err, "");
  const Json r = result();
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["msi_contract"], 2);
  EXPECT_EQ(r["reboot_required"], false);
  EXPECT_FALSE(fs::exists(updates() / ("update-job-1-" + kNonce + ".phase.jsonl")));
  EXPECT_TRUE(recovery_copies().empty());
  EXPECT_EQ(installed_version(), "1.1.0");
  EXPECT_TRUE(eventually([&] { return ready_version() == "1.1.0"; }));
  EXPECT_EQ(sc::query_service_status("OstrelAgent")->status.current_state, sc::kServiceRunning);
}

TEST_F(MsiUpdateRoad, ARebootIsPendingUntilTheBootChangesThenVerified) {
  script_msiexec({{"exit_code", 3010}});
  const Ran ran = update("1.1.0");
  ASSERT_EQ(ran.code, 0u) << ran.err;
  const Json r = result();
  EXPECT_EQ(r["status"], "reboot_pending");
  EXPECT_EQ(r["pre_install_boot_id"], kOldBoot);
  EXPECT_TRUE(r["post_install_health_error"].is_null());
  EXPECT_EQ(recovery_copies(), std::vector<std::string>{r["recovery_msi_name"].get<std::string>()});
  const std::string stored = read_file(result_path());

  Ran pending = confirm();
  EXPECT_EQ(pending.code, 0u);
  EXPECT_EQ(pending.out, "OSTREL_REBOOT_CONFIRM|PENDING\n");
  EXPECT_EQ(pending.err, "");

  write_boot(kNewBoot);
  // The agent's next heartbeat carries the new boot.
  ASSERT_TRUE(eventually([&] {
    return read_file(updates() / "ready.json").find(kNewBoot) != std::string::npos;
  }));
  Ran verified = confirm();
  EXPECT_EQ(verified.out, "OSTREL_REBOOT_CONFIRM|VERIFIED\n");
  EXPECT_EQ(verified.err, "");
  EXPECT_EQ(verified.code, 0u);
  EXPECT_EQ(read_file(result_path()), stored) << "VERIFIED writes nothing";
}

TEST_F(MsiUpdateRoad, AFailedInstallRestartsThePreviousVersion) {
  for (std::uint32_t code : {1603u, 1618u}) {
    SCOPED_TRACE(code);
    fs::remove(result_path());
    script_msiexec({{"exit_code", code}});
    const Ran ran = update("1.1.0");
    EXPECT_EQ(ran.code, 1u);
    EXPECT_EQ(ran.err, "Ostrel provisioning failed: MSI update failed; see the protected update result for the failure code\n");
    const Json r = result();
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["error"], "Windows Installer returned exit code " + std::to_string(code));
    EXPECT_EQ(installed_version(), "1.0.0");
    EXPECT_TRUE(eventually([&] { return ready_version() == "1.0.0"; }));
    EXPECT_EQ(sc::query_service_status("OstrelAgent")->status.current_state, sc::kServiceRunning);
  }
}

}  // namespace
}  // namespace ostrel::testing
