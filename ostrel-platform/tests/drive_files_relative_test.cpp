// Handle-relative access of the drive files: opens by one name in an open
// folder, information by handle, listing records, relative renames and the
// share paths of the provider table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/network_resources.hpp"
#include "second_process.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::drive_files {
namespace {

namespace fs = std::filesystem;
namespace nr = network_resources;

constexpr std::uint32_t kFolderAccess = kSynchronize | kFileReadAttributes | kFileTraverse | kFileListDirectory;
constexpr std::uint32_t kFileRead = kSynchronize | kFileReadAttributes | kFileReadData;
constexpr std::uint32_t kFileWrite = kFileRead | kDelete | kFileWriteAttributes | kFileWriteData;
constexpr std::uint32_t kFolderOptions = kFileDirectoryFile | kFileSynchronousIoNonalert | kFileOpenReparsePoint;
constexpr std::uint32_t kFileOptions = kFileNonDirectoryFile | kFileSynchronousIoNonalert | kFileOpenReparsePoint;

class RelativeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d() / "Data" / "Sub");
    fs::create_directories(host_.root() / "e");
    ASSERT_TRUE(drives::set_drive_table({{'D', drives::DriveType::kFixed, "d"}, {'E', drives::DriveType::kFixed, "e"}})
                    .ok());
    std::ofstream(d() / "Data" / "Report.TXT") << "hello";
  }
  fs::path d() const { return host_.root() / "d"; }

  Handle folder(std::u16string_view path) {
    auto h = create_file(path, kFolderAccess | kFileAddFile, kShareRead | kShareWrite, kOpenExisting,
                         kFlagBackupSemantics | kFlagOpenReparsePoint);
    EXPECT_TRUE(h.ok());
    return h.ok() ? std::move(h).value() : Handle();
  }
  NtStatus open(Handle& out, const Handle& dir, std::u16string_view name, std::uint32_t access,
                std::uint32_t options, std::uint32_t disposition = kFileOpen, std::uint32_t share = kShareRead,
                std::uint32_t attributes = 0) {
    ObjectAttributes o;
    o.root_directory = &dir;
    o.object_name = name;
    return nt_create_file(out, access, o, share, disposition, options, attributes);
  }

  ostrel::testing::ScopedHostRoot host_;
};

TEST_F(RelativeFilesTest, OpensOneNameInAnOpenFolderWithWindowsStatuses) {
  Handle data = folder(u"D:\\Data");
  struct Case {
    std::u16string name;
    std::uint32_t options;
    std::uint32_t disposition;
    NtStatus expected;
  } cases[] = {
      {u"report.txt", kFileOptions, kFileOpen, kStatusSuccess},  // without case
      {u"missing.txt", kFileOptions, kFileOpen, kStatusObjectNameNotFound},
      {u"Report.TXT", kFileOptions, kFileCreate, kStatusObjectNameCollision},
      {u"Sub", kFileOptions, kFileOpen, kStatusFileIsADirectory},
      {u"Report.TXT", kFolderOptions, kFileOpen, kStatusNotADirectory},
      {u"Sub\\x", kFileOptions, kFileOpen, kStatusObjectNameInvalid},
      {u"", kFileOptions, kFileOpen, kStatusObjectNameInvalid},
      {u"a:b", kFileOptions, kFileOpen, kStatusObjectNameInvalid},
  };
  for (const auto& c : cases) {
    Handle h;
    EXPECT_EQ(open(h, data, c.name, kFileRead, c.options, c.disposition), c.expected)
        << std::string(c.name.begin(), c.name.end());
    EXPECT_EQ(h.valid(), c.expected == kStatusSuccess);
  }
  // A file handle is no folder to open relative to.
  Handle file;
  ASSERT_EQ(open(file, data, u"Report.TXT", kFileRead, kFileOptions), kStatusSuccess);
  Handle below;
  EXPECT_EQ(open(below, file, u"x", kFileRead, kFileOptions), kStatusObjectPathNotFound);
}

TEST_F(RelativeFilesTest, LinksAreOpenedAsThemselvesOrFollowed) {
  fs::create_symlink(d() / "Data" / "Report.TXT", d() / "Data" / "file-link");
  fs::create_directory_symlink(d() / "Data" / "Sub", d() / "Data" / "dir-link");
  Handle data = folder(u"D:\\Data");
  Handle link;
  ASSERT_EQ(open(link, data, u"file-link", kFileRead, kFileOptions), kStatusSuccess);
  auto tag = get_attribute_tag_info(link);
  ASSERT_TRUE(tag.ok());
  EXPECT_TRUE(tag->file_attributes & kAttributeReparsePoint);
  EXPECT_EQ(tag->reparse_tag, kReparseTagSymlink);
  Handle dir_link;
  ASSERT_EQ(open(dir_link, data, u"dir-link", kFolderAccess, kFolderOptions), kStatusSuccess);
  EXPECT_EQ(get_attribute_tag_info(dir_link)->file_attributes, kAttributeReparsePoint | kAttributeDirectory);
  EXPECT_TRUE(get_standard_info(dir_link)->directory);
  Handle followed;
  ASSERT_EQ(open(followed, data, u"file-link", kFileRead, kFileNonDirectoryFile), kStatusSuccess);
  EXPECT_EQ(get_attribute_tag_info(followed)->file_attributes & kAttributeReparsePoint, 0u);
}

TEST_F(RelativeFilesTest, StandardAndBasicInformationWithTheHiddenAttribute) {
  fs::create_hard_link(d() / "Data" / "Report.TXT", d() / "Data" / "second");
  Handle data = folder(u"D:\\Data");
  Handle f;
  ASSERT_EQ(open(f, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
  auto standard = get_standard_info(f);
  ASSERT_TRUE(standard.ok());
  EXPECT_EQ(standard->end_of_file, 5);
  EXPECT_EQ(standard->number_of_links, 2u);
  EXPECT_FALSE(standard->directory);
  EXPECT_FALSE(standard->delete_pending);

  auto basic = get_basic_info(f);
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic->file_attributes & kAttributeHidden, 0u);
  basic->file_attributes |= kAttributeHidden;
  ASSERT_TRUE(set_basic_info(f, *basic).ok());
  EXPECT_TRUE(get_basic_info(f)->file_attributes & kAttributeHidden);
  basic->file_attributes = kAttributeNormal;
  ASSERT_TRUE(set_basic_info(f, *basic).ok());
  EXPECT_EQ(get_basic_info(f)->file_attributes & kAttributeHidden, 0u);
  // Setting needs the right to write attributes.
  Handle reader;
  EXPECT_EQ(open(reader, data, u"second", kFileWrite, kFileOptions, kFileOpen, kShareRead | kShareWrite | kShareDelete),
            kStatusSharingViolation);  // the same file through its other link: the writer shares reading only
  f.close();
  ASSERT_EQ(open(reader, data, u"second", kFileRead, kFileOptions), kStatusSuccess);
  EXPECT_EQ(set_basic_info(reader, *basic).error(), kErrorAccessDenied);

  // A file created hidden says so, and the delete disposition leaves it pending.
  Handle created;
  ASSERT_EQ(open(created, data, u"new.part", kFileWrite, kFileOptions, kFileCreate, kShareRead, kAttributeHidden),
            kStatusSuccess);
  EXPECT_TRUE(get_attribute_tag_info(created)->file_attributes & kAttributeHidden);
  EXPECT_EQ(nt_set_disposition_information(created, true), kStatusSuccess);
  EXPECT_TRUE(get_standard_info(created)->delete_pending);
  EXPECT_FALSE(fs::exists(d() / "Data" / "new.part"));
}

// The records of one listing buffer, walked as Windows lays them out.
std::map<std::u16string, std::uint32_t> walk(std::span<const std::uint8_t> buffer) {
  std::map<std::u16string, std::uint32_t> out;
  std::size_t at = 0;
  for (;;) {
    std::uint32_t next, attributes, name_bytes;
    std::memcpy(&next, buffer.data() + at, 4);
    std::memcpy(&attributes, buffer.data() + at + 56, 4);
    std::memcpy(&name_bytes, buffer.data() + at + 60, 4);
    EXPECT_EQ(at % 8, 0u);
    std::u16string name(name_bytes / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + at + kFileIdBothDirInfoNameOffset, name_bytes);
    out[name] = attributes;
    if (next == 0) return out;
    at += next;
  }
}

TEST_F(RelativeFilesTest, ListingRecordsFillTheCallersBufferAndGoOnWhereTheyStopped) {
  for (int i = 0; i < 40; ++i) std::ofstream(d() / "Data" / ("file-" + std::to_string(i) + std::string(60, 'x')));
  fs::create_symlink("Report.TXT", d() / "Data" / "link");
  Handle data = folder(u"D:\\Data");
  alignas(8) std::uint8_t small[1024];
  std::map<std::u16string, std::uint32_t> seen;
  int calls = 0;
  for (bool restart = true;; restart = false) {
    auto got = query_directory(data, restart, small);
    if (!got) {
      EXPECT_EQ(got.error(), kErrorNoMoreFiles);
      break;
    }
    for (auto& [name, attributes] : walk(small)) EXPECT_TRUE(seen.emplace(name, attributes).second);
    ASSERT_LT(++calls, 100);
  }
  EXPECT_GT(calls, 2);  // the small buffer needed several rounds
  EXPECT_EQ(seen.size(), 2u + 40u + 3u);  // ".", "..", the files, Report.TXT, Sub, link
  EXPECT_EQ(seen[u"Sub"], kAttributeDirectory);
  EXPECT_EQ(seen[u"link"], kAttributeReparsePoint);
  EXPECT_TRUE(seen.count(u".") && seen.count(u".."));
  // Restarting lists from the beginning; a buffer smaller than the shortest
  // record says so.
  alignas(8) std::uint8_t tiny[64];
  EXPECT_EQ(query_directory(data, true, tiny).error(), kErrorBadLength);
  // A drive root has no "." and "..".
  Handle root = folder(u"D:\\");
  alignas(8) std::uint8_t buffer[4096];
  ASSERT_TRUE(query_directory(root, true, buffer).ok());
  EXPECT_EQ(walk(buffer).count(u"."), 0u);
}

TEST_F(RelativeFilesTest, RelativeRenameNeverReplacesAndFollowsTheHeldFolder) {
  Handle data = folder(u"D:\\Data");
  Handle sub = folder(u"D:\\Data\\Sub");
  Handle f;
  ASSERT_EQ(open(f, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
  std::ofstream(d() / "Data" / "Sub" / "taken.txt") << "keep";
  EXPECT_EQ(nt_set_rename_information(f, false, sub, u"TAKEN.txt"), kStatusObjectNameCollision);
  EXPECT_EQ(ostrel::testing::read_file(d() / "Data" / "Sub" / "taken.txt"), "keep");
  EXPECT_EQ(nt_set_rename_information(f, false, sub, u"a\\b"), kStatusObjectNameInvalid);
  Handle other_drive = folder(u"E:\\");
  EXPECT_EQ(nt_set_rename_information(f, false, other_drive, u"x"), kStatusNotSameDevice);

  // The held folder moved away by a process outside the host layer, a link
  // put in its place: the rename lands in the folder that is held.
  fs::create_directories(d() / "Elsewhere");
  fs::rename(d() / "Data" / "Sub", d() / "Moved");
  fs::create_directory_symlink(d() / "Elsewhere", d() / "Data" / "Sub");
  ASSERT_EQ(nt_set_rename_information(f, false, sub, u"published.txt"), kStatusSuccess);
  EXPECT_EQ(ostrel::testing::read_file(d() / "Moved" / "published.txt"), "hello");
  EXPECT_TRUE(fs::is_empty(d() / "Elsewhere"));
  EXPECT_EQ(final_path_name(f).value_or(u"?"), u"\\\\?\\D:\\Moved\\published.txt");
}

TEST_F(RelativeFilesTest, DuplicatesOutliveTheirSourceAndKeepItsShareMode) {
  Handle data = folder(u"D:\\Data");
  Handle f;
  ASSERT_EQ(open(f, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
  auto dup = duplicate_handle(f);
  ASSERT_TRUE(dup.ok());
  f.close();
  Handle writer;
  EXPECT_EQ(open(writer, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSharingViolation);
  EXPECT_EQ(get_standard_info(*dup)->end_of_file, 5);
  dup->close();
  EXPECT_EQ(open(writer, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
}

TEST_F(RelativeFilesTest, FinalNameAndFreeSpaceOfAnOpenFolder) {
  Handle sub = folder(u"D:\\Data\\Sub");
  const std::uint32_t needed = get_final_path_name_by_handle(sub, {});
  EXPECT_EQ(needed, std::u16string_view(u"\\\\?\\D:\\Data\\Sub").size() + 1);
  std::u16string buffer(needed, u'\0');
  EXPECT_EQ(get_final_path_name_by_handle(sub, buffer), needed - 1);
  EXPECT_EQ(buffer.substr(0, needed - 1), u"\\\\?\\D:\\Data\\Sub");
  auto space = get_disk_free_space_ex(buffer.substr(0, needed - 1));
  ASSERT_TRUE(space.ok());
  EXPECT_GT(space->total_bytes, 0u);
  testing::set_free_bytes_available(12345);
  EXPECT_EQ(get_disk_free_space_ex(u"D:\\Data")->free_bytes_available, 12345u);
  testing::set_free_bytes_available(std::nullopt);
  EXPECT_FALSE(get_disk_free_space_ex(u"Q:\\").ok());
}

TEST_F(RelativeFilesTest, SharePathsResolveThroughTheProviderTable) {
  fs::create_directories(host_.root() / "shares" / "projects" / "2024");
  std::ofstream(host_.root() / "shares" / "projects" / "2024" / "plan.txt") << "plan";
  nr::set_provider_table({{nr::kDisplayTypeServer, nr::kResourceUsageContainer, "", "\\\\files01", ""},
                          {nr::kDisplayTypeShare, nr::kResourceUsageConnectable, "\\\\files01",
                           "\\\\files01\\Projects", "shares/projects"}});
  auto h = create_file(u"\\\\FILES01\\projects\\2024\\Plan.txt", kFileRead, kShareRead, kOpenExisting, 0);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(final_path_name(*h).value_or(u"?"), u"\\\\?\\UNC\\FILES01\\projects\\2024\\plan.txt");
  auto root = create_file(u"\\\\files01\\Projects\\", kFolderAccess, kShareRead | kShareWrite, kOpenExisting,
                          kFlagBackupSemantics | kFlagOpenReparsePoint);
  ASSERT_TRUE(root.ok());
  Handle year;
  ObjectAttributes o;
  o.root_directory = &*root;
  o.object_name = u"2024";
  EXPECT_EQ(nt_create_file(year, kFolderAccess, o, kShareRead | kShareWrite, kFileOpen, kFolderOptions, 0),
            kStatusSuccess);
  EXPECT_TRUE(get_disk_free_space_ex(u"\\\\?\\UNC\\files01\\Projects\\2024").ok());
  EXPECT_EQ(create_file(u"\\\\files01\\Missing\\x", kFileRead, kShareRead, kOpenExisting, 0).error(),
            kErrorPathNotFound);
}

TEST_F(RelativeFilesTest, ARootWhoseFolderIsALinkIsAReparsePoint) {
  fs::create_directory_symlink(d(), host_.root() / "linked");
  ASSERT_TRUE(drives::set_drive_table({{'D', drives::DriveType::kFixed, "d"}, {'L', drives::DriveType::kFixed, "linked"}})
                  .ok());
  auto pinned = create_file(u"L:\\", kFolderAccess, kShareRead | kShareWrite, kOpenExisting,
                            kFlagBackupSemantics | kFlagOpenReparsePoint);
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(get_attribute_tag_info(*pinned)->file_attributes & kAttributeReparsePoint);
  auto plain = create_file(u"D:\\", kFolderAccess, kShareRead | kShareWrite, kOpenExisting,
                           kFlagBackupSemantics | kFlagOpenReparsePoint);
  EXPECT_EQ(get_attribute_tag_info(*plain)->file_attributes, kAttributeDirectory);
}

}  // namespace
}  // namespace ostrel::platform::drive_files
