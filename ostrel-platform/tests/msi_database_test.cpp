// Windows Installer database handles on packages built with wixl and brought
// to the agent's contract with SQL (null fields, second rows, texts at the
// buffer limits); MsiEnumProductsW / MsiGetProductInfoW; and
// what the msiexec.exe stand-in does around an installation: the execution
// mutex, the installer service, launch conditions, services (created,
// stopped around file changes, started again by a rollback, deleted with
// the product) and custom actions.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent_msi.hpp"
#include "provisioned_install.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::msi {
namespace {

namespace fs = std::filesystem;
namespace scm = service_control;
using namespace std::chrono_literals;

std::u16string u16(std::string_view s) { return utf16::from_utf8_lossy(s); }

// One query's rows, read as the agent reads them, with every handle closed.
struct Fetched {
  std::uint32_t open = 0, view = 0, execute = 0;
  std::vector<MsiHandle> records;
  std::uint32_t end = 0;  // the fetch after the last row
};

class MsiDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ostrel::testing::TempDir();
    ostrel::testing::AgentMsiSpec spec;
    spec.extra_sql = {
        "INSERT INTO `Property` (`Property`, `Value`) VALUES ('LONG_4094', '" + std::string(4094, 'a') + "')",
        "INSERT INTO `Property` (`Property`, `Value`) VALUES ('LONG_4095', '" + std::string(4095, 'b') + "')",
    };
    auto built = ostrel::testing::build_agent_msi(folder_->path(), "agent", spec);
    ASSERT_TRUE(built) << built.error();
    package_ = new fs::path(*built);
  }
  static void TearDownTestSuite() {
    delete package_;
    delete folder_;
  }

  void SetUp() override { ASSERT_NE(package_, nullptr); baseline_ = open_handle_count(); }
  void TearDown() override { EXPECT_EQ(open_handle_count(), baseline_) << "a handle was left open"; }

  MsiHandle open() {
    MsiHandle db = 0;
    EXPECT_EQ(open_database_read_only(u16(package_->string()).c_str(), &db), kErrorSuccess);
    return db;
  }

  // The text of field 1 of the single row of `query` with a buffer of
  // `units` (passed as units - 1, as the agent does).
  std::pair<std::uint32_t, std::u16string> text(const std::string& query, std::uint32_t capacity) {
    MsiHandle db = open(), view = 0, record = 0;
    EXPECT_EQ(database_open_view(db, u16(query).c_str(), &view), kErrorSuccess);
    EXPECT_EQ(view_execute(view), kErrorSuccess);
    EXPECT_EQ(view_fetch(view, &record), kErrorSuccess);
    std::u16string buffer(capacity + 1, u'\0');
    std::uint32_t length = capacity;
    const std::uint32_t r = record_get_string(record, 1, buffer.data(), &length);
    buffer.resize(r == kErrorSuccess ? length : buffer.find(u'\0'));
    close_handle(record);
    view_close(view);
    close_handle(view);
    close_handle(db);
    return {r, buffer};
  }

  static inline ostrel::testing::TempDir* folder_ = nullptr;
  static inline fs::path* package_ = nullptr;
  std::uint32_t baseline_ = 0;
};

TEST_F(MsiDatabaseTest, RowsEndWithNoMoreItemsAndSecondRowsAreSeen) {
  MsiHandle db = open(), view = 0, record = 0;
  ASSERT_EQ(database_open_view(db, u"SELECT `Value` FROM `Property` WHERE `Property` = 'ProductVersion'", &view),
            kErrorSuccess);
  EXPECT_EQ(view_fetch(view, &record), kErrorFunctionFailed) << "not executed yet";
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  char16_t buffer[64];
  std::uint32_t length = 64;
  ASSERT_EQ(record_get_string(record, 1, buffer, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(buffer, length), u"1.2.3");
  EXPECT_EQ(record_get_integer(record, 1), kMsiNullInteger) << "a text that is no integer";
  close_handle(record);
  EXPECT_EQ(view_fetch(view, &record), kErrorNoMoreItems);
  EXPECT_EQ(record, 0u);
  view_close(view);
  close_handle(view);

  // Both sequence tables hold FindRelatedProducts: a query over the two
  // Upgrade rows has a second row.
  ASSERT_EQ(database_open_view(db, u"SELECT `Attributes` FROM `Upgrade`", &view), kErrorSuccess);
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  int rows = 0;
  while (view_fetch(view, &record) == kErrorSuccess) {
    EXPECT_EQ(record_get_integer(record, 1), 1);
    close_handle(record);
    ++rows;
  }
  EXPECT_EQ(rows, 2);
  close_handle(view);  // closing an executed view closes it too
  EXPECT_EQ(close_handle(db), kErrorSuccess);
  EXPECT_EQ(close_handle(db), kErrorInvalidHandle);
}

TEST_F(MsiDatabaseTest, NullFieldsReadAsNullIntegerAndEmptyText) {
  MsiHandle db = open(), view = 0, record = 0;
  ASSERT_EQ(database_open_view(
                db, u"SELECT `VersionMin`, `Attributes`, `Remove` FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
                &view),
            kErrorSuccess);
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  EXPECT_TRUE(record_is_null(record, 1));
  EXPECT_FALSE(record_is_null(record, 2));
  EXPECT_EQ(record_get_integer(record, 1), kMsiNullInteger);
  EXPECT_EQ(record_get_integer(record, 2), 1);
  EXPECT_EQ(record_get_integer(record, 9), kMsiNullInteger) << "beyond the record";
  char16_t buffer[8] = {u'x'};
  std::uint32_t length = 8;
  EXPECT_EQ(record_get_string(record, 3, buffer, &length), kErrorSuccess);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], 0);
  length = 8;
  EXPECT_EQ(record_get_string(record, 2, buffer, &length), kErrorSuccess);
  EXPECT_EQ(std::u16string(buffer, length), u"1") << "an integer reads as its text";
  close_handle(record);
  close_handle(view);
  close_handle(db);
}

TEST_F(MsiDatabaseTest, TextsAreMeasuredAgainstTheBuffer) {
  auto q = [](const char* name) {
    return std::string("SELECT `Value` FROM `Property` WHERE `Property` = '") + name + "'";
  };
  auto fits = text(q("LONG_4094"), 4095);
  EXPECT_EQ(fits.first, kErrorSuccess);
  EXPECT_EQ(fits.second.size(), 4094u);
  auto over = text(q("LONG_4095"), 4095);
  EXPECT_EQ(over.first, kErrorMoreData);
  EXPECT_EQ(over.second.size(), 4094u) << "as much as fits, with its NUL";
  EXPECT_EQ(text(q("LONG_4095"), 32767).first, kErrorSuccess);

  MsiHandle db = open(), view = 0, record = 0;
  ASSERT_EQ(database_open_view(db, u16(q("LONG_4095")).c_str(), &view), kErrorSuccess);
  ASSERT_EQ(view_execute(view), kErrorSuccess);
  ASSERT_EQ(view_fetch(view, &record), kErrorSuccess);
  std::uint32_t length = 0;
  EXPECT_EQ(record_get_string(record, 1, nullptr, &length), kErrorSuccess);
  EXPECT_EQ(length, 4095u) << "a null buffer measures";
  close_handle(record);
  close_handle(view);
  close_handle(db);
}

TEST_F(MsiDatabaseTest, OpenAndQueryFailures) {
  MsiHandle db = 0, view = 0;
  EXPECT_EQ(open_database_read_only(u"/nonexistent/agent.msi", &db), kErrorOpenFailed);
  const fs::path not_msi = folder_->path() / "plain.msi";
  ostrel::testing::write_file(not_msi, "not a package");
  EXPECT_EQ(open_database_read_only(u16(not_msi.string()).c_str(), &db), kErrorOpenFailed);
  db = open();
  EXPECT_EQ(database_open_view(db, u"SELECT `Value` FROM `NoSuchTable`", &view), kErrorBadQuerySyntax);
  EXPECT_EQ(database_open_view(db, u"SELECT nonsense", &view), kErrorBadQuerySyntax);
  EXPECT_EQ(view, 0u);
  EXPECT_EQ(view_execute(12345), kErrorInvalidHandle);
  close_handle(db);
}

TEST(MsiProducts, EnumerationAndInfoOfTheMachineAndCurrentUser) {
  ostrel::testing::ScopedHostRoot root;
  standin::ProductRegistration agent;
  agent.product_code = "{AAAAAAAA-0000-4000-8000-000000000001}";
  agent.product_name = "Ostrel Agent";
  agent.version = "1.2.3";
  agent.local_package = "C:\\Windows\\Installer\\1a2b3c4d.msi";
  ASSERT_TRUE(standin::register_product(agent));
  standin::ProductRegistration other = agent;
  other.product_code = "{AAAAAAAA-0000-4000-8000-000000000002}";
  other.product_name = "Someone's Tool";
  other.context = kContextUserUnmanaged;
  other.user_sid = "S-1-5-21-1-2-3-1001";
  ASSERT_TRUE(standin::register_product(other));

  char16_t code[39];
  ASSERT_EQ(enum_products(0, code), kErrorSuccess);
  EXPECT_EQ(std::u16string(code), u16(agent.product_code));
  EXPECT_EQ(enum_products(1, code), kErrorNoMoreItems) << "another user's product is not enumerated";

  auto info = [&](const char16_t* property) {
    std::u16string value(32768, u'\0');
    std::uint32_t length = 32767;
    const std::uint32_t r = get_product_info(code, property, value.data(), &length);
    value.resize(r == kErrorSuccess ? length : 0);
    return std::pair{r, utf16::to_utf8_lossy(value)};
  };
  EXPECT_EQ(info(u"ProductName"), std::pair(kErrorSuccess, std::string("Ostrel Agent")));
  EXPECT_EQ(info(u"VersionString"), std::pair(kErrorSuccess, std::string("1.2.3")));
  EXPECT_EQ(info(u"LocalPackage"), std::pair(kErrorSuccess, agent.local_package));
  EXPECT_EQ(info(u"NoSuchProperty").first, kErrorUnknownProperty);
  EXPECT_EQ(get_product_info(u"{AAAAAAAA-0000-4000-8000-000000000009}", u"ProductName", nullptr, nullptr),
            kErrorUnknownProduct);
  EXPECT_EQ(installed_file_path(agent.local_package), windows_directory() / "Installer" / "1a2b3c4d.msi");
  EXPECT_FALSE(installed_file_path("D:\\x.msi"));
}

// ---- The msiexec.exe stand-in around an installation ------------------------------

class MsiexecExecution : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ostrel::testing::install_msiexec_standin()); }

  fs::path agent(const std::string& name, ostrel::testing::AgentMsiSpec spec) {
    auto built = ostrel::testing::build_agent_msi(packages_.path(), name, spec);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built.value_or(fs::path());
  }
  std::uint32_t msiexec(std::vector<std::string> args) {
    auto code = ostrel::testing::run_msiexec(args);
    EXPECT_TRUE(code) << (code ? "" : code.error());
    return code.value_or(0xFFFFFFFF);
  }
  std::vector<std::string> versions() {
    std::vector<std::string> out;
    for (const auto& p : standin::registered_products()) out.push_back(p.version);
    return out;
  }
  std::uint32_t installer_service_state() {
    auto status = scm::query_service_status("msiserver");
    return status ? status->status.current_state : 0;
  }

  ostrel::testing::ScopedHostRoot root_;
  ostrel::testing::TempDir packages_;
};

TEST_F(MsiexecExecution, HoldsTheExecuteMutexAndRunsTheInstallerServiceWhileItExecutes) {
  ostrel::testing::write_file(standin::behaviour_file(), R"({"hang": true})");
  ProcessOptions options;
  options.executable = system_program_path(SystemProgram::kMsiexec);
  options.arguments = {"/i", "whatever.msi", "/qn"};
  auto hung = start_process(options);
  ASSERT_TRUE(hung);
  auto mutex = NamedMutex::create("Global\\_MSIExecute", "");
  ASSERT_TRUE(mutex);
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    held = installer_service_state() == scm::kServiceRunning;
    if (!held) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(held) << "msiserver runs while msiexec.exe executes";
  EXPECT_EQ(mutex->wait(0ms), MutexWait::kTimedOut);
  bool listed = false;
  auto snapshot = system_process_table().snapshot();
  ASSERT_TRUE(snapshot);
  for (const ProcessEntry& e : *snapshot) {
    if (e.pid == hung->process.id()) listed = utf16::until_nul(e.exe_file) == u"msiexec.exe";
  }
  EXPECT_TRUE(listed) << "the process table names it msiexec.exe";

  // A second installation meanwhile is refused at once.
  ostrel::testing::write_file(standin::behaviour_file(), "{}");
  EXPECT_EQ(msiexec({"/i", "other.msi", "/qn"}), kErrorInstallAlreadyRunning);

  ASSERT_TRUE(hung->process.terminate(1));
  hung->process.wait();
  EXPECT_EQ(mutex->wait(0ms), MutexWait::kAbandoned) << "a killed installer abandons the mutex";
  ASSERT_TRUE(mutex->release());
  EXPECT_EQ(installer_service_state(), scm::kServiceStopped);
}

TEST_F(MsiexecExecution, RefusesADowngradeUnlessAuthorisedAndUpgradesOtherwise) {
  const fs::path v3 = agent("agent-123", {.version = "1.2.3"});
  const fs::path v4 = agent("agent-124", {.version = "1.2.4"});
  ASSERT_EQ(msiexec({"/i", v4.string(), "/qn", "/norestart"}), 0u);
  EXPECT_EQ(installer_service_state(), scm::kServiceStopped) << "the service stops with the run";
  const auto before = standin::registered_products();
  EXPECT_EQ(msiexec({"/i", v3.string(), "/qn", "/norestart"}), kErrorInstallFailure);
  ASSERT_EQ(standin::registered_products().size(), 1u);
  EXPECT_EQ(standin::registered_products()[0].local_package, before[0].local_package) << "nothing changed";

  EXPECT_EQ(msiexec({"/i", v3.string(), "OSTREL_FORCE_DOWNGRADE=1", "/qn", "/norestart"}), 0u);
  EXPECT_EQ(versions(), std::vector<std::string>{"1.2.3"});
  EXPECT_EQ(msiexec({"/i", v4.string(), "/qn", "/norestart"}), 0u);
  EXPECT_EQ(versions(), std::vector<std::string>{"1.2.4"});
  EXPECT_EQ(standin::registered_products()[0].product_code, ostrel::testing::python_agent_product_code("1.2.4"));
}

TEST_F(MsiexecExecution, CreatesItsServicesAndRunsItsCustomActions) {
  // An installed program that records its arguments.
  const fs::path tool = packages_.path() / "record-args";
  ostrel::testing::write_file(tool, "#!/bin/sh\necho \"$@\" > \"$OSTREL_HOST_ROOT/custom-action.txt\"\nexit \"${CA_EXIT:-0}\"\n");
  const fs::path package = agent("agent", {.install_adjacent_action = true, .install_service = true,
                                           .provision_tool = tool});
  ::setenv("OSTREL_HOST_ROOT", root_.root().c_str(), 1);
  ASSERT_EQ(msiexec({"/i", package.string(), "/qn"}), 0u);
  EXPECT_EQ(ostrel::testing::read_file(root_.root() / "custom-action.txt"),
            "install-adjacent " + fs::absolute(package).string() + "\n");
  auto config = scm::query_service_config("OstrelAgent");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->binary_path,
            (root_.root() / "drive_c" / "Program Files" / "Ostrel Agent" / "ostrel-agent-service-host.exe").string());

  // A custom action that fails fails the installation, and the machine is
  // put back as it was: the earlier version's files, registration, cached
  // package and service.
  const fs::path note = root_.root() / "drive_c" / "Program Files" / "Ostrel Agent" / "release.txt";
  const std::string note_before = ostrel::testing::read_file(note);
  const auto before = standin::registered_products();
  ASSERT_EQ(before.size(), 1u);
  const fs::path newer = agent("agent-newer", {.version = "1.2.4", .install_adjacent_action = true,
                                               .install_service = true, .provision_tool = tool,
                                               .release_note = "newer"});
  ::setenv("CA_EXIT", "3", 1);
  EXPECT_EQ(msiexec({"/i", newer.string(), "/qn"}), kErrorInstallFailure);
  EXPECT_EQ(msiexec({"/i", package.string(), "/qn"}), kErrorInstallFailure) << "a failed reinstall too";
  ::unsetenv("CA_EXIT");
  EXPECT_EQ(versions(), std::vector<std::string>{"1.2.3"});
  EXPECT_EQ(standin::registered_products()[0].local_package, before[0].local_package);
  EXPECT_TRUE(fs::exists(*installed_file_path(before[0].local_package)));
  EXPECT_EQ(ostrel::testing::read_file(note), note_before);
  EXPECT_TRUE(scm::query_service_config("OstrelAgent"));
  for (const auto& e : fs::directory_iterator(windows_directory() / "Installer")) {
    EXPECT_EQ(e.path().extension(), ".msi") << "no staging or rollback folder is left: " << e.path();
  }

  // Into a machine without the service, a failed installation leaves none;
  // the removal took the service with the product.
  ASSERT_TRUE(msiexec({"/x", package.string(), "/qn"}) == 0u);
  ASSERT_FALSE(scm::query_service_config("OstrelAgent"));
  ::setenv("CA_EXIT", "3", 1);
  EXPECT_EQ(msiexec({"/i", newer.string(), "/qn"}), kErrorInstallFailure);
  ::unsetenv("CA_EXIT");
  EXPECT_TRUE(standin::registered_products().empty());
  EXPECT_FALSE(scm::query_service_config("OstrelAgent"));
  EXPECT_FALSE(fs::exists(note));
}

TEST_F(MsiexecExecution, StopsItsRunningServiceBeforeFilesChangeAndARollbackStartsItAgain) {
  ASSERT_TRUE(ostrel::testing::provision_machine());
  const fs::path tool = packages_.path() / "ca";
  ostrel::testing::write_file(tool, "#!/bin/sh\nexit \"${CA_EXIT:-0}\"\n");
  auto spec = [&](const std::string& version) {
    return ostrel::testing::AgentMsiSpec{.version = version, .install_adjacent_action = true,
                                         .install_service = true,
                                         .service_host = ostrel::testing::test_service_binary(),
                                         .provision_tool = tool, .release_note = version};
  };
  auto state = [] {
    auto status = scm::query_service_status("OstrelAgent");
    return status ? status->status.current_state : 0;
  };
  auto running = [&] {
    for (int i = 0; i < 500 && state() != scm::kServiceRunning; ++i) std::this_thread::sleep_for(10ms);
    return state() == scm::kServiceRunning;
  };
  ASSERT_EQ(msiexec({"/i", agent("agent-1", spec("1.0.0")).string(), "/qn"}), 0u);
  ASSERT_TRUE(scm::start_service("OstrelAgent"));
  ASSERT_TRUE(running());
  const auto first_pid = scm::query_service_status("OstrelAgent")->process_id;

  // An upgrade stops the old product's service before replacing its files,
  // and leaves it stopped for whoever starts the new one.
  const fs::path second = agent("agent-2", spec("2.0.0"));
  ASSERT_EQ(msiexec({"/i", second.string(), "/qn"}), 0u);
  EXPECT_EQ(state(), scm::kServiceStopped);
  EXPECT_EQ(scm::query_service_status("OstrelAgent")->status.win32_exit_code, 0u) << "stopped by its Stop control";

  // A failed upgrade started it again, from the files put back.
  ASSERT_TRUE(scm::start_service("OstrelAgent"));
  ASSERT_TRUE(running());
  const auto second_pid = scm::query_service_status("OstrelAgent")->process_id;
  EXPECT_NE(second_pid, first_pid);
  ::setenv("CA_EXIT", "3", 1);
  EXPECT_EQ(msiexec({"/i", agent("agent-3", spec("3.0.0")).string(), "/qn"}), kErrorInstallFailure);
  ::unsetenv("CA_EXIT");
  EXPECT_EQ(versions(), std::vector<std::string>{"2.0.0"});
  ASSERT_TRUE(running()) << "a rollback starts the service it stopped";
  EXPECT_NE(scm::query_service_status("OstrelAgent")->process_id, second_pid);

  // Removal stops and deletes it.
  ASSERT_EQ(msiexec({"/x", second.string(), "/qn"}), 0u);
  EXPECT_FALSE(scm::query_service_config("OstrelAgent"));
  EXPECT_TRUE(standin::registered_products().empty());
}

}  // namespace
}  // namespace ostrel::platform::msi
