// The file facility's contract on both hosts, in a temporary folder: creates,
// bounded reads, replacing and publishing renames, handle-relative opens and
// removals.
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/platform/file_lock.hpp"
#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform {
namespace {

class FileSystemContract : public ::testing::Test {
 protected:
  std::filesystem::path at(const char* name) const { return dir_.path() / name; }
  void write(const char* name, std::string_view bytes) {
    auto file = create_or_truncate_file(at(name));
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->write_all(bytes).ok());
    ASSERT_TRUE(file->close().ok());
  }
  ostrel::testing::TempDir dir_;
};

TEST_F(FileSystemContract, CreateReadAndTheirRefusals) {
  write("a.txt", "hello");
  EXPECT_EQ(create_new_file(at("a.txt")).error().kind, IoErrorKind::kAlreadyExists);
  EXPECT_EQ(read_file_bounded(at("a.txt"), 5).value_or(""), "hello");
  EXPECT_EQ(read_file_bounded(at("a.txt"), 4).error().kind, IoErrorKind::kTooLarge);
  EXPECT_EQ(read_file_bounded(at("missing"), 4).error().kind, IoErrorKind::kNotFound);
  ASSERT_TRUE(platform::create_directories(at("sub")).ok());
  EXPECT_EQ(read_file_bounded(at("sub"), 4).error().kind, IoErrorKind::kIsDirectory);

  auto appended = open_for_append(at("a.txt"));
  ASSERT_TRUE(appended.ok());
  ASSERT_TRUE(appended->write_all(" world").ok());
  ASSERT_TRUE(appended->flush_to_disk().ok());
  ASSERT_TRUE(appended->close().ok());
  EXPECT_EQ(read_whole_file(at("a.txt")).value_or(""), "hello world");

  auto info = query_entry(at("a.txt"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, EntryKind::kRegularFile);
  EXPECT_EQ(info->size, 11u);
  EXPECT_EQ(info->link_count, 1u);
  EXPECT_GT(info->last_write_time, kUnixEpochAsFileTime);
  EXPECT_EQ(query_entry(at("missing"))->kind, EntryKind::kMissing);
  EXPECT_EQ(query_entry(at("sub"))->kind, EntryKind::kDirectory);
}

TEST_F(FileSystemContract, ReplaceAndPublishRenames) {
  write("new", "2");
  write("target", "1");
  ASSERT_TRUE(replace_file(at("new"), at("target")).ok());
  EXPECT_EQ(read_whole_file(at("target")).value_or(""), "2");
  EXPECT_FALSE(query_entry(at("new"))->exists());

  write("candidate", "3");
  EXPECT_EQ(publish_no_replace(at("candidate"), at("target")).error().kind, IoErrorKind::kAlreadyExists);
  EXPECT_EQ(read_whole_file(at("target")).value_or(""), "2") << "the target stays";
  ASSERT_TRUE(publish_no_replace(at("candidate"), at("published")).ok());
  EXPECT_EQ(read_whole_file(at("published")).value_or(""), "3");
}

TEST_F(FileSystemContract, HandleRelativeOpensListingAndRemoval) {
  auto base = create_directories_below(dir_.path(), "one/two");
  ASSERT_TRUE(base.ok()) << base.error().text();
  auto file = base->open_file("f.json", {FileAccess::kWrite, FileDisposition::kCreateNew});
  ASSERT_TRUE(file.ok()) << file.error().text();
  ASSERT_TRUE(file->write_all("{}").ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(base->read_file_bounded("f.json", 10).value_or(""), "{}");
  EXPECT_EQ(base->open_file("..", {}).error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(base->open_file("a\\b", {}).error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(base->query_entry("nothing")->kind, EntryKind::kMissing);

  auto tmp = base->open_file("f.tmp", {FileAccess::kWrite, FileDisposition::kCreateAlways});
  ASSERT_TRUE(tmp.ok());
  ASSERT_TRUE(tmp->write_all("[1]").ok());
  ASSERT_TRUE(tmp->close().ok());
  auto replaced = base->replace_file("f.tmp", "f.json");
  ASSERT_TRUE(replaced.ok()) << replaced.error().text();
  EXPECT_EQ(base->read_file_bounded("f.json", 10).value_or(""), "[1]");

  ASSERT_TRUE(base->create_or_open_subdirectory("three").ok());
  auto names = base->list();
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"f.json", "three"}));
  EXPECT_EQ(base->remove_file("three").error().kind, IoErrorKind::kIsDirectory);
  ASSERT_TRUE(base->remove_file("f.json").ok());
  EXPECT_EQ(base->remove_file("f.json").error().kind, IoErrorKind::kNotFound);

  EXPECT_FALSE(remove_empty_directory(at("one")).ok()) << "not empty";
  // On Windows a folder still open is only marked for deletion, and its
  // parent is not empty until the handle closes.
  base = Directory();
  ASSERT_TRUE(remove_directory_tree(at("one")).ok());
  EXPECT_FALSE(query_entry(at("one"))->exists());
}

TEST_F(FileSystemContract, APinnedChainHoldsItsFoldersAndALockExcludes) {
  ASSERT_TRUE(platform::create_directories(at("p/q")).ok());
  {
    auto chain = pin_path_chain(at("p/q"));
    ASSERT_TRUE(chain.ok()) << chain.error().text();
    EXPECT_GE(chain->size(), 3u);
  }
  EXPECT_EQ(pin_path_chain(at("p/missing")).error().kind, IoErrorKind::kNotFound);

  auto first = FileLock::acquire(at("state.lock"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = FileLock::try_acquire(at("state.lock"));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value()) << "a second handle is refused while the first holds it";
  EXPECT_EQ(first->link_count().value_or(0), 1u);
  first->release();
  auto third = FileLock::try_acquire(at("state.lock"));
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value());
}

TEST_F(FileSystemContract, AMarkedEntryKeepsItsKindAndCarriesTheTag) {
  write("file", "12345");
  ASSERT_TRUE(platform::create_directory(at("dir")).ok());
  EXPECT_EQ(set_reparse_tag(at("file"), kReparseTagMountPoint).error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(set_reparse_tag(at("missing"), kReparseTagCloud).error().kind, IoErrorKind::kNotFound);
  auto marked = set_reparse_tag(at("file"), kReparseTagCloud);
  if (!marked.ok() && testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 refuses FSCTL_SET_REPARSE_POINT for a tag that is no link's: " << marked.error().text();
  }
  ASSERT_TRUE(marked.ok()) << marked.error().text();
  ASSERT_TRUE(set_reparse_tag(at("dir"), kReparseTagCloud).ok());
  for (const char* name : {"file", "dir"}) {
    auto info = query_entry(at(name));
    ASSERT_TRUE(info.ok()) << name;
    EXPECT_EQ(info->kind, std::string_view(name) == "dir" ? EntryKind::kDirectory : EntryKind::kRegularFile);
    EXPECT_EQ(info->reparse_tag, kReparseTagCloud) << name;
    EXPECT_TRUE(info->has_reparse_attribute()) << name;
    EXPECT_FALSE(info->is_name_surrogate()) << name;
    EXPECT_FALSE(info->is_reparse_point()) << name;
  }
  EXPECT_EQ(open_for_read(at("file"))->info()->reparse_tag, kReparseTagCloud);
  EXPECT_EQ(open_directory(dir_.path())->query_entry("file")->reparse_tag, kReparseTagCloud);
  EXPECT_EQ(read_file_bounded(at("file"), 100).value_or(""), "12345");
  ASSERT_TRUE(set_reparse_tag(at("file"), kReparseTagCloud).ok());  // again: the same
  ASSERT_TRUE(set_reparse_tag(at("file"), 0).ok());
  EXPECT_EQ(query_entry(at("file"))->reparse_tag, 0u);
  EXPECT_TRUE(set_reparse_tag(at("file"), 0).ok());
  ASSERT_TRUE(set_reparse_tag(at("dir"), 0).ok());
  EXPECT_FALSE(query_entry(at("dir"))->has_reparse_attribute());
}

}  // namespace
}  // namespace ostrel::platform
