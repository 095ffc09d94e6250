#include "reports/device_diagnostics/archive.hpp"

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/json_writer.hpp"
#include "operations/authorization_recheck.hpp"
#include "reports/device_diagnostics/local_diagnostics.hpp"
#include "reports/device_diagnostics/redaction.hpp"
#include "reports/device_diagnostics/safe_io.hpp"
#include "reports/log_bundle_windows/log_bundle_windows.hpp"
#include "update/agent_version.hpp"

namespace ostrel::core::device_diagnostics {
namespace {

constexpr std::string_view kLogEntry = "logs/agent.log";
// MS-DOS date 1980-01-01 (0x0021) in the high half, time 00:00:00 in the low.
constexpr uLong kFixedDosDateTime = 0x00210000;

// ---- minizip over an ArchiveSink

struct SinkStream {
  ArchiveSink* sink;
  std::string error;
};

voidpf ZCALLBACK sink_open(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK sink_read(voidpf, voidpf, void*, uLong) { return 0; }
uLong ZCALLBACK sink_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<SinkStream*>(stream);
  auto written = s->sink->write(std::span(static_cast<const std::uint8_t*>(buf), size));
  if (!written) {
    s->error = written.error();
    return 0;
  }
  return size;
}
ZPOS64_T ZCALLBACK sink_tell(voidpf, voidpf stream) { return static_cast<SinkStream*>(stream)->sink->position(); }
long ZCALLBACK sink_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<SinkStream*>(stream);
  std::uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = s->sink->position();
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = s->sink->size();
  auto moved = s->sink->seek(base + offset);
  if (!moved) {
    s->error = moved.error();
    return -1;
  }
  return 0;
}
int ZCALLBACK sink_close(voidpf, voidpf) { return 0; }
int ZCALLBACK sink_error(voidpf, voidpf stream) { return static_cast<SinkStream*>(stream)->error.empty() ? 0 : 1; }

// One archive being written: entries are started, written and closed in turn.
class ZipWriter final : public ChunkWriter {
 public:
  explicit ZipWriter(ArchiveSink& sink) : stream_{&sink, {}} {
    functions_.zopen64_file = sink_open;
    functions_.zread_file = sink_read;
    functions_.zwrite_file = sink_write;
    functions_.ztell64_file = sink_tell;
    functions_.zseek64_file = sink_seek;
    functions_.zclose_file = sink_close;
    functions_.zerror_file = sink_error;
    functions_.opaque = &stream_;
    zip_ = zipOpen2_64("bundle.zip", APPEND_STATUS_CREATE, nullptr, &functions_);
  }
  ~ZipWriter() override {
    if (zip_ != nullptr) zipClose(zip_, nullptr);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status<std::string> opened() const {
    if (zip_ == nullptr) return fail(error_text("Could not start the ZIP archive"));
    return {};
  }

  Status<std::string> start_entry(std::string_view name) {
    if (auto s = close_entry(); !s) return s;
    zip_fileinfo info{};
    info.dosDate = kFixedDosDateTime;
    const std::string n(name);
    if (zipOpenNewFileInZip64(zip_, n.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 0) != ZIP_OK)
      return fail(error_text("Could not start the ZIP entry " + n));
    entry_open_ = true;
    return {};
  }

  Result<std::size_t, WriteError> write(std::span<const std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      if (zipWriteInFileInZip(zip_, bytes.data() + done, n) != ZIP_OK)
        return fail(WriteError{Failure::kOther, error_text("Could not write the ZIP entry")});
      done += n;
    }
    return done;
  }

  Status<std::string> write_entry(std::string_view name, std::string_view bytes) {
    if (auto s = start_entry(name); !s) return s;
    auto w = write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!w) return fail(std::move(w).error().text);
    return {};
  }

  Status<std::string> finish() {
    if (auto s = close_entry(); !s) return s;
    const int closed = zipClose(zip_, nullptr);
    zip_ = nullptr;
    if (closed != ZIP_OK) return fail(error_text("Could not finish the ZIP archive"));
    return {};
  }

 private:
  Status<std::string> close_entry() {
    if (!entry_open_) return {};
    entry_open_ = false;
    if (zipCloseFileInZip(zip_) != ZIP_OK) return fail(error_text("Could not finish the ZIP entry"));
    return {};
  }
  std::string error_text(std::string text) const {
    if (!stream_.error.empty()) text += ": " + stream_.error;
    return text;
  }

  SinkStream stream_;
  zlib_filefunc64_def functions_{};
  zipFile zip_ = nullptr;
  bool entry_open_ = false;
};

// ---- the log copy

struct LogRead {
  std::uint64_t consumed = 0;
  std::uint64_t omitted = 0;
  bool output_limit = false;
  bool incomplete = false;
};

enum class CopyFailure { kRead, kCancelled };

class LogCopy {
 public:
  LogCopy(SourceFile& file, std::uint64_t limit, bool start_in_line, std::uint64_t window, CountingWriter& out,
          const CancelCallback& cancelled)
      : file_(file), remaining_(limit), discard_(start_in_line), window_(window), out_(out), cancelled_(cancelled) {}

  Result<LogRead, CopyFailure> run() {
    std::uint8_t buffer[kLogReadBuffer];
    while (remaining_ > 0) {
      if (cancelled_()) return fail(CopyFailure::kCancelled);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, remaining_));
      auto n = file_.read(std::span(buffer, want));
      if (!n) return fail(CopyFailure::kRead);
      if (*n == 0) break;
      remaining_ -= *n;
      read_.consumed += *n;
      if (auto s = take(std::string_view(reinterpret_cast<const char*>(buffer), *n)); !s) return fail(s.error());
      if (read_.output_limit) return read_;
    }
    read_.incomplete = discard_ || !line_.empty();
    return read_;
  }

 private:
  Status<CopyFailure> take(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t feed = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, feed == std::string_view::npos ? bytes.size() : feed);
      if (!discard_) {
        if (line_.size() + piece.size() <= kLongestLogLine) {
          line_.append(piece);
        } else {
          line_.clear();
          discard_ = true;
        }
      }
      if (feed == std::string_view::npos) return {};
      bytes.remove_prefix(feed + 1);
      if (auto s = end_line(); !s) return s;
      if (read_.output_limit) return {};
    }
    return {};
  }

  Status<CopyFailure> end_line() {
    if (discard_) {
      ++read_.omitted;
    } else if (auto clean = sanitize_line(line_); !clean) {
      ++read_.omitted;
    } else if (clean->size() < window_ - total_) {
      clean->push_back('\n');
      if (!out_.write_all(*clean)) return fail(CopyFailure::kRead);
      total_ += clean->size();
    } else {
      read_.output_limit = true;
    }
    line_.clear();
    discard_ = false;
    return {};
  }

  SourceFile& file_;
  std::uint64_t remaining_;
  bool discard_;
  std::uint64_t window_;
  CountingWriter& out_;
  const CancelCallback& cancelled_;
  std::string line_;
  std::uint64_t total_ = 0;
  LogRead read_;
};

json::Value unavailable_log(std::string_view reason) {
  return json::Object{{"entry", kLogEntry}, {"reason", reason}, {"status", "unavailable"}};
}

// Appends the log entry and its record. An error ends the archive.
Status<std::string> write_log(ZipWriter& zip, SourceFiles& files, std::string_view program_data,
                              std::uint64_t window, const CancelCallback& cancelled, json::Array& entries) {
  const std::string path = join_path(join_path(program_data, "Ostrel"), "agent.log");
  auto file = files.open_regular(path);
  if (!file) {
    entries.push_back(unavailable_log(file.error().not_found ? "missing" : "unsafe_or_unreadable"));
    return {};
  }
  auto length = (*file)->length();
  if (!length) {
    entries.push_back(unavailable_log(length.error().not_found ? "missing" : "unsafe_or_unreadable"));
    return {};
  }
  const std::uint64_t total = *length;
  const std::uint64_t start = total > window ? total - window : 0;
  if (!(*file)->seek(start)) {
    entries.push_back(unavailable_log("could_not_seek"));
    return {};
  }
  if (auto s = zip.start_entry(kLogEntry); !s) return s;

  CountingWriter counter(zip);
  auto copied = LogCopy(**file, total - start, start > 0, window, counter, cancelled).run();
  if (counter.failed()) return fail(std::string(kLogWriteFailed));

  std::string_view status = "partial";
  std::string_view reason;
  std::uint64_t omitted = 0;
  if (!copied) {
    reason = "source_read_failed";
  } else {
    omitted = copied->omitted;
    const bool whole = copied->consumed == total - start;
    if (copied->output_limit) {
      reason = "output_size_limit";
    } else if (!whole) {
      reason = "source_changed_during_read";
    } else if (total > window) {
      reason = "size_limit";
    } else if (copied->omitted == 0 && !copied->incomplete) {
      status = "included";
    } else {
      reason = "unframed_or_incomplete_lines";
    }
  }
  entries.push_back(json::Object{{"bytes", counter.written()},
                                 {"entry", kLogEntry},
                                 {"omitted_lines", omitted},
                                 {"reason", reason},
                                 {"source_bytes", total},
                                 {"status", status}});
  file->reset();
  if (!copied && copied.error() == CopyFailure::kCancelled) return fail(std::string(kCollectionCancelled));
  return {};
}

// The archive sink on an export's open temporary file.
class OutputFileSink final : public ArchiveSink {
 public:
  explicit OutputFileSink(const platform::drive_files::Handle& file) : file_(file) {}
  Status<std::string> write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      auto n = platform::drive_files::write_file(file_, bytes);
      if (!n || *n == 0) return fail(std::string("Could not write the ZIP file"));
      position_ += *n;
      bytes = bytes.subspan(*n);
    }
    size_ = std::max(size_, position_);
    return {};
  }
  Status<std::string> seek(std::uint64_t offset) override {
    if (!platform::drive_files::set_file_pointer(file_, offset)) return fail(std::string("Could not seek in the ZIP file"));
    position_ = offset;
    return {};
  }
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return size_; }

 private:
  const platform::drive_files::Handle& file_;
  std::uint64_t position_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace

// ---- public pieces

Status<std::string> MemorySink::write(std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = position_ + bytes.size();
  if (end > bytes_.size()) bytes_.resize(end);
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(position_));
  position_ = end;
  return {};
}

Status<std::string> MemorySink::seek(std::uint64_t offset) {
  if (offset > bytes_.size()) return fail(std::string("Seek past the end of the archive buffer"));
  position_ = offset;
  return {};
}

Status<std::string> CountingWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = writer_.write(bytes);
    if (!n) {
      failed_ = true;
      if (n.error().failure == ChunkWriter::Failure::kInterrupted) continue;
      return fail(std::move(n).error().text);
    }
    if (*n == 0) return fail(std::string("failed to write whole buffer"));
    written_ += *n;
    bytes = bytes.subspan(*n);
  }
  return {};
}

Status<std::string> CountingWriter::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<StoredDocument, std::string> stored_document(const json::Value& document) {
  auto text = json::write(document, json::Layout::kPretty, json::KeyOrder::kSorted);
  if (!text) return fail(text.error().message());
  if (text->size() > kLargestStoredDocument) return StoredDocument{std::string(kUnavailableDocument), true};
  return StoredDocument{std::move(*text), false};
}

Result<ArchiveOutcome, std::string> write_archive(ArchiveSink& sink, const CancelCallback& cancelled,
                                                  std::uint64_t log_window, const ArchiveSources& sources) {
  if (cancelled()) return fail(std::string(kCollectionCancelled));
  auto program_data = sources.files.program_data();
  if (!program_data) return fail(program_data.error().text);
  const std::string data_directory = windows::configured_data_directory().value_or(
      join_path(join_path(*program_data, "OstrelControl"), "Agent"));

  ZipWriter zip(sink);
  if (auto s = zip.opened(); !s) return fail(s.error());
  json::Array entries;
  if (auto s = write_log(zip, sources.files, *program_data, log_window, cancelled, entries); !s) return fail(s.error());
  if (cancelled()) return fail(std::string(kCollectionCancelled));

  UpdateDiagnostics update = update_diagnostics(sources.files, data_directory);
  auto events = windows::event_log();
  if (cancelled()) return fail(std::string(kCollectionCancelled));
  json::Value agent = agent_diagnostics(sources.files, data_directory);

  bool partial = entries.front().find("status")->as_string() != "included" || update.truncated;
  std::string_view events_status = "included";
  json::Value events_document;
  if (!events) {
    events_status = "unavailable";
    events_document = json::Object{{"reason", events.error()}, {"status", "unavailable"}};
    partial = true;
  } else {
    events_document = std::move(*events);
    if (const json::Value* t = events_document.find("truncated"); t != nullptr && t->is_bool() && t->as_bool()) {
      events_status = "partial";
      partial = true;
    }
  }

  struct Document {
    std::string_view entry;
    const json::Value* value;
    std::string_view status;
  };
  const Document documents[] = {
      {"diagnostics/agent.json", &agent, "included"},
      {"diagnostics/update.json", &update.document, update.truncated ? "partial" : "included"},
      {"diagnostics/windows-events.json", &events_document, events_status},
  };
  for (const Document& d : documents) {
    auto stored = stored_document(*d.value);
    if (!stored) return fail(stored.error());
    if (stored->replaced) partial = true;
    if (auto s = zip.write_entry(d.entry, stored->bytes); !s) return fail(s.error());
    entries.push_back(json::Object{{"bytes", stored->bytes.size()},
                                   {"entry", d.entry},
                                   {"status", stored->replaced ? "unavailable" : d.status}});
  }

  std::size_t files = 1;
  for (const json::Value& e : entries) {
    if (e.find("bytes") != nullptr) ++files;
  }
  const json::Value manifest = json::Object{
      {"collected_at_unix_ms", unix_ms_saturating(sources.clock.now())},
      {"entries", std::move(entries)},
      {"exporter_version", kAgentVersion},
      {"partial", partial},
      {"redaction", kRedactionSummary},
      {"schema_version", 1},
  };
  auto manifest_text = json::write(manifest, json::Layout::kPretty, json::KeyOrder::kSorted);
  if (!manifest_text) return fail(manifest_text.error().message());
  if (auto s = zip.write_entry("manifest.json", *manifest_text); !s) return fail(s.error());
  if (auto s = zip.finish(); !s) return fail(s.error());
  return ArchiveOutcome{files, partial};
}

Result<Bundle, std::string> collect_bundle(const std::atomic<bool>& stop, const std::function<bool()>& authorize,
                                           const ArchiveSources& sources, const MonotonicClock& clock,
                                           const BundleLimits& limits) {
  bool cancelled = false;
  std::optional<std::chrono::steady_clock::time_point> last_authorized;
  const CancelCallback check = [&] {
    if (cancelled) return true;
    const auto now = clock.now();
    if (!stop.load() && last_authorized && now - *last_authorized < std::chrono::seconds(1)) return false;
    cancelled = stop.load() || !authorize();
    last_authorized = now;
    return cancelled;
  };
  MemorySink sink;
  auto written = write_archive(sink, check, limits.log_window, sources);
  if (cancelled || stop.load() || !authorize()) return fail(std::string(kAuthorizationLost));
  if (!written) return fail(std::string("diagnostic_bundle_collection_failed"));
  if (sink.bytes().size() > limits.largest_bundle) return fail(std::string("diagnostic_bundle_too_large"));
  return Bundle{std::move(sink.bytes()), written->partial};
}

Result<ArchiveOutcome, std::string> export_bundle(std::string_view path, const ArchiveSources& sources) {
  auto output = safe_io::OutputFile::create(path);
  if (!output) return fail("Could not create a new local ZIP: " + output.error().text);
  ArchiveOutcome outcome;
  {
    OutputFileSink sink(output->file());
    auto written = write_archive(sink, [] { return false; }, kExportLogWindow, sources);
    if (!written) return fail(std::move(written).error());  // the temporary file goes with `output`
    outcome = *written;
  }
  if (auto committed = std::move(*output).commit(); !committed)
    return fail("Could not save the ZIP without replacing an existing file: " + committed.error().text);
  return outcome;
}

}  // namespace ostrel::core::device_diagnostics
