// Drive letters, types and sizes as both hosts give them, in the Linux and
// the Windows test programs: drive C: is there and fixed. The stand-in's
// drive table is in drives_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ostrel/platform/drives.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::drives {
namespace {

// A letter from D: on that no drive has, or nothing.
std::optional<char> absent_letter() {
  const std::uint32_t present = logical_drives();
  for (char letter = 'Z'; letter >= 'D'; --letter) {
    if ((present & (1u << (letter - 'A'))) == 0) return letter;
  }
  return std::nullopt;
}

TEST(DrivesContract, DriveCIsFixed) {
  testing::ScopedHostRoot host;
  EXPECT_NE(logical_drives() & (1u << ('C' - 'A')), 0u);
  for (const char* root : {"C:\\", "c:\\", "C:", "C:/"}) {
    EXPECT_EQ(drive_type(root), DriveType::kFixed) << root;
  }
}

TEST(DrivesContract, TextThatIsNoDriveRootIsNoRootDir) {
  testing::ScopedHostRoot host;
  for (const char* text : {"", "C", "C:\\Windows", "C:\\\\", "1:\\", "CC:\\", "\\\\server\\share\\", ":\\"}) {
    EXPECT_EQ(drive_type(text), DriveType::kNoRootDir) << text;
    EXPECT_FALSE(disk_free_space(text).ok()) << text;
  }
  if (const auto letter = absent_letter()) {
    const std::string root = std::string(1, *letter) + ":\\";
    EXPECT_EQ(drive_type(root), DriveType::kNoRootDir) << root;
    EXPECT_FALSE(disk_free_space(root).ok()) << root;
  }
}

TEST(DrivesContract, DriveCHasSpace) {
  testing::ScopedHostRoot host;
  for (const char* root : {"C:\\", "c:"}) {
    SCOPED_TRACE(root);
    auto space = disk_free_space(root);
    ASSERT_TRUE(space.ok()) << space.error().message;
    EXPECT_GT(space->total_bytes, 0u);
    EXPECT_LE(space->total_free_bytes, space->total_bytes);
    EXPECT_LE(space->free_bytes_available, space->total_free_bytes);
  }
}

}  // namespace
}  // namespace ostrel::platform::drives
