// The package download of a self-update: resumable, in ranges of 1 MiB into
// "updates/downloads/<job>.part", flushed after every range, verified
// against the signed size and SHA-256 before it takes its final name; and
// the removal of a finished job's files.
//
// A download runs on its caller's thread (the update worker) and blocks it
// for the whole transfer; the fetcher is used by one thread at a time. The
// range requests carry no token and no seal: the signed digest is what
// makes the package trustworthy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "update/agent_update/manifest.hpp"

namespace ostrel::core::agent_update {

inline constexpr std::uint64_t kRangeBytes = 1'048'576;
inline constexpr std::size_t kDigestBlockBytes = 65'536;
inline constexpr std::string_view kDownloadsDirectoryName = "downloads";
inline constexpr std::string_view kStagedToolName = "ostrel-agent-provision-update.exe";

inline constexpr std::string_view kRangeNotHonored = "artifact server did not honor the requested byte range";
inline constexpr std::string_view kContentRangeMismatch = "artifact server returned a mismatched Content-Range";
inline constexpr std::string_view kIncompleteRange = "artifact server returned an incomplete byte range";
inline constexpr std::string_view kDigestMismatch = "downloaded artifact SHA-256 did not match signed manifest";
inline constexpr std::string_view kDownloadStopped = "artifact download stopped";
inline constexpr std::string_view kUnsafeCleanupJob = "unsafe update job id for cleanup";
inline constexpr std::string_view kUnsafePartCleanupJob = "unsafe update job id for partial-download cleanup";

// Gives the body of one byte range of the package, first to last inclusive.
class RangeFetcher {
 public:
  virtual ~RangeFetcher() = default;
  // Replaces `body` with the bytes read: never more than the range's length
  // plus one, so that a long answer shows as one byte too many.
  [[nodiscard]] virtual Status<std::string> fetch(std::uint64_t first, std::uint64_t last, std::string& body) = 0;
};

struct RangeRequestOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long is given up (whole seconds).
  std::chrono::milliseconds stall_timeout{30000};
  // The most one range may take, however its bytes trickle in: 1 MiB at
  // about 3.5 KiB/s.
  std::chrono::milliseconds range_timeout{300000};
  // Set: the range in flight ends within about a second with
  // kDownloadStopped, and no further range is asked for. Outlives the fetcher.
  const std::atomic<bool>* stop = nullptr;
  // Trust anchors on top of the system store; SSL_CERT_FILE when empty.
  std::string extra_ca_file;
};

// GETs over one HTTPS connection, reused from range to range, with exactly
// two headers of ours: "Range: bytes=F-L" and "If-Range" with the digest as
// written in the manifest, in double quotes. The answer must be 206 with
// "Content-Range: bytes F-L/size" to the letter; the body is taken only
// then. Status 400 and above: "HTTP status N"; a transport failure: the
// agent's fixed transport text.
std::unique_ptr<RangeFetcher> http_range_fetcher(std::string url, std::string sha256_as_written,
                                                 std::uint64_t size_bytes, RangeRequestOptions options = {});

// What a range reply's head said, fed line by line as libcurl hands the
// header lines over (the status line of every response first). A later
// response (after an interim 1xx) starts afresh.
class RangeReplyHead {
 public:
  void add_line(std::string_view line);
  long status() const { return status_; }
  bool complete() const { return complete_; }
  // The one Content-Range value without surrounding blanks; nothing when the
  // header is missing or given more than once.
  std::optional<std::string> content_range() const;

 private:
  long status_ = 0;
  bool complete_ = false;
  int content_range_count_ = 0;
  std::string content_range_;
};

// "bytes F-L/S": the one Content-Range a range request accepts.
std::string expected_content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size_bytes);

// The resumable transfer into `partial_path`, then the move to `final_path`.
// A partial longer than the package is deleted; one of exactly its size is
// hashed and, if right, taken without a request, else deleted. Every failed
// range leaves the bytes of the ranges before it, flushed, for the next
// attempt to resume after. A complete file with the wrong digest is deleted.
// The digest is taken as the file is written (the bytes of an earlier run
// read back once through the same handle), so the finished file is not read
// again.
[[nodiscard]] Result<std::filesystem::path, std::string> download_verified(const std::filesystem::path& partial_path,
                                                                           const std::filesystem::path& final_path,
                                                                           std::uint64_t size_bytes,
                                                                           std::string_view sha256,
                                                                           RangeFetcher& fetcher);

// Whether the file's SHA-256 (read in 64 KiB blocks) equals `expected`,
// ignoring the case of its hex digits; or the system's text of the failure.
[[nodiscard]] Result<bool, std::string> hash_matches(const std::filesystem::path& path, std::string_view expected);

struct DownloadPaths {
  std::filesystem::path final_path;    // <job>.msi or <job>.zip
  std::filesystem::path partial_path;  // <job>.part
};
// The two names below "updates/downloads" of the data directory.
DownloadPaths download_paths(const std::filesystem::path& data_directory, const UpdateManifest& manifest);

// Removes the staged provisioning tool (failures ignored), then <job>.zip,
// <job>.msi and the <job>.extract tree, each when it is there; the first
// failure among those three ends the cleanup with its system text.
[[nodiscard]] Status<std::string> cleanup_update_artifacts(const std::filesystem::path& data_directory,
                                                           std::string_view job_id);
// Removes <job>.part when it is there.
[[nodiscard]] Status<std::string> cleanup_failed_update_part(const std::filesystem::path& data_directory,
                                                             std::string_view job_id);

}  // namespace ostrel::core::agent_update
