// The file-system back end of file transfer: directory pages, downloads
// opened with their digest, and resumable uploads. An upload keeps two
// hidden files beside its destination (".ostrel-{file_id}.part" with the
// bytes so far, ".ostrel-{file_id}.meta" with what the upload is and, once a
// constrained upload commits, its receipt), makes the data durable at least
// every MiB, and at the end re-hashes the whole file and publishes it under
// its name without ever replacing anything. A killed process leaves both
// files; the next begin_upload of the same upload resumes where the disk
// stands. Every access goes through windows_fs. File-transfer thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "file_transfer/upload_constraint.hpp"
#include "file_transfer/windows_fs/safe_directory.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::size_t kHashReadBytes = 65455;
inline constexpr std::uint64_t kDurabilityStepBytes = 1048576;
inline constexpr std::uint64_t kSidecarReadLimit = 16384;
inline constexpr std::chrono::seconds kStalePartialAge{604800};

enum class SidecarState : std::uint8_t { kPlain, kCommitted, kMismatch };

// Line 1 of a sidecar: {"path","sha256","size"}.
json::Value sidecar_object(std::string_view normalized_path, std::string_view sha256, std::uint64_t size);
// Line 2 once a constrained upload commits: {"commit_pending":true,"operation_id"}.
json::Value commit_receipt_marker(std::string_view operation_id);
SidecarState parse_upload_sidecar(std::string_view content, const json::Value& expected,
                                  const std::optional<std::string>& operation_id);

// Asked while a long read runs (at least every 4 MiB hashed): false stops it
// with "file-transfer authorization expired or cancelled".
using KeepGoing = std::function<bool()>;

struct DirectoryPage {
  std::vector<RemoteDirectoryEntry> entries;
  std::optional<std::string> next_cursor;
  // Entries of the raw listing taken but not shown: partial-upload files,
  // names that do not form a valid path, entries too large for any page.
  std::uint64_t skipped = 0;
};

struct OpenDownload {
  windows_fs::Handle file;  // positioned at the requested offset
  std::uint64_t size = 0;
  std::string sha256;
};

struct FinishedUpload {
  std::string sha256;
  std::uint64_t size = 0;
  UploadIoStats io;
};

// One open upload. Move-only; dropping it only closes its handles.
class UploadFile {
 public:
  UploadFile(UploadFile&&) noexcept = default;
  UploadFile& operator=(UploadFile&&) noexcept = default;

  // The acknowledged offset when the data up to it is durable and an ack is
  // due, nothing otherwise.
  Result<std::optional<std::uint64_t>, std::string> write_chunk(const TransferChunk& chunk);
  // Verifies and publishes. `operation_id` binds it to a signed constraint
  // (receipt, re-authorization); `authorization.keep_going` is asked while
  // the file is re-hashed in every session.
  Result<FinishedUpload, std::string> finish(const std::optional<std::string>& operation_id,
                                             const PublishAuthorization& authorization) &&;

  std::uint64_t resume_offset() const { return resume_offset_; }
  std::uint64_t durable_offset() const { return durable_offset_; }
  std::uint64_t expected_size() const { return expected_size_; }
  bool committed() const { return committed_; }
  const UploadIoStats& io_stats() const { return io_stats_; }

 private:
  friend class WindowsFileSystem;
  UploadFile() = default;
  Result<FinishedUpload, std::string> finish_consumed(const std::optional<std::string>& operation_id,
                                                      const PublishAuthorization& authorization);

  windows_fs::SafeDirectory directory_;
  std::string file_name_;
  std::string expected_sha256_;
  json::Value sidecar_;
  windows_fs::Handle data_file_;
  windows_fs::Handle sidecar_file_;
  std::uint64_t expected_size_ = 0;
  std::uint64_t durable_offset_ = 0;
  UploadIoStats io_stats_;
  bool committed_ = false;
  std::uint64_t resume_offset_ = 0;
};

class WindowsFileSystem {
 public:
  // The transferable roots of this machine (accessible_roots).
  WindowsFileSystem();
  // Given roots; `clock` (never null when given, outliving this) tells the
  // age of partial files.
  explicit WindowsFileSystem(std::vector<RemoteRoot> roots, const core::WallClock* clock = nullptr);

  const std::vector<RemoteRoot>& roots() const { return roots_; }

  void cleanup_stale_uploads_on_roots() const;
  Result<windows_fs::SafeDirectory, std::string> safe_directory_for_path(std::string_view normalized,
                                                                         bool writable) const;
  // A page of at most `limit` (1 to 256) entries after `cursor`, whose
  // entries' compact JSON with a comma between each two stays within
  // `budget_bytes`. The next cursor follows the last raw entry taken.
  Result<DirectoryPage, std::string> list_directory(std::string_view path, const std::optional<std::string>& cursor,
                                                    std::uint16_t limit, std::size_t budget_bytes) const;
  Result<OpenDownload, std::string> open_download(std::string_view path, std::uint64_t offset,
                                                  const KeepGoing& keep_going) const;
  Result<UploadFile, std::string> begin_upload(std::string_view path, std::string_view file_id, std::uint64_t size,
                                               std::string_view sha256, std::uint64_t offset,
                                               const std::optional<std::string>& operation_id) const;

 private:
  std::uint64_t now_ms() const;

  std::vector<RemoteRoot> roots_;
  const core::WallClock* clock_ = nullptr;
};

// Length (from the metadata) and digest of an open file, read from its
// start; any failure is "committed_upload_read_failed".
Result<std::pair<std::uint64_t, std::string>, std::string> hash_open_file(const windows_fs::Handle& file);

}  // namespace ostrel::service::file_transfer
