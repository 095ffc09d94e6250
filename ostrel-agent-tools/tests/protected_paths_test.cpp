// The reparse-point path check, the protected write and access list through
// the icacls.exe stand-in, one-time source removal, the tray preference and
// the sc.exe wrapper through the sc.exe stand-in.
#include "protected_paths.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "policy/tray.hpp"
#include "protected_files.hpp"
#include "second_process.hpp"
#include "service_command.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
namespace sc = ostrel::platform::service_control;
using Calls = std::vector<std::vector<std::string>>;

class ProtectedPaths : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) {
    const fs::path p = host_.root() / name;
    fs::create_directories(p);
    return p;
  }
  testing::StandinHost host_;
};

TEST_F(ProtectedPaths, ReparseCheckRefusesLinksAnywhereAndPassesPlaceholders) {
  const fs::path real = dir("real/inner");
  fs::create_directories(host_.root() / "base");
  fs::create_directory_symlink(real, host_.root() / "base" / "junction");
  const std::string refused(kReparsePathText);

  EXPECT_TRUE(ensure_no_reparse_path(real / "file.json").ok());  // final file not there yet
  ostrel::testing::write_file(real / "file.json", "{}");
  EXPECT_TRUE(ensure_no_reparse_path(real / "file.json").ok());
  // The second directory is a link, the final file does not exist.
  EXPECT_EQ(ensure_no_reparse_path(host_.root() / "base" / "junction" / "absent.json").error(), refused);
  EXPECT_EQ(ensure_no_reparse_path(host_.root() / "base" / "junction").error(), refused);
  fs::create_symlink(real / "file.json", real / "link.json");
  EXPECT_EQ(ensure_no_reparse_path(real / "link.json").error(), refused);
  fs::create_symlink(real / "gone", real / "dangling");
  EXPECT_EQ(ensure_no_reparse_path(real / "dangling").error(), refused);

  // A placeholder of cloud storage is a reparse point, but no name surrogate.
  const fs::path cloud = dir("cloud");
  ASSERT_TRUE(pf::set_reparse_tag(cloud, pf::kReparseTagCloud).ok());
  ostrel::testing::write_file(cloud / "setup.json", "{}");
  ASSERT_TRUE(pf::set_reparse_tag(cloud / "setup.json", pf::kReparseTagCloud).ok());
  auto info = pf::query_entry(cloud / "setup.json");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, pf::EntryKind::kRegularFile);
  EXPECT_TRUE(info->has_reparse_attribute());
  EXPECT_FALSE(info->is_name_surrogate());
  EXPECT_TRUE(ensure_no_reparse_path(cloud / "setup.json").ok());
  EXPECT_EQ(pf::set_reparse_tag(cloud, pf::kReparseTagMountPoint).error().kind, pf::IoErrorKind::kInvalidInput);
}

TEST_F(ProtectedPaths, ProtectPathSetsTheOwnerThenTheAccessListWithoutFollowingLinks) {
  const fs::path data = pf::default_data_directory();
  fs::create_directories(data);
  const fs::path file = data / "enrollment-token.txt";
  ostrel::testing::write_file(file, "token");
  fs::permissions(file, fs::perms::all);
  fs::permissions(data, fs::perms::all);

  ASSERT_TRUE(protect_path(data).ok());
  ASSERT_TRUE(protect_path(file).ok());
  EXPECT_EQ(host_.icacls_calls(),
            (Calls{
                {data.string(), "/setowner", "*S-1-5-32-544"},
                {data.string(), "/reset"},
                {data.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"},
                {file.string(), "/setowner", "*S-1-5-32-544"},
                {file.string(), "/reset"},
                {file.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F"},
            }));
  // Owner and mode for real: nobody else may read the token.
  EXPECT_TRUE(pf::security_matches(data, pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_TRUE(pf::security_matches(file, pf::kSddlSystemAdministratorsOnly).value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(pf::read_owner_sid(data).value(), std::string(pf::kSidAdministrators));

  // Missing, a link, or a link above: nothing runs.
  const std::size_t before = host_.icacls_calls().size();
  EXPECT_EQ(protect_path(data / "absent").error(), "could not inspect provisioning data path");
  const fs::path elsewhere = pf::program_data_directory() / "Elsewhere";
  fs::create_directory_symlink(data, elsewhere);
  EXPECT_EQ(protect_path(elsewhere).error(), std::string(kReparsePathText));
  EXPECT_EQ(protect_path(elsewhere / "enrollment-token.txt").error(),
            std::string(kReparsePathText));
  EXPECT_EQ(host_.icacls_calls().size(), before);

  host_.fail_icacls(5);
  EXPECT_EQ(protect_path(file).error(), "could not apply SYSTEM/Administrators ACL to provisioning data");
  host_.fail_icacls(0);
  ASSERT_TRUE(pf::remove_file(pf::system_program_path(pf::SystemProgram::kIcacls)).ok());
  EXPECT_EQ(protect_path(file).error(), "could not run ACL protection command");
}

TEST_F(ProtectedPaths, TheIcaclsStandInFollowsLinksAsIcaclsDoes) {
  const fs::path real = dir("real");
  ostrel::testing::write_file(real / "f", "x");
  fs::create_directory_symlink(real, host_.root() / "via");
  fs::create_symlink(real / "f", real / "to-f");
  // Straight to the stand-in, past the tool's own checks.
  auto run = [&](const fs::path& p, std::vector<std::string> extra = {}) {
    pf::ProcessOptions o;
    o.executable = pf::system_program_path(pf::SystemProgram::kIcacls);
    o.arguments = {p.string(), "/setowner", "*S-1-5-18"};
    o.arguments.insert(o.arguments.end(), extra.begin(), extra.end());
    auto started = pf::start_process(o);
    EXPECT_TRUE(started.ok());
    return started.ok() ? started->process.wait().code : 0u;
  };
  struct Case {
    const char* label;
    fs::path path;
    std::vector<std::string> extra;
    std::uint32_t code;
    std::string changed;
  };
  const std::vector<Case> cases = {
      {"a junction on the way is followed", host_.root() / "via" / "f", {}, 0, (real / "f").string()},
      {"even with /L", host_.root() / "via" / "f", {"/L"}, 0, (real / "f").string()},
      {"a final link is followed", real / "to-f", {}, 0, (real / "f").string()},
      {"a final junction too", host_.root() / "via", {}, 0, real.string()},
      {"unless /L names the link", real / "to-f", {"/L"}, 1921, ""},
      {"missing", real / "absent", {}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = host_.icacls_changed_paths().size();
    EXPECT_EQ(run(c.path, c.extra), c.code);
    const auto changed = host_.icacls_changed_paths();
    EXPECT_EQ(changed.size(), before + (c.changed.empty() ? 0 : 1));
    if (!c.changed.empty() && !changed.empty()) {
      EXPECT_EQ(changed.back(), c.changed);
    }
  }
}

// At every step of protect_path a second process tries to swap a folder of
// the data directory's chain for a junction to a copy of the rest of the
// path in somebody else's folder. Right after the link check nothing is
// held yet, so the swap goes through and pinning meets the junction; before
// each icacls.exe run the pinned chain refuses it. Either way the other
// folder is never changed, and only the data directory itself is.
TEST_F(ProtectedPaths, AFolderOfTheChainCannotBeSwappedForAJunctionAtAnyStep) {
  using Step = testing::ProtectionStep;
  const fs::path data = pf::default_data_directory();
  fs::create_directories(data);
  const std::vector<fs::path> chain = {data, data.parent_path(), pf::program_data_directory()};
  const std::string theirs = "D:(A;OICI;FA;;;BU)";
  // Where the swapped folder's junction leads, and what the path then names.
  struct Victim {
    fs::path folder;
    fs::path named;
  };
  std::vector<Victim> victims;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const fs::path folder = dir("victim" + std::to_string(i));
    const fs::path named = folder / data.lexically_relative(chain[i]);
    fs::create_directories(named);
    ASSERT_TRUE(pf::apply_sddl(named, theirs).ok());
    victims.push_back({folder, named.lexically_normal()});
  }
  auto swap = [&](std::size_t i) {
    return ostrel::testing::run_second_process({"swap-for-link", chain[i].string(), victims[i].folder.string()})
        .value_or(0xFFFF);
  };
  auto untouched = [&] {
    for (const Victim& v : victims) EXPECT_EQ(pf::read_sddl(v.named).value(), theirs) << v.named;
  };

  for (std::size_t i = 0; i < chain.size(); ++i) {
    SCOPED_TRACE(chain[i]);
    std::uint32_t swapped = 0xFFFF;
    testing::at_each_protection_step([&](const fs::path&, Step step) {
      if (step == Step::kLinksChecked) swapped = swap(i);
    });
    const std::size_t changes = host_.icacls_changed_paths().size();
    const auto protect = protect_path(data);
    testing::at_each_protection_step(nullptr);
    EXPECT_EQ(swapped, 0u);
    ASSERT_FALSE(protect.ok());
    EXPECT_EQ(protect.error(), std::string(kReparsePathText));
    EXPECT_EQ(host_.icacls_changed_paths().size(), changes);
    untouched();
    fs::remove(chain[i]);
    fs::rename(chain[i].string() + ".moved", chain[i]);
  }

  std::vector<std::uint32_t> refused;
  testing::at_each_protection_step([&](const fs::path& path, Step step) {
    EXPECT_EQ(path, data);
    if (step == Step::kLinksChecked) return;
    for (std::size_t i = 0; i < chain.size(); ++i) refused.push_back(swap(i));
  });
  const auto protect = protect_path(data);
  testing::at_each_protection_step(nullptr);
  ASSERT_TRUE(protect.ok()) << protect.error();
  EXPECT_EQ(refused, std::vector<std::uint32_t>(9, 32));
  untouched();
  EXPECT_EQ(host_.icacls_changed_paths(), std::vector<std::string>(3, data.string()));
  EXPECT_TRUE(pf::security_matches(data, pf::kSddlSystemAdministratorsFullControlFolder).value());
  for (const fs::path& folder : chain) EXPECT_FALSE(fs::exists(folder.string() + ".moved")) << folder;
  EXPECT_EQ(pf::drive_files::testing::open_handle_count(), 0u);
}

TEST_F(ProtectedPaths, SetupHandoffAccessListTakesTheOwnerFirstAndNoLink) {
  const fs::path attempt = dir("handoff/0123456789abcdef0123456789ABCDEF");
  ostrel::testing::write_file(attempt / "setup.json", "{}");
  ASSERT_TRUE(protect_system_admin(attempt, true).ok());
  ASSERT_TRUE(protect_system_admin(attempt / "setup.json", false).ok());
  EXPECT_EQ(host_.icacls_calls(),
            (Calls{
                {attempt.string(), "/setowner", "*S-1-5-32-544"},
                {attempt.string(), "/reset"},
                {attempt.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"},
                {(attempt / "setup.json").string(), "/setowner", "*S-1-5-32-544"},
                {(attempt / "setup.json").string(), "/reset"},
                {(attempt / "setup.json").string(), "/inheritance:r", "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F"},
            }));
  EXPECT_TRUE(pf::security_matches(attempt, pf::kSddlSystemAdministratorsFullControlFolder).value());
  // A link on the way is refused before icacls.exe runs.
  const std::size_t calls = host_.icacls_calls().size();
  fs::create_directory_symlink(attempt, host_.root() / "handoff" / "link");
  EXPECT_EQ(protect_system_admin(host_.root() / "handoff" / "link" / "setup.json", false).error(),
            "setup handoff contains a reparse point");
  EXPECT_EQ(host_.icacls_calls().size(), calls);
  host_.fail_icacls(1);
  EXPECT_EQ(protect_system_admin(attempt, true).error(), "could not restrict setup handoff to SYSTEM and Administrators");
  host_.fail_icacls(0);
  ASSERT_TRUE(pf::remove_file(pf::system_program_path(pf::SystemProgram::kIcacls)).ok());
  EXPECT_EQ(protect_system_admin(attempt, true).error(), "could not secure setup handoff ACL");
}

TEST_F(ProtectedPaths, AtomicWriteReplacesInOneStep) {
  const fs::path data = dir("data");
  const fs::path target = data / "ostrel-agent.json";
  const fs::path temporary = data / ("ostrel-agent." + std::to_string(pf::current_process_id()) + ".tmp");
  ASSERT_TRUE(atomic_write(target, "one").ok());
  EXPECT_EQ(ostrel::testing::read_file(target), "one");
  // The old target is never deleted first: a hard link to it keeps the old
  // bytes and the new name arrives whole.
  fs::create_hard_link(target, data / "old-view");
  ostrel::testing::write_file(temporary, "leftover of a crashed run with our process id");
  ASSERT_TRUE(atomic_write(target, "two").ok());
  EXPECT_EQ(ostrel::testing::read_file(target), "two");
  EXPECT_EQ(ostrel::testing::read_file(data / "old-view"), "one");
  EXPECT_FALSE(fs::exists(temporary));

  fs::create_directory_symlink(data, host_.root() / "link");
  EXPECT_EQ(atomic_write(host_.root() / "link" / "ostrel-agent.json", "x").error(), std::string(kReparsePathText));
  fs::create_symlink(data / "old-view", data / "token.txt");
  EXPECT_EQ(atomic_write(data / "token.txt", "x").error(), std::string(kReparsePathText));
  EXPECT_EQ(ostrel::testing::read_file(data / "old-view"), "one");

  EXPECT_EQ(atomic_write(data / "missing-dir" / "x.json", "x").error(), "could not create protected temporary file");
  fs::create_directory(data / "occupied.json");
  EXPECT_EQ(atomic_write(data / "occupied.json", "x").error(), "could not activate provisioning data");
}

TEST_F(ProtectedPaths, OneTimeSourceRemoval) {
  struct Row {
    std::string folder;
    std::string file;
    bool other_file;
    std::string result;
    bool folder_stays;
  };
  const std::vector<Row> rows = {
      {"0123456789abcdefABCDEF0123456789", "setup.json", false, "", false},
      {"0123456789abcdef0123456789abcdef", "setup.json", true, "could not remove the protected setup attempt directory",
       true},
      {"not-an-attempt", "setup.json", false, "", true},
      {"0123456789abcdef0123456789abcde", "setup.json", false, "", true},
      {"0123456789abcdef0123456789abcdef", "other.json", false, "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder + "/" + row.file);
    const fs::path folder = dir("sources/" + row.folder);
    ostrel::testing::write_file(folder / row.file, "{}");
    if (row.other_file) ostrel::testing::write_file(folder / "leftover", "");
    auto removed = remove_one_time_source(folder / row.file);
    EXPECT_EQ(removed.ok() ? "" : removed.error(), row.result);
    EXPECT_FALSE(fs::exists(folder / row.file));
    EXPECT_EQ(fs::exists(folder), row.folder_stays);
    fs::remove_all(host_.root() / "sources");
  }
  // Already gone: success, the folder stays.
  const fs::path folder = dir("0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(remove_one_time_source(folder / "setup.json").ok());
  EXPECT_TRUE(fs::exists(folder));

  ostrel::testing::write_file(folder / "setup.json", "{}");
  ostrel::testing::write_file(folder / "extra", "");
  std::ostringstream err;
  remove_source_best_effort(folder / "setup.json", err);
  EXPECT_EQ(err.str(),
            "Warning: setup succeeded, but the source provisioning JSON could not be removed. Delete it manually; it "
            "contains the enrollment token.\n");
  std::ostringstream quiet;
  remove_source_best_effort(folder / "extra", quiet);
  EXPECT_EQ(quiet.str(), "");
}

TEST_F(ProtectedPaths, TrayPreference) {
  const fs::path data = dir("data");
  EXPECT_EQ(core::tray::save_local_enabled(host_.root() / "absent", true).error(),
            "tray status path is missing or contains a reparse point");
  ostrel::testing::write_file(host_.root() / "file", "");
  EXPECT_EQ(core::tray::save_local_enabled(host_.root() / "file", true).error(),
            "protected Agent data path is not a directory");
  fs::create_directory_symlink(data, host_.root() / "data-link");
  EXPECT_EQ(core::tray::save_local_enabled(host_.root() / "data-link", true).error(),
            "tray status path is missing or contains a reparse point");

  ASSERT_TRUE(core::tray::save_local_enabled(data, false).ok());
  EXPECT_EQ(ostrel::testing::read_file(data / "tray-preference.json"), R"({"schema_version":1,"enabled":false})");
  ASSERT_TRUE(core::tray::save_local_enabled(data, true).ok());
  EXPECT_EQ(ostrel::testing::read_file(data / "tray-preference.json"), R"({"schema_version":1,"enabled":true})");
  EXPECT_EQ(pf::list_directory(data).value(), std::vector<std::string>{"tray-preference.json"});

  fs::remove(data / "tray-preference.json");
  fs::create_symlink(host_.root() / "file", data / "tray-preference.json");
  EXPECT_EQ(core::tray::save_local_enabled(data, true).error(), "tray status file is a reparse point");
  EXPECT_EQ(ostrel::testing::read_file(host_.root() / "file"), "");
}

class ServiceCommand : public ProtectedPaths {
 protected:
  ~ServiceCommand() override {
    auto status = sc::query_service_status("OstrelAgent");
    if (status.ok() && status->process_id != 0) ::kill(static_cast<pid_t>(status->process_id), SIGKILL);
  }
};

TEST_F(ServiceCommand, ScRunsByItsSystemPathAndReportsItsErrorText) {
  sc::ServiceConfig config;
  config.service_name = "OstrelAgent";
  config.binary_path = "/bin/sleep";
  config.arguments = {"60"};
  ASSERT_TRUE(sc::create_service(config).ok());

  ASSERT_TRUE(run_sc({"config", "OstrelAgent", "start=", "delayed-auto"}).ok());
  auto qc = sc::query_service_config("OstrelAgent");
  ASSERT_TRUE(qc.ok());
  EXPECT_EQ(qc->start_type, sc::kServiceAutoStart);
  EXPECT_TRUE(qc->delayed_auto_start);
  ASSERT_TRUE(run_sc({"start", "OstrelAgent"}).ok());
  // A second start finds it running: sc.exe exits with 1056.
  EXPECT_EQ(run_sc({"start", "OstrelAgent"}).error(),
            "service command failed: [SC] StartService FAILED 1056:An instance of the service is already running.");
  EXPECT_TRUE(run_sc({"config", "NoSuchService", "start=", "disabled"})
                  .error()
                  .starts_with("service command failed: [SC] ChangeServiceConfig FAILED 1060:"));

  ASSERT_TRUE(pf::remove_file(pf::system_program_path(pf::SystemProgram::kSc)).ok());
  EXPECT_EQ(run_sc({"start", "OstrelAgent"}).error(), "could not run Windows Service Control Manager command");
}

TEST_F(ServiceCommand, StartingARunningServiceRestartsIt) {
  sc::ServiceConfig config;
  config.service_name = "OstrelAgent";
  config.binary_path = OSTREL_TEST_SERVICE;
  ASSERT_TRUE(sc::create_service(config).ok());
  ASSERT_TRUE(start_agent_service().ok());
  const auto running = [] {
    for (int i = 0; i < 1000; ++i) {
      auto s = sc::query_service_status("OstrelAgent");
      if (s.ok() && s->status.current_state == sc::kServiceRunning) return s->process_id;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0u;
  };
  const std::uint32_t first = running();
  ASSERT_NE(first, 0u);
  // Running already (1056): stopped and started again, so a new process
  // reads the configuration.
  ASSERT_TRUE(start_agent_service().ok());
  const std::uint32_t second = running();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);

  ASSERT_TRUE(run_sc({"config", "OstrelAgent", "start=", "disabled"}).ok());
  ASSERT_TRUE(pf::remove_file(pf::system_program_path(pf::SystemProgram::kSc)).ok());
  EXPECT_EQ(start_agent_service().error(), "could not run Windows Service Control Manager command");
}

TEST_F(ProtectedPaths, TheDataDirectoryIsCreatedWithoutLinksAndTakenFromAnEarlierOwner) {
  const fs::path data = pf::default_data_directory();
  // A folder a user made beforehand, with an entry of their own: it is
  // protected too, owner first, and the entry goes.
  fs::create_directories(data.parent_path());
  ASSERT_TRUE(pf::apply_sddl(data.parent_path(), "D:(A;OICI;FA;;;BU)").ok());
  ASSERT_TRUE(create_protected_directory(data, "could not create").ok());
  EXPECT_TRUE(pf::security_matches(data.parent_path(), pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_TRUE(pf::security_matches(data, pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_EQ(host_.icacls_calls().front(), (std::vector<std::string>{data.parent_path().string(), "/setowner",
                                                                   "*S-1-5-32-544"}));
  // Elsewhere only the directory itself.
  const std::size_t before = host_.icacls_calls().size();
  ASSERT_TRUE(create_protected_directory(host_.root() / "claims" / "one", "could not create").ok());
  EXPECT_EQ(host_.icacls_calls().size(), before + 3);
  EXPECT_EQ(host_.icacls_calls().back()[0], (host_.root() / "claims" / "one").string());

  // A link on the way is refused, before or during the creation.
  fs::create_directory_symlink(host_.root() / "claims", host_.root() / "via");
  EXPECT_EQ(create_protected_directory(host_.root() / "via" / "two", "could not create").error(),
            "setup handoff contains a reparse point");
  EXPECT_FALSE(fs::exists(host_.root() / "claims" / "two"));
}

TEST(ServiceCommandText, KeepsTheFirst240CharactersThatAreNotControls) {
  EXPECT_EQ(service_command_failure("a\r\n\tb\x7f" "c\xC2\x85" "d"), "service command failed: abcd");
  EXPECT_EQ(service_command_failure("\xff" "x"), "service command failed: \xEF\xBF\xBD" "x");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += i % 2 == 0 ? "\xC3\xA9" : "\n";
  const std::string failure = service_command_failure(long_text);
  EXPECT_EQ(failure, "service command failed: " + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s;
  }());
  EXPECT_EQ(service_command_failure(std::string(500, 'x')), "service command failed: " + std::string(240, 'x'));
}

}  // namespace
}  // namespace ostrel::provision
