#include "ostrel/platform/file_system.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/drive_files.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class FileSystemTest : public ::testing::Test {
 protected:
  stdfs::path at(const std::string& name) const { return dir_.path() / name; }

  // A regular file, a directory, a link to each, a dangling link and a FIFO.
  void make_zoo() {
    write_file(at("file"), "12345");
    stdfs::create_directory(at("dir"));
    stdfs::create_symlink(at("file"), at("link-to-file"));
    stdfs::create_directory_symlink(at("dir"), at("link-to-dir"));
    stdfs::create_symlink(at("nowhere"), at("dangling"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  }

  TempDir dir_;
};

TEST_F(FileSystemTest, QueryEntryReportsKindWithoutFollowingLinks) {
  make_zoo();
  struct Case {
    const char* name;
    EntryKind kind;
  };
  const Case cases[] = {
      {"missing", EntryKind::kMissing},        {"file", EntryKind::kRegularFile},
      {"dir", EntryKind::kDirectory},          {"link-to-file", EntryKind::kReparsePoint},
      {"link-to-dir", EntryKind::kReparsePoint}, {"dangling", EntryKind::kReparsePoint},
      {"fifo", EntryKind::kOther},             {"file/below", EntryKind::kMissing},
  };
  for (const auto& c : cases) {
    auto info = query_entry(at(c.name));
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().message;
    EXPECT_EQ(info->kind, c.kind) << c.name;
    EXPECT_EQ(is_reparse_point(at(c.name)), c.kind == EntryKind::kReparsePoint) << c.name;
  }
  auto file = query_entry(at("file"));
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->link_count, 1u);
  EXPECT_NE(file->file_id, 0u);
  if (file->has_creation_time) {
    EXPECT_GT(file->creation_time, 116444736000000000ULL);  // after 1970
  }
}

TEST_F(FileSystemTest, ReparseTagsTellLinksFromPlaceholders) {
  make_zoo();
  EXPECT_EQ(query_entry(at("file"))->reparse_tag, 0u);
  EXPECT_FALSE(query_entry(at("file"))->has_reparse_attribute());
  for (const char* link : {"link-to-file", "link-to-dir", "dangling"}) {
    auto info = query_entry(at(link));
    EXPECT_EQ(info->reparse_tag, kReparseTagSymlink) << link;
    EXPECT_TRUE(info->is_name_surrogate()) << link;
  }
  ASSERT_TRUE(set_reparse_tag(at("file"), kReparseTagCloud).ok());
  ASSERT_TRUE(set_reparse_tag(at("dir"), kReparseTagCloud).ok());
  for (const char* name : {"file", "dir"}) {
    auto info = query_entry(at(name));
    EXPECT_EQ(info->reparse_tag, kReparseTagCloud) << name;
    EXPECT_TRUE(info->has_reparse_attribute()) << name;
    EXPECT_FALSE(info->is_name_surrogate()) << name;
    EXPECT_FALSE(info->is_reparse_point()) << name;
  }
  // Through a handle and relative to a directory the same.
  EXPECT_EQ(open_for_read(at("file"))->info()->reparse_tag, kReparseTagCloud);
  EXPECT_EQ(open_directory(dir_.path())->query_entry("file")->reparse_tag, kReparseTagCloud);
  EXPECT_EQ(read_file_bounded(at("file"), 100).value(), "12345");

  EXPECT_EQ(set_reparse_tag(at("file"), kReparseTagMountPoint).error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(set_reparse_tag(at("link-to-file"), kReparseTagCloud).error().kind, IoErrorKind::kReparsePoint);
  EXPECT_EQ(query_entry(at("file"))->reparse_tag, kReparseTagCloud);
  ASSERT_TRUE(set_reparse_tag(at("file"), 0).ok());
  EXPECT_EQ(query_entry(at("file"))->reparse_tag, 0u);
  EXPECT_TRUE(set_reparse_tag(at("file"), 0).ok());
}

TEST_F(FileSystemTest, RemoveEmptyDirectoryOnlyEverRemovesAnEmptyFolder) {
  make_zoo();
  write_file(at("dir/inside"), "");
  auto full = remove_empty_directory(at("dir"));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(stdfs::exists(at("dir/inside")));
  EXPECT_EQ(remove_empty_directory(at("link-to-dir")).error().kind, IoErrorKind::kReparsePoint);
  EXPECT_TRUE(stdfs::exists(at("dir")));
  EXPECT_EQ(remove_empty_directory(at("missing")).error().kind, IoErrorKind::kNotFound);
  EXPECT_FALSE(remove_empty_directory(at("file")).ok());
  stdfs::remove(at("dir/inside"));
  ASSERT_TRUE(remove_empty_directory(at("dir")).ok());
  EXPECT_FALSE(stdfs::exists(at("dir")));
}

TEST_F(FileSystemTest, WindowsFileTimeConversion) {
  EXPECT_EQ(windows_file_time(0, 0), 116444736000000000ULL);
  EXPECT_EQ(windows_file_time(1, 250), 116444736010000002ULL);
  EXPECT_EQ(windows_file_time(-11644473600LL, 0), 0u);
  EXPECT_EQ(windows_file_time(-11644473601LL, 0), 0u);

  const struct {
    std::uint64_t file_time;
    std::optional<std::uint64_t> unix_ms;
  } kBack[] = {
      {0, std::nullopt},
      {116444735999999999ULL, std::nullopt},
      {116444736000000000ULL, 0},
      {116444736000009999ULL, 0},
      {116444736000010000ULL, 1},
      {116444736010000002ULL, 1000},
      {windows_file_time(1'700'000'000, 123'456'789), 1'700'000'000'123ULL},
      {~0ULL, (~0ULL - 116444736000000000ULL) / 10'000},
  };
  for (const auto& c : kBack) EXPECT_EQ(unix_ms_of_file_time(c.file_time), c.unix_ms) << c.file_time;
}

TEST_F(FileSystemTest, OpensRefuseWhatIsNotARegularFileByName) {
  make_zoo();
  struct Case {
    const char* name;
    OpenOptions options;
    IoErrorKind kind;
  };
  const OpenOptions read{FileAccess::kRead, FileDisposition::kOpenExisting};
  const OpenOptions append{FileAccess::kAppend, FileDisposition::kOpenAlways};
  const OpenOptions create_new{FileAccess::kWrite, FileDisposition::kCreateNew};
  const OpenOptions truncate{FileAccess::kWrite, FileDisposition::kCreateAlways};
  const Case cases[] = {
      {"missing", read, IoErrorKind::kNotFound},
      {"link-to-file", read, IoErrorKind::kReparsePoint},
      {"link-to-file", append, IoErrorKind::kReparsePoint},
      {"link-to-file", truncate, IoErrorKind::kReparsePoint},
      {"dangling", append, IoErrorKind::kReparsePoint},
      {"dangling", create_new, IoErrorKind::kAlreadyExists},
      {"file", create_new, IoErrorKind::kAlreadyExists},
      {"dir", read, IoErrorKind::kIsDirectory},
      {"dir", append, IoErrorKind::kIsDirectory},
      {"fifo", append, IoErrorKind::kNotRegularFile},  // must not block either
      {"fifo", read, IoErrorKind::kNotRegularFile},
  };
  for (const auto& c : cases) {
    auto file = open_file(at(c.name), c.options);
    ASSERT_FALSE(file.ok()) << c.name;
    EXPECT_EQ(file.error().kind, c.kind) << c.name << ": " << file.error().message;
  }
  // Nothing was created through the dangling link, and the linked file kept its bytes.
  EXPECT_FALSE(stdfs::exists(at("nowhere")));
  EXPECT_EQ(read_file(at("file")), "12345");
  // Following the final link is possible when asked for.
  auto followed = open_file(at("link-to-file"), {FileAccess::kRead, FileDisposition::kOpenExisting, true});
  ASSERT_TRUE(followed.ok());
  auto text = followed->read_to_end(100);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "12345");
}

TEST_F(FileSystemTest, HandleReadsWritesSeeksAndAppends) {
  {
    auto file = open_for_append(at("log"));  // created when missing
    ASSERT_TRUE(file.ok()) << file.error().message;
    ASSERT_TRUE(file->write_all(std::string_view("one\n")).ok());
    ASSERT_TRUE(file->close().ok());
  }
  {
    auto file = open_for_append(at("log"));  // never truncates
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write_all(std::string_view("two\n")).ok());
    ASSERT_TRUE(file->flush_to_disk().ok());
  }
  EXPECT_EQ(read_file(at("log")), "one\ntwo\n");

  auto file = open_for_read(at("log"));
  ASSERT_TRUE(file.ok());
  auto size = file->size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 8u);
  auto info = file->info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->kind, EntryKind::kRegularFile);
  EXPECT_EQ(info->file_id, query_entry(at("log"))->file_id);
  ASSERT_TRUE(file->seek(4).ok());
  std::uint8_t buf[16];
  auto n = file->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "two\n");
  n = file->read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  auto truncated = create_or_truncate_file(at("log"));
  ASSERT_TRUE(truncated.ok());
  EXPECT_EQ(*truncated->size(), 0u);
}

TEST_F(FileSystemTest, ReadFileBoundedRefusesEachKindDistinctly) {
  make_zoo();
  struct Case {
    const char* name;
    std::uint64_t bound;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"file", 4, IoErrorKind::kTooLarge},       {"link-to-file", 100, IoErrorKind::kReparsePoint},
      {"dangling", 100, IoErrorKind::kReparsePoint}, {"dir", 100, IoErrorKind::kIsDirectory},
      {"fifo", 100, IoErrorKind::kNotRegularFile}, {"missing", 100, IoErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto bytes = read_file_bounded(at(c.name), c.bound);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().kind, c.kind) << c.name << ": " << bytes.error().message;
  }
  auto exact = read_file_bounded(at("file"), 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "12345");
  auto whole = read_whole_file(at("link-to-file"));
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "12345");
}

TEST_F(FileSystemTest, ReplaceKeepsOldContentUntilTheRename) {
  write_file(at("state.json"), "old");
  write_file(at("state.1.tmp"), "new");
  EXPECT_EQ(read_file(at("state.json")), "old");
  const auto before = query_entry(at("state.1.tmp"))->file_id;
  ASSERT_TRUE(replace_file(at("state.1.tmp"), at("state.json")).ok());
  EXPECT_EQ(read_file(at("state.json")), "new");
  EXPECT_EQ(query_entry(at("state.json"))->file_id, before);  // moved, not copied
  EXPECT_FALSE(stdfs::exists(at("state.1.tmp")));

  // Over a directory the move fails and both stay as they were.
  stdfs::create_directory(at("taken"));
  write_file(at("x.tmp"), "x");
  auto st = replace_file(at("x.tmp"), at("taken"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kIsDirectory);
  EXPECT_EQ(read_file(at("x.tmp")), "x");
}

TEST_F(FileSystemTest, ReplaceNeverLeavesTheTargetMissing) {
  write_file(at("target"), "v0");
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto info = query_entry(at("target"));
      if (info.ok() && !info->exists()) missing.fetch_add(1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    write_file(at("target.tmp"), "v" + std::to_string(i));
    ASSERT_TRUE(replace_file(at("target.tmp"), at("target")).ok());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(FileSystemTest, PublishNoReplaceRefusesAnExistingTarget) {
  write_file(at("key.json"), "first");
  write_file(at("key.tmp"), "second");
  auto st = publish_no_replace(at("key.tmp"), at("key.json"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kAlreadyExists);
  EXPECT_EQ(read_file(at("key.json")), "first");
  EXPECT_EQ(read_file(at("key.tmp")), "second");

  // A dangling link counts as an existing name too.
  stdfs::create_symlink(at("elsewhere"), at("linked.json"));
  st = publish_no_replace(at("key.tmp"), at("linked.json"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kAlreadyExists);
  EXPECT_FALSE(stdfs::exists(at("elsewhere")));

  ASSERT_TRUE(publish_no_replace(at("key.tmp"), at("fresh.json")).ok());
  EXPECT_EQ(read_file(at("fresh.json")), "second");
  EXPECT_FALSE(stdfs::exists(at("key.tmp")));
}

TEST_F(FileSystemTest, PublishNoReplaceRaceHasExactlyOneWinner) {
  constexpr int kPublishers = 8;
  for (int round = 0; round < 10; ++round) {
    const auto target = at("race-" + std::to_string(round));
    for (int i = 0; i < kPublishers; ++i) write_file(at("cand-" + std::to_string(i)), std::to_string(i));
    std::atomic<int> go{0};
    std::vector<int> outcome(kPublishers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPublishers; ++i) {
      threads.emplace_back([&, i] {
        go.fetch_add(1);
        while (go.load() < kPublishers) {
        }
        auto st = publish_no_replace(at("cand-" + std::to_string(i)), target);
        outcome[i] = st.ok() ? 1 : (st.error().kind == IoErrorKind::kAlreadyExists ? 0 : 2);
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0, winner = -1;
    for (int i = 0; i < kPublishers; ++i) {
      EXPECT_NE(outcome[i], 2);
      if (outcome[i] == 1) {
        ++winners;
        winner = i;
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(read_file(target), std::to_string(winner));
  }
}

TEST_F(FileSystemTest, RemoveFileDistinguishesMissingAndNeverFollows) {
  make_zoo();
  auto st = remove_file(at("missing"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kNotFound);
  st = remove_file(at("dir"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kIsDirectory);
  ASSERT_TRUE(remove_file(at("link-to-file")).ok());
  EXPECT_EQ(read_file(at("file")), "12345");
  ASSERT_TRUE(remove_file(at("file")).ok());
  EXPECT_FALSE(stdfs::exists(at("file")));
}

TEST_F(FileSystemTest, ListDirectoryNamesEveryEntryOnce) {
  make_zoo();
  auto names = list_directory(dir_.path());
  ASSERT_TRUE(names) << names.error().text();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"dangling", "dir", "fifo", "file", "link-to-dir", "link-to-file"}));

  auto empty = list_directory(at("dir"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto missing = list_directory(at("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::kNotFound);
  EXPECT_FALSE(list_directory(at("file")));
}

TEST_F(FileSystemTest, CreateDirectoriesBelowRefusesLinksOnTheWay) {
  TempDir outside;
  stdfs::create_directory_symlink(outside.path(), at("linked"));
  write_file(at("plain"), "");
  struct Case {
    const char* below;
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"linked", IoErrorKind::kReparsePoint},
      {"a/linked-deeper", IoErrorKind::kReparsePoint},  // a link one level down
      {"linked/sub", IoErrorKind::kReparsePoint},
      {"plain/sub", IoErrorKind::kNotFound},
  };
  stdfs::create_directory(at("a"));
  stdfs::create_directory_symlink(outside.path(), at("a/linked-deeper"));
  for (const auto& c : cases) {
    auto dir = create_directories_below(dir_.path(), c.below);
    ASSERT_FALSE(dir.ok()) << c.below;
    EXPECT_EQ(dir.error().kind, c.kind) << c.below << ": " << dir.error().message;
  }
  EXPECT_TRUE(stdfs::is_empty(outside.path()));

  auto made = create_directories_below(dir_.path(), "x/y/z");
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(stdfs::is_directory(at("x/y/z")));
  auto again = create_directories_below(dir_.path(), "x/y/z");  // existing is fine
  ASSERT_TRUE(again.ok());
  auto file = again->open_file("f", {FileAccess::kAppend, FileDisposition::kOpenAlways});
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write_all(std::string_view("hi")).ok());
  EXPECT_EQ(read_file(at("x/y/z/f")), "hi");
}

TEST_F(FileSystemTest, DirectoryRelativeOpensTakeSingleNamesOnly) {
  make_zoo();
  auto dir = open_directory(dir_.path());
  ASSERT_TRUE(dir.ok());
  for (const char* bad : {"", ".", "..", "dir/x", "../file"}) {
    auto file = dir->open_file(bad, {});
    ASSERT_FALSE(file.ok()) << bad;
    EXPECT_EQ(file.error().kind, IoErrorKind::kInvalidInput) << bad;
  }
  auto linked = dir->open_file("link-to-file", {FileAccess::kRead, FileDisposition::kOpenExisting, true});
  ASSERT_FALSE(linked.ok());  // relative opens never follow, whatever the options say
  EXPECT_EQ(linked.error().kind, IoErrorKind::kReparsePoint);
  auto sub = dir->open_subdirectory("link-to-dir");
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().kind, IoErrorKind::kReparsePoint);
  auto entry = dir->query_entry("dangling");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->kind, EntryKind::kReparsePoint);
  auto top = open_directory(at("link-to-dir"));
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().kind, IoErrorKind::kReparsePoint);
  EXPECT_TRUE(open_directory(at("link-to-dir"), /*follow_final_link=*/true).ok());
}

TEST_F(FileSystemTest, DirectoryHandleListsReadsMovesAndRemovesItsOwnEntries) {
  make_zoo();
  auto dir = open_directory(dir_.path());
  ASSERT_TRUE(dir.ok());
  auto names = dir->list();
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"dangling", "dir", "fifo", "file", "link-to-dir", "link-to-file"}));

  EXPECT_EQ(dir->read_file_bounded("file", 5).value_or(""), "12345");
  const struct {
    const char* name;
    IoErrorKind kind;
  } refused[] = {{"file", IoErrorKind::kTooLarge},        {"link-to-file", IoErrorKind::kReparsePoint},
                 {"fifo", IoErrorKind::kNotRegularFile},  {"dir", IoErrorKind::kIsDirectory},
                 {"missing", IoErrorKind::kNotFound}};
  for (const auto& r : refused) {
    auto read = dir->read_file_bounded(r.name, 4);
    ASSERT_FALSE(read.ok()) << r.name;
    EXPECT_EQ(read.error().kind, r.kind) << r.name;
  }

  write_file(at("new"), "new bytes");
  ASSERT_TRUE(dir->replace_file("new", "file").ok());
  EXPECT_EQ(read_file(at("file")), "new bytes");
  EXPECT_FALSE(stdfs::exists(at("new")));
  // Removing a link removes the link; the entry it names stays.
  ASSERT_TRUE(dir->remove_file("link-to-file").ok());
  EXPECT_TRUE(stdfs::exists(at("file")));
  EXPECT_EQ(dir->remove_file("link-to-file").error().kind, IoErrorKind::kNotFound);
  EXPECT_EQ(dir->remove_file("dir/x").error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(dir->replace_file("file", "../escape").error().kind, IoErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace ostrel::platform

namespace ostrel::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(FileSystemShares, APinnedChainCannotBeMovedRemovedOrSwapped) {
  testing::ScopedHostRoot host;
  const stdfs::path a = host.root() / "a";
  stdfs::create_directories(a / "b" / "side");
  testing::write_file(a / "b" / "f", "f");
  testing::write_file(host.root() / "other", "o");
  auto pinned = pin_path_chain(a / "b" / "f");
  ASSERT_TRUE(pinned.ok()) << pinned.error().message;
  std::size_t components = 1;
  for (const auto& part : (a / "b" / "f").relative_path()) components += part.empty() ? 0 : 1;
  EXPECT_EQ(pinned->size(), components);

  const std::vector<std::pair<const char*, Status<IoError>>> refused = {
      {"move a folder of it", publish_no_replace(a, host.root() / "a2")},
      {"move its last folder", publish_no_replace(a / "b", a / "b2")},
      {"move the pinned file", replace_file(a / "b" / "f", a / "g")},
      {"replace the pinned file", replace_file(host.root() / "other", a / "b" / "f")},
      {"remove the pinned file", remove_file(a / "b" / "f")},
  };
  for (const auto& [label, outcome] : refused) {
    ASSERT_FALSE(outcome.ok()) << label;
    EXPECT_EQ(outcome.error().kind, IoErrorKind::kSharingViolation) << label;
  }
  // Beside the chain nothing is held.
  EXPECT_TRUE(publish_no_replace(a / "b" / "side", a / "b" / "side2").ok());
  EXPECT_TRUE(remove_empty_directory(a / "b" / "side2").ok());
  EXPECT_EQ(testing::read_file(a / "b" / "f"), "f");

  // Nothing is pinned through a link, a missing entry or a file.
  stdfs::create_directory_symlink(a, host.root() / "via");
  const std::vector<std::pair<stdfs::path, IoErrorKind>> failures = {
      {host.root() / "via" / "b", IoErrorKind::kReparsePoint},
      {a / "missing" / "f", IoErrorKind::kNotFound},
      {a / "b" / "f" / "below", IoErrorKind::kNotFound},
  };
  for (const auto& [path, kind] : failures) {
    auto failed = pin_path_chain(path);
    ASSERT_FALSE(failed.ok()) << path;
    EXPECT_EQ(failed.error().kind, kind) << path;
  }
  pinned->close();
  EXPECT_TRUE(publish_no_replace(a, host.root() / "a2").ok());
}

TEST(FileSystemShares, OpensObeyAHandleThatDeniesTheirAccess) {
  testing::ScopedHostRoot host;
  const stdfs::path file = host.program_data() / "held.txt";
  testing::write_file(file, "kept");
  auto held = drive_files::create_file(u"C:\\ProgramData\\held.txt", drive_files::kFileGenericWrite,
                                       drive_files::kShareRead, drive_files::kOpenExisting, 0);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_TRUE(open_for_read(file).ok());
  for (const FileDisposition disposition : {FileDisposition::kOpenExisting, FileDisposition::kCreateAlways,
                                            FileDisposition::kOpenAlways}) {
    auto writer = open_file(file, {FileAccess::kWrite, disposition});
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.error().kind, IoErrorKind::kSharingViolation);
  }
  auto folder = open_directory(host.program_data());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->open_file("held.txt", {FileAccess::kAppend, FileDisposition::kOpenAlways}).error().kind,
            IoErrorKind::kSharingViolation);
  EXPECT_EQ(folder->remove_file("held.txt").error().kind, IoErrorKind::kSharingViolation);
  EXPECT_EQ(testing::read_file(file), "kept");  // nothing truncated
  held->close();
  EXPECT_TRUE(create_or_truncate_file(file).ok());
  EXPECT_EQ(testing::read_file(file), "");
}

}  // namespace
}  // namespace ostrel::platform
