// The agent's package end to end: built with wixl to the upgrade contract,
// signed by a code-signing CA made at run time and checked against the
// pinned signer, then installed by the msiexec.exe stand-in, whose custom
// action runs the installed provisioning tool's "install-adjacent" with the
// configuration beside the package, which enrolls against the test control
// plane and configures the service the package created.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_msi.hpp"
#include "authenticode_checks.hpp"
#include "code_signing.hpp"
#include "control_plane.hpp"
#include "installed_product.hpp"
#include "msi_contract.hpp"
#include "msi_installation.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;
namespace pv = provision;
namespace sc = platform::service_control;
using Json = nlohmann::json;

TEST(MsiSetup, TheSignedPackageInstallsAndItsCustomActionEnrollsTheAgent) {
  auto started = ControlPlane::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto plane = std::move(started).value();
  ScopedEnvironment no_cert_file{{{"SSL_CERT_FILE", std::nullopt}}};
  ScopedHostRoot host;
  ASSERT_TRUE(provision_machine().ok());
  ASSERT_TRUE(trust_control_plane(*plane).ok());
  ASSERT_TRUE(install_msiexec_standin());
  ASSERT_TRUE(install_powershell_standin());

  // The release signer's root is trusted by the machine.
  CodeSigningAuthority release(host.root() / "ca", "Ostrel Release");
  fs::create_directories(pf::standin_facts::authenticode_trust_roots().parent_path());
  fs::copy_file(release.root_certificate(), pf::standin_facts::authenticode_trust_roots());

  auto built = build_agent_msi(host.root() / "build", "agent",
                               {.version = "1.2.3",
                                .install_adjacent_action = true,
                                .install_service = true,
                                .service_host = test_service_binary(),
                                .provision_tool = fs::path(OSTREL_PROVISION_TOOL),
                                .spawn_shim = fs::path(OSTREL_SPAWN_SHIM)});
  ASSERT_TRUE(built) << built.error();
  const fs::path media = host.root() / "media";
  fs::create_directories(media);
  const fs::path package = media / "OstrelAgent.msi";
  ASSERT_TRUE(release.sign(*built, package));
  const std::string digest = pv::hash_file_sha256(package).value();
  auto signer = pv::verify_target_authenticode(package, digest, release.signer_thumbprint());
  ASSERT_TRUE(signer) << signer.error();
  auto identity = pv::inspect_agent_msi(package);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->contract_version, 2u);

  // The adjacent configuration, as an administrator puts it beside the package.
  auto minted = plane->control("POST", "/__control/provisioning-file",
                               Json{{"version", 1},
                                    {"address", plane->origin() + "/"},
                                    {"defaults", {{"heartbeat_interval_seconds", 5}}}}
                                   .dump());
  ASSERT_TRUE(minted.ok());
  const fs::path adjacent = media / "ostrel-agent.json";
  write_file(adjacent, Json::parse(*minted)["text"].get<std::string>());

  pf::ProcessOptions options;
  options.executable = pf::system_program_path(pf::SystemProgram::kMsiexec);
  options.arguments = {"/i", package.string(), "/qn", "/norestart"};
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("SSL_CERT_FILE=", 0) == 0 || entry.rfind("OSTREL_HOST_ROOT=", 0) == 0) continue;
    environment.push_back(entry);
  }
  environment.push_back("OSTREL_HOST_ROOT=" + host.root().string());
  options.environment = environment;
  options.standard_error = pf::StdioSpec::pipe();
  auto msiexec = pf::start_process(options);
  ASSERT_TRUE(msiexec);
  auto err = pf::BoundedPipeReader::start(std::move(msiexec->stderr_pipe), 1 << 20);
  const std::uint32_t code = msiexec->process.wait().code;
  const std::string messages = err->join().bytes;
  ASSERT_EQ(code, 0u) << messages;

  auto product = pv::installed_agent_product();
  ASSERT_TRUE(product) << product.error();
  EXPECT_EQ(product->version, "1.2.3");
  EXPECT_TRUE(pv::same_msi_product_code(product->product_code, *pv::expected_agent_msi_product_code("1.2.3")));
  auto cache = pf::msi::installed_file_path(product->cached_package);
  ASSERT_TRUE(cache);
  EXPECT_EQ(pv::hash_file_sha256(*cache).value(), digest) << "Windows Installer keeps the package it installed";

  auto enrolled = plane->requests("POST /devices");
  ASSERT_TRUE(enrolled.ok());
  EXPECT_EQ(enrolled->size(), 1u) << messages;
  EXPECT_FALSE(fs::exists(adjacent)) << "the one-time configuration is removed";
  auto config = sc::query_service_config("OstrelAgent");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->delayed_auto_start);
  EXPECT_TRUE(fs::exists(pf::default_data_directory() / "ostrel-agent.json"));
  (void)sc::stop_service("OstrelAgent", std::chrono::seconds(60));
}

}  // namespace
}  // namespace ostrel::testing
