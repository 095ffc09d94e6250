#include "reports/device_diagnostics/safe_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/utf16.hpp"
#include "reports/device_diagnostics/archive.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::device_diagnostics::safe_io {
namespace {

namespace drives = platform::drives;

TEST(SafeIoLocalPath, Rules) {
  ostrel::testing::ScopedHostRoot host;
  ASSERT_TRUE(drives::set_drive_table({{'C', drives::DriveType::kFixed, "drive_c"},
                                       {'E', drives::DriveType::kRemovable, "drive_e"},
                                       {'N', drives::DriveType::kRemote, "drive_n"}})
                  .ok());
  const std::string kNormal = "A normal local drive path is required";
  const std::string kAbsolute = "An absolute local drive path is required";
  const std::string kInternal = "An internal local drive is required";
  const std::string kTraversal = "Path traversal is not allowed";
  const std::string kEmpty = "Empty path component";
  const std::string kInvalid = "Invalid or ambiguous local path component";
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Ostrel\\agent.log", ""},
      {"c:/Users/Admin/bundle.zip", ""},
      {"C:\\bundle.ZIP", ""},
      {"C:\\", ""},
      {"\\\\server\\share\\bundle.zip", kNormal},
      {"\\\\?\\C:\\bundle.zip", kNormal},
      {"\\\\.\\PhysicalDrive0", kNormal},
      {"//server/share/x", kNormal},
      {"C:bundle.zip", kAbsolute},
      {"bundle.zip", kAbsolute},
      {"\\Windows\\x", kAbsolute},
      {"", kAbsolute},
      {"E:\\bundle.zip", kInternal},
      {"N:\\bundle.zip", kInternal},
      {"Q:\\bundle.zip", kInternal},
      {"C:\\a\\..\\b", kTraversal},
      {"C:\\a\\.\\b", kTraversal},
      {"C:\\..", kTraversal},
      {"C:\\a\\\\b", kEmpty},
      {"C:\\a\\", kEmpty},
      {"C:\\bundle.zip.", kInvalid},
      {"C:\\bundle.zip ", kInvalid},
      {"C:\\bundle.zip:stream", kInvalid},
      {"C:\\a\\C:\\b", kInvalid},
      {std::string("C:\\a\x01") + "b", kInvalid},
      {"C:\\" + std::string(31997, 'a'), ""},
      {"C:\\" + std::string(31998, 'a'), "Local path is too long"},
  };
  for (const Case& c : cases) {
    auto r = local_path(c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.path.substr(0, 60) << ": " << r.error().text;
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r.ok()) << c.path.substr(0, 60);
      EXPECT_EQ(r.error().text, c.refusal) << c.path.substr(0, 60);
      EXPECT_EQ(r.error().kind, SafeIoError::Kind::kInvalidInput);
    }
  }
}

namespace df = platform::drive_files;

// The default drive C:, which holds ProgramData.
class SafeIoFiles : public ::testing::Test {
 protected:
  SafeIoFiles() {
    std::filesystem::create_directories(ostrel_dir());
    std::ofstream(ostrel_dir() / "agent.log") << "1734270000123 service started\n";
  }
  std::filesystem::path ostrel_dir() const { return platform::program_data_directory() / "Ostrel"; }

  ostrel::testing::ScopedHostRoot host_;
};

TEST_F(SafeIoFiles, OpensRegularFilesAndPinsTheirFolders) {
  auto folder = program_data();
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  EXPECT_EQ(*folder, "C:\\ProgramData");

  SafeSourceFiles files;
  auto log = files.open_regular("C:\\ProgramData\\Ostrel\\agent.log");
  ASSERT_TRUE(log.ok()) << log.error().text;
  EXPECT_EQ(*(*log)->length(), 30u);
  auto text = read_at_most(**log, 100);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "1734270000123 service started\n");

  auto missing = files.open_regular("C:\\ProgramData\\Ostrel\\none.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found);
  auto missing_folder = files.open_regular("C:\\ProgramData\\Nothing\\none.log");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_TRUE(missing_folder.error().not_found);

  // The chain is held without delete sharing while it is locked.
  auto locks = lock_directory("C:\\ProgramData\\Ostrel");
  ASSERT_TRUE(locks.ok()) << locks.error().text;
  EXPECT_EQ(locks->size(), 2u);
  auto rename = df::create_file(u"C:\\ProgramData\\Ostrel", df::kDelete | df::kFileReadAttributes,
                                df::kShareRead | df::kShareWrite | df::kShareDelete, df::kOpenExisting,
                                df::kFlagBackupSemantics | df::kFlagOpenReparsePoint);
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error(), df::kErrorSharingViolation);
  locks->clear();
  EXPECT_TRUE(lock_directory("C:\\").ok());  // a drive root needs no lock

  auto names = files.list_folder("C:\\ProgramData\\Ostrel", 10);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"agent.log"});
  // A listing stops at its limit, whatever the folder holds.
  for (const char* name : {"b.log", "c.log", "d.log"}) std::ofstream(ostrel_dir() / name) << "x";
  names = files.list_folder("C:\\ProgramData\\Ostrel", 2);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 2u);
  names = files.list_folder("C:\\ProgramData\\Ostrel", 0);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
}

TEST_F(SafeIoFiles, RefusesLinksSecondLinksAndNonFolders) {
  SafeSourceFiles files;
  std::filesystem::create_directory_symlink(ostrel_dir(), platform::program_data_directory() / "Linked");
  auto via_link = files.open_regular("C:\\ProgramData\\Linked\\agent.log");
  ASSERT_FALSE(via_link.ok());
  EXPECT_EQ(via_link.error().text, "Links and non-disk objects are not supported");
  EXPECT_FALSE(via_link.error().not_found);

  std::filesystem::create_symlink(ostrel_dir() / "agent.log", ostrel_dir() / "link.log");
  auto file_link = files.open_regular("C:\\ProgramData\\Ostrel\\link.log");
  ASSERT_FALSE(file_link.ok());
  EXPECT_EQ(file_link.error().text, "Links and non-disk objects are not supported");

  std::filesystem::create_hard_link(ostrel_dir() / "agent.log", ostrel_dir() / "second.log");
  auto second = files.open_regular("C:\\ProgramData\\Ostrel\\agent.log");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "The diagnostic source must be a regular file with one link");
  std::filesystem::remove(ostrel_dir() / "second.log");

  // A FIFO is no disk file: refused at once, never waited on.
  ASSERT_EQ(::mkfifo((ostrel_dir() / "pipe.log").c_str(), 0600), 0);
  auto pipe = files.open_regular("C:\\ProgramData\\Ostrel\\pipe.log");
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().text, "Links and non-disk objects are not supported");
  auto pipe_folder = lock_directory("C:\\ProgramData\\Ostrel\\pipe.log");
  ASSERT_FALSE(pipe_folder.ok());
  EXPECT_EQ(pipe_folder.error().text, "Links and non-disk objects are not supported");

  auto not_folder = lock_directory("C:\\ProgramData\\Ostrel\\agent.log");
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().text, "A path component is not a directory");
  // A folder does not open as a file at all (access denied, as on Windows).
  auto folder_as_file = open_regular("C:\\ProgramData\\Ostrel");
  ASSERT_FALSE(folder_as_file.ok());
  EXPECT_EQ(folder_as_file.error().code, df::kErrorAccessDenied);
  auto root_file = open_regular("C:\\");
  ASSERT_FALSE(root_file.ok());
  EXPECT_EQ(root_file.error().text, "Missing parent");
}

TEST_F(SafeIoFiles, ProgramDataOutsideEveryDrive) {
  ASSERT_TRUE(drives::set_drive_table({{'D', drives::DriveType::kFixed, "drive_d"}}).ok());
  auto folder = program_data();
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text, "Windows did not provide the ProgramData folder");
}

TEST_F(SafeIoFiles, ArchiveOnTheSafeFiles) {
  SafeSourceFiles files;
  FakeClock clock;
  MemorySink sink;
  auto outcome = write_archive(sink, [] { return false; }, kRemoteLogWindow, ArchiveSources{files, *clock.clocks().wall});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->files, 5u);
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SafeIoFiles, ExportWritesANewZipOnlyUnderItsName) {
  SafeSourceFiles files;
  FakeClock clock;
  const ArchiveSources sources{files, *clock.clocks().wall};
  const auto out_dir = *drives::host_path_of("C:\\Users\\Admin");
  std::filesystem::create_directories(out_dir);

  auto done = export_bundle("C:\\Users\\Admin\\bundle.ZIP", sources);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->files, 5u);
  EXPECT_EQ(folder_names(out_dir), std::vector<std::string>{"bundle.ZIP"});
  int error = 0;
  zip_t* archive = zip_open((out_dir / "bundle.ZIP").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(archive, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(archive, 0), 5);
  zip_close(archive);
  EXPECT_TRUE(export_bundle("C:\\root.zip", sources).ok());  // a file in the drive root

  // An existing target: the bundle is built, then the rename refuses.
  std::ofstream(out_dir / "old.zip") << "keep me";
  auto existing = export_bundle("C:\\Users\\Admin\\old.zip", sources);
  ASSERT_FALSE(existing.ok());
  EXPECT_EQ(existing.error().rfind("Could not save the ZIP without replacing an existing file: ", 0), 0u)
      << existing.error();
  std::ifstream kept(out_dir / "old.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_EQ(folder_names(out_dir), (std::vector<std::string>{"bundle.ZIP", "old.zip"}));

  for (const char* bad : {"C:\\Users\\Admin\\bundle.zipx", "C:\\Users\\Admin\\bundle", "C:\\Users\\Admin\\.zip"}) {
    auto refused = export_bundle(bad, sources);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), "Could not create a new local ZIP: Choose a .zip output file") << bad;
  }
  EXPECT_EQ(export_bundle("C:\\Users\\Nobody\\b.zip", sources).error().rfind("Could not create a new local ZIP: ", 0),
            0u);

  // The writer fails: its own text, and no temporary file stays behind.
  platform::simulate_random_failure(true);
  auto no_name = export_bundle("C:\\Users\\Admin\\n.zip", sources);
  platform::simulate_random_failure(false);
  ASSERT_FALSE(no_name.ok());
  EXPECT_EQ(no_name.error(), "Could not create a new local ZIP: Could not create a temporary archive name");
  struct NoProgramData final : SourceFiles {
    SafeSourceFiles inner;
    Result<std::string, FileError> program_data() override {
      return fail(FileError{false, "Windows did not provide the ProgramData folder"});
    }
    Result<std::unique_ptr<SourceFile>, FileError> open_regular(std::string_view p) override {
      return inner.open_regular(p);
    }
    Result<std::vector<std::string>, FileError> list_folder(std::string_view p, std::size_t n) override {
      return inner.list_folder(p, n);
    }
  } failing;
  auto failed = export_bundle("C:\\Users\\Admin\\new.zip", ArchiveSources{failing, *clock.clocks().wall});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Windows did not provide the ProgramData folder");
  EXPECT_EQ(folder_names(out_dir), (std::vector<std::string>{"bundle.ZIP", "old.zip"}));
}

}  // namespace
}  // namespace ostrel::core::device_diagnostics::safe_io
