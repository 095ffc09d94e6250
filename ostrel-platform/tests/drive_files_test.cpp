#include "ostrel/platform/drive_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "second_process.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::drive_files {
namespace {

namespace fs = std::filesystem;
using drives::DriveType;
using platform::Job;
using platform::ProcessOptions;
using platform::WaitOutcome;

constexpr std::uint32_t kAllShare = kShareRead | kShareWrite | kShareDelete;
constexpr std::uint32_t kPin = kFlagBackupSemantics | kFlagOpenReparsePoint;

std::string testing_read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DriveFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"d", "e", "z"}) fs::create_directories(host_.root() / d);
    ASSERT_TRUE(drives::set_drive_table({{'D', DriveType::kFixed, "d"},
                                         {'E', DriveType::kFixed, "e"},
                                         {'Z', DriveType::kRemote, "z"}})
                    .ok());
    fs::create_directories(d() / "Data" / "Sub");
    std::ofstream(d() / "Data" / "Report.TXT") << "hello";
  }
  fs::path d() const { return host_.root() / "d"; }
  Result<Handle, Win32Error> open(std::u16string_view path, std::uint32_t access, std::uint32_t share = kShareRead | kShareWrite,
                                  std::uint32_t flags = kPin) {
    return create_file(path, access, share, kOpenExisting, flags);
  }

  ostrel::testing::ScopedHostRoot host_;
};

TEST_F(DriveFilesTest, NamesMatchWithoutCaseAndFinalNamesKeepTheStoredCase) {
  auto h = open(u"d:\\DATA\\report.txt", kFileReadAttributes);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(final_path_name(*h).value_or(u"?"), u"\\\\?\\D:\\Data\\Report.TXT");
  auto root = open(u"D:\\", kFileReadAttributes);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(final_path_name(*root).value_or(u"?"), u"\\\\?\\D:\\");
  EXPECT_EQ(open(u"D:\\Data\\missing", kFileReadAttributes).error(), kErrorFileNotFound);
  EXPECT_EQ(open(u"D:\\Nope\\x", kFileReadAttributes).error(), kErrorPathNotFound);
  EXPECT_EQ(open(u"Q:\\x", kFileReadAttributes).error(), kErrorPathNotFound);
  // A folder opens only with backup semantics.
  EXPECT_EQ(open(u"D:\\Data", kFileGenericRead, kShareRead, 0).error(), kErrorAccessDenied);
  EXPECT_EQ(get_file_attributes(u"D:\\Data").value_or(0), kAttributeDirectory);
  EXPECT_EQ(get_file_attributes(u"D:\\Data\\report.txt").value_or(0), kAttributeArchive);
}

TEST_F(DriveFilesTest, LinksAreFollowedOnTheWayAndOpenedAsThemselvesAtTheEnd) {
  fs::create_directories(host_.root() / "e" / "store");
  std::ofstream(host_.root() / "e" / "store" / "f.txt") << "x";
  fs::create_directory_symlink(host_.root() / "e" / "store", d() / "Data" / "junction");
  fs::create_directory_symlink(host_.root(), d() / "outside");
  fs::create_directory_symlink(host_.root() / "z", d() / "remote");

  auto through = open(u"D:\\Data\\junction\\f.txt", kFileReadAttributes);
  ASSERT_TRUE(through.ok());
  EXPECT_EQ(final_path_name(*through).value_or(u"?"), u"\\\\?\\E:\\store\\f.txt");
  EXPECT_EQ(get_file_attributes(u"D:\\Data\\junction").value_or(0), kAttributeReparsePoint | kAttributeDirectory);
  auto itself = open(u"D:\\Data\\junction", kFileReadAttributes);
  ASSERT_TRUE(itself.ok());
  EXPECT_EQ(file_information(*itself)->attributes, kAttributeReparsePoint);
  auto followed = open(u"D:\\Data\\junction", kFileReadAttributes, kShareRead, kFlagBackupSemantics);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(final_path_name(*followed).value_or(u"?"), u"\\\\?\\E:\\store");
  auto out = open(u"D:\\outside", kFileReadAttributes, kShareRead, kFlagBackupSemantics);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(final_path_name(*out)->rfind(u"\\\\?\\Volume{", 0), 0u);
  auto remote = open(u"D:\\remote", kFileReadAttributes, kShareRead, kFlagBackupSemantics);
  ASSERT_TRUE(remote.ok());
  EXPECT_EQ(final_path_name(*remote).value_or(u"?"), u"\\\\?\\UNC\\ostrel-remote\\Z\\");
}

TEST_F(DriveFilesTest, ShareModesOfHeldHandles) {
  {
    auto pin = open(u"D:\\Data", kFileListDirectory | kFileReadAttributes);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(open(u"D:\\Data", kDelete | kFileReadAttributes).error(), kErrorSharingViolation);
    EXPECT_TRUE(open(u"D:\\Data", kFileReadAttributes).ok());
    EXPECT_EQ(drive_files::testing::open_handle_count(), 1u);
  }
  EXPECT_EQ(drive_files::testing::open_handle_count(), 0u);
  auto deleter = open(u"D:\\Data", kDelete | kFileReadAttributes);
  ASSERT_TRUE(deleter.ok());
  // A later opener with a data right must share the delete access already
  // held; one with attributes only is never refused.
  EXPECT_EQ(open(u"D:\\Data", kFileListDirectory).error(), kErrorSharingViolation);
  EXPECT_TRUE(open(u"D:\\Data", kFileListDirectory, kAllShare).ok());
  EXPECT_TRUE(open(u"D:\\Data", kFileReadAttributes, 0).ok());
  deleter->close();
  auto writer = create_file(u"D:\\Data\\report.txt", kFileGenericWrite, kShareRead, kOpenExisting, 0);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(open(u"D:\\Data\\report.txt", kFileGenericRead, kShareRead, 0).error(), kErrorSharingViolation);
  EXPECT_TRUE(open(u"D:\\Data\\report.txt", kFileGenericRead, kShareRead | kShareWrite, 0).ok());
  EXPECT_EQ(delete_file(u"D:\\Data\\report.txt").error(), kErrorSharingViolation);
}

// What this process holds binds another process as it binds this one.
TEST_F(DriveFilesTest, ShareModesBindOtherProcesses) {
  struct Case {
    const char* label;
    std::u16string held;
    std::uint32_t access;
    std::uint32_t share;
    std::vector<std::string> other;
    std::uint32_t expected;
  };
  const std::string elsewhere = (host_.root() / "e").string();
  constexpr std::uint32_t kListing = kFileListDirectory | kFileReadAttributes;
  const std::vector<Case> cases = {
      {"a pinned folder is not renamed", u"D:\\Data", kListing, kShareRead | kShareWrite,
       {"drive-rename", "D:\\Data", "D:\\Moved"}, kErrorSharingViolation},
      {"nor moved aside through the file facility", u"D:\\Data", kListing, kShareRead | kShareWrite,
       {"swap-for-link", (d() / "Data").string(), elsewhere}, kErrorSharingViolation},
      {"a pin that shares delete lets it go", u"D:\\Data", kListing, kAllShare,
       {"drive-rename", "D:\\Data", "D:\\Moved"}, 0},
      {"and so does one with attributes only, which takes no part in share modes", u"D:\\Data",
       kFileReadAttributes, kShareRead | kShareWrite, {"drive-rename", "D:\\Data", "D:\\Moved"}, 0},
      {"a file held without write sharing is not appended to", u"D:\\Data\\Report.TXT", kFileGenericWrite, kShareRead,
       {"drive-append", "D:\\Data\\report.txt", "IL"}, kErrorSharingViolation},
      {"but read", u"D:\\Data\\Report.TXT", kFileGenericWrite, kShareRead,
       {"drive-open", "D:\\Data\\report.txt", "1", "7"}, 0},
      {"and a reader that does not share write is refused", u"D:\\Data\\Report.TXT", kFileGenericWrite,
       kShareRead, {"drive-open", "D:\\Data\\report.txt", "1", "1"}, kErrorSharingViolation},
      {"the holder's own access binds too", u"D:\\Data\\Report.TXT", kDelete | kFileReadAttributes, kAllShare,
       {"drive-open", "D:\\Data\\report.txt", "1", "3"}, kErrorSharingViolation},
      {"but not an opener of the attributes", u"D:\\Data\\Report.TXT", kDelete | kFileReadAttributes, kAllShare,
       {"drive-open", "D:\\Data\\report.txt", "80", "0"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto held = open(c.held, c.access, c.share, kFlagBackupSemantics);
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(ostrel::testing::run_second_process(c.other), c.expected);
    held->close();
    if (fs::exists(d() / "Moved")) fs::rename(d() / "Moved", d() / "Data");
  }
  // Released here: the other process may now.
  EXPECT_EQ(ostrel::testing::run_second_process({"drive-append", "D:\\Data\\report.txt", "!"}), 0u);
  EXPECT_EQ(testing_read(d() / "Data" / "Report.TXT"), "hello!");
  EXPECT_EQ(drive_files::testing::open_handle_count(), 0u);
}

TEST_F(DriveFilesTest, AHolderThatIsKilledReleasesWhatItHeld) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  ProcessOptions o;
  o.executable = OSTREL_PROCESS_TEST_CHILD;
  const fs::path ready = host_.root() / "held";
  o.arguments = {"drive-hold", "D:\\Data\\report.txt", "120116", "1", ready.string()};
  o.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + host_.root().string()};
  auto child = start_process(o, &*job);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(ready));
  EXPECT_EQ(open(u"D:\\Data\\report.txt", kFileGenericWrite, kAllShare, 0).error(), kErrorSharingViolation);
  EXPECT_EQ(delete_file(u"D:\\Data\\report.txt").error(), kErrorSharingViolation);
  std::ofstream(d() / "Data" / "new.txt") << "new";
  EXPECT_EQ(replace_file(d() / "Data" / "new.txt", d() / "Data" / "Report.TXT").error().kind,
            IoErrorKind::kSharingViolation);
  job->close();
  EXPECT_EQ(child->process.wait_for(std::chrono::seconds(30)), WaitOutcome::kExited);
  EXPECT_TRUE(open(u"D:\\Data\\report.txt", kFileGenericWrite, kShareRead, 0).ok());
}

TEST_F(DriveFilesTest, RenameAndDeleteByHandle) {
  auto file = open(u"D:\\Data\\report.txt", kDelete | kFileReadAttributes);
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(rename_by_handle(*file, u"D:\\Data\\Sub\\moved.txt", false).ok());
  EXPECT_TRUE(fs::exists(d() / "Data" / "Sub" / "moved.txt"));
  EXPECT_EQ(final_path_name(*file).value_or(u"?"), u"\\\\?\\D:\\Data\\Sub\\moved.txt");
  std::ofstream(d() / "Data" / "other.txt") << "o";
  EXPECT_EQ(rename_by_handle(*file, u"D:\\Data\\OTHER.txt", false).error(), kErrorAlreadyExists);
  EXPECT_EQ(rename_by_handle(*file, u"E:\\x.txt", false).error(), kErrorNotSameDevice);
  EXPECT_TRUE(rename_by_handle(*file, u"D:\\Data\\other.txt", true).ok());
  EXPECT_EQ(testing_read(d() / "Data" / "other.txt"), "hello");
  // The name no longer designates the object: nothing happens.
  fs::rename(d() / "Data" / "other.txt", d() / "Data" / "elsewhere.txt");
  std::ofstream(d() / "Data" / "other.txt") << "new";
  EXPECT_EQ(delete_by_handle(*file).error(), kErrorAccessDenied);
  EXPECT_TRUE(fs::exists(d() / "Data" / "other.txt"));
  file->close();

  auto full = open(u"D:\\Data", kDelete | kFileReadAttributes);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(delete_by_handle(*full).error(), kErrorDirNotEmpty);
  auto attrs_only = open(u"D:\\Data\\other.txt", kFileReadAttributes);
  EXPECT_EQ(delete_by_handle(*attrs_only).error(), kErrorAccessDenied);
  attrs_only->close();
  auto sub = open(u"D:\\Data\\Sub", kDelete | kFileReadAttributes);
  ASSERT_TRUE(sub.ok());
  fs::remove(d() / "Data" / "Sub" / "moved.txt");
  EXPECT_TRUE(delete_by_handle(*sub).ok());
  EXPECT_FALSE(fs::exists(d() / "Data" / "Sub"));
}

TEST_F(DriveFilesTest, CreateReadWriteAndEnumerate) {
  auto created = create_file(u"D:\\Data\\new.bin", kFileGenericWrite, kShareRead, kCreateNew, kAttributeNormal);
  ASSERT_TRUE(created.ok());
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(write_file(*created, bytes).value_or(0), 3u);
  EXPECT_TRUE(flush_file_buffers(*created).ok());
  created->close();
  EXPECT_EQ(create_file(u"D:\\Data\\NEW.bin", kFileGenericWrite, 0, kCreateNew, 0).error(), kErrorFileExists);
  auto reader = open(u"D:\\Data\\new.bin", kFileGenericRead, kShareRead, 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(set_file_pointer(*reader, 1).ok());
  std::uint8_t got[8] = {};
  EXPECT_EQ(read_file(*reader, got).value_or(0), 2u);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(write_file(*reader, bytes).error(), kErrorAccessDenied);

  EXPECT_TRUE(create_directory(u"D:\\Data\\Made").ok());
  EXPECT_EQ(create_directory(u"D:\\Data\\made").error(), kErrorAlreadyExists);
  fs::create_symlink(d() / "Data" / "new.bin", d() / "Data" / "link");
  auto listing = find_first_file(u"D:\\Data");
  ASSERT_TRUE(listing.ok());
  std::map<std::u16string, FileData> by_name;
  while (true) {
    auto entry = listing->next();
    ASSERT_TRUE(entry.ok());
    if (!*entry) break;
    by_name[(*entry)->name] = **entry;
  }
  EXPECT_EQ(by_name.size(), 5u);  // Sub, Report.TXT, new.bin, Made, link
  EXPECT_EQ(by_name[u"new.bin"].size, 3u);
  EXPECT_EQ(by_name[u"link"].reparse_tag, kReparseTagSymlink);
  EXPECT_EQ(by_name[u"Made"].attributes, kAttributeDirectory);
  EXPECT_TRUE(delete_file(u"D:\\Data\\link").ok());
  EXPECT_TRUE(fs::exists(d() / "Data" / "new.bin"));
  EXPECT_EQ(delete_file(u"D:\\Data\\Made").error(), kErrorAccessDenied);
}

// A full disk: the write armed to fail writes nothing, the next one writes.
TEST_F(DriveFilesTest, AWriteArmedToFailWritesNothing) {
  auto file = create_file(u"D:\\Data\\full.bin", kFileGenericWrite | kFileGenericRead, kShareRead, kCreateNew,
                          kAttributeNormal);
  ASSERT_TRUE(file.ok());
  const std::uint8_t bytes[] = {1, 2, 3};
  faults::inject("WriteFile", kErrorDiskFull);
  auto full = write_file(*file, bytes);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), kErrorDiskFull);
  EXPECT_EQ(get_standard_info(*file)->end_of_file, 0);
  EXPECT_EQ(write_file(*file, bytes).value_or(0), 3u);
  EXPECT_EQ(get_standard_info(*file)->end_of_file, 3);
  // Access is checked before the disk is.
  auto reader = open(u"D:\\Data\\Report.TXT", kFileGenericRead, kShareRead, 0);
  ASSERT_TRUE(reader.ok());
  faults::inject("WriteFile", kErrorDiskFull);
  EXPECT_EQ(write_file(*reader, bytes).error(), kErrorAccessDenied);
  faults::clear();
}

TEST_F(DriveFilesTest, EnumerationReadsEntriesAsTheyAreAskedFor) {
  fs::create_directories(d() / "Many");
  for (const char* name : {"a", "b", "c", "d"}) std::ofstream(d() / "Many" / name) << name;
  auto listing = find_first_file(u"D:\\Many");
  ASSERT_TRUE(listing.ok());
  auto first = listing->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  // What goes after the first entry was read is not reported.
  for (const char* name : {"a", "b", "c", "d"}) {
    if (windows_name(name) != (*first)->name) fs::remove(d() / "Many" / name);
  }
  auto rest = listing->next();
  ASSERT_TRUE(rest.ok());
  EXPECT_FALSE(rest->has_value());
  EXPECT_EQ(find_first_file(u"D:\\Missing").error(), kErrorPathNotFound);
  EXPECT_EQ(Find().next().error(), kErrorInvalidHandle);
}

TEST_F(DriveFilesTest, FileTypeTellsPipesFromDiskFiles) {
  ASSERT_EQ(::mkfifo((d() / "Data" / "pipe").c_str(), 0600), 0);
  struct Case {
    const char16_t* path;
    std::uint32_t flags;
    std::uint32_t type;
  };
  const Case cases[] = {
      {u"D:\\Data\\Report.txt", 0, kFileTypeDisk},
      {u"D:\\Data", kFlagBackupSemantics, kFileTypeDisk},
      {u"D:\\Data\\pipe", 0, kFileTypePipe},
  };
  for (const Case& c : cases) {
    auto h = create_file(c.path, kFileGenericRead, kShareRead | kShareWrite, kOpenExisting, c.flags);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(get_file_type(*h).value_or(99), c.type);
  }
}

}  // namespace
}  // namespace ostrel::platform::drive_files
