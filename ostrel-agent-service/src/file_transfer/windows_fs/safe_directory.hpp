// Handle-relative file access for file transfer: a transferable root is
// opened by its path, every level below it by one name relative to the
// folder above, and files only by their name in an open folder. Reparse
// points are refused at every level, files must be plain with one link, and
// a folder's ancestors stay open without delete sharing while it is used, so
// no directory of the chain can be moved or swapped for a link meanwhile.
// The same module lists folders, publishes without replacing, checks the
// disk and partial-upload quota and removes stale partial uploads. Errors
// are short codes (transfer_codes.hpp). File-transfer thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_transfer/remote_path.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer::windows_fs {

using Handle = platform::drive_files::Handle;
using Code = std::string_view;

namespace df = platform::drive_files;

// Access, share and option values of the opens.
inline constexpr std::uint32_t kRootAccess = 0x1000A1;  // SYNCHRONIZE | READ_ATTRIBUTES | TRAVERSE | LIST_DIRECTORY
inline constexpr std::uint32_t kRootAccessWritable = 0x1000A3;  // + ADD_FILE
inline constexpr std::uint32_t kDirOptions = 0x200021;  // DIRECTORY_FILE | SYNCHRONOUS_IO_NONALERT | OPEN_REPARSE_POINT
inline constexpr std::uint32_t kReadAccess = 0x100081;  // SYNCHRONIZE | READ_ATTRIBUTES | READ_DATA
inline constexpr std::uint32_t kWriteAccess = 0x110183;  // + DELETE | WRITE_ATTRIBUTES | WRITE_DATA
inline constexpr std::uint32_t kFileOptions = 0x200060;  // NON_DIRECTORY_FILE | SYNCHRONOUS_IO_NONALERT | OPEN_REPARSE_POINT
inline constexpr std::uint32_t kProbeAccess = 0x100080;  // SYNCHRONIZE | READ_ATTRIBUTES
inline constexpr std::uint32_t kProbeOptions = 0x200020;  // SYNCHRONOUS_IO_NONALERT | OPEN_REPARSE_POINT
inline constexpr std::uint32_t kShareReadWrite = df::kShareRead | df::kShareWrite;

inline constexpr std::size_t kMaxNameUnits = 32767;
inline constexpr std::size_t kListingBufferBytes = 65536;
inline constexpr std::size_t kMaxListingEntries = 100000;
inline constexpr std::uint64_t kTransferLimitBytes = 107374182400;  // 100 GiB
inline constexpr std::uint64_t kFreeSpaceReserveBytes = 1073741824;  // 1 GiB
inline constexpr std::size_t kMaxOtherPartialUploads = 31;

// An open that failed: the name was not there, or another code.
struct OpenFailure {
  bool not_found = false;
  Code code;
  // The code, with `when_missing` for a missing name.
  Code or_missing(Code when_missing) const { return not_found ? when_missing : code; }
};

struct FileMetadata {
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
  std::int64_t allocation_size = 0;
  std::int64_t end_of_file = 0;
  std::uint32_t number_of_links = 0;
  bool delete_pending = false;
  bool directory = false;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
};

struct DirEntry {
  std::optional<std::uint64_t> modified_ms;
  std::string name;
  std::uint64_t size = 0;
  bool is_dir = false;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// One name (1 to 32767 UTF-16 units, no NUL, "/" or "\") relative to
// `parent`, case-insensitive.
Result<Handle, OpenFailure> open_relative(const Handle& parent, std::string_view name, std::uint32_t access,
                                          std::uint32_t share, std::uint32_t disposition, std::uint32_t options,
                                          std::uint32_t attributes);
Result<FileMetadata, Code> file_metadata(const Handle& handle);
Result<Handle, Code> duplicate_handle(const Handle& handle);
// The whole content when the file's size is at most `limit`.
Result<std::string, Code> read_small(const Handle& file, std::uint64_t limit);
// FILE_ID_BOTH_DIR_INFO records of one listing buffer, appended to `out`:
// "." and ".." and reparse points left out; a malformed record fails.
Status<Code> parse_listing_buffer(std::span<const std::uint8_t> buffer, std::vector<DirEntry>& out);
// Milliseconds since the Unix epoch of a FILETIME; nothing before 1970.
std::optional<std::uint64_t> file_time_to_unix_ms(std::int64_t file_time);
// ".ostrel-" + 32 hexadecimal digits + ".part" or ".meta".
bool is_partial_upload_name(std::string_view name);
// Deletes the open file through its handle.
Status<Code> delete_file_handle(const Handle& file);
// Sets or clears the hidden attribute (setting never reports).
void set_hidden(const Handle& file);
Status<Code> clear_hidden(const Handle& file);

class SafeDirectory {
 public:
  SafeDirectory() = default;
  SafeDirectory(SafeDirectory&&) noexcept = default;
  SafeDirectory& operator=(SafeDirectory&&) noexcept = default;
  SafeDirectory(const SafeDirectory&) = delete;
  SafeDirectory& operator=(const SafeDirectory&) = delete;

  static Result<SafeDirectory, Code> open_root(std::string_view root_path, bool writable);
  // The folder at `relative` (components separated by "\") below this one;
  // this one stays open.
  Result<SafeDirectory, Code> resolve_dir(std::string_view relative, bool writable) const;

  Result<Handle, OpenFailure> open_regular(std::string_view name, bool write, bool create) const;
  Result<std::optional<Handle>, Code> try_open_regular(std::string_view name, bool write) const;
  Result<Handle, OpenFailure> create_regular(std::string_view name) const { return open_regular(name, true, true); }
  Result<bool, Code> target_exists(std::string_view name) const;
  Result<std::vector<DirEntry>, Code> entries() const;
  // Admits an upload of `total_size` bytes with `remaining` still to come.
  Status<Code> check_quota(std::string_view file_id, std::uint64_t total_size, std::uint64_t remaining) const;
  // Removes partial-upload files not written for `max_age` by `now_ms`.
  void cleanup_stale(std::chrono::seconds max_age, std::uint64_t now_ms) const;
  Status<Code> publish_no_replace(const Handle& file, std::string_view name) const;

  const Handle& handle() const { return handle_; }
  std::size_t depth() const { return ancestors_.size(); }

 private:
  std::vector<Handle> ancestors_;  // nearest first
  Handle handle_;
};

// The root that holds `normalized` (longest match, the later of equal ones)
// opened, and the rest of the path below it; writable only when asked and
// the path is the root itself.
Result<std::pair<SafeDirectory, std::string>, Code> open_root_and_remainder(std::span<const RemoteRoot> roots,
                                                                            std::string_view normalized,
                                                                            bool writable);

}  // namespace ostrel::service::file_transfer::windows_fs
