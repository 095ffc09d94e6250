// The diagnostic bundle: one ZIP archive with the redacted tail of the
// agent's event log, three diagnostic documents and a manifest of what was
// included, cut or left out and why.
//
// write_archive streams every entry straight into a seekable sink (DEFLATE,
// the fixed time 1980-01-01 00:00:00, no extra field; the writer seeks back
// to put each entry's CRC and sizes into its local header), so memory stays
// bounded whatever the log's size. It runs synchronously on the caller's
// thread; the cancellation callback is called on that thread too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "reports/device_diagnostics/source_files.hpp"

namespace ostrel::core::device_diagnostics {

inline constexpr std::uint64_t kRemoteLogWindow = 25165824;
inline constexpr std::uint64_t kExportLogWindow = 125829120;
inline constexpr std::size_t kLogReadBuffer = 8192;
inline constexpr std::size_t kLongestLogLine = 16384;
inline constexpr std::size_t kLargestStoredDocument = 2097152;
inline constexpr std::size_t kLargestRemoteBundle = 33554432;
inline constexpr std::string_view kUnavailableDocument = R"({"status":"unavailable","reason":"size_limit"})";
inline constexpr std::string_view kRedactionSummary =
    "credential-marked lines, opaque values and endpoints are filtered";
inline constexpr std::string_view kCollectionCancelled = "Collection cancelled";
inline constexpr std::string_view kLogWriteFailed = "Could not write the service log to the archive";

// A seekable byte sink: an in-memory buffer or an open file.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  [[nodiscard]] virtual Status<std::string> write(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual Status<std::string> seek(std::uint64_t offset) = 0;
  virtual std::uint64_t position() const = 0;
  virtual std::uint64_t size() const = 0;
};

// A growable buffer; writing past the end extends it.
class MemorySink final : public ArchiveSink {
 public:
  Status<std::string> write(std::span<const std::uint8_t> bytes) override;
  Status<std::string> seek(std::uint64_t offset) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t size() const override { return bytes_.size(); }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

// What accepts the bytes of the entry being written.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  enum class Failure { kInterrupted, kOther };
  struct WriteError {
    Failure failure = Failure::kOther;
    std::string text;
  };
  // Bytes accepted (0 is allowed), or an error.
  [[nodiscard]] virtual Result<std::size_t, WriteError> write(std::span<const std::uint8_t> bytes) = 0;
};

// Counts what the wrapped writer accepts and remembers that it failed. An
// interrupted write is retried (and still marks the failure); accepting
// nothing fails with a write-zero error.
class CountingWriter {
 public:
  explicit CountingWriter(ChunkWriter& writer) : writer_(writer) {}
  [[nodiscard]] Status<std::string> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status<std::string> write_all(std::string_view text);
  std::uint64_t written() const { return written_; }
  bool failed() const { return failed_; }

 private:
  ChunkWriter& writer_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

// True once the work must stop.
using CancelCallback = std::function<bool()>;

struct ArchiveOutcome {
  std::size_t files = 0;  // the manifest and every entry with a numeric size
  bool partial = false;
};

struct ArchiveSources {
  SourceFiles& files;
  const WallClock& clock;
};

[[nodiscard]] Result<ArchiveOutcome, std::string> write_archive(ArchiveSink& sink, const CancelCallback& cancelled,
                                                                std::uint64_t log_window, const ArchiveSources& sources);

// The stored form of a document: pretty JSON, or the 46-byte unavailable
// document when that is longer than kLargestStoredDocument (`replaced` set).
struct StoredDocument {
  std::string bytes;
  bool replaced = false;
};
[[nodiscard]] Result<StoredDocument, std::string> stored_document(const json::Value& document);

// The bundle of the "diagnostics.bundle" operation: re-authorizes at most
// once a second while it works. Error codes: "authorization_expired_or_revoked",
// "diagnostic_bundle_collection_failed", "diagnostic_bundle_too_large".
struct Bundle {
  std::vector<std::uint8_t> bytes;
  bool partial = false;
};
struct BundleLimits {
  std::uint64_t log_window = kRemoteLogWindow;
  std::size_t largest_bundle = kLargestRemoteBundle;
};
[[nodiscard]] Result<Bundle, std::string> collect_bundle(const std::atomic<bool>& stop,
                                                         const std::function<bool()>& authorize,
                                                         const ArchiveSources& sources, const MonotonicClock& clock,
                                                         const BundleLimits& limits = {});

// The local export ("export" is a keyword here): the archive with the larger
// log window into a new ZIP file at `path`, which appears whole under its
// name or not at all and never replaces an existing file. Errors: "Could
// not create a new local ZIP: ...", the writer's own text, or "Could not
// save the ZIP without replacing an existing file: ...".
[[nodiscard]] Result<ArchiveOutcome, std::string> export_bundle(std::string_view path, const ArchiveSources& sources);

}  // namespace ostrel::core::device_diagnostics
