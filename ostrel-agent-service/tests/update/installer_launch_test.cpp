#include "update/installer_launch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "code_signing.hpp"
#include "eventually.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/script_texts/zip_update_script.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "support/installer_fixtures.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_identity.hpp"
#include "zip_packages.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace au = core::agent_update;
namespace pf = platform;
using ostrel::testing::read_file;
using ostrel::testing::write_file;

const std::string& kSha = testing::kTestArtifactSha256;

using Entry = ostrel::testing::ZipEntry;

void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  auto written = ostrel::testing::write_zip(path, entries);
  ASSERT_TRUE(written) << written.error();
}

void put16(std::string& s, std::uint16_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8)); }
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A package whose directory claims sizes its one-byte entries do not have.
void make_claimed_zip(const fs::path& path, const std::vector<std::pair<std::string, std::uint32_t>>& entries) {
  std::string local, central;
  for (const auto& [name, claimed] : entries) {
    const auto offset = static_cast<std::uint32_t>(local.size());
    put32(local, 0x04034b50), put16(local, 20), put16(local, 0), put16(local, 0), put16(local, 0), put16(local, 0);
    put32(local, 0), put32(local, 1), put32(local, claimed), put16(local, std::uint16_t(name.size())), put16(local, 0);
    local += name + "x";
    put32(central, 0x02014b50), put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0), put32(central, 0), put32(central, 1), put32(central, claimed);
    put16(central, std::uint16_t(name.size())), put16(central, 0), put16(central, 0), put16(central, 0);
    put16(central, 0), put32(central, 0), put32(central, offset);
    central += name;
  }
  std::string end;
  put32(end, 0x06054b50), put16(end, 0), put16(end, 0), put16(end, std::uint16_t(entries.size()));
  put16(end, std::uint16_t(entries.size())), put32(end, std::uint32_t(central.size()));
  put32(end, std::uint32_t(local.size())), put16(end, 0);
  write_file(path, local + central + end);
}

// The package's installer: records its arguments, NUL-separated; a package
// may make it fail.
const std::string kInstaller =
    "printf '%s\\0' \"$@\" > \"$OSTREL_TEST_INSTALLER_ARGS\"\n"
    "if [ -n \"$OSTREL_TEST_INSTALLER_FAIL\" ]; then echo \"$OSTREL_TEST_INSTALLER_FAIL\" >&2; exit 3; fi\n";

std::vector<Entry> good_package() {
  return {{"windows-x86_64/install-ostrel-agent.ps1", kInstaller, std::nullopt},
          {"windows-x86_64/bin/ostrel-agent-service-host.exe", "binary", std::nullopt}};
}

class InstallerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::testing::provision_machine());
    data_ = platform::default_data_directory();
    install_ = platform::drives::system_drive_folder() / "Program Files" / "Ostrel Agent";
    fs::create_directories(install_);
    fs::create_directories(data_ / "updates" / "downloads");
  }
  // A ZIP update's manifest: no signer.
  au::UpdateManifest manifest(std::string version = "0.3.0") const {
    au::UpdateManifest m = testing::test_update_manifest();
    m.version = std::move(version);
    m.artifact.signer_thumbprint.reset();
    return m;
  }
  InstallerLaunchHooks hooks() {
    InstallerLaunchHooks h;
    h.installation_directory = install_;
    h.report_failure = [this](std::string_view, std::string_view, std::string_view error) {
      reports_.push_back(std::string(error));
      return Status<std::string>();
    };
    return h;
  }
  fs::path package() const { return data_ / "updates" / "downloads" / "job-1.zip"; }
  // Launches the package and waits for its settled outcome.
  json::Value launch_zip(const au::UpdateManifest& m) {
    auto guard = std::make_shared<std::atomic<bool>>(false);
    ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)},
                                    {"OSTREL_TEST_INSTALLER_ARGS", (host_.root() / "installer-args").string()}});
    auto launched = launch_package_installer(package(), m, std::string(64, 'e'), guard, hooks());
    EXPECT_TRUE(launched) << (launched ? "" : launched.error());
    EXPECT_TRUE(ostrel::testing::eventually([&] { return !guard->load(); }));
    EXPECT_TRUE(ostrel::testing::eventually([&] {
      auto g = json::parse(read_file(installer_gate_path(data_)));
      return g && string_member(*g, "status") != nullptr && *string_member(*g, "status") == "child_exited";
    })) << "the monitor settled the exit";
    auto result = json::parse(read_file(installer_result_path(data_)));
    EXPECT_TRUE(result);
    return result ? *result : json::Value();
  }
  void reset_state() {
    fs::remove(installer_gate_path(data_));
    fs::remove(installer_result_path(data_));
    fs::remove_all(zip_staging_directory(package()));
  }

  ostrel::testing::ScopedHostRoot host_;
  fs::path data_;
  fs::path install_;
  std::vector<std::string> reports_;
};

TEST_F(InstallerLaunchTest, ZipPackageInstallsAndItsResultMatchesTheGate) {
  make_zip(package(), good_package());
  const std::string version = "0.3.0 \"quoted\" $(touch pwned) `x`\nsecond line";
  const json::Value result = launch_zip(manifest(version));
  EXPECT_EQ(*string_member(result, "status"), "succeeded");
  EXPECT_EQ(*string_member(result, "error"), "");
  EXPECT_EQ(*string_member(result, "version"), version) << "values arrive unchanged";
  EXPECT_EQ(*string_member(result, "artifact_binding_signer_thumbprint"), "");
  EXPECT_TRUE(installer_launch_gate_matches_result(*json::parse(read_file(installer_gate_path(data_))), result));
  EXPECT_FALSE(fs::exists(host_.root() / "pwned"));
  EXPECT_TRUE(fs::exists(zip_staging_directory(package()) / "windows-x86_64" / "bin" / "ostrel-agent-service-host.exe"));

  const std::string recorded = read_file(host_.root() / "installer-args");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < recorded.size();) {
    const std::size_t end = recorded.find('\0', start);
    args.push_back(recorded.substr(start, end - start));
    start = end + 1;
  }
  // Paths as Windows writes them.
  const std::vector<std::string> expected = {
      "-Action", "Update", "-PackagePath", "C:\\ProgramData\\OstrelControl\\Agent\\updates\\downloads\\job-1.extract\\windows-x86_64",
      "-InstallDirectory", "C:\\Program Files\\Ostrel Agent", "-DataDirectory", "C:\\ProgramData\\OstrelControl\\Agent", "-UpdateJobId", "job-1",
      "-UpdateVersion", version, "-UpdateSha256", kSha, "-UpdatePreviousVersion", "0.2.132",
      "-UpdatePreviousSha256", std::string(64, 'e')};
  EXPECT_EQ(args, expected);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(InstallerLaunchTest, EveryRefusalEndsInAFailedRecord) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::string message;
  };
  std::vector<Entry> many;
  for (int i = 0; i < 5001; ++i) many.push_back({"f" + std::to_string(i), "", std::nullopt});
  auto with = [](Entry extra) {
    auto entries = good_package();
    entries.push_back(std::move(extra));
    return entries;
  };
  std::vector<Case> cases = {
      {"5,001 entries", [&](const fs::path& p) { make_zip(p, many); }, "Package has too many entries"},
      {"a symbolic link", [&](const fs::path& p) { make_zip(p, with({"link", "/etc/passwd", 0120777})); },
       "Package contains a symbolic link"},
      {"an entry above 1 GiB", [](const fs::path& p) { make_claimed_zip(p, {{"big", 1'073'741'825u}}); },
       "Package entry exceeds extraction limit"},
      {"a total above 2 GiB",
       [](const fs::path& p) {
         // 1 MiB entries: no ratio check applies to them.
         std::vector<std::pair<std::string, std::uint32_t>> entries;
         for (int i = 0; i < 2049; ++i) entries.emplace_back("e" + std::to_string(i), 1'048'576u);
         make_claimed_zip(p, entries);
       },
       "Package exceeds extraction limit"},
      {"a 2 MiB entry squeezed above 200:1",
       [&](const fs::path& p) { make_zip(p, with({"zeros", std::string(2 * 1024 * 1024, '\0'), std::nullopt})); },
       "Package entry compression ratio exceeds limit"},
      {"no installer script",
       [](const fs::path& p) { make_zip(p, {{"windows-x86_64/readme.txt", "x", std::nullopt}}); },
       "Package installer missing"},
  };
  for (const char* unsafe : {"../x", "a/../b", "./x", "a\\..\\b", "C:/x", "/x", "a:b"}) {
    cases.push_back({unsafe, [&, unsafe](const fs::path& p) { make_zip(p, with({unsafe, "x", std::nullopt})); },
                     "Package contains an unsafe path"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    c.build(package());
    const json::Value result = launch_zip(manifest());
    ASSERT_NE(string_member(result, "status"), nullptr);
    EXPECT_EQ(*string_member(result, "status"), "failed");
    EXPECT_EQ(*string_member(result, "error"), c.message);
    EXPECT_FALSE(fs::exists(zip_staging_directory(package()) / "windows-x86_64" / "bin"))
        << "nothing is extracted before the checks pass";
  }
}

TEST_F(InstallerLaunchTest, LimitsThemselvesPass) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> build;
    std::string refused_with;
  };
  const Case cases[] = {
      {"an entry of exactly 1 GiB", [](const fs::path& p) { make_claimed_zip(p, {{"big", 1'073'741'824u}}); },
       "Package entry exceeds extraction limit"},
      {"a 1 MiB entry at any ratio",
       [](const fs::path& p) {
         auto entries = good_package();
         entries.push_back({"zeros", std::string(1024 * 1024, '\0'), std::nullopt});
         make_zip(p, entries);
       },
       "Package entry compression ratio exceeds limit"},
      {"a..b/c is a name like any other",
       [](const fs::path& p) {
         auto entries = good_package();
         entries.push_back({"a..b/c", "x", std::nullopt});
         make_zip(p, entries);
       },
       "Package contains an unsafe path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    c.build(package());
    const json::Value result = launch_zip(manifest());
    EXPECT_NE(*string_member(result, "error"), c.refused_with);
  }
}

TEST_F(InstallerLaunchTest, InstallerFailureAndLeftoverResult) {
  make_zip(package(), good_package());
  {
    ostrel::testing::ScopedEnvironment fail({{"OSTREL_TEST_INSTALLER_FAIL", std::optional<std::string>("the service would not stop")}});
    const json::Value result = launch_zip(manifest());
    EXPECT_EQ(*string_member(result, "status"), "failed");
    EXPECT_EQ(*string_member(result, "error"), "the service would not stop");
  }
  // The result stays: the next launch is refused before anything starts.
  fs::remove(installer_gate_path(data_));
  auto guard = std::make_shared<std::atomic<bool>>(false);
  ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)}});
  const std::string before = read_file(installer_result_path(data_));
  auto refused = launch_package_installer(package(), manifest(), kSha, guard, hooks());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kResultBlocksLaunch);
  EXPECT_EQ(read_file(installer_result_path(data_)), before);
  EXPECT_FALSE(guard->load());
}

TEST_F(InstallerLaunchTest, ArgumentsEnvironmentAndScript) {
  au::UpdateManifest m = manifest();
  m.artifact.signer_thumbprint = std::string(40, 'b');
  m.force_downgrade = true;
  // The package named as Windows writes it; one no drive holds cannot be.
  const auto args = msi_update_arguments(data_ / "updates" / "downloads" / "job-1.msi", m);
  const std::vector<std::string> expected = {
      "update", "--msi", "C:\\ProgramData\\OstrelControl\\Agent\\updates\\downloads\\job-1.msi", "--job-id", "job-1",
      "--version", "0.3.0", "--previous-version", "0.2.132", "--sha256", kSha, "--signer-thumbprint",
      std::string(40, 'b'), "--force-downgrade", "1"};
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, expected);
  EXPECT_EQ(msi_update_arguments("/opt/job-1.msi", m).error(), "no drive holds /opt/job-1.msi");
  const std::vector<std::string> service = {"PATH=/bin", "OSTREL_UPDATE_DIAGNOSTIC_NONCE=inherited",
                                            "OSTREL_UPDATE_CHANNEL=old"};
  const auto with_nonce = msi_update_environment(service, m, std::string(32, 'f'));
  const std::vector<std::string> expected_env = {"PATH=/bin",
                                                 "OSTREL_UPDATE_RELEASE_ID=rel-1",
                                                 "OSTREL_UPDATE_PLATFORM=windows-x86_64",
                                                 "OSTREL_UPDATE_CHANNEL=stable",
                                                 "OSTREL_UPDATE_FORCE_DOWNGRADE=1",
                                                 "OSTREL_UPDATE_DIAGNOSTIC_NONCE=" + std::string(32, 'f')};
  EXPECT_EQ(with_nonce, expected_env);
  const auto without = msi_update_environment(service, m, std::nullopt);
  EXPECT_EQ(std::count_if(without.begin(), without.end(),
                          [](const std::string& e) { return e.starts_with("OSTREL_UPDATE_DIAGNOSTIC_NONCE="); }),
            0)
      << "an inherited nonce is never passed on";

  const auto zip_args = zip_update_arguments();
  ASSERT_EQ(zip_args.size(), 7u);
  EXPECT_EQ(zip_args[5], "-Command");
  EXPECT_EQ(zip_args[6], script_texts::kZipUpdateScript);
  EXPECT_EQ(zip_staging_directory("/d/updates/downloads/job-1.zip"), "/d/updates/downloads/job-1.extract");
}

// The child reads its paths as Windows writes them; a path no drive holds
// cannot be named to it, so nothing starts.
TEST_F(InstallerLaunchTest, ZipLaunchNamesItsPathsByDriveOrDoesNotStart) {
  auto env = zip_update_environment({"PATH=/bin"}, ZipLaunchPaths{package(), install_, data_}, manifest(), kSha);
  ASSERT_TRUE(env) << env.error();
  auto value = [&](std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& e : *env) {
      if (e.starts_with(prefix)) return e.substr(prefix.size());
    }
    return std::string("(none)");
  };
  const std::string data = "C:\\ProgramData\\OstrelControl\\Agent";
  EXPECT_EQ(value("OSTREL_UPDATE_ARCHIVE"), data + "\\updates\\downloads\\job-1.zip");
  EXPECT_EQ(value("OSTREL_UPDATE_EXTRACT"), data + "\\updates\\downloads\\job-1.extract");
  EXPECT_EQ(value("OSTREL_UPDATE_RESULT_PATH"), data + "\\updates\\installer-result.json");
  EXPECT_EQ(value("OSTREL_UPDATE_DATA_DIRECTORY"), data);
  EXPECT_EQ(value("OSTREL_DATA_DIRECTORY"), data);
  EXPECT_EQ(value("OSTREL_UPDATE_INSTALL_DIRECTORY"), "C:\\Program Files\\Ostrel Agent");
  EXPECT_EQ(value("OSTREL_INSTALL_DIRECTORY"), "C:\\Program Files\\Ostrel Agent");

  const fs::path elsewhere = "/opt/ostrel-agent";
  auto refused = zip_update_environment({}, ZipLaunchPaths{package(), elsewhere, data_}, manifest(), kSha);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no drive holds /opt/ostrel-agent");

  make_zip(package(), good_package());
  auto guard = std::make_shared<std::atomic<bool>>(false);
  ostrel::testing::ScopedEnvironment data_env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)}});
  InstallerLaunchHooks h = hooks();
  h.installation_directory = elsewhere;
  bool started = false;
  h.start = [&](const pf::DetachedProcessOptions&) -> Result<std::unique_ptr<pf::DetachedProcess>, pf::IoError> {
    started = true;
    return fail(pf::IoError::make(pf::IoErrorKind::kOther, "no start"));
  };
  auto launched = launch_package_installer(package(), manifest(), kSha, guard, h);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "could not start LocalSystem updater: no drive holds /opt/ostrel-agent");
  EXPECT_FALSE(started);
  EXPECT_FALSE(installer_launch_gate_is_present(data_));
  EXPECT_FALSE(guard->load());
}

TEST_F(InstallerLaunchTest, ZipScriptGoldenText) {
  // The fixed text the stand-in recognises; any change here is a change of
  // what runs on Windows and must be reviewed as such.
  const fs::path golden = fs::path(OSTREL_SOURCE_DIR) / "ostrel-agent-service" / "tests" / "data" / "zip-update-script.ps1";
  EXPECT_EQ(read_file(golden), script_texts::kZipUpdateScript);
  EXPECT_EQ(script_texts::kZipUpdateScript.find("OSTREL_UPDATE_JOB_ID\n"), std::string_view::npos);
  for (const std::string_view variable : script_texts::kZipUpdateArgumentVariables) {
    EXPECT_NE(script_texts::kZipUpdateScript.find("$env:" + std::string(variable)), std::string_view::npos) << variable;
  }
}

TEST_F(InstallerLaunchTest, MsiLaunchFailsEarlyWithoutThumbprintOrDataDirectory) {
  auto guard = std::make_shared<std::atomic<bool>>(false);
  {
    ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", std::nullopt}});
    EXPECT_EQ(launch_msi_update("/x.msi", manifest(), guard, hooks()).error(), "agent data directory is missing");
  }
  ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)}});
  EXPECT_NE(launch_msi_update("/x.msi", manifest(), guard, hooks()).error().find("could not stage MSI update helper: "),
            std::string::npos);
  write_file(install_ / std::string(kInstalledProvisioningTool), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(launch_msi_update("/x.msi", manifest(), guard, hooks()).error(),
            "signed MSI manifest omitted the Authenticode signer thumbprint");
  EXPECT_TRUE(fs::exists(installer_updates_directory(data_) / std::string(kStagedProvisioningTool)));
  EXPECT_FALSE(installer_launch_gate_is_present(data_));
  EXPECT_FALSE(guard->load());
}

TEST_F(InstallerLaunchTest, SpawnFailureRemovesTheGate) {
  auto guard = std::make_shared<std::atomic<bool>>(false);
  ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)}});
  write_file(install_ / std::string(kInstalledProvisioningTool), "#!/bin/sh\nexit 0\n");
  au::UpdateManifest m = manifest();
  m.artifact.signer_thumbprint = std::string(40, 'b');
  InstallerLaunchHooks h = hooks();
  int starts = 0;
  h.start = [&](const pf::DetachedProcessOptions&) -> Result<std::unique_ptr<pf::DetachedProcess>, pf::IoError> {
    ++starts;
    return fail(pf::IoError::make(pf::IoErrorKind::kOther, "no start"));
  };
  const fs::path msi = data_ / "updates" / "downloads" / "job-1.msi";
  EXPECT_EQ(launch_msi_update(msi, m, guard, h).error(), "could not start protected MSI updater: no start");
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(installer_launch_gate_is_present(data_));
  EXPECT_FALSE(guard->load());
  // A package no drive holds cannot be named to the child: nothing starts.
  EXPECT_EQ(launch_msi_update("/x.msi", m, guard, h).error(),
            "could not start protected MSI updater: no drive holds /x.msi");
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(installer_launch_gate_is_present(data_));
  EXPECT_FALSE(guard->load());
}

// --- Windows Installer launches through the provisioning tool's double

class MsiLaunchTest : public InstallerLaunchTest {
 protected:
  void SetUp() override {
    InstallerLaunchTest::SetUp();
    ASSERT_TRUE(ostrel::testing::install_msiexec_standin());
    fs::copy_file(OSTREL_PROVISION_DOUBLE, install_ / std::string(kInstalledProvisioningTool));
    fs::create_directories(pf::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(authority_.root_certificate(), pf::standin_facts::authenticode_trust_roots());
    const fs::path unsigned_package = ostrel::testing::build_test_msi(host_.root() / "build", "OstrelAgent", "0.3.0");
    ASSERT_FALSE(unsigned_package.empty());
    msi_ = data_ / "updates" / "downloads" / "job-1.msi";
    ASSERT_TRUE(authority_.sign(unsigned_package, msi_));
  }
  au::UpdateManifest msi_manifest() const {
    au::UpdateManifest m = manifest();
    m.artifact.sha256 = *core::sha256_file_hex(msi_);
    m.artifact.signer_thumbprint = authority_.signer_thumbprint();
    return m;
  }
  void script(const std::string& json_text) { write_file(host_.root() / "provision-double.json", json_text); }
  json::Value launch(const au::UpdateManifest& m) {
    auto guard = std::make_shared<std::atomic<bool>>(false);
    // As the service table starts the service: the host root in its environment.
    ostrel::testing::ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data_)},
                                    {"OSTREL_HOST_ROOT", std::optional<std::string>(host_.root().string())},
                                    {"OSTREL_UPDATE_DIAGNOSTIC_NONCE", std::optional<std::string>("inherited")}});
    auto launched = launch_msi_update(msi_, m, guard, hooks());
    EXPECT_TRUE(launched) << (launched ? "" : launched.error());
    EXPECT_TRUE(ostrel::testing::eventually([&] { return !guard->load(); }));
    EXPECT_TRUE(ostrel::testing::eventually([&] {
      auto g = json::parse(read_file(installer_gate_path(data_)));
      return g && *string_member(*g, "status") == "child_exited";
    }));
    auto result = json::parse(read_file(installer_result_path(data_)));
    return result ? *result : json::Value();
  }
  json::Value last_call() {
    const std::string calls = read_file(host_.root() / "provision-double-calls.jsonl");
    const std::size_t end = calls.rfind('\n', calls.size() - 2);
    return *json::parse(calls.substr(end == std::string::npos ? 0 : end + 1));
  }
  ostrel::testing::CodeSigningAuthority authority_{host_.root() / "ca", "Ostrel Release"};
  fs::path msi_;
};

TEST_F(MsiLaunchTest, StagedToolGetsItsCommandAndTheChildIsPinned) {
  const json::Value result = launch(msi_manifest());
  EXPECT_EQ(*string_member(result, "status"), "succeeded") << *string_member(result, "error");
  EXPECT_EQ(read_file(host_.root() / "drive_c" / "Program Files" / "OstrelAgent" / "OstrelAgent.txt"), "OstrelAgent 0.3.0\n")
      << "installed through the msiexec.exe stand-in";
  const json::Value gate = *json::parse(read_file(installer_gate_path(data_)));
  EXPECT_TRUE(installer_launch_gate_matches_result(gate, result));
  const fs::path staged = installer_updates_directory(data_) / std::string(kStagedProvisioningTool);
  EXPECT_EQ(*string_member(gate, "child_image_path"), fs::canonical(staged).string());
  EXPECT_TRUE(unsigned_member(gate, "child_pid"));

  const json::Value call = last_call();
  std::vector<std::string> args;
  for (const auto& a : call.find("args")->as_array()) args.push_back(a.as_string());
  EXPECT_EQ(args, msi_update_arguments(msi_, msi_manifest()).value());
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[2], "C:\\ProgramData\\OstrelControl\\Agent\\updates\\downloads\\job-1.msi") << "as Windows writes it";
  std::string nonce;
  for (const auto& e : call.find("env")->as_array()) {
    if (e.as_string().starts_with("OSTREL_UPDATE_DIAGNOSTIC_NONCE=")) nonce = e.as_string().substr(31);
  }
  EXPECT_TRUE(core::encoding::is_hex_text(nonce, 32)) << "a fresh nonce replaces the inherited one: " << nonce;
  // The monitor removes it right after it moved the gate on.
  EXPECT_TRUE(ostrel::testing::eventually([&] { return !fs::exists(*installer_phase_path(data_, "job-1", nonce)); }))
      << "deleted once it yielded a phase";
  const std::string* recovery = string_member(result, "recovery_msi_name");
  ASSERT_NE(recovery, nullptr);
  EXPECT_TRUE(safe_recovery_msi_name(*recovery));
}

TEST_F(MsiLaunchTest, ExitWithoutResultNamesThePhaseAndTheCode) {
  struct Case {
    int exit_code;
    std::string text;
  };
  for (const Case& c : {Case{1603, "1603"}, Case{-1073741819, "0xC0000005"}}) {
    SCOPED_TRACE(c.text);
    reset_state();
    script(R"({"outcome":"none","exit_code":)" + std::to_string(c.exit_code) +
           R"(,"phases":["helper_started","invoke_msi","msiexec_spawned"]})");
    const json::Value receipt = launch(msi_manifest());
    EXPECT_EQ(*string_member(receipt, "error"),
              "installer process exited before reporting completion during phase msiexec_spawned (exit code " +
                  c.text + ")");
    EXPECT_EQ(*string_member(receipt, "status"), "failed");
  }
}

TEST_F(MsiLaunchTest, ChangedOrWronglySignedPackageIsRefused) {
  // Signed by another authority.
  ostrel::testing::CodeSigningAuthority other(host_.root() / "other-ca", "Ostrel Other");
  const fs::path unsigned_package = host_.root() / "build" / "OstrelAgent.msi";
  ASSERT_TRUE(other.sign(unsigned_package, msi_));
  au::UpdateManifest m = msi_manifest();
  m.artifact.signer_thumbprint = other.signer_thumbprint();
  json::Value result = launch(m);
  EXPECT_EQ(*string_member(result, "status"), "failed");
  EXPECT_NE(string_member(result, "error")->find("signature is not trusted"), std::string::npos);

  // Trusted signer, but not the one the manifest pins.
  reset_state();
  ASSERT_TRUE(authority_.sign(unsigned_package, msi_));
  m = msi_manifest();
  m.artifact.signer_thumbprint = std::string(40, 'A');
  result = launch(m);
  EXPECT_EQ(*string_member(result, "error"), "update package signer does not match the pinned thumbprint");
}

}  // namespace
}  // namespace ostrel::service
