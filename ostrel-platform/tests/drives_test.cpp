#include "ostrel/platform/drives.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ostrel/platform/known_folders.hpp"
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
  // ProgramData lies in C:'s folder.
  EXPECT_EQ(program_data_directory(), host.root() / "drive_c" / "ProgramData");
  EXPECT_EQ(host.program_data(), program_data_directory());
}

TEST(Drives, MeasuringTheDefaultDriveCreatesNothing) {
  ScopedHostRoot host;
  std::filesystem::remove_all(host.root() / "drive_c");
  EXPECT_TRUE(disk_free_space("C:\\").ok());
  EXPECT_FALSE(std::filesystem::exists(host.root() / "drive_c"));
}

TEST(Drives, TableMapsLettersTypesAndFolders) {
  ScopedHostRoot host;
  std::filesystem::create_directories(host.root() / "data disk");
  ASSERT_TRUE(set_drive_table({
                                  {'C', DriveType::kFixed, "system"},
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
  EXPECT_EQ(table[0].folder, host.root() / "system");
  EXPECT_EQ(program_data_directory(), host.root() / "system" / "ProgramData") << "known folders follow C:";
}

TEST(Drives, HostAndDrivePathsTurnIntoEachOther) {
  ScopedHostRoot host;
  const std::filesystem::path data = host.root() / "data disk";
  std::filesystem::create_directories(data);
  std::filesystem::create_directory_symlink(data, host.root() / "linked");
  ASSERT_TRUE(set_drive_table({{'C', DriveType::kFixed, "drive_c"},
                               {'D', DriveType::kFixed, data},
                               {'E', DriveType::kFixed, host.root() / "linked"}})
                  .ok());
  const std::filesystem::path c = host.root() / "drive_c";

  struct ToDrive {
    std::filesystem::path host;
    std::optional<std::string> drive;
  } to_drive[] = {
      {c, "C:\\"},
      {c / "ProgramData" / "Ostrel" / "agent.log", "C:\\ProgramData\\Ostrel\\agent.log"},
      {c / "not yet" / "there" / "", "C:\\not yet\\there"},
      {c / "a" / ".." / "b" / "." / "c", "C:\\b\\c"},
      {data / "x", "D:\\x"},
      {host.root() / "linked" / "y", "E:\\y"},  // through the drive whose folder is written so
      {c / "back\\slash", std::nullopt},
      {c / ".." / "drive_cx", std::nullopt},
      {host.root() / "elsewhere", std::nullopt},
      {"/", std::nullopt},
      {"drive_c/x", std::nullopt},
      {"D:\\Data", std::nullopt},
  };
  for (const auto& t : to_drive) EXPECT_EQ(drive_path_of(t.host), t.drive) << t.host;

  // A link below a drive stays in the drive path: it is not resolved.
  std::filesystem::create_directories(c / "real");
  std::filesystem::create_directory_symlink(c / "real", c / "alias");
  EXPECT_EQ(drive_path_of(c / "alias" / "f"), "C:\\alias\\f");

  struct ToHost {
    const char* drive;
    std::optional<std::filesystem::path> host;
  } to_host[] = {
      {"C:\\", c},
      {"c:\\ProgramData\\Ostrel", c / "ProgramData" / "Ostrel"},
      {"C:/Program Files//x\\", c / "Program Files" / "x"},
      {"D:\\report.txt", data / "report.txt"},
      {"G:\\x", std::nullopt},
      {"C:x", std::nullopt},
      {"C:", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"C:\\a\\..\\b", std::nullopt},
      {"C:\\.\\b", std::nullopt},
  };
  for (const auto& t : to_host) EXPECT_EQ(host_path_of(t.drive), t.host) << t.drive;

  // Both ways round.
  EXPECT_EQ(drive_path_of(*host_path_of("C:\\ProgramData\\OstrelControl\\Agent")),
            "C:\\ProgramData\\OstrelControl\\Agent");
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

// What cannot be read as the table holds no drive, at once: no FIFO is
// waited on, no link followed, no oversized file read.
TEST(Drives, AnUnreadableTableHoldsNoDrive) {
  ScopedHostRoot host;
  namespace fs = std::filesystem;
  ostrel::testing::write_file(host.root() / "good-table", "C fixed drive_c\n");
  const struct {
    const char* name;
    std::function<void()> plant;
    IoErrorKind kind;
  } cases[] = {
      {"FIFO", [] { ASSERT_EQ(::mkfifo(drive_table_file().c_str(), 0600), 0); }, IoErrorKind::kNotRegularFile},
      {"link", [&] { fs::create_symlink(host.root() / "good-table", drive_table_file()); }, IoErrorKind::kReparsePoint},
      {"oversized", [] { ostrel::testing::write_file(drive_table_file(), std::string((1u << 20) + 1, '\n')); },
       IoErrorKind::kTooLarge},
      {"folder", [] { fs::create_directories(drive_table_file()); }, IoErrorKind::kIsDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive_table_file());
    c.plant();
    auto read = read_drive_table();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_TRUE(drive_table().empty());
    EXPECT_EQ(logical_drives(), 0u);
    EXPECT_EQ(drive_type("C:\\"), DriveType::kNoRootDir);
    EXPECT_FALSE(host_path_of("C:\\ProgramData").has_value());
  }
  fs::remove_all(drive_table_file());
  EXPECT_TRUE(read_drive_table().ok()) << "no table is the default drive";
}

}  // namespace
}  // namespace ostrel::platform::drives
