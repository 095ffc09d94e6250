#include "file_transfer/windows_file_system.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/json_writer.hpp"
#include "file_transfer/transfer_codes.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "transfer_disk.hpp"

namespace ostrel::service::file_transfer {
namespace {

namespace fs = std::filesystem;
using testing::chunk_of;
using testing::content;
using testing::digest;
using testing::TransferDisk;

const std::string kFile = "0123456789ABCDEF0123456789abcdef";
const std::string kLower = "0123456789abcdef0123456789abcdef";
const std::string kOperation = "fedcba9876543210fedcba9876543210";

class TransferFilesTest : public TransferDisk {
 protected:
  void SetUp() override {
    TransferDisk::SetUp();
    fs::create_directories(d() / "In");
  }
  WindowsFileSystem files() const { return WindowsFileSystem(roots()); }
  fs::path part() const { return d() / "In" / (".ostrel-" + kLower + ".part"); }
  fs::path meta() const { return d() / "In" / (".ostrel-" + kLower + ".meta"); }

  // Writes every byte from the upload's resume offset in `step`-byte chunks.
  void write_rest(UploadFile& up, const std::vector<std::uint8_t>& bytes, std::size_t step = kMaxChunkPayload) {
    for (std::uint64_t at = up.resume_offset(); at < bytes.size();) {
      const std::size_t n = std::min<std::size_t>(step, bytes.size() - at);
      auto r = up.write_chunk(chunk_of(kLower, bytes, at, n));
      ASSERT_TRUE(r.ok()) << r.error();
      at += n;
    }
  }
  PublishAuthorization allow(int* reauthorized = nullptr) const {
    PublishAuthorization a;
    a.keep_going = [] { return true; };
    a.reauthorize = [reauthorized](std::chrono::milliseconds) -> Status<std::string> {
      if (reauthorized) ++*reauthorized;
      return {};
    };
    a.expires_at_ms = core::unix_now_ms(*core::system_clocks().wall) + 60'000;
    return a;
  }
};

TEST_F(TransferFilesTest, PagesFollowTheRawListingWithCursorAndLimit) {
  for (int i = 0; i < 8; ++i) std::ofstream(d() / "In" / ("f" + std::to_string(i))) << i;
  std::ofstream(part()) << "p";
  std::ofstream(meta()) << "m";
  auto dir = files().safe_directory_for_path("D:\\In", false);
  std::vector<std::string> raw;
  const auto entries = dir->entries();
  ASSERT_TRUE(entries.ok());
  for (const auto& e : *entries) raw.push_back(e.name);
  ASSERT_EQ(raw.size(), 10u);
  auto shown = [&](std::size_t from, std::size_t to) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < to; ++i) {
      if (!raw[i].starts_with(".ostrel-")) out.push_back(raw[i]);
    }
    return out;
  };
  auto names = [](const DirectoryPage& p) {
    std::vector<std::string> out;
    for (const auto& e : p.entries) out.push_back(e.name);
    return out;
  };
  struct Case {
    std::optional<std::string> cursor;
    std::uint16_t limit;
    std::size_t from, to;
    std::optional<std::string> next;
  } cases[] = {
      {"5", 2, 5, 7, "7"},       {"+8", 2, 8, 10, std::nullopt}, {std::nullopt, 0, 0, 1, "1"},
      {"12", 5, 10, 10, std::nullopt}, {"0", 300, 0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    auto page = files().list_directory("d:/In/", c.cursor, c.limit, kMaxMessageBytes);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(names(*page), shown(c.from, c.to)) << c.cursor.value_or("none");
    EXPECT_EQ(page->next_cursor, c.next) << c.cursor.value_or("none");
  }
  for (const char* bad : {"-1", "", "+", "1x", "99999999999999999999"}) {
    EXPECT_EQ(files().list_directory("D:\\In", std::string(bad), 2, kMaxMessageBytes).error(), codes::kInvalidCursor);
  }
  auto page = files().list_directory("D:\\In", std::nullopt, 256, kMaxMessageBytes);
  ASSERT_FALSE(page->entries.empty());
  EXPECT_EQ(page->entries[0].path, "D:\\In\\" + page->entries[0].name);
  EXPECT_EQ(page->skipped, 2u);
}

TEST_F(TransferFilesTest, ABadNameIsSkippedAndLongNamesPageToTheEndWithinTheBudget) {
  std::ofstream(d() / "In" / "aux.txt") << "x";
  std::set<std::string> made;
  for (int i = 0; i < 300; ++i) {
    std::string name = std::to_string(i) + "-" + std::string(200, 'n');
    std::ofstream(d() / "In" / name) << "x";
    made.insert(name);
  }
  const std::size_t budget = 60000;
  std::set<std::string> listed;
  std::optional<std::string> cursor;
  std::uint64_t skipped = 0;
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 50);
    auto page = files().list_directory("D:\\In", cursor, 256, budget);
    ASSERT_TRUE(page.ok()) << page.error();
    std::size_t bytes = 0;
    for (const auto& e : page->entries) {
      bytes += write_transfer_json(directory_entry_value(e))->size() + 1;
      EXPECT_TRUE(listed.insert(e.name).second);
    }
    EXPECT_LE(bytes, budget + 1);
    skipped += page->skipped;
    if (!page->next_cursor) break;
    cursor = page->next_cursor;
  }
  EXPECT_EQ(listed, made);
  EXPECT_EQ(skipped, 1u);  // aux.txt
  // A budget smaller than any entry skips them all but still ends.
  auto tiny = files().list_directory("D:\\In", std::nullopt, 256, 10);
  ASSERT_TRUE(tiny.ok());
  EXPECT_TRUE(tiny->entries.empty());
}

TEST_F(TransferFilesTest, DownloadsHashTheWholeFileAndStartAtTheOffset) {
  const auto bytes = content(200'000, 1);
  ostrel::testing::write_file(d() / "In" / "big.bin", std::string(bytes.begin(), bytes.end()));
  int asked = 0;
  auto dl = files().open_download("D:\\In\\big.bin", 200'000, [&] { return ++asked > 0; });
  ASSERT_TRUE(dl.ok()) << dl.error();
  EXPECT_EQ(dl->size, 200'000u);
  EXPECT_EQ(dl->sha256, digest(bytes));
  EXPECT_GE(asked, 4);  // at least once a read of the four
  std::uint8_t one;
  EXPECT_EQ(*platform::drive_files::read_file(dl->file, {&one, 1}), 0u);  // positioned at the end
  dl->file.close();
  EXPECT_EQ(files().open_download("D:\\In\\big.bin", 200'001, nullptr).error(), codes::kInvalidOffset);
  EXPECT_EQ(files().open_download("D:\\In\\big.bin", 0, [] { return false; }).error(),
            codes::kAuthorizationExpiredOrCancelled);
  // A file held open for writing: the read open shares reading only.
  auto writer = platform::drive_files::create_file(u"D:\\In\\big.bin", platform::drive_files::kFileWriteData,
                                                   platform::drive_files::kShareRead | platform::drive_files::kShareWrite,
                                                   platform::drive_files::kOpenExisting, 0);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(files().open_download("D:\\In\\big.bin", 0, nullptr).error(), codes::kPathUnavailable);
}

TEST_F(TransferFilesTest, AnUploadIsDurableEveryMebibyteAndPublishedWithoutItsPartialFiles) {
  const auto bytes = content(3 * 1048576 + 100, 2);
  EXPECT_EQ(files().begin_upload("D:\\In\\up.bin", kFile, bytes.size(), digest(bytes), 4096, std::nullopt).error(),
            codes::kResumeStateMissing);
  auto up = files().begin_upload("D:\\In\\up.bin", kFile, bytes.size(), digest(bytes), 0, std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_TRUE(hidden(u"D:\\In\\.ostrel-" + std::u16string(kLower.begin(), kLower.end()) + u".part"));
  EXPECT_TRUE(hidden(u"D:\\In\\.ostrel-" + std::u16string(kLower.begin(), kLower.end()) + u".meta"));
  EXPECT_EQ(ostrel::testing::read_file(meta()),
            R"({"path":"D:\\In\\up.bin","sha256":")" + digest(bytes) + R"(","size":3145828})");

  // 1048575 bytes in small chunks: nothing acknowledged; the next byte makes it due.
  std::uint64_t at = 0;
  while (at < 1048575) {
    const std::size_t n = std::min<std::uint64_t>(50'000, 1048575 - at);
    auto r = up->write_chunk(chunk_of(kLower, bytes, at, n));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    at += n;
  }
  EXPECT_FALSE(up->write_chunk(chunk_of(kLower, bytes, 0, 100))->has_value());  // a repeat, not yet flushed
  EXPECT_EQ(*up->write_chunk(chunk_of(kLower, bytes, at, 1)), std::optional<std::uint64_t>(1048576));
  at += 1;
  EXPECT_EQ(*up->write_chunk(chunk_of(kLower, bytes, 0, 100)), std::optional<std::uint64_t>(1048576));
  EXPECT_EQ(up->write_chunk(chunk_of(kLower, bytes, at + 1, 10)).error(), codes::kUnexpectedChunkOffset);
  EXPECT_EQ(up->write_chunk(chunk_of(kLower, bytes, at - 5, 10)).error(), codes::kUnexpectedChunkOffset);
  std::optional<std::uint64_t> last;
  while (at < bytes.size()) {
    const std::size_t n = std::min<std::uint64_t>(kMaxChunkPayload, bytes.size() - at);
    auto r = up->write_chunk(chunk_of(kLower, bytes, at, n));
    ASSERT_TRUE(r.ok());
    if (r->has_value()) last = *r;
    at += n;
  }
  EXPECT_EQ(last, bytes.size());  // the final chunk is always acknowledged
  EXPECT_EQ(up->io_stats().sync_data_count, up->io_stats().durable_ack_count);
  auto done = std::move(*up).finish(std::nullopt, allow());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->sha256, digest(bytes));
  EXPECT_EQ(ostrel::testing::read_file(d() / "In" / "up.bin").size(), bytes.size());
  EXPECT_FALSE(hidden(u"D:\\In\\up.bin"));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
  EXPECT_EQ(files().begin_upload("D:\\In\\up.bin", kFile, bytes.size(), digest(bytes), 0, std::nullopt).error(),
            codes::kDestinationExists);
}

TEST_F(TransferFilesTest, StartsAndResumesByWhatTheDiskHolds) {
  const auto bytes = content(100'000, 3);
  const std::string sha = digest(bytes);
  auto begin = [&](std::uint64_t offset, const std::optional<std::string>& op = std::nullopt) {
    return files().begin_upload("D:\\In\\r.bin", kFile, bytes.size(), sha, offset, op);
  };
  {
    auto up = begin(0);
    ASSERT_TRUE(up.ok());
    ASSERT_TRUE(up->write_chunk(chunk_of(kLower, bytes, 0, 30'000)).ok());
  }
  // Dropped without finishing: the next start resumes at the data file's length, whatever the browser says.
  auto resumed = begin(77);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->resume_offset(), 30'000u);
  resumed = fail(std::string());

  struct Case {
    const char* name;
    std::string sidecar;
    std::optional<std::string> op;
    std::string_view code;
    bool files_stay;
  } cases[] = {
      {"not JSON", "{", std::nullopt, codes::kResumeMetadataInvalid, false},
      {"another upload", R"({"path":"D:\\In\\r.bin","sha256":")" + std::string(64, '0') + R"(","size":100000})",
       std::nullopt, codes::kResumeMetadataMismatch, true},
      {"constrained, another upload", R"({"path":"D:\\In\\other","sha256":")" + sha + R"(","size":100000})",
       kOperation, codes::kResumeMetadataMismatch, true},
  };
  for (const auto& c : cases) {
    ostrel::testing::write_file(part(), std::string(10, 'x'));
    ostrel::testing::write_file(meta(), c.sidecar);
    EXPECT_EQ(begin(0, c.op).error(), c.code) << c.name;
    EXPECT_EQ(fs::exists(part()) && fs::exists(meta()), c.files_stay) << c.name;
  }
  // One of the two alone is removed and the upload starts afresh.
  fs::remove(meta());
  ostrel::testing::write_file(part(), std::string(10, 'x'));
  auto fresh = begin(0);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->resume_offset(), 0u);
  fresh = fail(std::string());
  // A data file longer than the upload.
  ostrel::testing::write_file(part(), std::string(bytes.size() + 1, 'x'));
  EXPECT_EQ(begin(0).error(), codes::kResumeFileInvalid);
  // Stale files go before they are looked for.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7 + 1);
  ostrel::testing::write_file(part(), std::string(10, 'x'));
  fs::last_write_time(part(), old);
  fs::last_write_time(meta(), old);
  EXPECT_EQ(begin(10).error(), codes::kResumeStateMissing);
  // Malformed values.
  EXPECT_EQ(files().begin_upload("D:\\In\\r.bin", "xyz", 1, sha, 0, std::nullopt).error(), codes::kInvalidTransferMetadata);
  EXPECT_EQ(files().begin_upload("D:\\In\\r.bin", kFile, 1, sha, 2, std::nullopt).error(), codes::kInvalidTransferMetadata);
  EXPECT_EQ(files().begin_upload("D:\\In\\r.bin", kFile, 1, sha, 0, kOperation.substr(1)).error(),
            codes::kInvalidTransferMetadata);
  EXPECT_EQ(files().begin_upload("D:\\", kFile, 1, sha, 0, std::nullopt).error(), codes::kInvalidPath);
  // A folder by the name is a taken name.
  EXPECT_EQ(files().begin_upload("D:\\In\\", kFile, 1, sha, 0, std::nullopt).error(), codes::kDestinationExists);
}

TEST_F(TransferFilesTest, ANameTakenBeforeFinishKeepsTheDataHidden) {
  const auto bytes = content(5000, 4);
  auto up = files().begin_upload("D:\\In\\late.bin", kFile, bytes.size(), digest(bytes), 0, std::nullopt);
  ASSERT_TRUE(up.ok());
  write_rest(*up, bytes);
  std::ofstream(d() / "In" / "LATE.bin") << "someone else";
  auto done = std::move(*up).finish(std::nullopt, allow());
  EXPECT_EQ(done.error(), codes::kDestinationPublishFailed);
  EXPECT_EQ(ostrel::testing::read_file(d() / "In" / "LATE.bin"), "someone else");
  EXPECT_TRUE(fs::exists(part()));
  EXPECT_TRUE(hidden(u"D:\\In\\.ostrel-" + std::u16string(kLower.begin(), kLower.end()) + u".part"));

  // A wrong digest is found at finish.
  fs::remove(part());
  fs::remove(meta());
  auto wrong = files().begin_upload("D:\\In\\w.bin", kFile, bytes.size(), std::string(64, 'a'), 0, std::nullopt);
  ASSERT_TRUE(wrong.ok());
  write_rest(*wrong, bytes);
  EXPECT_EQ(std::move(*wrong).finish(std::nullopt, allow()).error(), codes::kTransferHashMismatch);
  // Bytes proven wrong are not kept to be resumed: a resume finds nothing.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(meta()));
  EXPECT_EQ(files().begin_upload("D:\\In\\w.bin", kFile, bytes.size(), std::string(64, 'a'), 1000, std::nullopt).error(),
            codes::kResumeStateMissing);
}

// What the folder holds on disk: each file's name and content.
std::map<std::string, std::string> folder_content(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    out[e.path().filename().string()] = ostrel::testing::read_file(e.path());
  }
  return out;
}

// Published under the name of one of the agent's partial files, an upload
// would be hidden from the listing, taken for the partial file of the next
// upload with that file id, and removed a week on by any upload's clean-up.
// Such a name is refused, so nothing of the folder is lost.
TEST_F(TransferFilesTest, AnUploadNamedLikeAPartialFileIsRefusedAndNothingIsLost) {
  const auto bytes = content(3000, 7);
  const std::string other_id(32, 'e');
  const auto age_everything = [&] {
    for (const auto& e : fs::directory_iterator(d() / "In")) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    }
  };
  struct Case {
    const char* loss;
    std::string name;
    std::function<void()> then;
    bool listing_shows_all;
  } cases[] = {
      {"hidden from the listing", ".ostrel-" + kLower + ".part", [] {}, true},
      {"taken by the next start with its file id", ".ostrel-" + kLower + ".part",
       [&] { ASSERT_TRUE(files().begin_upload("D:\\In\\next.bin", kFile, 10, std::string(64, 'a'), 0, std::nullopt).ok()); },
       false},
      {"removed by an unrelated upload's clean-up", ".ostrel-" + kLower + ".meta",
       [&] {
         age_everything();
         ASSERT_TRUE(files().begin_upload("D:\\In\\else.bin", std::string(32, 'c'), 10, std::string(64, 'a'), 0,
                                          std::nullopt).ok());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    fs::remove_all(d() / "In");
    fs::create_directories(d() / "In");
    std::ofstream(d() / "In" / "kept.txt") << "kept";
    auto up = files().begin_upload("D:\\In\\" + c.name, other_id, bytes.size(), digest(bytes), 0, std::nullopt);
    EXPECT_EQ(up.ok() ? std::string("accepted") : up.error(), codes::kInvalidPath);
    if (up.ok()) {
      write_rest(*up, bytes);
      EXPECT_TRUE(std::move(*up).finish(std::nullopt, allow()).ok());
    }
    const auto before = folder_content(d() / "In");
    c.then();
    const auto after = folder_content(d() / "In");
    for (const auto& [name, data] : before) {
      EXPECT_TRUE(after.contains(name) && after.at(name) == data) << name;
    }
    if (c.listing_shows_all) {
      auto page = files().list_directory("D:\\In", std::nullopt, 256, kMaxMessageBytes);
      ASSERT_TRUE(page.ok());
      EXPECT_EQ(page->entries.size(), after.size());
    }
  }
}

// A disk that fills while a chunk is written fails that chunk and keeps the
// upload as it stood; the same chunk, sent again once there is room, goes on.
TEST_F(TransferFilesTest, AChunkThatDoesNotFitTheDiskFailsAndTheUploadGoesOnWithIt) {
  const auto bytes = content(3 * 40'000, 8);
  auto up = files().begin_upload("D:\\In\\full.bin", kFile, bytes.size(), digest(bytes), 0, std::nullopt);
  ASSERT_TRUE(up.ok()) << up.error();
  ASSERT_TRUE(up->write_chunk(chunk_of(kLower, bytes, 0, 40'000)).ok());
  platform::faults::inject("WriteFile", platform::drive_files::kErrorDiskFull);
  auto failed = up->write_chunk(chunk_of(kLower, bytes, 40'000, 40'000));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), codes::kTransferWriteFailed);
  EXPECT_EQ(fs::file_size(part()), 40'000u);
  EXPECT_EQ(up->io_stats().write_chunks, 1u);
  write_rest(*up, bytes, 40'000);
  auto done = std::move(*up).finish(std::nullopt, allow());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(ostrel::testing::read_file(d() / "In" / "full.bin"), std::string(bytes.begin(), bytes.end()));
}

TEST_F(TransferFilesTest, TheFolderMovedAndReplacedByALinkStillReceivesTheFile) {
  fs::create_directories(d() / "Trap");
  const auto bytes = content(70'000, 5);
  auto up = files().begin_upload("D:\\In\\moved.bin", kFile, bytes.size(), digest(bytes), 0, std::nullopt);
  ASSERT_TRUE(up.ok());
  write_rest(*up, bytes);
  // Another process, outside the host layer: rename the folder away, put a link in its place.
  fs::rename(d() / "In", d() / "Renamed");
  fs::create_directory_symlink(d() / "Trap", d() / "In");
  auto done = std::move(*up).finish(std::nullopt, allow());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(ostrel::testing::read_file(d() / "Renamed" / "moved.bin").size(), bytes.size());
  EXPECT_TRUE(fs::is_empty(d() / "Trap"));
}

TEST_F(TransferFilesTest, ConstrainedUploadsCommitOnceAndRepairAnUnpublishedReceipt) {
  const auto bytes = content(80'000, 6);
  const std::string sha = digest(bytes);
  auto begin = [&] { return files().begin_upload("D:\\In\\c.bin", kFile, bytes.size(), sha, 0, kOperation); };
  auto up = begin();
  ASSERT_TRUE(up.ok());
  write_rest(*up, bytes);
  PublishAuthorization refused = allow();
  refused.reauthorize = [](std::chrono::milliseconds) -> Status<std::string> { return fail(std::string("revoked")); };
  EXPECT_EQ(std::move(*up).finish(kOperation, refused).error(), "revoked");
  const std::string receipt = R"({"commit_pending":true,"operation_id":")" + kOperation + R"("})";
  EXPECT_NE(ostrel::testing::read_file(meta()).find("\n" + receipt), std::string::npos);
  EXPECT_FALSE(fs::exists(d() / "In" / "c.bin"));

  // The receipt without a published file goes back to plain and the upload resumes.
  auto again = begin();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->resume_offset(), bytes.size());
  EXPECT_EQ(ostrel::testing::read_file(meta()).find('\n'), std::string::npos);
  int reauthorized = 0;
  auto done = std::move(*again).finish(kOperation, allow(&reauthorized));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(reauthorized, 1);
  EXPECT_TRUE(fs::exists(meta()));  // the receipt stays with the published file

  // A retry after the publish: committed, no chunk taken, finished without writing.
  const auto before = fs::last_write_time(d() / "In" / "c.bin");
  auto retry = begin();
  ASSERT_TRUE(retry.ok()) << retry.error();
  EXPECT_TRUE(retry->committed());
  EXPECT_EQ(retry->resume_offset(), bytes.size());
  EXPECT_EQ(retry->write_chunk(chunk_of(kLower, bytes, 0, 10)).error(), codes::kUploadAlreadyCommitted);
  auto finished = std::move(*retry).finish(kOperation, allow(&reauthorized));
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished->sha256, sha);
  EXPECT_EQ(reauthorized, 2);
  EXPECT_EQ(fs::last_write_time(d() / "In" / "c.bin"), before);

  // The destination without its receipt, or with state left over.
  fs::remove(meta());
  EXPECT_EQ(begin().error(), codes::kCommittedUploadReceiptMissing);
  std::ofstream(part()) << "x";
  EXPECT_EQ(begin().error(), codes::kCommittedUploadStateInvalid);
  fs::remove(part());
  ostrel::testing::write_file(meta(), R"({"path":"D:\\In\\c.bin","sha256":")" + sha + R"(","size":80000})" "\n" +
                                           R"({"commit_pending":true,"operation_id":")" + std::string(32, '1') + R"("})");
  EXPECT_EQ(begin().error(), codes::kCommittedUploadReceiptMismatch);
  ostrel::testing::write_file(meta(), R"({"path":"D:\\In\\c.bin","sha256":")" + sha + R"(","size":80000})" "\n" + receipt);
  ostrel::testing::write_file(d() / "In" / "c.bin", "changed");
  EXPECT_EQ(begin().error(), codes::kCommittedUploadIntegrityFailed);
}

TEST(UploadSidecar, StatesOfItsLines) {
  const core::json::Value expected = sidecar_object("D:\\a", std::string(64, 'a'), 5);
  const std::string line1 = *core::json::write_compact(expected);
  const std::string line2 = *core::json::write_compact(commit_receipt_marker(kOperation));
  const std::optional<std::string> op = kOperation;
  struct Case {
    std::string content;
    std::optional<std::string> op;
    SidecarState state;
  } cases[] = {
      {line1, std::nullopt, SidecarState::kPlain},
      {line1 + "\n", std::nullopt, SidecarState::kPlain},
      {R"({"size":5,"sha256":")" + std::string(64, 'a') + R"(","path":"D:\\a"})", std::nullopt, SidecarState::kPlain},
      {line1 + "\n" + line2, op, SidecarState::kCommitted},
      {line1 + "\n" + line2, std::nullopt, SidecarState::kMismatch},
      {line1 + "\n" + line2 + "\n", op, SidecarState::kMismatch},
      {line1 + "\n\n", op, SidecarState::kMismatch},
      {line1 + "\n" + *core::json::write_compact(commit_receipt_marker(std::string(32, '2'))), op,
       SidecarState::kMismatch},
      {"x", std::nullopt, SidecarState::kMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_upload_sidecar(c.content, expected, c.op), c.state) << c.content;
}

}  // namespace
}  // namespace ostrel::service::file_transfer
