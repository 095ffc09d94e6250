#include "reports/device_diagnostics/archive.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/windows_event_log.hpp"
#include "support/host_source_files.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::device_diagnostics {
namespace {

const std::string T = "1734270000123";

struct Entry {
  std::string name;
  std::string content;
};

// Reads every entry back with libzip.
std::vector<Entry> read_back(const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  std::vector<Entry> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(f, content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    entries.push_back({st.name, content});
  }
  zip_close(archive);
  return entries;
}

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Every local header: DEFLATE, the fixed time, no extra field, sizes in
// the header itself (no data descriptor).
void expect_plain_local_headers(const std::vector<std::uint8_t>& b, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(le(b, at, 4), 0x04034b50u) << i;
    EXPECT_EQ(le(b, at + 6, 2) & 0x8u, 0u) << i;
    EXPECT_EQ(le(b, at + 8, 2), 8u) << i;
    EXPECT_EQ(le(b, at + 10, 2), 0u) << i;
    EXPECT_EQ(le(b, at + 12, 2), 0x0021u) << i;
    EXPECT_EQ(le(b, at + 28, 2), 0u) << i;
    at += 30 + le(b, at + 26, 2) + le(b, at + 18, 4);
  }
  EXPECT_EQ(le(b, at, 4), 0x02014b50u);  // the central directory follows
}

json::Value manifest_of(const std::vector<Entry>& entries) {
  auto v = json::parse_document(entries.back().content);
  EXPECT_TRUE(v.ok());
  return v ? *v : json::Value();
}

// Wraps the host files to lie about the log's length or fail its reads.
class FaultyFiles final : public SourceFiles {
 public:
  explicit FaultyFiles(SourceFiles& inner) : inner_(inner) {}
  std::int64_t extra_length = 0;
  bool fail_reads = false;
  bool fail_seek = false;

  Result<std::string, FileError> program_data() override { return inner_.program_data(); }
  Result<std::vector<std::string>, FileError> list_folder(std::string_view p, std::size_t n) override {
    return inner_.list_folder(p, n);
  }
  Result<std::unique_ptr<SourceFile>, FileError> open_regular(std::string_view path) override {
    auto f = inner_.open_regular(path);
    if (!f || !path.ends_with("agent.log")) return f;
    return std::unique_ptr<SourceFile>(new Wrapped(std::move(*f), *this));
  }

 private:
  struct Wrapped final : SourceFile {
    Wrapped(std::unique_ptr<SourceFile> f, FaultyFiles& o) : file(std::move(f)), owner(o) {}
    Result<std::uint64_t, FileError> length() override {
      auto n = file->length();
      if (!n) return n;
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(*n) + owner.extra_length);
    }
    Status<FileError> seek(std::uint64_t o) override {
      if (owner.fail_seek) return fail(FileError{false, "seek failed"});
      return file->seek(o);
    }
    Result<std::size_t, FileError> read(std::span<std::uint8_t> b) override {
      if (owner.fail_reads) return fail(FileError{false, "read failed"});
      return file->read(b);
    }
    std::unique_ptr<SourceFile> file;
    FaultyFiles& owner;
  };
  SourceFiles& inner_;
};

class BundleArchive : public ::testing::Test {
 protected:
  BundleArchive() : faulty_(files_) {
    std::filesystem::create_directories(log_path().parent_path());
  }
  std::filesystem::path log_path() const { return files_.host_path("C:\\ProgramData\\Ostrel\\agent.log"); }
  void write_log(std::string_view text) { std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << text; }

  struct Written {
    Result<ArchiveOutcome, std::string> outcome;
    std::vector<std::uint8_t> bytes;
  };
  Written archive(std::uint64_t window, const CancelCallback& cancelled = [] { return false; }) {
    MemorySink sink;
    auto outcome = write_archive(sink, cancelled, window, ArchiveSources{faulty_, *clock_.clocks().wall});
    return Written{std::move(outcome), std::move(sink.bytes())};
  }
  // The log's manifest record and the copied text.
  std::pair<std::string, std::string> log_result(std::uint64_t window) {
    Written w = archive(window);
    EXPECT_TRUE(w.outcome.ok()) << (w.outcome ? "" : w.outcome.error());
    if (!w.outcome) return {};
    auto entries = read_back(w.bytes);
    const json::Value manifest = manifest_of(entries);
    const json::Value& record = manifest.find("entries")->as_array().front();
    auto text = json::write_canonical(record);
    return {text ? *text : "", entries.front().name == "logs/agent.log" ? entries.front().content : "<none>"};
  }

  ostrel::testing::ScopedHostRoot host_;
  testing::HostSourceFiles files_;
  FaultyFiles faulty_;
  FakeClock clock_;
};

TEST_F(BundleArchive, EntriesInOrderWithFixedTimeAndNoExtraField) {
  write_log(T + " service started\n" + T + " token=abc\n");
  ASSERT_TRUE(platform::windows_event_log::create_channel("System"));
  Written w = archive(kRemoteLogWindow);
  ASSERT_TRUE(w.outcome.ok()) << w.outcome.error();
  EXPECT_EQ(w.outcome->files, 5u);
  EXPECT_FALSE(w.outcome->partial);
  expect_plain_local_headers(w.bytes, 5);
  auto entries = read_back(w.bytes);
  ASSERT_EQ(entries.size(), 5u);
  const char* names[] = {"logs/agent.log", "diagnostics/agent.json", "diagnostics/update.json",
                         "diagnostics/windows-events.json", "manifest.json"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(entries[i].name, names[i]);
  EXPECT_EQ(entries[0].content, T + " service started\n" + T + " [sensitive diagnostic line redacted]\n");
  EXPECT_EQ(entries[2].content.substr(0, 12), "{\n  \"note\": ");
  const json::Value manifest = manifest_of(entries);
  EXPECT_EQ(manifest.find("exporter_version")->as_string(), "0.2.132");
  EXPECT_EQ(*manifest.find("collected_at_unix_ms"), json::Value(std::uint64_t{1'700'000'000'000}));
  const auto& records = manifest.find("entries")->as_array();
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(*records[i].find("bytes"), json::Value(entries[i].content.size()));
    EXPECT_EQ(records[i].find("entry")->as_string(), names[i]);
  }
  EXPECT_EQ(entries[4].content.find("\n}"), entries[4].content.size() - 2);  // no line feed after the last line
}

TEST_F(BundleArchive, NoLogFileGivesFourEntries) {
  Written w = archive(kRemoteLogWindow);
  ASSERT_TRUE(w.outcome.ok());
  EXPECT_EQ(w.outcome->files, 4u);
  EXPECT_TRUE(w.outcome->partial);
  auto entries = read_back(w.bytes);
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(json::write_canonical(manifest_of(entries).find("entries")->as_array().front()).value(),
            R"({"entry":"logs/agent.log","reason":"missing","status":"unavailable"})");
}

TEST_F(BundleArchive, LogCopyTable) {
  const std::string a = T + " a\n";  // 16 bytes
  std::string long_ok_spaced = T + " ";  // 16384 bytes of short tokens that come back unchanged
  while (long_ok_spaced.size() < kLongestLogLine - 2) long_ok_spaced += "b ";
  long_ok_spaced += "bb";
  ASSERT_EQ(long_ok_spaced.size(), kLongestLogLine);
  const std::string long_bad = long_ok_spaced + "b";  // 16385 bytes
  struct Case {
    std::string name;
    std::string log;
    std::uint64_t window;
    std::string record;
    std::string copied;
  };
  auto rec = [](int bytes, int omitted, std::string_view reason, int source, std::string_view status) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"entry\":\"logs/agent.log\",\"omitted_lines\":" +
           std::to_string(omitted) + ",\"reason\":\"" + std::string(reason) + "\",\"source_bytes\":" +
           std::to_string(source) + ",\"status\":\"" + std::string(status) + "\"}";
  };
  const Case cases[] = {
      {"empty log", "", 100, rec(0, 0, "", 0, "included"), ""},
      {"whole log at the window", a + a, 32, rec(32, 0, "", 32, "included"), a + a},
      {"one byte over the window", a + a + "x", 32,
       rec(16, 1, "size_limit", 33, "partial"), a},  // tail starts inside the first line
      {"last line without a line feed", a + T + " b", 100, rec(16, 0, "unframed_or_incomplete_lines", 31, "partial"),
       a},
      {"line without a timestamp", "hello\n" + a, 100, rec(16, 1, "unframed_or_incomplete_lines", 22, "partial"), a},
      {"longest line kept", long_ok_spaced + "\n" + a, 1 << 20,
       rec(static_cast<int>(long_ok_spaced.size()) + 1 + 16, 0, "", static_cast<int>(long_ok_spaced.size()) + 17,
           "included"),
       long_ok_spaced + "\n" + a},
      {"overlong line omitted, next one kept", long_bad + "\n" + a, 1 << 20,
       rec(16, 1, "unframed_or_incomplete_lines", static_cast<int>(long_bad.size()) + 17, "partial"), a},
      {"output reaches the window", a + T + " token\n" + a, 60,
       rec(16, 0, "output_size_limit", 52, "partial"), a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.log);
    auto [record, copied] = log_result(c.window);
    EXPECT_EQ(record, c.record);
    EXPECT_EQ(copied, c.copied);
  }

  write_log(a + a);
  faulty_.extra_length = 5;  // the file shrank after it was measured
  EXPECT_EQ(log_result(100).first, rec(32, 0, "source_changed_during_read", 37, "partial"));
  faulty_.extra_length = 0;
  faulty_.fail_reads = true;
  EXPECT_EQ(log_result(100).first, rec(0, 0, "source_read_failed", 32, "partial"));
  faulty_.fail_reads = false;
  faulty_.fail_seek = true;
  EXPECT_EQ(log_result(100).first, R"({"entry":"logs/agent.log","reason":"could_not_seek","status":"unavailable"})");
  faulty_.fail_seek = false;
  std::filesystem::remove(log_path());
  std::filesystem::create_symlink(host_.root() / "elsewhere", log_path());
  EXPECT_EQ(log_result(100).first,
            R"({"entry":"logs/agent.log","reason":"unsafe_or_unreadable","status":"unavailable"})");
}

TEST_F(BundleArchive, CancellationAndProgramDataFailure) {
  std::string log;
  for (int i = 0; i < 2000; ++i) log += T + " line\n";  // several read buffers
  write_log(log);
  for (int calls : {1, 2, 3, 5}) {
    int seen = 0;
    Written w = archive(kRemoteLogWindow, [&] { return ++seen >= calls; });
    ASSERT_FALSE(w.outcome.ok()) << calls;
    EXPECT_EQ(w.outcome.error(), "Collection cancelled");
  }
  files_.fail_program_data = true;
  Written w = archive(kRemoteLogWindow);
  ASSERT_FALSE(w.outcome.ok());
  EXPECT_EQ(w.outcome.error(), "Windows did not provide the ProgramData folder");
}

TEST(StoredDocument, ReplacedAboveTheLimit) {
  // {"k": "<n x>"} pretty is n + 13 bytes.
  auto doc = [](std::size_t total) { return json::Value(json::Object{{"k", std::string(total - 13, 'x')}}); };
  auto kept = stored_document(doc(kLargestStoredDocument));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->bytes.size(), kLargestStoredDocument);
  EXPECT_FALSE(kept->replaced);
  auto replaced = stored_document(doc(kLargestStoredDocument + 1));
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced->replaced);
  EXPECT_EQ(replaced->bytes, kUnavailableDocument);
  EXPECT_EQ(replaced->bytes.size(), 46u);
}

TEST(CountingWriter, CountsRetriesAndFails) {
  struct Script final : ChunkWriter {
    std::vector<Result<std::size_t, WriteError>> answers;
    std::size_t next = 0;
    Result<std::size_t, WriteError> write(std::span<const std::uint8_t> bytes) override {
      if (next >= answers.size()) return bytes.size();
      return answers[next++];
    }
  };
  Script partly;
  partly.answers = {std::size_t{2}, fail(ChunkWriter::WriteError{ChunkWriter::Failure::kInterrupted, "again"})};
  CountingWriter a(partly);
  EXPECT_TRUE(a.write_all(std::string_view("hello")).ok());
  EXPECT_EQ(a.written(), 5u);
  EXPECT_TRUE(a.failed());  // an interrupted write still counts as a failure

  Script zero;
  zero.answers = {std::size_t{0}};
  CountingWriter b(zero);
  EXPECT_FALSE(b.write_all(std::string_view("x")).ok());
  EXPECT_FALSE(b.failed());

  Script broken;
  broken.answers = {fail(ChunkWriter::WriteError{ChunkWriter::Failure::kOther, "disk full"})};
  CountingWriter c(broken);
  auto s = c.write_all(std::string_view("x"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "disk full");
  EXPECT_TRUE(c.failed());
}

TEST_F(BundleArchive, CollectBundleReauthorizesAndBounds) {
  write_log(T + " service started\n");
  std::atomic<bool> stop{false};
  int authorizations = 0;
  auto bundle = collect_bundle(stop, [&] { ++authorizations; return true; }, ArchiveSources{files_, *clock_.clocks().wall},
                               *clock_.clocks().monotonic);
  ASSERT_TRUE(bundle.ok()) << bundle.error();
  EXPECT_EQ(authorizations, 2);  // once at the start (the clock stands still), once at the end
  EXPECT_EQ(read_back(bundle->bytes).size(), 5u);

  int calls = 0;
  auto revoked = collect_bundle(stop, [&] { return ++calls < 2; }, ArchiveSources{files_, *clock_.clocks().wall},
                                *clock_.clocks().monotonic);
  ASSERT_FALSE(revoked.ok());
  EXPECT_EQ(revoked.error(), "authorization_expired_or_revoked");

  core::request_stop(stop);
  auto stopped = collect_bundle(stop, [] { return true; }, ArchiveSources{files_, *clock_.clocks().wall},
                                *clock_.clocks().monotonic);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "authorization_expired_or_revoked");
  stop = false;

  // Over the bundle limit; the limit itself is fine.
  const std::size_t size = bundle->bytes.size();
  auto exact = collect_bundle(stop, [] { return true; }, ArchiveSources{files_, *clock_.clocks().wall},
                              *clock_.clocks().monotonic, BundleLimits{kRemoteLogWindow, size});
  EXPECT_TRUE(exact.ok());
  auto large = collect_bundle(stop, [] { return true; }, ArchiveSources{files_, *clock_.clocks().wall},
                              *clock_.clocks().monotonic, BundleLimits{kRemoteLogWindow, size - 1});
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error(), "diagnostic_bundle_too_large");

  // A second passes between checks: every check authorizes again.
  std::string log;
  for (int i = 0; i < 3000; ++i) log += T + " line\n";  // several read buffers
  write_log(log);
  int checks = 0;
  auto slow = collect_bundle(stop, [&] { ++checks; clock_.advance(std::chrono::seconds(1)); return true; },
                             ArchiveSources{files_, *clock_.clocks().wall}, *clock_.clocks().monotonic);
  ASSERT_TRUE(slow.ok());
  EXPECT_GE(checks, 5);
  int sub_second = 0;
  auto fast = collect_bundle(stop, [&] { ++sub_second; clock_.advance(std::chrono::milliseconds(400)); return true; },
                             ArchiveSources{files_, *clock_.clocks().wall}, *clock_.clocks().monotonic);
  ASSERT_TRUE(fast.ok());
  EXPECT_LT(sub_second, checks);

  files_.fail_program_data = true;
  auto failed = collect_bundle(stop, [] { return true; }, ArchiveSources{files_, *clock_.clocks().wall},
                               *clock_.clocks().monotonic);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "diagnostic_bundle_collection_failed");
}

}  // namespace
}  // namespace ostrel::core::device_diagnostics
