// Drive paths on Windows, where this process's paths are drive paths
// already: the conversions check the form and the drive. The stand-in's
// cases, through its drive table, are in drives_test.cpp.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>

#include "ostrel/platform/drives.hpp"

namespace ostrel::platform::drives {
namespace {

// A letter no drive of this machine has, or nothing.
std::optional<char> absent_letter() {
  const DWORD present = ::GetLogicalDrives();
  for (char letter = 'Z'; letter >= 'D'; --letter) {
    if ((present & (1u << (letter - 'A'))) == 0) return letter;
  }
  return std::nullopt;
}

TEST(DrivesWin32, DriveAndHostPathsAreTheSamePath) {
  const auto host = host_path_of("c:/Windows\\System32");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, std::filesystem::path(L"C:\\Windows\\System32"));
  EXPECT_EQ(drive_path_of(*host), "C:\\Windows\\System32");
  EXPECT_EQ(drive_path_of(L"C:\\Windows\\.\\Temp\\..\\System32\\"), "C:\\Windows\\System32");
  EXPECT_EQ(drive_path_of(L"C:\\"), "C:\\");
}

TEST(DrivesWin32, PathsThatAreNoDrivePathGiveNothing) {
  for (const char* text : {"", "C:", "C:Windows", "Windows\\System32", "\\\\server\\share\\f", "C:\\Windows\\..\\x",
                           "C:\\.\\Windows", "1:\\x"}) {
    EXPECT_FALSE(host_path_of(text).has_value()) << text;
  }
  EXPECT_FALSE(drive_path_of(L"Windows\\System32").has_value());
  EXPECT_FALSE(drive_path_of(L"\\\\server\\share\\f").has_value());
  if (const auto letter = absent_letter()) {
    const std::string path = std::string(1, *letter) + ":\\x";
    EXPECT_FALSE(host_path_of(path).has_value()) << path;
    EXPECT_FALSE(drive_path_of(std::filesystem::path(std::wstring(1, static_cast<wchar_t>(*letter)) + L":\\x")))
        << path;
  }
}

}  // namespace
}  // namespace ostrel::platform::drives

#endif
