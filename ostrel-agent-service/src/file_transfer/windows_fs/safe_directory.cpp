#include "file_transfer/windows_fs/safe_directory.hpp"

#include <cstring>

#include "base/saturating.hpp"
#include "file_transfer/transfer_codes.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service::file_transfer::windows_fs {

namespace {

constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;
constexpr std::size_t kRecordFixedBytes = df::kFileIdBothDirInfoNameOffset;

bool has(std::uint32_t attributes, std::uint32_t bit) { return (attributes & bit) != 0; }

std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::int64_t read64(std::span<const std::uint8_t> b, std::size_t at) {
  std::int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

Result<std::u16string, Code> single_name(std::string_view name) {
  std::u16string units = platform::utf16::from_utf8_lossy(name);
  if (units.empty() || units.size() > kMaxNameUnits) return fail(codes::kInvalidPath);
  for (char16_t u : units) {
    if (u == 0 || u == u'/' || u == u'\\') return fail(codes::kInvalidPath);
  }
  return units;
}

// Refuses what is not a plain directory.
Status<Code> must_be_directory(const FileMetadata& m) {
  if (has(m.attributes, df::kAttributeReparsePoint) || !has(m.attributes, df::kAttributeDirectory) || !m.directory) {
    return fail(codes::kReparsePointNotAllowed);
  }
  return {};
}

Status<Code> must_be_plain_file(const FileMetadata& m) {
  if (has(m.attributes, df::kAttributeReparsePoint) || has(m.attributes, df::kAttributeDirectory) || m.directory ||
      m.delete_pending || m.number_of_links != 1) {
    return fail(codes::kReparsePointNotAllowed);
  }
  return {};
}

bool ends_with_partial_data(std::string_view name) {
  return name.size() >= kPartialPrefix.size() + kPartialDataSuffix.size() && name.starts_with(kPartialPrefix) &&
         name.ends_with(kPartialDataSuffix);
}

}  // namespace

Result<Handle, OpenFailure> open_relative(const Handle& parent, std::string_view name, std::uint32_t access,
                                          std::uint32_t share, std::uint32_t disposition, std::uint32_t options,
                                          std::uint32_t attributes) {
  auto units = single_name(name);
  if (!units) return fail(OpenFailure{false, units.error()});
  df::ObjectAttributes object;
  object.root_directory = &parent;
  object.object_name = *units;
  object.attributes = df::kObjCaseInsensitive;
  Handle h;
  const df::NtStatus status = df::nt_create_file(h, access, object, share, disposition, options, attributes);
  if (status == df::kStatusSuccess) {
    if (!h.valid()) return fail(OpenFailure{false, codes::kPathUnavailable});
    return h;
  }
  if (status == df::kStatusObjectNameNotFound || status == df::kStatusObjectPathNotFound) {
    return fail(OpenFailure{true, {}});
  }
  return fail(OpenFailure{false, codes::kPathUnavailable});
}

Result<FileMetadata, Code> file_metadata(const Handle& handle) {
  auto tag = df::get_attribute_tag_info(handle);
  auto standard = df::get_standard_info(handle);
  auto basic = df::get_basic_info(handle);
  if (!tag || !standard || !basic) return fail(codes::kFileUnavailable);
  FileMetadata m;
  m.attributes = tag->file_attributes;
  m.reparse_tag = tag->reparse_tag;
  m.allocation_size = standard->allocation_size;
  m.end_of_file = standard->end_of_file;
  m.number_of_links = standard->number_of_links;
  m.delete_pending = standard->delete_pending;
  m.directory = standard->directory;
  m.creation_time = basic->creation_time;
  m.last_access_time = basic->last_access_time;
  m.last_write_time = basic->last_write_time;
  m.change_time = basic->change_time;
  return m;
}

Result<Handle, Code> duplicate_handle(const Handle& handle) {
  auto d = df::duplicate_handle(handle);
  if (!d) return fail(codes::kDirectoryUnavailable);
  if (!d->valid()) return fail(codes::kPathUnavailable);
  return std::move(d).value();
}

Result<std::string, Code> read_small(const Handle& file, std::uint64_t limit) {
  auto standard = df::get_standard_info(file);
  if (!standard || standard->end_of_file < 0 || static_cast<std::uint64_t>(standard->end_of_file) > limit) {
    return fail(codes::kResumeMetadataInvalid);
  }
  if (!df::set_file_pointer(file, 0)) return fail(codes::kResumeMetadataInvalid);
  std::string out(static_cast<std::size_t>(standard->end_of_file), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = df::read_file(file, {reinterpret_cast<std::uint8_t*>(out.data()) + done, out.size() - done});
    if (!n) return fail(codes::kResumeMetadataInvalid);
    if (*n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

std::optional<std::uint64_t> file_time_to_unix_ms(std::int64_t file_time) {
  if (file_time < kUnixEpochFileTime) return std::nullopt;
  return static_cast<std::uint64_t>((file_time - kUnixEpochFileTime) / 10000);
}

Status<Code> parse_listing_buffer(std::span<const std::uint8_t> buffer, std::vector<DirEntry>& out) {
  if (buffer.size() < kRecordFixedBytes + 8) return fail(codes::kDirectoryUnavailable);
  const std::size_t last_start = buffer.size() - (kRecordFixedBytes + 8);
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    if (!first && at > last_start) return fail(codes::kDirectoryUnavailable);
    const std::uint32_t next = read32(buffer, at);
    const std::uint32_t attributes = read32(buffer, at + 56);
    const std::uint32_t name_bytes = read32(buffer, at + 60);
    if (name_bytes % 2 != 0 || name_bytes > buffer.size() - at - kRecordFixedBytes) {
      return fail(codes::kDirectoryUnavailable);
    }
    std::u16string name(name_bytes / 2, u'\0');
    std::memcpy(name.data(), buffer.data() + at + kRecordFixedBytes, name_bytes);
    if (name != u"." && name != u".." && !has(attributes, df::kAttributeReparsePoint)) {
      DirEntry e;
      e.modified_ms = file_time_to_unix_ms(read64(buffer, at + 24));
      e.name = platform::utf16::to_utf8_lossy(name);
      e.is_dir = has(attributes, df::kAttributeDirectory);
      const std::int64_t eof = read64(buffer, at + 40);
      e.size = e.is_dir || eof < 0 ? 0 : static_cast<std::uint64_t>(eof);
      out.push_back(std::move(e));
    }
    if (next == 0 || next >= buffer.size() - at) return {};
    at += next;
  }
}

bool is_partial_upload_name(std::string_view name) {
  if (name.size() != kPartialPrefix.size() + 32 + kPartialDataSuffix.size()) return false;
  if (!name.starts_with(kPartialPrefix)) return false;
  const std::string_view tail = name.substr(kPartialPrefix.size() + 32);
  return platform::is_hex_text(name.substr(kPartialPrefix.size(), 32), 32) &&
         (tail == kPartialDataSuffix || tail == kPartialSidecarSuffix);
}

Status<Code> delete_file_handle(const Handle& file) {
  if (df::nt_set_disposition_information(file, true) != df::kStatusSuccess) {
    return fail(codes::kTransferStateDeleteFailed);
  }
  return {};
}

void set_hidden(const Handle& file) {
  auto basic = df::get_basic_info(file);
  if (!basic) return;
  basic->file_attributes |= df::kAttributeHidden;
  (void)df::set_basic_info(file, *basic);
}

Status<Code> clear_hidden(const Handle& file) {
  auto basic = df::get_basic_info(file);
  if (!basic) return fail(codes::kDestinationPublishFailed);
  basic->file_attributes &= ~df::kAttributeHidden;
  if (basic->file_attributes == 0) basic->file_attributes = df::kAttributeNormal;
  if (!df::set_basic_info(file, *basic)) return fail(codes::kDestinationPublishFailed);
  return {};
}

// ---------------------------------------------------------------- SafeDirectory

Result<SafeDirectory, Code> SafeDirectory::open_root(std::string_view root_path, bool writable) {
  const std::u16string path = platform::utf16::from_utf8_lossy(root_path);
  auto h = df::create_file(path, writable ? kRootAccessWritable : kRootAccess, kShareReadWrite, df::kOpenExisting,
                           df::kFlagBackupSemantics | df::kFlagOpenReparsePoint);
  if (!h) return fail(codes::kPathUnavailable);
  auto m = file_metadata(*h);
  if (!m) return fail(m.error());
  if (auto ok = must_be_directory(*m); !ok) return fail(ok.error());
  SafeDirectory d;
  d.handle_ = std::move(h).value();
  return d;
}

Result<SafeDirectory, Code> SafeDirectory::resolve_dir(std::string_view relative, bool writable) const {
  SafeDirectory out;
  {
    auto current = windows_fs::duplicate_handle(handle_);
    if (!current) return fail(current.error());
    out.handle_ = std::move(current).value();
    for (const Handle& a : ancestors_) {
      auto dup = windows_fs::duplicate_handle(a);
      if (!dup) return fail(dup.error());
      out.ancestors_.push_back(std::move(dup).value());
    }
  }
  std::vector<std::string_view> pieces;
  while (!relative.empty()) {
    const auto cut = relative.find('\\');
    if (const auto piece = relative.substr(0, cut); !piece.empty()) pieces.push_back(piece);
    relative = cut == std::string_view::npos ? std::string_view() : relative.substr(cut + 1);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    auto next = open_relative(out.handle_, pieces[i], last && writable ? kRootAccessWritable : kRootAccess,
                              kShareReadWrite, df::kFileOpen, kDirOptions, 0);
    if (!next) return fail(next.error().or_missing(codes::kPathUnavailable));
    auto m = file_metadata(*next);
    if (!m) return fail(m.error());
    if (auto ok = must_be_directory(*m); !ok) return fail(ok.error());
    out.ancestors_.insert(out.ancestors_.begin(), std::move(out.handle_));
    out.handle_ = std::move(next).value();
  }
  return out;
}

Result<Handle, OpenFailure> SafeDirectory::open_regular(std::string_view name, bool write, bool create) const {
  auto h = open_relative(handle_, name, write ? kWriteAccess : kReadAccess, df::kShareRead,
                         create ? df::kFileCreate : df::kFileOpen, kFileOptions,
                         create ? df::kAttributeHidden : 0);
  if (!h) return fail(h.error());
  auto m = file_metadata(*h);
  if (!m) return fail(OpenFailure{false, m.error()});
  if (auto ok = must_be_plain_file(*m); !ok) return fail(OpenFailure{false, ok.error()});
  return std::move(h).value();
}

Result<std::optional<Handle>, Code> SafeDirectory::try_open_regular(std::string_view name, bool write) const {
  auto h = open_regular(name, write, false);
  if (h) return std::optional<Handle>(std::move(h).value());
  if (h.error().not_found) return std::optional<Handle>();
  return fail(h.error().code);
}

Result<bool, Code> SafeDirectory::target_exists(std::string_view name) const {
  auto h = open_relative(handle_, name, kProbeAccess, kShareReadWrite, df::kFileOpen, kProbeOptions, 0);
  if (h) return true;
  if (h.error().not_found) return false;
  return fail(h.error().code);
}

Result<std::vector<DirEntry>, Code> SafeDirectory::entries() const {
  std::vector<DirEntry> out;
  std::vector<std::uint64_t> storage(kListingBufferBytes / sizeof(std::uint64_t));
  const std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(storage.data()), kListingBufferBytes);
  for (bool restart = true;; restart = false) {
    std::fill(storage.begin(), storage.end(), 0);
    auto got = df::query_directory(handle_, restart, buffer);
    if (!got) {
      if (got.error() == df::kErrorNoMoreFiles) return out;
      return fail(codes::kDirectoryUnavailable);
    }
    if (auto ok = parse_listing_buffer(buffer, out); !ok) return fail(ok.error());
    if (out.size() > kMaxListingEntries) return out;
  }
}

Status<Code> SafeDirectory::check_quota(std::string_view file_id, std::uint64_t total_size,
                                        std::uint64_t remaining) const {
  if (total_size > kTransferLimitBytes) return fail(codes::kFileExceedsTransferLimit);
  const std::uint32_t needed = df::get_final_path_name_by_handle(handle_, {});
  if (needed == 0 || needed > kMaxNameUnits) return fail(codes::kDirectoryUnavailable);
  std::u16string path(static_cast<std::size_t>(needed) + 1, u'\0');
  const std::uint32_t got = df::get_final_path_name_by_handle(handle_, path);
  if (got == 0 || got > needed) return fail(codes::kDirectoryUnavailable);
  path.resize(got);
  auto space = df::get_disk_free_space_ex(path);
  if (!space || space->free_bytes_available < core::saturating_add(remaining, kFreeSpaceReserveBytes)) {
    return fail(codes::kInsufficientDiskSpace);
  }
  auto list = entries();
  if (!list) return fail(list.error());
  std::size_t others = 0;
  std::uint64_t other_bytes = 0;
  for (const DirEntry& e : *list) {
    if (!ends_with_partial_data(e.name)) continue;
    const std::string_view id = std::string_view(e.name).substr(
        kPartialPrefix.size(), e.name.size() - kPartialPrefix.size() - kPartialDataSuffix.size());
    if (platform::equals_ignoring_ascii_case(id, file_id)) continue;
    ++others;
    other_bytes = core::saturating_add(other_bytes, e.size);
  }
  if (others > kMaxOtherPartialUploads || core::saturating_add(total_size, other_bytes) > kTransferLimitBytes) {
    return fail(codes::kPartialUploadQuotaExceeded);
  }
  return {};
}

void SafeDirectory::cleanup_stale(std::chrono::seconds max_age, std::uint64_t now_ms) const {
  auto list = entries();
  if (!list) return;
  const std::uint64_t age_ms = core::saturating_mul(static_cast<std::uint64_t>(max_age.count()), 1000);
  for (const DirEntry& e : *list) {
    if (!is_partial_upload_name(e.name)) continue;
    auto h = open_regular(e.name, true, false);
    if (!h) continue;  // held by an upload in progress, several links, gone
    auto m = file_metadata(*h);
    if (!m) continue;
    const std::uint64_t written = file_time_to_unix_ms(m->last_write_time).value_or(0);
    if (now_ms >= written && now_ms - written >= age_ms) (void)delete_file_handle(*h);
  }
}

Status<Code> SafeDirectory::publish_no_replace(const Handle& file, std::string_view name) const {
  auto m = file_metadata(file);
  if (!m) return fail(m.error());
  if (auto ok = must_be_plain_file(*m); !ok) return fail(ok.error());
  const std::u16string units = platform::utf16::from_utf8_lossy(name);
  if (units.empty()) return fail(codes::kDestinationPublishFailed);
  if (df::nt_set_rename_information(file, false, handle_, units) != df::kStatusSuccess) {
    return fail(codes::kDestinationPublishFailed);
  }
  return {};
}

Result<std::pair<SafeDirectory, std::string>, Code> open_root_and_remainder(std::span<const RemoteRoot> roots,
                                                                            std::string_view normalized,
                                                                            bool writable) {
  const std::u16string path = platform::utf16::from_utf8_lossy(normalized);
  const RemoteRoot* best = nullptr;
  std::size_t best_units = 0;
  for (const RemoteRoot& r : roots) {
    const std::u16string root = platform::utf16::from_utf8_lossy(r.path);
    if (root.size() > path.size()) continue;
    if (df::compare_string_ordinal(root, std::u16string_view(path).substr(0, root.size()), true) != df::kCstrEqual) {
      continue;
    }
    if (best == nullptr || root.size() >= best_units) {
      best = &r;
      best_units = root.size();
    }
  }
  if (best == nullptr) return fail(codes::kRootUnavailable);
  std::string remainder = platform::utf16::to_utf8_lossy(std::u16string_view(path).substr(best_units));
  auto root = SafeDirectory::open_root(best->path, writable && remainder.empty());
  if (!root) return fail(root.error());
  return std::pair<SafeDirectory, std::string>(std::move(root).value(), std::move(remainder));
}

}  // namespace ostrel::service::file_transfer::windows_fs
