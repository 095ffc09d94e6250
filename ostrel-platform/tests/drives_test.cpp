#include "ostrel/platform/drives.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace ostrel::platform::drives {
namespace {

using ostrel::testing::ScopedHostRoot;

TEST(Drives, DefaultIsOneFixedC) {
  ScopedHostRoot host;
  EXPECT_EQ(logical_drives(), 1u << 2);
  EXPECT_EQ(drive_type("C:\\"), DriveType::kFixed);
  EXPECT_EQ(drive_type("D:\\"), DriveType::kNoRootDir);
  auto space = disk_free_space("C:\\");
  ASSERT_TRUE(space.ok()) << space.error().message;
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->total_free_bytes, space->total_bytes);
  EXPECT_LE(space->free_bytes_available, space->total_free_bytes);
  // Measuring leaves the host root as it was.
  EXPECT_FALSE(std::filesystem::exists(host.root() / "drive_c"));
}

TEST(Drives, TableMapsLettersTypesAndFolders) {
  ScopedHostRoot host;
  std::filesystem::create_directories(host.root() / "data disk");
  ASSERT_TRUE(set_drive_table({
                                  {'C', DriveType::kFixed, "drive_c"},
                                  {'D', DriveType::kFixed, host.root() / "data disk"},
                                  {'E', DriveType::kCdrom, "cd"},
                                  {'Z', DriveType::kRemote, "share"},
                                  {'F', DriveType::kRemovable, "stick"},
                              })
                  .ok());
  EXPECT_EQ(logical_drives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 25));

  struct Case {
    const char* root;
    DriveType type;
  } cases[] = {
      {"C:\\", DriveType::kFixed},     {"d:\\", DriveType::kFixed},  {"D:", DriveType::kFixed},
      {"E:\\", DriveType::kCdrom},     {"Z:\\", DriveType::kRemote}, {"F:\\", DriveType::kRemovable},
      {"G:\\", DriveType::kNoRootDir}, {"C:\\x", DriveType::kNoRootDir}, {"", DriveType::kNoRootDir},
      {"1:\\", DriveType::kNoRootDir},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_type(c.root), c.type) << c.root;

  EXPECT_TRUE(disk_free_space("D:\\").ok()) << "a folder name with a blank";
  EXPECT_FALSE(disk_free_space("C:\\").ok()) << "a table drive's folder is never created";
  EXPECT_FALSE(disk_free_space("G:\\").ok());

  auto table = drive_table();
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].folder, host.root() / "drive_c");
}

TEST(Drives, UnreadableLinesAreSkipped) {
  ScopedHostRoot host;
  ostrel::testing::write_file(drive_table_file(),
                              "C fixed drive_c\nd fixed lower\nQ floppy q\nR fixed\nC cdrom again\n\nS network s\n");
  auto table = drive_table();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].letter, 'C');
  EXPECT_EQ(table[0].type, DriveType::kFixed) << "the first line of a letter holds";
  EXPECT_EQ(table[1].letter, 'S');
}

}  // namespace
}  // namespace ostrel::platform::drives
