#include "update/agent_update/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/curl_client.hpp"
#include "base/encoding.hpp"
#include "ostrel/platform/file_system.hpp"
#include "trust/digest.hpp"
#include "update/agent_update/outbox.hpp"
#include "update/agent_update/updater.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

Err<std::string> io_failure(const pf::IoError& error) { return fail(error.text()); }

std::string_view trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

long to_ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

class HttpRangeFetcher final : public RangeFetcher {
 public:
  HttpRangeFetcher(std::string url, std::string sha256, std::uint64_t size, RangeRequestOptions options)
      : url_(std::move(url)), if_range_("If-Range: \"" + sha256 + "\""), size_(size), options_(std::move(options)) {}

  ~HttpRangeFetcher() override {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }

  Status<std::string> fetch(std::uint64_t first, std::uint64_t last, std::string& body) override {
    if (stopped()) return fail_text(kDownloadStopped);
    if (handle_ == nullptr && !open()) return fail_text("HTTP request failed");
    Transfer transfer;
    transfer.body = &body;
    transfer.expected_range = expected_content_range(first, last, size_);
    transfer.cap = last - first + 2;  // one byte beyond the range shows a long answer
    body.clear();
    body.reserve(static_cast<std::size_t>(transfer.cap));

    const std::string range = "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last);
    curl_slist* headers = curl_slist_append(nullptr, range.c_str());
    headers = curl_slist_append(headers, if_range_.c_str());
    headers = curl_slist_append(headers, "Accept:");
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &transfer);
    const CURLcode code = curl_easy_perform(handle_);
    const std::string transport = code == CURLE_OK ? std::string() : transport_failure_text(handle_, code);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
    curl_slist_free_all(headers);
    if (stopped()) return fail_text(kDownloadStopped);

    const RangeReplyHead& head = transfer.head;
    if (!head.complete()) return fail(code == CURLE_OK ? std::string("invalid HTTP response header") : transport);
    if (head.status() >= 400) return fail("HTTP status " + std::to_string(head.status()));
    if (head.status() != 206) return fail_text(kRangeNotHonored);
    if (head.content_range() != transfer.expected_range) return fail_text(kContentRangeMismatch);
    if (code != CURLE_OK && !transfer.capped) return fail(transport);
    return {};
  }

 private:
  struct Transfer {
    RangeReplyHead head;
    std::string expected_range;
    std::string* body = nullptr;
    std::uint64_t cap = 0;
    bool capped = false;
  };

  bool stopped() const { return options_.stop != nullptr && options_.stop->load(); }

  // libcurl calls it at least once a second, also while no byte moves.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const HttpRangeFetcher*>(user)->stopped() ? 1 : 0;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->head.add_line(std::string_view(data, size * count));
    return size * count;
  }

  // Takes the body only of the answer it asked for, and never more than the
  // range plus one byte: anything else ends the transfer at once.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (t->head.status() != 206 || t->head.content_range() != t->expected_range) return 0;
    const std::uint64_t room = t->cap - t->body->size();
    if (bytes > room) {
      t->body->append(data, static_cast<size_t>(room));
      t->capped = true;
      return 0;
    }
    t->body->append(data, bytes);
    return bytes;
  }

  bool open() {
    ensure_curl_initialised();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) return false;
    curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, to_ms(options_.connect_timeout));
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>((options_.stall_timeout.count() + 999) / 1000, 1)));
    // A peer that sends a byte now and then never stalls: the range as a
    // whole is bounded too.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, to_ms(options_.range_timeout));
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_BUFFERSIZE, 256L * 1024L);
    trust_agent_anchors(handle_, &options_.extra_ca_file);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &on_body);
    return true;
  }

  std::string url_;
  std::string if_range_;
  std::uint64_t size_;
  RangeRequestOptions options_;
  CURL* handle_ = nullptr;
};

// Length of the partial file; anything that is not a readable regular file counts as empty.
std::uint64_t partial_length(const fs::path& path) {
  auto info = pf::query_entry(path);
  if (!info || info->kind != pf::EntryKind::kRegularFile) return 0;
  return info->size;
}

Status<std::string> remove_partial(const fs::path& path) {
  if (auto removed = pf::remove_file(path); !removed) return io_failure(removed.error());
  return {};
}

// Feeds the first `length` bytes of the open partial file to `digest`, in
// 64 KiB reads, and leaves the position after them. A file that ends sooner
// (it shrank since its length was read) keeps only what could be read: the
// download resumes there.
Status<std::string> hash_prefix(pf::File& file, std::uint64_t& length, Sha256Stream& digest) {
  std::vector<std::uint8_t> block(kDigestBlockBytes);
  std::uint64_t done = 0;
  while (done < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    auto got = file.read(std::span<std::uint8_t>(block.data(), want));
    if (!got) return io_failure(got.error());
    if (*got == 0) break;
    if (!digest.update(std::span<const std::uint8_t>(block.data(), *got))) return fail_text(kSha256Unavailable);
    done += *got;
  }
  length = done;
  if (auto moved = file.seek(done); !moved) return io_failure(moved.error());
  return {};
}

Result<fs::path, std::string> take_final_name(const fs::path& partial, const fs::path& final_path) {
  // One step: a crash leaves the old final file or the new one, and the
  // partial until then.
  if (auto moved = pf::replace_file(partial, final_path); !moved) return io_failure(moved.error());
  return final_path;
}

// Present when its metadata, links followed, can be read at all.
bool present(const fs::path& path) {
  auto info = pf::query_entry_following_links(path);
  return info && info->exists();
}

// A tree is removed with its contents; links in it are removed, never followed.
Status<std::string> remove_entry(const fs::path& path, bool tree) {
  auto info = pf::query_entry_following_links(path);
  if (!info || !info->exists()) return {};
  auto removed = tree && info->kind == pf::EntryKind::kDirectory ? pf::remove_directory_tree(path)
                                                                 : pf::remove_file(path);
  if (!removed && removed.error().kind != pf::IoErrorKind::kNotFound) return io_failure(removed.error());
  return {};
}

fs::path downloads_of(const fs::path& data_directory) {
  return data_directory / kUpdatesDirectoryName / kDownloadsDirectoryName;
}

}  // namespace

void RangeReplyHead::add_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    *this = RangeReplyHead();
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return;
  }
  if (line == "\r\n" || line == "\n") {
    complete_ = true;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  if (!encoding::equals_ignoring_ascii_case(line.substr(0, colon), "Content-Range")) return;
  ++content_range_count_;
  content_range_ = std::string(trim_blanks(line.substr(colon + 1)));
}

std::optional<std::string> RangeReplyHead::content_range() const {
  if (content_range_count_ != 1) return std::nullopt;
  return content_range_;
}

std::string expected_content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size_bytes) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size_bytes);
}

std::unique_ptr<RangeFetcher> http_range_fetcher(std::string url, std::string sha256_as_written,
                                                 std::uint64_t size_bytes, RangeRequestOptions options) {
  return std::make_unique<HttpRangeFetcher>(std::move(url), std::move(sha256_as_written), size_bytes,
                                            std::move(options));
}

Result<bool, std::string> hash_matches(const fs::path& path, std::string_view expected) {
  auto digest = sha256_file_hex(path, kDigestBlockBytes);
  if (!digest) return fail(std::move(digest).error());
  return encoding::equals_ignoring_ascii_case(*digest, expected);
}

Result<fs::path, std::string> download_verified(const fs::path& partial_path, const fs::path& final_path,
                                                std::uint64_t size_bytes, std::string_view sha256,
                                                RangeFetcher& fetcher) {
  std::uint64_t offset = partial_length(partial_path);
  if (offset > size_bytes) {
    if (auto removed = remove_partial(partial_path); !removed) return fail(std::move(removed).error());
    offset = 0;
  } else if (offset == size_bytes && offset > 0) {
    auto matches = hash_matches(partial_path, sha256);
    if (!matches) return fail(std::move(matches).error());
    // Complete from an earlier run: nothing to fetch, already verified.
    if (*matches) return take_final_name(partial_path, final_path);
    if (auto removed = remove_partial(partial_path); !removed) return fail(std::move(removed).error());
    offset = 0;
  }

  // The digest grows with the file: the bytes already there are read once
  // through the same handle, every range is hashed as it is written, so the
  // finished file is never read again.
  Sha256Stream digest;
  {
    auto opened = pf::open_file(partial_path, {pf::FileAccess::kReadWrite, pf::FileDisposition::kOpenAlways});
    if (!opened) return io_failure(opened.error());
    pf::File file = std::move(opened).value();
    if (auto held = hash_prefix(file, offset, digest); !held) return fail(std::move(held).error());
    std::string body;
    while (offset < size_bytes) {
      const std::uint64_t end = std::min(offset + kRangeBytes, size_bytes);
      if (auto fetched = fetcher.fetch(offset, end - 1, body); !fetched) return fail(std::move(fetched).error());
      if (body.size() != end - offset) return fail_text(kIncompleteRange);
      if (auto written = file.write_all(body); !written) return io_failure(written.error());
      if (auto flushed = file.flush_to_disk(); !flushed) return io_failure(flushed.error());
      if (!digest.update(encoding::as_bytes(body))) return fail_text(kSha256Unavailable);
      offset = end;
    }
    if (auto closed = file.close(); !closed) return io_failure(closed.error());
  }

  const std::string hex = digest.finish_hex();
  if (hex.empty()) return fail_text(kSha256Unavailable);
  if (!encoding::equals_ignoring_ascii_case(hex, sha256)) {
    if (auto removed = remove_partial(partial_path); !removed) return fail(std::move(removed).error());
    return fail_text(kDigestMismatch);
  }
  return take_final_name(partial_path, final_path);
}

DownloadPaths download_paths(const fs::path& data_directory, const UpdateManifest& manifest) {
  const fs::path downloads = downloads_of(data_directory);
  const std::string extension = is_msi_artifact(manifest.artifact) ? ".msi" : ".zip";
  return {downloads / (manifest.job_id + extension), downloads / (manifest.job_id + ".part")};
}

Result<fs::path, std::string> AgentUpdater::download_artifact(const UpdateManifest& manifest) const {
  if (auto valid = validate_manifest(manifest, platform_, unix_now_ms(*clock_)); !valid) return fail(valid.error());
  if (auto made = pf::create_directories(downloads_of(data_directory_)); !made) return io_failure(made.error());
  const DownloadPaths paths = download_paths(data_directory_, manifest);
  const std::string base(encoding::without_trailing_slashes(api_base_));
  auto fetcher = http_range_fetcher(base + manifest.artifact.url, manifest.artifact.sha256,
                                    manifest.artifact.size_bytes, range_options_);
  return download_verified(paths.partial_path, paths.final_path, manifest.artifact.size_bytes,
                           manifest.artifact.sha256, *fetcher);
}

Status<std::string> cleanup_update_artifacts(const fs::path& data_directory, std::string_view job_id) {
  if (!valid_update_identifier(job_id)) return fail_text(kUnsafeCleanupJob);
  const fs::path staged = data_directory / kUpdatesDirectoryName / kStagedToolName;
  if (present(staged)) (void)pf::remove_file(staged);
  const fs::path downloads = downloads_of(data_directory);
  const std::string job(job_id);
  if (auto removed = remove_entry(downloads / (job + ".zip"), false); !removed) return removed;
  if (auto removed = remove_entry(downloads / (job + ".msi"), false); !removed) return removed;
  return remove_entry(downloads / (job + ".extract"), true);
}

Status<std::string> cleanup_failed_update_part(const fs::path& data_directory, std::string_view job_id) {
  if (!valid_update_identifier(job_id)) return fail_text(kUnsafePartCleanupJob);
  const fs::path part = downloads_of(data_directory) / (std::string(job_id) + ".part");
  if (!present(part)) return {};
  if (auto removed = pf::remove_file(part); !removed) return io_failure(removed.error());
  return {};
}

}  // namespace ostrel::core::agent_update
