#include "ostrel/platform/system_programs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/platform/drives.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// C:\Windows and its System32 are where the drive table puts them, and the
// folders a drive path of them names are those folders.
TEST(SystemPrograms, FoldersLieWhereDriveCPutsThem) {
  testing::ScopedHostRoot host;
  EXPECT_EQ(windows_directory(), host.root() / "drive_c" / "Windows");
  EXPECT_EQ(system_directory(), host.root() / "drive_c" / "Windows" / "System32");
  EXPECT_EQ(system_directory(), drives::host_path_of("C:\\Windows\\System32"));
  EXPECT_EQ(standin_facts::os_identity_file(), windows_directory() / "os-version.json");
  EXPECT_EQ(drives::drive_path_of(system_program_path(SystemProgram::kPowerShell)),
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");

  ASSERT_TRUE(drives::set_drive_table({{'C', drives::DriveType::kFixed, "system"},
                                       {'D', drives::DriveType::kFixed, "data"}})
                  .ok());
  EXPECT_EQ(system_directory(), host.root() / "system" / "Windows" / "System32");
  ASSERT_TRUE(drives::set_drive_table({{'D', drives::DriveType::kFixed, "data"}}).ok());
  EXPECT_TRUE(system_directory().empty());
  EXPECT_TRUE(system_program_path(SystemProgram::kSc).empty());
}

// A program that PATH would find first, here or in the current folder, is
// never the answer; nor is a missing system program replaced by one.
TEST(SystemPrograms, NeverConsultsThePath) {
  testing::ScopedHostRoot host;
  testing::TempDir planted;
  for (const char* name : {"powershell.exe", "sc.exe", "icacls.exe", "msiexec.exe", "cmd.exe"}) {
    testing::write_file(planted.path() / name, "#!/bin/sh\n");
    fs::permissions(planted.path() / name, fs::perms::owner_all);
  }
  const fs::path before = system_program_path(SystemProgram::kSc);
  ScopedEnv path("PATH", planted.path().string());
  const fs::path old_cwd = fs::current_path();
  fs::current_path(planted.path());
  for (SystemProgram p : {SystemProgram::kPowerShell, SystemProgram::kSc, SystemProgram::kIcacls,
                          SystemProgram::kMsiexec, SystemProgram::kCmd}) {
    const fs::path found = system_program_path(p);
    EXPECT_EQ(found.string().rfind(system_directory().string(), 0), 0u) << found;
    EXPECT_NE(found.parent_path(), planted.path());
    EXPECT_FALSE(fs::exists(found));
  }
  EXPECT_EQ(system_program_path(SystemProgram::kSc), before);
  fs::current_path(old_cwd);
}

TEST(SystemPrograms, InstallCopiesAnExecutableAndReplacesAnEarlierCopy) {
  testing::ScopedHostRoot host;
  testing::TempDir source_dir;
  const fs::path source = source_dir.path() / "standin";
  testing::write_file(source, "first");
  ASSERT_TRUE(install_system_program(SystemProgram::kPowerShell, source).ok());
  const fs::path target = system_program_path(SystemProgram::kPowerShell);
  EXPECT_EQ(testing::read_file(target), "first");
  using fs::perms;
  EXPECT_EQ(fs::status(target).permissions() & perms::all,
            perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);

  testing::write_file(source, "second, longer");
  ASSERT_TRUE(install_system_program(SystemProgram::kPowerShell, source).ok());
  EXPECT_EQ(testing::read_file(target), "second, longer");
  // Nothing left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto missing = install_system_program(SystemProgram::kSc, source_dir.path() / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(system_program_path(SystemProgram::kSc)));
}

}  // namespace
}  // namespace ostrel::platform
