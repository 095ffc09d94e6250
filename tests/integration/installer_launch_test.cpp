// An MSI update launched by one service run and settled by the next: a
// launcher process starts the staged provisioning tool's double and ends;
// the double stops and starts the real service through the service table and
// keeps running; the restarted service re-attaches to it through the launch
// gate, waits for its exit and settles it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "code_signing.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"
#include "trust/e2e_crypto.hpp"
#include "update/installer_gate.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using Json = nlohmann::json;
using namespace std::chrono_literals;


std::string quoted(const std::string& s) { return "'" + s + "'"; }

class InstallerRestart : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}});
    // The installation tool leaves the device key beside the identity record.
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));

    install_dir_ = host_.root() / "Program Files" / "Ostrel Agent";
    fs::create_directories(install_dir_);
    fs::copy_file(OSTREL_PROVISION_DOUBLE, install_dir_ / "ostrel-agent-provision.exe");
    fs::create_directories(platform::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(authority_.root_certificate(), platform::standin_facts::authenticode_trust_roots());
    fs::create_directories(install_.data_directory / "updates" / "downloads");
    msi_ = install_.data_directory / "updates" / "downloads" / "job-7.msi";
    const fs::path built = build_test_msi(host_.root() / "build", "OstrelAgent", "0.3.0");
    ASSERT_FALSE(built.empty());
    ASSERT_TRUE(authority_.sign(built, msi_));

    start_service();
    ASSERT_TRUE(eventually([] { return service_pid() != 0; })) << service_output();
  }

  void TearDown() override {
    write_file(host_.root() / "provision-double-release", "");
    ProvisionedServiceTest::TearDown();
  }

  // Runs the launcher and waits for it to end.
  int launch() {
    const std::string command = "OSTREL_DATA_DIRECTORY=" + quoted(drive_path(install_.data_directory)) +
                                " OSTREL_HOST_ROOT=" + quoted(host_.root().string()) + " " +
                                quoted(OSTREL_INSTALLER_LAUNCH_PEER) + " " + quoted(install_dir_.string()) + " " +
                                quoted(msi_.string()) + " job-7 0.3.0 " + *core::sha256_file_hex(msi_) + " " +
                                authority_.signer_thumbprint();
    return std::system(command.c_str());
  }

  Json gate() {
    const fs::path path = service::installer_gate_path(install_.data_directory);
    return fs::exists(path) ? Json::parse(read_file(path), nullptr, false) : Json();
  }

  CodeSigningAuthority authority_{host_.root() / "ca", "Ostrel Release"};
  fs::path install_dir_;
  fs::path msi_;
};

TEST_F(InstallerRestart, RestartedServiceReattachesAndSettlesTheExit) {
  const std::uint32_t first = service_pid();
  ASSERT_NE(first, 0u);
  write_file(host_.root() / "provision-double.json",
             R"({"outcome":"none","restart_service":"OstrelAgent","hang_ms":120000})");
  ASSERT_EQ(launch(), 0);
  const Json launched = gate();
  ASSERT_TRUE(launched.is_object());
  EXPECT_EQ(launched["status"], "launching");
  ASSERT_TRUE(launched.contains("child_pid")) << launched.dump();

  // The double has restarted the service and still runs.
  ASSERT_TRUE(eventually([&] {
    const std::uint32_t now = service_pid();
    return now != 0 && now != first;
  })) << (fs::exists(host_.root() / "provision-double-calls.jsonl") ? read_file(host_.root() / "provision-double-calls.jsonl") : "no call")
      << " log: " << read_file(platform::program_data_directory() / "Ostrel" / "agent.log")
      << " output: " << service_output();
  // Give the new run's worker time to start and re-attach, then let the
  // double end without a result.
  ASSERT_TRUE(eventually([&] {
    return fs::exists(platform::program_data_directory() / "Ostrel" / "agent.log") &&
           read_file(platform::program_data_directory() / "Ostrel" / "agent.log").find("Ostrel heartbeat succeeded") !=
               std::string::npos;
  }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(gate()["status"], "launching") << "nobody settles a child that still runs";
  write_file(host_.root() / "provision-double-release", "");

  ASSERT_TRUE(eventually([&] { return gate()["status"] == "child_exited"; })) << gate().dump();
  const Json receipt = Json::parse(read_file(service::installer_result_path(install_.data_directory)));
  EXPECT_EQ(receipt["status"], "failed");
  EXPECT_EQ(receipt["error"], "installer child exited after service restart without a durable terminal result");
  EXPECT_EQ(receipt["job_id"], "job-7");
}

}  // namespace
}  // namespace ostrel::testing
