// The drive files' contract on both hosts, in a folder of the test's own (a
// host root's drive here, the user's temporary folder on Windows): names
// without case, the errors of missing paths, share modes between handles of
// one process, renames and deletes by handle, handle-relative opens and the
// listing records. Everything is staged through the facility itself.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ostrel/platform/drive_files.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"
#if !defined(_WIN32)
#include "ostrel/platform/drives.hpp"
#endif

namespace ostrel::platform::drive_files {
namespace {

constexpr std::uint32_t kAllShare = kShareRead | kShareWrite | kShareDelete;
constexpr std::uint32_t kPin = kFlagBackupSemantics | kFlagOpenReparsePoint;
constexpr std::uint32_t kFolderAccess = kSynchronize | kFileReadAttributes | kFileTraverse | kFileListDirectory;
constexpr std::uint32_t kFileRead = kSynchronize | kFileReadAttributes | kFileReadData;
constexpr std::uint32_t kFileWrite = kFileRead | kDelete | kFileWriteAttributes | kFileWriteData;
constexpr std::uint32_t kFolderOptions = kFileDirectoryFile | kFileSynchronousIoNonalert | kFileOpenReparsePoint;
constexpr std::uint32_t kFileOptions = kFileNonDirectoryFile | kFileSynchronousIoNonalert | kFileOpenReparsePoint;

std::string text(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// The error of a result, 0 when it succeeded.
template <class R>
Win32Error error_of(const R& r) {
  return r.ok() ? 0 : r.error();
}

class DriveFilesContract : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    base_ = dir_.path().u16string();
#else
    std::filesystem::create_directories(host_.root() / "d" / "Work");
    ASSERT_TRUE(drives::set_drive_table({{'D', drives::DriveType::kFixed, "d"}}).ok());
    base_ = u"D:\\Work";
#endif
    auto base = create_file(base_, kFileReadAttributes, kAllShare, kOpenExisting, kFlagBackupSemantics);
    ASSERT_TRUE(base.ok()) << base.error();
    base_final_ = final_path_name(*base).value_or(u"?");
    ASSERT_TRUE(create_directory(at(u"Data")).ok());
    ASSERT_TRUE(create_directory(at(u"Data\\Sub")).ok());
    write(u"Data\\Report.TXT", "hello");
  }

  std::u16string at(std::u16string_view relative) const { return base_ + u"\\" + std::u16string(relative); }
  std::u16string final_at(std::u16string_view relative) const {
    return base_final_ + u"\\" + std::u16string(relative);
  }
  void write(std::u16string_view relative, std::string_view bytes) {
    auto f = create_file(at(relative), kFileGenericWrite, kShareRead, kCreateNew, kAttributeNormal);
    ASSERT_TRUE(f.ok()) << f.error();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    ASSERT_EQ(write_file(*f, std::span<const std::uint8_t>(data, bytes.size())).value_or(0), bytes.size());
  }
  std::string read(std::u16string_view relative) {
    auto f = create_file(at(relative), kFileGenericRead, kAllShare, kOpenExisting, 0);
    if (!f) return "<error " + std::to_string(f.error()) + ">";
    std::string out;
    std::uint8_t buffer[256];
    for (;;) {
      auto n = read_file(*f, buffer);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buffer), *n);
    }
  }
  Result<Handle, Win32Error> open(std::u16string_view relative, std::uint32_t access,
                                  std::uint32_t share = kShareRead | kShareWrite, std::uint32_t flags = kPin) {
    return create_file(at(relative), access, share, kOpenExisting, flags);
  }
  Handle folder(std::u16string_view relative) {
    auto h = open(relative, kFolderAccess | kFileAddFile);
    EXPECT_TRUE(h.ok()) << text(relative);
    return h.ok() ? std::move(h).value() : Handle();
  }
  NtStatus open_relative(Handle& out, const Handle& dir, std::u16string_view name, std::uint32_t access,
                         std::uint32_t options, std::uint32_t disposition = kFileOpen,
                         std::uint32_t share = kShareRead, std::uint32_t attributes = 0) {
    ObjectAttributes o;
    o.root_directory = &dir;
    o.object_name = name;
    return nt_create_file(out, access, o, share, disposition, options, attributes);
  }

#if !defined(_WIN32)
  ostrel::testing::ScopedHostRoot host_;
#else
  ostrel::testing::TempDir dir_{"ostrel-drive"};
#endif
  std::u16string base_;
  std::u16string base_final_;
};

TEST_F(DriveFilesContract, NamesMatchWithoutCaseAndMissingPathsSayWhatIsMissing) {
  auto h = open(u"DATA\\report.txt", kFileReadAttributes);
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(final_path_name(*h).value_or(u"?"), final_at(u"Data\\Report.TXT"));
  struct Case {
    const char16_t* path;
    Win32Error error;
  } cases[] = {
      {u"Data\\missing", kErrorFileNotFound},
      {u"Nope\\x", kErrorPathNotFound},
      {u"Data\\Report.TXT\\x", kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text(c.path));
    EXPECT_EQ(error_of(open(c.path, kFileReadAttributes)), c.error);
    EXPECT_EQ(error_of(get_file_attributes(at(c.path))), c.error);
  }
  // A folder opens only with backup semantics.
  EXPECT_EQ(error_of(open(u"Data", kFileGenericRead, kShareRead, 0)), kErrorAccessDenied);
  EXPECT_TRUE(get_file_attributes(at(u"data")).value_or(0) & kAttributeDirectory);
  EXPECT_TRUE(get_file_attributes(at(u"Data\\report.txt")).value_or(0) & kAttributeArchive);
  auto data = get_file_attributes_ex(at(u"data\\REPORT.txt"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->size, 5u);
  EXPECT_EQ(data->reparse_tag, 0u);
  EXPECT_EQ(get_file_attributes_ex(at(u"Data"))->size, 0u);
  auto info = file_information(*h);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->link_count, 1u);
  EXPECT_EQ(info->last_write_time, data->last_write_time);
  EXPECT_EQ(get_file_type(*h).value_or(99), kFileTypeDisk);
}

TEST_F(DriveFilesContract, ShareModesOfHeldHandles) {
  const std::size_t before = drive_files::testing::open_handle_count();
  {
    // A handle with a data right that withholds delete sharing keeps
    // deleters (and renamers) out.
    auto pin = open(u"Data", kFileListDirectory | kFileReadAttributes);
    ASSERT_TRUE(pin.ok());
    EXPECT_EQ(error_of(open(u"Data", kDelete | kFileReadAttributes)), kErrorSharingViolation);
    EXPECT_TRUE(open(u"Data", kFileReadAttributes).ok());
    EXPECT_EQ(drive_files::testing::open_handle_count(), before + 1);
  }
  EXPECT_EQ(drive_files::testing::open_handle_count(), before);
  {
    // One with attributes only takes no part in share modes.
    auto attributes_only = open(u"Data", kFileReadAttributes, 0);
    ASSERT_TRUE(attributes_only.ok());
    auto deleter = open(u"Data", kDelete | kFileReadAttributes);
    ASSERT_TRUE(deleter.ok());
    // A later opener with a data right must share the delete access already
    // held; one with attributes only is never refused.
    EXPECT_EQ(error_of(open(u"Data", kFileListDirectory)), kErrorSharingViolation);
    EXPECT_TRUE(open(u"Data", kFileListDirectory, kAllShare).ok());
    EXPECT_TRUE(open(u"Data", kFileReadAttributes, 0).ok());
  }
  auto writer = open(u"Data\\report.txt", kFileGenericWrite, kShareRead, 0);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(error_of(open(u"Data\\report.txt", kFileGenericRead, kShareRead, 0)), kErrorSharingViolation);
  EXPECT_TRUE(open(u"Data\\report.txt", kFileGenericRead, kShareRead | kShareWrite, 0).ok());
  EXPECT_EQ(error_of(delete_file(at(u"Data\\report.txt"))), kErrorSharingViolation);
  writer->close();
  EXPECT_TRUE(delete_file(at(u"Data\\report.txt")).ok());
  EXPECT_EQ(error_of(get_file_attributes(at(u"Data\\report.txt"))), kErrorFileNotFound);
}

TEST_F(DriveFilesContract, RenameAndDeleteByHandle) {
  auto file = open(u"Data\\report.txt", kDelete | kFileReadAttributes);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(rename_by_handle(*file, at(u"Data\\Sub\\moved.txt"), false).ok());
  EXPECT_EQ(read(u"Data\\Sub\\moved.txt"), "hello");
  EXPECT_EQ(error_of(get_file_attributes(at(u"Data\\Report.TXT"))), kErrorFileNotFound);
  EXPECT_EQ(final_path_name(*file).value_or(u"?"), final_at(u"Data\\Sub\\moved.txt"));
  write(u"Data\\other.txt", "o");
  EXPECT_EQ(error_of(rename_by_handle(*file, at(u"Data\\OTHER.txt"), false)), kErrorAlreadyExists);
  EXPECT_EQ(read(u"Data\\other.txt"), "o");
  // Replacing: not a folder, nor a file held open.
  EXPECT_EQ(error_of(rename_by_handle(*file, at(u"Data"), true)), kErrorAccessDenied);
  {
    auto held = open(u"Data\\other.txt", kFileGenericRead, kAllShare, 0);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(error_of(rename_by_handle(*file, at(u"Data\\other.txt"), true)), kErrorAccessDenied);
  }
  ASSERT_TRUE(rename_by_handle(*file, at(u"Data\\other.txt"), true).ok());
  EXPECT_EQ(read(u"Data\\other.txt"), "hello");
  EXPECT_EQ(final_path_name(*file).value_or(u"?"), final_at(u"Data\\other.txt"));
  file->close();

  // A folder into its own subtree.
  auto data = open(u"Data", kDelete | kFileReadAttributes);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(error_of(rename_by_handle(*data, at(u"Data\\Sub\\Inner"), false)), kErrorInvalidParameter);
  EXPECT_EQ(error_of(delete_by_handle(*data)), kErrorDirNotEmpty);
  data->close();
  auto attributes_only = open(u"Data\\other.txt", kFileReadAttributes);
  ASSERT_TRUE(attributes_only.ok());
  EXPECT_EQ(error_of(delete_by_handle(*attributes_only)), kErrorAccessDenied);
  attributes_only->close();
  auto sub = open(u"Data\\Sub", kDelete | kFileReadAttributes);
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(delete_by_handle(*sub).ok());
  sub->close();  // Windows removes the entry when its last handle closes
  EXPECT_EQ(error_of(get_file_attributes(at(u"Data\\Sub"))), kErrorFileNotFound);
}

TEST_F(DriveFilesContract, CreateReadWriteAndEnumerate) {
  auto created = create_file(at(u"Data\\new.bin"), kFileGenericWrite | kFileGenericRead, kShareRead, kCreateNew,
                             kAttributeNormal);
  ASSERT_TRUE(created.ok());
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(write_file(*created, bytes).value_or(0), 4u);
  EXPECT_TRUE(flush_file_buffers(*created).ok());
  ASSERT_TRUE(set_file_pointer(*created, 3).ok());
  ASSERT_TRUE(set_end_of_file(*created).ok());
  EXPECT_EQ(get_standard_info(*created)->end_of_file, 3);
  created->close();
  EXPECT_EQ(error_of(create_file(at(u"Data\\NEW.bin"), kFileGenericWrite, 0, kCreateNew, 0)), kErrorFileExists);
  EXPECT_EQ(error_of(create_file(at(u"Data\\x"), kFileGenericWrite, 0, 2, 0)), kErrorInvalidParameter);
  auto reader = open(u"Data\\new.bin", kFileGenericRead, kShareRead, 0);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(set_file_pointer(*reader, 1).ok());
  std::uint8_t got[8] = {};
  EXPECT_EQ(read_file(*reader, got).value_or(0), 2u);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(read_file(*reader, got).value_or(99), 0u);
  EXPECT_EQ(error_of(write_file(*reader, bytes)), kErrorAccessDenied);
  EXPECT_EQ(error_of(flush_file_buffers(*reader)), kErrorAccessDenied);
  reader->close();

  EXPECT_TRUE(create_directory(at(u"Data\\Made")).ok());
  EXPECT_EQ(error_of(create_directory(at(u"Data\\made"))), kErrorAlreadyExists);
  EXPECT_EQ(error_of(create_directory(at(u"Data\\new.bin"))), kErrorAlreadyExists);
  EXPECT_EQ(error_of(create_directory(at(u"Nope\\Made"))), kErrorPathNotFound);
  auto listing = find_first_file(at(u"Data"));
  ASSERT_TRUE(listing.ok());
  std::map<std::u16string, FileData> by_name;
  for (;;) {
    auto entry = listing->next();
    ASSERT_TRUE(entry.ok());
    if (!*entry) break;
    by_name[(*entry)->name] = **entry;
  }
  EXPECT_EQ(by_name.size(), 4u);  // Sub, Report.TXT, new.bin, Made
  EXPECT_EQ(by_name[u"new.bin"].size, 3u);
  EXPECT_EQ(by_name[u"Report.TXT"].size, 5u);
  EXPECT_TRUE(by_name[u"Made"].attributes & kAttributeDirectory);
  EXPECT_EQ(by_name[u"Made"].reparse_tag, 0u);
  EXPECT_EQ(error_of(find_first_file(at(u"Missing"))), kErrorPathNotFound);
  EXPECT_EQ(error_of(Find().next()), kErrorInvalidHandle);
  auto empty = find_first_file(at(u"Data\\Made"));
  ASSERT_TRUE(empty.ok());
  auto nothing = empty->next();
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(error_of(delete_file(at(u"Data\\Made"))), kErrorAccessDenied);
  EXPECT_EQ(error_of(delete_file(at(u"Data\\gone"))), kErrorFileNotFound);
}

TEST_F(DriveFilesContract, HandleRelativeOpensWithWindowsStatuses) {
  Handle data = folder(u"Data");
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
      {u"..", kFolderOptions, kFileOpen, kStatusObjectNameInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.name));
    Handle h;
    EXPECT_EQ(open_relative(h, data, c.name, kFileRead, c.options, c.disposition), c.expected);
    EXPECT_EQ(h.valid(), c.expected == kStatusSuccess);
  }
  Handle none;
  EXPECT_EQ(open_relative(none, Handle(), u"x", kFileRead, kFileOptions), kStatusInvalidHandle);

  // A file and a folder created relative to the held folder.
  Handle made;
  ASSERT_EQ(open_relative(made, data, u"Made", kFolderAccess, kFolderOptions, kFileCreate), kStatusSuccess);
  EXPECT_TRUE(get_standard_info(made)->directory);
  EXPECT_TRUE(get_file_attributes(at(u"Data\\Made")).value_or(0) & kAttributeDirectory);
  Handle created;
  ASSERT_EQ(open_relative(created, data, u"new.part", kFileWrite, kFileOptions, kFileCreate), kStatusSuccess);
  const std::uint8_t bytes[] = {7, 8};
  EXPECT_EQ(write_file(created, bytes).value_or(0), 2u);
  auto standard = get_standard_info(created);
  ASSERT_TRUE(standard.ok());
  EXPECT_EQ(standard->end_of_file, 2);
  EXPECT_EQ(standard->number_of_links, 1u);
  EXPECT_FALSE(standard->directory);
  EXPECT_FALSE(standard->delete_pending);
  EXPECT_EQ(get_attribute_tag_info(created)->reparse_tag, 0u);
  EXPECT_EQ(nt_set_disposition_information(created, true), kStatusSuccess);
  created.close();
  EXPECT_EQ(error_of(get_file_attributes(at(u"Data\\new.part"))), kErrorFileNotFound);
}

TEST_F(DriveFilesContract, ADeleteDispositionShowsAsPending) {
  if (platform::testing::under_wine()) GTEST_SKIP() << "Wine 8 reports no pending delete in FileStandardInfo";
  Handle data = folder(u"Data");
  Handle created;
  ASSERT_EQ(open_relative(created, data, u"new.part", kFileWrite, kFileOptions, kFileCreate), kStatusSuccess);
  EXPECT_FALSE(get_standard_info(created)->delete_pending);
  EXPECT_EQ(nt_set_disposition_information(created, true), kStatusSuccess);
  EXPECT_TRUE(get_standard_info(created)->delete_pending);
}

TEST_F(DriveFilesContract, BasicInformationSetsTimesAndTheHiddenAttribute) {
  Handle data = folder(u"Data");
  Handle f;
  ASSERT_EQ(open_relative(f, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
  auto basic = get_basic_info(f);
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic->file_attributes & kAttributeHidden, 0u);
  EXPECT_GT(basic->last_write_time, 0);
  FileBasicInfo change;
  change.last_write_time = 130000000000000000;  // 2012
  change.file_attributes = basic->file_attributes | kAttributeHidden;
  ASSERT_TRUE(set_basic_info(f, change).ok());
  auto after = get_basic_info(f);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->last_write_time, 130000000000000000);
  EXPECT_TRUE(after->file_attributes & kAttributeHidden);
  change.last_write_time = 0;  // left as it is
  change.file_attributes = kAttributeNormal;
  ASSERT_TRUE(set_basic_info(f, change).ok());
  EXPECT_EQ(get_basic_info(f)->file_attributes & kAttributeHidden, 0u);
  EXPECT_EQ(get_basic_info(f)->last_write_time, 130000000000000000);
  f.close();
  // A file created hidden says so.
  Handle created;
  ASSERT_EQ(open_relative(created, data, u"new.part", kFileWrite, kFileOptions, kFileCreate, kShareRead,
                          kAttributeHidden),
            kStatusSuccess);
  EXPECT_TRUE(get_attribute_tag_info(created)->file_attributes & kAttributeHidden);
}

// What a handle may change is bounded by the access it was opened with.
TEST_F(DriveFilesContract, ChangesNeedTheRightsOfTheHandle) {
  if (platform::testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 does not check a handle's access for FileBasicInfo or FileRenameInformation";
  }
  Handle data = folder(u"Data");
  Handle reader;
  ASSERT_EQ(open_relative(reader, data, u"Report.TXT", kFileRead, kFileOptions, kFileOpen, kAllShare),
            kStatusSuccess);
  FileBasicInfo change;
  change.file_attributes = kAttributeHidden;
  EXPECT_EQ(error_of(set_basic_info(reader, change)), kErrorAccessDenied);
  EXPECT_EQ(get_basic_info(reader)->file_attributes & kAttributeHidden, 0u);
  EXPECT_EQ(nt_set_rename_information(reader, false, data, u"back.txt"), kStatusAccessDenied);
  EXPECT_EQ(error_of(get_file_attributes(at(u"Data\\back.txt"))), kErrorFileNotFound);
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

TEST_F(DriveFilesContract, ListingRecordsFillTheCallersBufferAndGoOnWhereTheyStopped) {
  for (int i = 0; i < 40; ++i) {
    std::u16string name = u"Data\\file-";
    for (const char digit : std::to_string(i)) name += static_cast<char16_t>(digit);
    write(name + std::u16string(60, u'x'), "");
  }
  Handle data = folder(u"Data");
  std::vector<std::uint64_t> storage(1024 / 8);
  const std::span<std::uint8_t> small(reinterpret_cast<std::uint8_t*>(storage.data()), 1024);
  std::map<std::u16string, std::uint32_t> seen;
  int calls = 0;
  for (bool restart = true;; restart = false) {
    auto got = query_directory(data, restart, small);
    if (!got) {
      EXPECT_EQ(error_of(got), kErrorNoMoreFiles);
      break;
    }
    for (auto& [name, attributes] : walk(small)) EXPECT_TRUE(seen.emplace(name, attributes).second) << text(name);
    ASSERT_LT(++calls, 100);
  }
  EXPECT_GT(calls, 2);  // the small buffer needed several rounds
  EXPECT_EQ(seen.size(), 2u + 40u + 2u);  // ".", "..", the files, Report.TXT, Sub
  EXPECT_TRUE(seen[u"Sub"] & kAttributeDirectory);
  EXPECT_TRUE(seen[u"Report.TXT"] & kAttributeArchive);
  EXPECT_TRUE(seen.count(u".") && seen.count(u".."));
  // Restarting lists from the beginning.
  ASSERT_TRUE(query_directory(data, true, small).ok());
  EXPECT_TRUE(walk(small).count(u"."));
  // A buffer smaller than the shortest record is refused; one that holds
  // "." and ".." but not the next record says so.
  std::vector<std::uint64_t> tiny(kFileIdBothDirInfoMinimum / 8);
  const std::span<std::uint8_t> fixed_part(reinterpret_cast<std::uint8_t*>(tiny.data()), kFileIdBothDirInfoNameOffset);
  EXPECT_EQ(error_of(query_directory(data, true, fixed_part)), kErrorBadLength);
  const std::span<std::uint8_t> shortest(reinterpret_cast<std::uint8_t*>(tiny.data()), kFileIdBothDirInfoMinimum);
  ASSERT_TRUE(query_directory(data, true, shortest).ok());
  EXPECT_TRUE(walk(shortest).count(u"."));
  ASSERT_TRUE(query_directory(data, false, shortest).ok());
  EXPECT_TRUE(walk(shortest).count(u".."));
  EXPECT_EQ(error_of(query_directory(data, false, shortest)), kErrorMoreData);
}

TEST_F(DriveFilesContract, RelativeRenameKeepsWhatIsThereUnlessTold) {
  Handle data = folder(u"Data");
  Handle sub = folder(u"Data\\Sub");
  Handle f;
  ASSERT_EQ(open_relative(f, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
  write(u"Data\\Sub\\taken.txt", "keep");
  EXPECT_EQ(nt_set_rename_information(f, false, sub, u"TAKEN.txt"), kStatusObjectNameCollision);
  EXPECT_EQ(read(u"Data\\Sub\\taken.txt"), "keep");
  EXPECT_EQ(nt_set_rename_information(f, false, sub, u"a\\b"), kStatusObjectNameInvalid);
  EXPECT_EQ(nt_set_rename_information(f, false, Handle(), u"x"), kStatusInvalidHandle);
  ASSERT_EQ(nt_set_rename_information(f, false, sub, u"published.txt"), kStatusSuccess);
  EXPECT_EQ(read(u"Data\\Sub\\published.txt"), "hello");
  EXPECT_EQ(final_path_name(f).value_or(u"?"), final_at(u"Data\\Sub\\published.txt"));
  ASSERT_EQ(nt_set_rename_information(f, true, sub, u"taken.txt"), kStatusSuccess);
  EXPECT_EQ(read(u"Data\\Sub\\taken.txt"), "hello");
}

TEST_F(DriveFilesContract, DuplicatesOutliveTheirSourceAndKeepItsShareMode) {
  Handle data = folder(u"Data");
  Handle f;
  ASSERT_EQ(open_relative(f, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
  auto dup = duplicate_handle(f);
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(error_of(duplicate_handle(Handle())), kErrorInvalidHandle);
  f.close();
  Handle writer;
  EXPECT_EQ(open_relative(writer, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSharingViolation);
  EXPECT_EQ(get_standard_info(*dup)->end_of_file, 5);
  dup->close();
  EXPECT_EQ(open_relative(writer, data, u"Report.TXT", kFileWrite, kFileOptions), kStatusSuccess);
}

TEST_F(DriveFilesContract, FinalNameAndFreeSpaceOfAnOpenFolder) {
  Handle sub = folder(u"Data\\Sub");
  const std::u16string expected = final_at(u"Data\\Sub");
  const std::uint32_t needed = get_final_path_name_by_handle(sub, {});
  EXPECT_EQ(needed, expected.size() + 1);
  std::u16string buffer(needed, u'\0');
  EXPECT_EQ(get_final_path_name_by_handle(sub, buffer), needed - 1);
  EXPECT_EQ(buffer.substr(0, needed - 1), expected);
  EXPECT_EQ(get_final_path_name_by_handle(Handle(), buffer), 0u);
  auto space = get_disk_free_space_ex(buffer.substr(0, needed - 1));
  ASSERT_TRUE(space.ok());
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->total_free_bytes, space->total_bytes);
  drive_files::testing::set_free_bytes_available(12345);
  EXPECT_EQ(get_disk_free_space_ex(at(u"Data"))->free_bytes_available, 12345u);
  drive_files::testing::set_free_bytes_available(std::nullopt);
}

TEST_F(DriveFilesContract, HookRunsOnceAfterTheNextFinalName) {
  int runs = 0;
  drive_files::testing::on_next_final_path([&] { ++runs; });
  auto h = open(u"Data", kFileReadAttributes);
  ASSERT_TRUE(h.ok());
  (void)final_path_name(*h);
  (void)final_path_name(*h);
  EXPECT_EQ(runs, 1);
}

TEST(DriveFileNames, CompareStringOrdinalByUnits) {
  struct Case {
    std::u16string a, b;
    bool ignore_case;
    int expected;
  } cases[] = {
      {u"C:\\Users\\", u"c:\\users\\", true, kCstrEqual},
      {u"C:\\Users\\", u"c:\\users\\", false, kCstrLessThan},
      {u"\u00e9", u"\u00c9", true, kCstrEqual},
      {u"ab", u"abc", true, kCstrLessThan},
      {u"b", u"A", true, kCstrGreaterThan},
      {u"", u"", false, kCstrEqual},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_string_ordinal(c.a, c.b, c.ignore_case), c.expected) << text(c.a);
}

TEST(DriveFileNames, UnpairedSurrogatesSurviveTheHostName) {
  const std::u16string lone = u"a\xD800z";
  EXPECT_EQ(host_name(lone), "a\xED\xA0\x80z");
  EXPECT_EQ(windows_name(host_name(lone)), lone);
  EXPECT_EQ(windows_name(host_name(u"\U0001F600")), u"\U0001F600");
  EXPECT_EQ(windows_name("a\xFF"), u"a\uFFFD");
}

}  // namespace
}  // namespace ostrel::platform::drive_files
