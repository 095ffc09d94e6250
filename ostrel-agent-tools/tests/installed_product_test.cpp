// The registered agent product, the product-code rule (against Python's
// uuid5), version and product-code comparisons, the update pair, installer
// quiescence, the execution guard against a hung msiexec.exe stand-in, and
// the locked snapshot comparison.
#include "installed_product.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_msi.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace msi = platform::msi;
namespace scm = platform::service_control;
using namespace std::chrono_literals;

TEST(ProductCodeRule, MatchesAnIndependentUuid5ForEachVersionText) {
  for (const char* version : {"1.2.3", "1.2.03", "0.0.0", "10.20.30", "18446744073709551615.0.1"}) {
    SCOPED_TRACE(version);
    auto code = expected_agent_msi_product_code(version);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, ostrel::testing::python_agent_product_code(version));
    EXPECT_EQ(code->size(), 38u);
  }
  // Fixed vectors, so a change of the UpgradeCode or of the name is seen.
  EXPECT_EQ(expected_agent_msi_product_code("1.2.3"), "{783BF8F0-B7B0-5E31-BC22-CAA32D6C2F1A}");
  EXPECT_NE(expected_agent_msi_product_code("1.2.3"), expected_agent_msi_product_code("1.2.03"));
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", "", "1.2.x", "-1.2.3", "1.2.18446744073709551616"}) {
    EXPECT_FALSE(expected_agent_msi_product_code(bad)) << bad;
  }
}

TEST(VersionsAndCodes, ComparisonRules) {
  struct Order {
    const char* a;
    const char* b;
    std::optional<VersionOrder> order;
  };
  const Order orders[] = {
      {"1.2.3", "1.2.03", VersionOrder::kEqual}, {"1.2.10", "1.2.9", VersionOrder::kGreater},
      {"0.9.9", "1.0.0", VersionOrder::kLess},   {"+1.2.3", "1.2.3", VersionOrder::kEqual},
      {"1.2", "1.2.3", std::nullopt},            {"1.2.3.4", "1.2.3", std::nullopt},
      {"1.2.+", "1.2.3", std::nullopt},          {"1. 2.3", "1.2.3", std::nullopt},
  };
  for (const Order& o : orders) EXPECT_EQ(compare_numeric_versions(o.a, o.b), o.order) << o.a << " vs " << o.b;

  const std::string code = "{783BF8F0-B7B0-5E31-BC22-CAA32D6C2F1A}";
  EXPECT_TRUE(same_msi_product_code(code, "783bf8f0-b7b0-5e31-bc22-caa32d6c2f1a"));
  EXPECT_TRUE(same_msi_product_code(code, "{{" + code + "}}"));
  EXPECT_FALSE(same_msi_product_code(code, "{783BF8F0-B7B0-5E31-BC22-CAA32D6C2F1B}"));
}

TEST(UpdatePair, IdentitiesAndDirection) {
  auto identity = [](const std::string& version, std::uint32_t contract = 2) {
    return MsiPackageIdentity{*expected_agent_msi_product_code(version), version, std::string(kAgentUpgradeCode),
                              contract};
  };
  const std::string mismatch = "MSI package identities do not match the installed and requested versions";
  const std::string direction = "MSI package version direction does not match update authorization";
  MsiPackageIdentity lower_case_upgrade = identity("1.2.4");
  lower_case_upgrade.upgrade_code = "{5b0e6c2a-8d3f-4e71-9a46-c1b7d2e4f803}";
  MsiPackageIdentity foreign_code = identity("1.2.4");
  foreign_code.product_code = "{00000000-0000-5000-8000-000000000000}";
  struct Case {
    const char* name;
    MsiPackageIdentity target;
    MsiPackageIdentity installed;
    std::string target_version, installed_version;
    bool forced;
    std::string error;
  };
  const Case cases[] = {
      {"an upgrade", identity("1.2.4"), identity("1.2.3"), "1.2.4", "1.2.3", false, ""},
      {"upgrade code in lower case", lower_case_upgrade, identity("1.2.3"), "1.2.4", "1.2.3", false, ""},
      {"an authorised downgrade", identity("1.2.3"), identity("1.2.4"), "1.2.3", "1.2.4", true, ""},
      {"a downgrade unauthorised", identity("1.2.3"), identity("1.2.4"), "1.2.3", "1.2.4", false, direction},
      {"an upgrade under a downgrade authorisation", identity("1.2.4"), identity("1.2.3"), "1.2.4", "1.2.3", true,
       direction},
      {"a forced downgrade from contract 1", identity("1.2.3"), identity("1.2.4", 1), "1.2.3", "1.2.4", true, mismatch},
      {"the same version", identity("1.2.3"), identity("1.2.3"), "1.2.3", "1.2.3", false, mismatch},
      {"equal versions of two texts", identity("1.2.03"), identity("1.2.3"), "1.2.03", "1.2.3", false, direction},
      {"a target of another version", identity("1.2.5"), identity("1.2.3"), "1.2.4", "1.2.3", false, mismatch},
      {"a foreign product code", foreign_code, identity("1.2.3"), "1.2.4", "1.2.3", false, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_msi_update_pair(c.target, c.installed, c.target_version, c.installed_version, c.forced);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(InstalledProduct, TheOneProductNamedOstrelAgent) {
  ostrel::testing::ScopedHostRoot root;
  auto add = [](const std::string& code, const std::string& name, const std::string& version) {
    msi::standin::ProductRegistration p;
    p.product_code = code;
    p.product_name = name;
    p.version = version;
    p.local_package = "C:\\Windows\\Installer\\" + code.substr(1, 8) + ".msi";
    ASSERT_TRUE(msi::standin::register_product(p));
  };
  EXPECT_EQ(installed_agent_product().error(), "installed Ostrel MSI identity is missing or ambiguous");
  add("{AAAAAAAA-0000-4000-8000-000000000001}", "Ostrel Agent ", "1.0.0");  // a trailing blank: not the agent
  add("{AAAAAAAA-0000-4000-8000-000000000002}", "Ostrel Agent", "1.2.3");
  auto product = installed_agent_product();
  ASSERT_TRUE(product) << product.error();
  EXPECT_EQ(*product, (InstalledAgentProduct{"{AAAAAAAA-0000-4000-8000-000000000002}", "1.2.3",
                                             "C:\\Windows\\Installer\\AAAAAAAA.msi"}));
  EXPECT_EQ(installed_agent_product_property(product->product_code, "VersionString"), "1.2.3");
  add("{AAAAAAAA-0000-4000-8000-000000000003}", "Ostrel Agent", "1.2.4");
  EXPECT_EQ(installed_agent_product().error(), "installed Ostrel MSI identity is missing or ambiguous");
}

TEST(InstalledProduct, EnumerationFailuresAndItsBound) {
  FakeMsiDatabase db;
  db.enum_error = msi::kErrorBadConfiguration;
  EXPECT_EQ(installed_agent_product(db).error(), "could not enumerate installed MSI identities");
  db.enum_error.reset();
  db.products.push_back({"{AAAAAAAA-0000-4000-8000-000000000001}", {{"VersionString", "1.0.0"}}});
  EXPECT_EQ(installed_agent_product(db).error(), "installed MSI product name is unavailable");
  db.products[0].second = {{"ProductName", "Ostrel Agent"}, {"VersionString", "1.0.0"}};
  EXPECT_EQ(installed_agent_product(db).error(), "installed Ostrel MSI cache path is unavailable");
  db.products[0].second = {{"ProductName", "Ostrel Agent"}, {"LocalPackage", "C:\\x.msi"}};
  EXPECT_EQ(installed_agent_product(db).error(), "installed Ostrel MSI version is unavailable");
  db.products[0].second = {{"ProductName", "Ostrel Agent"}, {"VersionString", std::string(32767, '1')},
                           {"LocalPackage", "C:\\x.msi"}};
  EXPECT_EQ(installed_agent_product(db).error(), "installed Ostrel MSI version is unavailable") << "too long";

  db.products.assign(kInstalledProductBound, {"{AAAAAAAA-0000-4000-8000-000000000009}", {{"ProductName", "Other"}}});
  EXPECT_TRUE(installed_agent_product(db).error() == "installed Ostrel MSI identity is missing or ambiguous")
      << "100000 products are examined";
  db.products.emplace_back("{AAAAAAAA-0000-4000-8000-000000000009}", std::map<std::string, std::string>{{"ProductName", "Other"}});
  EXPECT_EQ(installed_agent_product(db).error(), "installed MSI enumeration exceeded its bound");
}

TEST(InstallerSnapshot, LockedComparison) {
  const std::string digest(64, 'a');
  const InstalledSnapshot locked{"{AAAAAAAA-0000-4000-8000-000000000001}", "1.2.3", "C:\\Windows\\Installer\\1A.msi",
                                 std::string(64, 'A')};
  EXPECT_TRUE(installed_msi_snapshot_matches_under_installer_guard("aaaaaaaa-0000-4000-8000-000000000001", "1.2.3",
                                                                   "c:\\windows\\installer\\1a.msi", digest, locked));
  EXPECT_FALSE(installed_msi_snapshot_matches_under_installer_guard(locked.product_code, "1.2.03",
                                                                    locked.cached_package, digest, locked));
  EXPECT_FALSE(installed_msi_snapshot_matches_under_installer_guard(locked.product_code, "1.2.3",
                                                                    "C:\\Windows\\Installer\\1B.msi", digest, locked));
  InstalledSnapshot short_digest = locked;
  short_digest.cached_package_sha256.pop_back();
  EXPECT_FALSE(installed_msi_snapshot_matches_under_installer_guard(locked.product_code, "1.2.3", locked.cached_package,
                                                                    digest.substr(1), short_digest));
}

class InstallerQuiescence : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ostrel::testing::install_msiexec_standin()); }

  // A snapshot with nothing of Windows Installer in it.
  platform::FakeProcessTable quiet_table() {
    platform::FakeProcessTable table;
    table.add(1, 0, u"init").add(42, 1, u"ostrel-agent-service-host.exe");
    return table;
  }
  // The installer service's entry, stopped.
  void installer_service() {
    scm::ServiceConfig config;
    config.service_name = "msiserver";
    config.binary_path = platform::system_program_path(platform::SystemProgram::kMsiexec).string();
    ASSERT_TRUE(scm::create_service(config));
  }

  ostrel::testing::ScopedHostRoot root_;
};

TEST_F(InstallerQuiescence, ProcessesAndTheInstallerService) {
  auto table = quiet_table();
  EXPECT_EQ(ensure_no_windows_installer_execution(table).error(), "Windows Installer service state is unavailable");
  installer_service();
  EXPECT_TRUE(ensure_no_windows_installer_execution(table));

  for (const char16_t* name : {u"msiexec.exe", u"MsiExec.EXE"}) {
    auto busy = quiet_table();
    busy.add(77, 1, name);
    EXPECT_EQ(ensure_no_windows_installer_execution(busy).error(), "a Windows Installer process is still present");
  }
  platform::FakeProcessTable empty;
  EXPECT_EQ(ensure_no_windows_installer_execution(empty).error(),
            "process inventory unexpectedly contained no first entry");
  platform::FakeProcessTable broken;
  broken.fail_snapshot(true);
  EXPECT_EQ(ensure_no_windows_installer_execution(broken).error(), "could not enumerate Windows Installer processes");
}

TEST_F(InstallerQuiescence, AHungInstallerHoldsTheGuardAndAbandonsItWhenKilled) {
  {
    auto free_guard = InstallerExecutionGuard::acquire();
    ASSERT_TRUE(free_guard) << free_guard.error();
    EXPECT_TRUE(free_guard->owned());
  }
  ostrel::testing::write_file(msi::standin::behaviour_file(), R"({"hang": true})");
  platform::ProcessOptions options;
  options.executable = platform::system_program_path(platform::SystemProgram::kMsiexec);
  options.arguments = {"/i", "agent.msi", "/qn", "/norestart"};
  auto hung = platform::start_process(options);
  ASSERT_TRUE(hung);
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    auto status = scm::query_service_status("msiserver");
    running = status && status->status.current_state == scm::kServiceRunning;
    if (!running) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(running);
  EXPECT_EQ(InstallerExecutionGuard::acquire().error(), "another Windows Installer operation may still be active");
  auto table = quiet_table();
  EXPECT_EQ(ensure_no_windows_installer_execution(table).error(), "Windows Installer service is not proven stopped")
      << "msiserver runs although no msiexec.exe is listed";
  EXPECT_EQ(ensure_no_windows_installer_execution().error(), "a Windows Installer process is still present");

  ASSERT_TRUE(hung->process.terminate(1));
  hung->process.wait();
  EXPECT_EQ(InstallerExecutionGuard::acquire().error(),
            "Windows Installer execution guard was abandoned; rollback state is ambiguous");
  auto after = InstallerExecutionGuard::acquire();
  EXPECT_TRUE(after) << "the abandonment is reported once, then the mutex is free";
  EXPECT_TRUE(ensure_no_windows_installer_execution(table));
}

TEST(AgentService, RunningOnlyWhenTheManagerSaysSo) {
  ostrel::testing::ScopedHostRoot root;
  EXPECT_FALSE(agent_service_is_running()) << "no such service";
  scm::ServiceConfig config;
  config.service_name = "OstrelAgent";
  config.binary_path = "/bin/true";
  ASSERT_TRUE(scm::create_service(config));
  EXPECT_FALSE(agent_service_is_running());
}

}  // namespace
}  // namespace ostrel::provision
