// The system folders and programs as both hosts give them, in the Linux and
// the Windows test programs. The stand-in's drive table and installs are in
// system_programs_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

// Windows writes the folders in the case of its own installation (Wine:
// "C:\windows\system32"): compared without case.
std::optional<std::string> lower_drive_path(const fs::path& path) {
  const auto drive = drives::drive_path_of(path);
  if (!drive) return std::nullopt;
  return ascii_lowercase(*drive);
}

TEST(SystemProgramsContract, FoldersAreCWindowsAndItsSystem32) {
  testing::ScopedHostRoot host;
  ASSERT_FALSE(windows_directory().empty());
  ASSERT_FALSE(system_directory().empty());
  EXPECT_TRUE(windows_directory().is_absolute());
  EXPECT_EQ(lower_drive_path(windows_directory()), "c:\\windows");
  EXPECT_EQ(lower_drive_path(system_directory()), "c:\\windows\\system32");
}

TEST(SystemProgramsContract, FixedPathsBelowTheSystemDirectory) {
  testing::ScopedHostRoot host;
  struct Case {
    SystemProgram program;
    const char* windows_relative;
    fs::path relative;
  };
  const Case cases[] = {
      {SystemProgram::kPowerShell, "WindowsPowerShell\\v1.0\\powershell.exe",
       fs::path("WindowsPowerShell") / "v1.0" / "powershell.exe"},
      {SystemProgram::kSc, "sc.exe", "sc.exe"},
      {SystemProgram::kIcacls, "icacls.exe", "icacls.exe"},
      {SystemProgram::kMsiexec, "msiexec.exe", "msiexec.exe"},
      {SystemProgram::kCmd, "cmd.exe", "cmd.exe"},
      {SystemProgram::kCertutil, "certutil.exe", "certutil.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows_relative);
    EXPECT_EQ(system_program_relative_path(c.program), c.windows_relative);
    const fs::path path = system_program_path(c.program);
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path, system_directory() / c.relative);
    EXPECT_EQ(lower_drive_path(path), "c:\\windows\\system32\\" + ascii_lowercase(c.windows_relative));
  }
}

}  // namespace
}  // namespace ostrel::platform
