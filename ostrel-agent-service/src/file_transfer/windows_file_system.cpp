#include "file_transfer/windows_file_system.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "file_transfer/remote_path.hpp"
#include "file_transfer/transfer_codes.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::file_transfer {

namespace df = platform::drive_files;
using windows_fs::Handle;
using windows_fs::SafeDirectory;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_us(Clock::time_point since) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

void add_us(std::uint64_t& counter, Clock::time_point since) { counter = core::saturating_add(counter, elapsed_us(since)); }

std::string err(std::string_view code) { return std::string(code); }

std::optional<std::uint64_t> length_of(const Handle& file) {
  auto s = df::get_standard_info(file);
  if (!s || s->end_of_file < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s->end_of_file);
}

std::string compact(const json::Value& v) { return json::write_compact(v).value_or(std::string()); }

bool same_value(json::Value a, json::Value b) {
  json::make_document(a);
  json::make_document(b);
  return a == b;
}

bool line_equals(std::string_view text, const json::Value& expected) {
  auto parsed = json::parse(text);
  return parsed && same_value(*parsed, expected);
}

bool write_all(const Handle& file, std::string_view bytes) {
  auto n = df::write_file(file, core::encoding::as_bytes(bytes));
  return n && *n == bytes.size();
}

// SHA-256 of the file from its start in reads of kHashReadBytes, asking
// `keep_going` before every read and after the last. `read_error` names a
// failed seek or read.
Result<std::string, std::string> hash_from_start(const Handle& file, const KeepGoing& keep_going,
                                                 std::string_view read_error) {
  if (!df::set_file_pointer(file, 0)) return fail(err(read_error));
  core::Sha256Stream stream;
  std::vector<std::uint8_t> block(kHashReadBytes);
  for (;;) {
    if (keep_going && !keep_going()) return fail(err(codes::kAuthorizationExpiredOrCancelled));
    auto n = df::read_file(file, block);
    if (!n) return fail(err(read_error));
    if (*n == 0) break;
    if (!stream.update({block.data(), *n})) return fail(err(read_error));
  }
  std::string hex = stream.finish_hex();
  if (hex.empty()) return fail(err(read_error));
  return hex;
}

}  // namespace

// ---------------------------------------------------------------- sidecar

json::Value sidecar_object(std::string_view normalized_path, std::string_view sha256, std::uint64_t size) {
  return json::Value(json::Object{{"path", normalized_path}, {"sha256", sha256}, {"size", size}});
}

json::Value commit_receipt_marker(std::string_view operation_id) {
  return json::Value(json::Object{{"commit_pending", true}, {"operation_id", operation_id}});
}

SidecarState parse_upload_sidecar(std::string_view content, const json::Value& expected,
                                  const std::optional<std::string>& operation_id) {
  const auto lf = content.find('\n');
  if (!line_equals(content.substr(0, lf), expected)) return SidecarState::kMismatch;
  if (lf == std::string_view::npos) return SidecarState::kPlain;
  const std::string_view rest = content.substr(lf + 1);
  if (rest.empty()) return SidecarState::kPlain;
  if (!operation_id) return SidecarState::kMismatch;
  const auto lf2 = rest.find('\n');
  if (lf2 != std::string_view::npos) return SidecarState::kMismatch;  // a line feed or more behind line 2
  return line_equals(rest, commit_receipt_marker(*operation_id)) ? SidecarState::kCommitted : SidecarState::kMismatch;
}

namespace {

// Appends the receipt once; the caller flushes.
bool ensure_commit_receipt(const Handle& sidecar, const json::Value& expected, const std::string& operation_id) {
  if (!valid_operation_id(operation_id)) return false;
  if (!df::set_file_pointer(sidecar, 0)) return false;
  std::string content(kSidecarReadLimit + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    auto n = df::read_file(sidecar, {reinterpret_cast<std::uint8_t*>(content.data()) + got, content.size() - got});
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
  }
  if (got > kSidecarReadLimit) return false;
  content.resize(got);
  switch (parse_upload_sidecar(content, expected, operation_id)) {
    case SidecarState::kMismatch: return false;
    case SidecarState::kCommitted: return true;
    case SidecarState::kPlain: break;
  }
  if (!df::set_file_pointer(sidecar, got)) return false;
  if ((content.empty() || content.back() != '\n') && !write_all(sidecar, "\n")) return false;
  return write_all(sidecar, compact(commit_receipt_marker(operation_id)));
}

}  // namespace

Result<std::pair<std::uint64_t, std::string>, std::string> hash_open_file(const Handle& file) {
  const auto length = length_of(file);
  if (!length) return fail(err(codes::kCommittedUploadReadFailed));
  auto digest = hash_from_start(file, nullptr, codes::kCommittedUploadReadFailed);
  if (!digest) return fail(err(codes::kCommittedUploadReadFailed));
  return std::pair<std::uint64_t, std::string>(*length, std::move(digest).value());
}

// ---------------------------------------------------------------- UploadFile

Result<std::optional<std::uint64_t>, std::string> UploadFile::write_chunk(const TransferChunk& chunk) {
  if (committed_) return fail(err(codes::kUploadAlreadyCommitted));
  const auto current = length_of(data_file_);
  if (!current) return fail(err(codes::kTransferWriteFailed));
  const std::uint64_t l = *current;
  const std::uint64_t end = core::saturating_add(chunk.offset, static_cast<std::uint64_t>(chunk.payload.size()));
  if (chunk.offset < l && end <= l) {
    if (durable_offset_ >= l) return std::optional<std::uint64_t>(l);
    return std::optional<std::uint64_t>();
  }
  if (chunk.offset != l || end > expected_size_) return fail(err(codes::kUnexpectedChunkOffset));
  const auto started = Clock::now();
  if (!df::set_file_pointer(data_file_, l)) return fail(err(codes::kTransferWriteFailed));
  auto n = df::write_file(data_file_, chunk.payload);
  if (!n || *n != chunk.payload.size()) return fail(err(codes::kTransferWriteFailed));
  io_stats_.write_chunks = core::saturating_add(io_stats_.write_chunks, std::uint64_t{1});
  add_us(io_stats_.write_us, started);
  const auto after = length_of(data_file_);
  if (!after) return fail(err(codes::kTransferWriteFailed));
  if (*after - std::min(*after, durable_offset_) < kDurabilityStepBytes && *after != expected_size_) {
    return std::optional<std::uint64_t>();
  }
  const auto sync_started = Clock::now();
  if (!df::flush_file_buffers(data_file_)) return fail(err(codes::kTransferWriteFailed));
  io_stats_.sync_data_count = core::saturating_add(io_stats_.sync_data_count, std::uint64_t{1});
  add_us(io_stats_.sync_data_us, sync_started);
  durable_offset_ = *after;
  io_stats_.durable_ack_count = core::saturating_add(io_stats_.durable_ack_count, std::uint64_t{1});
  return std::optional<std::uint64_t>(*after);
}

Result<FinishedUpload, std::string> UploadFile::finish(const std::optional<std::string>& operation_id,
                                                       const PublishAuthorization& authorization) && {
  // Consumed: its handles close when this returns, whatever the outcome.
  UploadFile self = std::move(*this);
  return self.finish_consumed(operation_id, authorization);
}

Result<FinishedUpload, std::string> UploadFile::finish_consumed(const std::optional<std::string>& operation_id,
                                                                const PublishAuthorization& authorization) {
  const auto length = length_of(data_file_);
  if (!length) return fail(err(codes::kTransferReadFailed));
  if (*length != expected_size_) return fail(err(codes::kTransferSizeMismatch));
  const auto hash_started = Clock::now();
  auto digest = hash_from_start(data_file_, authorization.keep_going, codes::kTransferReadFailed);
  add_us(io_stats_.final_hash_us, hash_started);
  if (!digest) return fail(std::move(digest).error());
  if (*digest != expected_sha256_) {
    // Every byte is there and they are the wrong ones: both files go, since
    // a resume would start past them into the same mismatch; the next start
    // begins from offset 0.
    if (!committed_) {
      (void)windows_fs::delete_file_handle(data_file_);
      (void)windows_fs::delete_file_handle(sidecar_file_);
    }
    return fail(err(codes::kTransferHashMismatch));
  }
  FinishedUpload done{*digest, expected_size_, {}};

  if (committed_) {
    if (operation_id) {
      auto ok = authorize_upload_publish(authorization, [] { return Status<std::string>(); });
      if (!ok) return fail(std::move(ok).error());
    }
    done.io = io_stats_;
    return done;
  }

  const auto sync_started = Clock::now();
  if (!df::flush_file_buffers(data_file_)) return fail(err(codes::kTransferWriteFailed));
  add_us(io_stats_.final_sync_us, sync_started);
  if (operation_id) {
    if (!valid_operation_id(*operation_id)) return fail(err(codes::kInvalidOperationId));
    const auto receipt_started = Clock::now();
    if (!ensure_commit_receipt(sidecar_file_, sidecar_, *operation_id) || !df::flush_file_buffers(sidecar_file_)) {
      return fail(err(codes::kCommitReceiptWriteFailed));
    }
    add_us(io_stats_.commit_receipt_sync_us, receipt_started);
  }
  if (auto ok = windows_fs::clear_hidden(data_file_); !ok) return fail(err(ok.error()));
  Status<std::string> published;
  const auto publish = [&]() -> Status<std::string> {
    if (auto ok = directory_.publish_no_replace(data_file_, file_name_); !ok) return fail(err(ok.error()));
    return {};
  };
  if (operation_id) {
    published = authorize_upload_publish(authorization, publish);
  } else {
    published = publish();
    if (published) (void)windows_fs::delete_file_handle(sidecar_file_);
  }
  if (!published) {
    windows_fs::set_hidden(data_file_);
    return fail(std::move(published).error());
  }
  done.io = io_stats_;
  return done;
}

// ---------------------------------------------------------------- WindowsFileSystem

WindowsFileSystem::WindowsFileSystem() : roots_(accessible_roots()) {}

WindowsFileSystem::WindowsFileSystem(std::vector<RemoteRoot> roots, const core::WallClock* clock)
    : roots_(std::move(roots)), clock_(clock) {}

std::uint64_t WindowsFileSystem::now_ms() const {
  return unix_time_ms(clock_ != nullptr ? *clock_ : *core::system_clocks().wall);
}

void WindowsFileSystem::cleanup_stale_uploads_on_roots() const {
  for (const RemoteRoot& r : roots_) {
    auto root = SafeDirectory::open_root(r.path, true);
    if (root) root->cleanup_stale(kStalePartialAge, now_ms());
  }
}

Result<SafeDirectory, std::string> WindowsFileSystem::safe_directory_for_path(std::string_view normalized,
                                                                              bool writable) const {
  auto opened = windows_fs::open_root_and_remainder(roots_, normalized, writable);
  if (!opened) return fail(err(opened.error()));
  auto& [root, remainder] = *opened;
  if (remainder.empty()) return std::move(root);
  auto dir = root.resolve_dir(remainder, writable);
  if (!dir) return fail(err(dir.error()));
  return std::move(dir).value();
}

Result<DirectoryPage, std::string> WindowsFileSystem::list_directory(std::string_view path,
                                                                     const std::optional<std::string>& cursor,
                                                                     std::uint16_t limit,
                                                                     std::size_t budget_bytes) const {
  const auto normalized = normalize_remote_path(path);
  if (!normalized) return fail(err(codes::kInvalidPath));
  auto dir = safe_directory_for_path(*normalized, false);
  if (!dir) return fail(std::move(dir).error());
  std::uint64_t start = 0;
  if (cursor) {
    const auto parsed = core::encoding::parse_unsigned(*cursor);
    if (!parsed) return fail(err(codes::kInvalidCursor));
    start = *parsed;
  }
  const std::size_t page_limit = std::clamp<std::size_t>(limit, 1, kDefaultListLimit);
  auto entries = dir->entries();
  if (!entries) return fail(err(entries.error()));

  DirectoryPage page;
  std::string_view base = *normalized;
  while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
  std::size_t used = 0;
  std::uint64_t taken = 0;
  bool more = false;
  for (std::uint64_t i = start; i < entries->size(); ++i) {
    if (taken == page_limit) {
      more = true;
      break;
    }
    const windows_fs::DirEntry& e = (*entries)[static_cast<std::size_t>(i)];
    if (e.name.starts_with(kPartialPrefix) &&
        (e.name.ends_with(kPartialDataSuffix) || e.name.ends_with(kPartialSidecarSuffix))) {
      ++taken;
      ++page.skipped;
      continue;
    }
    // One name that cannot form a path must not fail every page that reaches it.
    const auto entry_path = normalize_remote_path(std::string(base) + "\\" + e.name);
    if (!entry_path) {
      ++taken;
      ++page.skipped;
      continue;
    }
    RemoteDirectoryEntry shown{e.name, *entry_path, e.is_dir, e.size, e.modified_ms};
    const auto text = write_transfer_json(directory_entry_value(shown));
    const std::size_t bytes = text ? text->size() : budget_bytes + 1;
    if (bytes > budget_bytes) {
      ++taken;
      ++page.skipped;
      continue;
    }
    const std::size_t separator = page.entries.empty() ? 0 : 1;
    if (used + separator + bytes > budget_bytes) {
      more = true;
      break;
    }
    used += separator + bytes;
    ++taken;
    page.entries.push_back(std::move(shown));
  }
  if (more) page.next_cursor = std::to_string(core::saturating_add(start, taken));
  return page;
}

Result<OpenDownload, std::string> WindowsFileSystem::open_download(std::string_view path, std::uint64_t offset,
                                                                   const KeepGoing& keep_going) const {
  const auto normalized = normalize_remote_path(path);
  if (!normalized) return fail(err(codes::kInvalidPath));
  auto split = split_remote_parent(*normalized);
  if (!split) return fail(err(split.error()));
  auto dir = safe_directory_for_path(split->first, false);
  if (!dir) return fail(std::move(dir).error());
  auto file = dir->open_regular(split->second, false, false);
  if (!file) return fail(err(file.error().or_missing(codes::kFileUnavailable)));
  const auto size = length_of(*file);
  if (!size) return fail(err(codes::kFileUnavailable));
  if (*size < offset) return fail(err(codes::kInvalidOffset));
  auto digest = hash_from_start(*file, keep_going, codes::kFileReadFailed);
  if (!digest) return fail(std::move(digest).error());
  if (!df::set_file_pointer(*file, offset)) return fail(err(codes::kFileReadFailed));
  return OpenDownload{std::move(file).value(), *size, std::move(digest).value()};
}

Result<UploadFile, std::string> WindowsFileSystem::begin_upload(std::string_view path, std::string_view file_id_in,
                                                                std::uint64_t size, std::string_view sha256_in,
                                                                std::uint64_t offset,
                                                                const std::optional<std::string>& operation_id) const {
  if (!valid_file_id(file_id_in) || !platform::is_hex_text(sha256_in, 64) || offset > size ||
      (operation_id && !valid_operation_id(*operation_id))) {
    return fail(err(codes::kInvalidTransferMetadata));
  }
  const std::string file_id = platform::ascii_lowercase(file_id_in);
  const std::string sha256 = platform::ascii_lowercase(sha256_in);
  const auto normalized = normalize_remote_path(path);
  if (!normalized) return fail(err(codes::kInvalidPath));
  auto split = split_remote_parent(*normalized);
  if (!split) return fail(err(split.error()));
  auto dir = safe_directory_for_path(split->first, true);
  if (!dir) return fail(std::move(dir).error());
  dir->cleanup_stale(kStalePartialAge, now_ms());

  const std::string data_name = std::string(kPartialPrefix) + file_id + std::string(kPartialDataSuffix);
  const std::string meta_name =
      std::string(kPartialPrefix) + file_id + std::string(kPartialSidecarSuffix);
  auto data = dir->try_open_regular(data_name, true);
  if (!data) return fail(err(data.error()));
  auto meta = dir->try_open_regular(meta_name, true);
  if (!meta) return fail(err(meta.error()));
  std::uint64_t remaining = size;
  if (*data) {
    if (const auto len = length_of(**data)) remaining = size - std::min(size, *len);
  }
  const json::Value expected = sidecar_object(*normalized, sha256, size);
  auto exists = dir->target_exists(split->second);
  if (!exists) return fail(err(exists.error()));

  UploadFile up;
  up.file_name_ = split->second;
  up.expected_sha256_ = sha256;
  up.sidecar_ = expected;
  up.expected_size_ = size;

  if (*exists) {
    if (!operation_id) return fail(err(codes::kDestinationExists));
    if (*data) return fail(err(codes::kCommittedUploadStateInvalid));
    if (!*meta) return fail(err(codes::kCommittedUploadReceiptMissing));
    auto content = windows_fs::read_small(**meta, kSidecarReadLimit);
    if (!content) return fail(err(content.error()));
    if (parse_upload_sidecar(*content, expected, operation_id) != SidecarState::kCommitted) {
      return fail(err(codes::kCommittedUploadReceiptMismatch));
    }
    // A destination gone since it was seen is unreadable for the check.
    auto published = dir->open_regular(split->second, false, false);
    if (!published) return fail(err(published.error().or_missing(codes::kCommittedUploadReadFailed)));
    auto hashed = hash_open_file(*published);
    if (!hashed) return fail(std::move(hashed).error());
    if (hashed->first != size || hashed->second != sha256) return fail(err(codes::kCommittedUploadIntegrityFailed));
    up.directory_ = std::move(dir).value();
    up.data_file_ = std::move(published).value();
    up.sidecar_file_ = std::move(**meta);
    up.committed_ = true;
    up.resume_offset_ = size;
    up.durable_offset_ = size;
    return up;
  }

  if (auto ok = dir->check_quota(file_id, size, remaining); !ok) return fail(err(ok.error()));
  bool fresh = false;
  if (*data && *meta) {
    auto content = windows_fs::read_small(**meta, kSidecarReadLimit);
    if (operation_id) {
      if (!content) return fail(err(content.error()));
      switch (parse_upload_sidecar(*content, expected, operation_id)) {
        case SidecarState::kPlain: break;
        case SidecarState::kMismatch: return fail(err(codes::kResumeMetadataMismatch));
        case SidecarState::kCommitted: {
          // The receipt was written but the file never published: back to plain.
          const Handle& m = **meta;
          if (!df::set_file_pointer(m, 0) || !df::set_end_of_file(m) || !write_all(m, compact(expected)) ||
              !df::flush_file_buffers(m)) {
            return fail(err(codes::kResumeMetadataUnavailable));
          }
          break;
        }
      }
    } else {
      auto parsed = content ? json::parse(*content) : Result<json::Value, json::Error>(fail(json::Error{}));
      if (!parsed) {
        (void)windows_fs::delete_file_handle(**data);
        (void)windows_fs::delete_file_handle(**meta);
        return fail(err(codes::kResumeMetadataInvalid));
      }
      if (!same_value(*parsed, expected)) return fail(err(codes::kResumeMetadataMismatch));
    }
  } else {
    for (auto* leftover : {&*data, &*meta}) {
      if (*leftover) {
        if (auto ok = windows_fs::delete_file_handle(**leftover); !ok) return fail(err(ok.error()));
        leftover->reset();
      }
    }
    fresh = true;
  }
  if (fresh) {
    if (offset != 0) return fail(err(codes::kResumeStateMissing));
    auto created_meta = dir->create_regular(meta_name);
    if (!created_meta) return fail(err(created_meta.error().or_missing(codes::kPathUnavailable)));
    if (!write_all(*created_meta, compact(expected)) || !df::flush_file_buffers(*created_meta)) {
      (void)windows_fs::delete_file_handle(*created_meta);
      return fail(err(codes::kTransferStateCreateFailed));
    }
    auto created_data = dir->create_regular(data_name);
    if (!created_data) {
      (void)windows_fs::delete_file_handle(*created_meta);
      return fail(err(created_data.error().or_missing(codes::kPathUnavailable)));
    }
    *meta = std::move(created_meta).value();
    *data = std::move(created_data).value();
  }
  windows_fs::set_hidden(**data);
  windows_fs::set_hidden(**meta);
  if (!df::flush_file_buffers(**data)) return fail(err(codes::kResumeFileUnavailable));
  const auto length = length_of(**data);
  if (!length) return fail(err(codes::kResumeFileUnavailable));
  if (*length > size) return fail(err(codes::kResumeFileInvalid));
  up.directory_ = std::move(dir).value();
  up.data_file_ = std::move(**data);
  up.sidecar_file_ = std::move(**meta);
  up.resume_offset_ = *length;
  up.durable_offset_ = *length;
  return up;
}

}  // namespace ostrel::service::file_transfer
