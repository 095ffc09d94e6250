// File facility in the shape of the Windows file API (CreateFileW, MoveFileExW,
// GetFileInformationByHandle, NtCreateFile relative to a directory handle).
// Agent code reaches files only through here. No open follows a link in the
// final component unless asked to. All functions are safe to call from any
// thread; one File or Directory object belongs to one thread at a time.
//
// Share modes: a File or Directory shares read, write and delete with every
// other handle, and is not entered in the host root's share table, so it
// never refuses another open. It obeys the table: an open of a file, and a
// move or removal of an entry, fails with kSharingViolation while a handle
// held there (a drive_files handle or a PinnedChain, of any process) denies
// the access asked for; moves and removals ask for delete access to the
// entry and to a replaced target. A process that does not use the host layer
// (a shell's mv, say) is bound by none of this.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

enum class EntryKind {
  kMissing,
  kRegularFile,
  kDirectory,
  // A symbolic link here; on Windows a symbolic link or junction (a
  // name-surrogate reparse point).
  kReparsePoint,
  // Devices, pipes, sockets.
  kOther,
};

// Reparse tags (FILE_ATTRIBUTE_TAG_INFO). A tag with the name-surrogate bit
// names another entry (symbolic link, junction); other reparse points, such
// as cloud-storage placeholders, stand for themselves.
inline constexpr std::uint32_t kReparseTagNameSurrogateBit = 0x20000000;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
inline constexpr std::uint32_t kReparseTagCloud = 0x9000001A;       // IO_REPARSE_TAG_CLOUD_1

// Metadata of one entry, read without following a link.
struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  std::uint64_t size = 0;
  // Windows file time (100 ns units since 1601-01-01 UTC) of the entry's
  // creation, taken from the birth time. File systems that keep no birth time
  // leave it 0 with has_creation_time false; callers that need an identity
  // then use (volume_id, file_id), which stays fixed for the life of a file.
  // (The change time is no substitute: every append moves it.)
  std::uint64_t creation_time = 0;
  bool has_creation_time = false;
  std::uint64_t last_write_time = 0;  // Windows file time
  std::uint64_t volume_id = 0;
  std::uint64_t file_id = 0;
  std::uint32_t link_count = 0;
  // Host owner id; security.hpp maps it to a SID.
  std::uint32_t owner_id = 0;
  // The reparse tag when the entry carries FILE_ATTRIBUTE_REPARSE_POINT, else
  // 0. A link is kReparsePoint with kReparseTagSymlink; a file or folder
  // marked with set_reparse_tag keeps its kind and carries that tag.
  std::uint32_t reparse_tag = 0;

  bool exists() const { return kind != EntryKind::kMissing; }
  // A link (name-surrogate reparse point): what every no-follow open refuses.
  bool is_reparse_point() const { return kind == EntryKind::kReparsePoint; }
  // What a file path of the agent must not be: a directory, or a link or
  // junction in its place.
  bool is_directory_or_link() const { return kind == EntryKind::kDirectory || kind == EntryKind::kReparsePoint; }
  bool is_name_surrogate() const {
    return kind == EntryKind::kReparsePoint || (reparse_tag & kReparseTagNameSurrogateBit) != 0;
  }
  // FILE_ATTRIBUTE_REPARSE_POINT: a link, or any entry that carries a tag.
  bool has_reparse_attribute() const { return kind == EntryKind::kReparsePoint || reparse_tag != 0; }
};

// Metadata of the entry at `path` without following a final link. A missing
// entry (or a path through a non-directory) is a success with kind kMissing;
// other failures are errors.
[[nodiscard]] Result<EntryInfo, IoError> query_entry(const std::filesystem::path& path);

// Metadata of the entry a link at `path` leads to (GetFileAttributesExW on
// the final target): kMissing when nothing is there, a dangling link
// included; a link loop or any other failure is an error.
[[nodiscard]] Result<EntryInfo, IoError> query_entry_following_links(const std::filesystem::path& path);

// True when `path` names a link or reparse point itself. A missing or
// unreadable path gives false.
bool is_reparse_point(const std::filesystem::path& path);

// FSCTL_SET_REPARSE_POINT for the tags that are not name surrogates: marks
// the existing file or folder at `path` (not a link) as a reparse point with
// `tag`, as a cloud-storage provider marks its placeholders. The entry keeps
// its kind and content; query_entry reports the tag. A name-surrogate tag is
// refused with kInvalidInput: links stand for those here. Tag 0 removes the
// mark. Stand-in: kept in the extended attribute "user.ostrel.reparse_tag".
// Windows: a reparse point of the tag and no data; a tag already there is
// deleted first (FSCTL_DELETE_REPARSE_POINT).
[[nodiscard]] Status<IoError> set_reparse_tag(const std::filesystem::path& path, std::uint32_t tag);

enum class FileAccess { kRead, kWrite, kReadWrite, kAppend };

enum class FileDisposition {
  kOpenExisting,  // OPEN_EXISTING
  kCreateNew,     // CREATE_NEW: fails with kAlreadyExists when anything is there
  kCreateAlways,  // CREATE_ALWAYS: create or truncate
  kOpenAlways,    // OPEN_ALWAYS: open, creating when missing; never truncates
};

struct OpenOptions {
  FileAccess access = FileAccess::kRead;
  FileDisposition disposition = FileDisposition::kOpenExisting;
  // A link in the final component is refused with kReparsePoint unless this
  // is set (FILE_FLAG_OPEN_REPARSE_POINT is the default here, not the exception).
  bool follow_final_link = false;
};

class Directory;

// An open regular file. Closed on destruction (errors ignored there); call
// close() to see them. Directories and non-regular files are never opened as
// a File: kIsDirectory, kNotRegularFile.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return handle_ >= 0; }

  // Reads at most buffer.size() bytes at the current position; 0 at the end.
  [[nodiscard]] Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer);
  // Reads from the current position to the end, failing with kTooLarge once
  // more than `max_bytes` would be returned.
  [[nodiscard]] Result<std::string, IoError> read_to_end(std::uint64_t max_bytes);
  // Writes every byte (one call from the caller's view; short writes are resumed).
  [[nodiscard]] Status<IoError> write_all(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Status<IoError> write_all(std::string_view bytes);
  // Moves the position to `offset` bytes from the start.
  [[nodiscard]] Status<IoError> seek(std::uint64_t offset);
  [[nodiscard]] Result<std::uint64_t, IoError> size() const;
  [[nodiscard]] Result<EntryInfo, IoError> info() const;
  // FlushFileBuffers: the data and metadata reach the disk.
  [[nodiscard]] Status<IoError> flush_to_disk();
  [[nodiscard]] Status<IoError> close();

 private:
  friend class Directory;
  friend Result<File, IoError> open_file(const std::filesystem::path&, const OpenOptions&);
  explicit File(int handle) : handle_(handle) {}
  int handle_ = -1;
};

[[nodiscard]] Result<File, IoError> open_file(const std::filesystem::path& path,
                                              const OpenOptions& options);

// Shorthands for the opens the agent uses most.
[[nodiscard]] Result<File, IoError> open_for_read(const std::filesystem::path& path);
[[nodiscard]] Result<File, IoError> create_new_file(const std::filesystem::path& path);
[[nodiscard]] Result<File, IoError> create_or_truncate_file(const std::filesystem::path& path);
[[nodiscard]] Result<File, IoError> open_for_append(const std::filesystem::path& path);

// An open directory, the parent for handle-relative opens of single names
// (NtCreateFile with RootDirectory). Names are one component: no separator,
// not empty, not "." or ".." (kInvalidInput). A link named by `name` is
// refused with kReparsePoint, so a chain of relative opens never leaves the
// tree it started in.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  bool is_open() const { return handle_ >= 0; }

  [[nodiscard]] Result<File, IoError> open_file(std::string_view name, const OpenOptions& options) const;
  [[nodiscard]] Result<Directory, IoError> open_subdirectory(std::string_view name) const;
  // Creates the subdirectory when missing (an existing one is fine) and opens it.
  [[nodiscard]] Result<Directory, IoError> create_or_open_subdirectory(std::string_view name) const;
  [[nodiscard]] Result<EntryInfo, IoError> query_entry(std::string_view name) const;
  [[nodiscard]] Result<EntryInfo, IoError> info() const;
  [[nodiscard]] Status<IoError> flush_to_disk();
  // The names of every entry in the directory, as list_directory gives them.
  [[nodiscard]] Result<std::vector<std::string>, IoError> list() const;
  // DeleteFileW of one entry: a link is removed itself; kNotFound, kIsDirectory.
  [[nodiscard]] Status<IoError> remove_file(std::string_view name) const;
  // replace_file for two entries of this directory: `from` flushed and moved
  // over `to` in one step, then the directory flushed. Without write-through
  // the move is the same one step, and nothing waits for the disk.
  enum class WriteThrough : bool { kNo, kYes };
  [[nodiscard]] Status<IoError> replace_file(std::string_view from, std::string_view to,
                                             WriteThrough write_through = WriteThrough::kYes);
  // read_file_bounded of one entry (a link refused with kReparsePoint).
  [[nodiscard]] Result<std::string, IoError> read_file_bounded(std::string_view name,
                                                               std::uint64_t max_bytes) const;

 private:
  friend Result<Directory, IoError> open_directory(const std::filesystem::path&, bool);
  explicit Directory(int handle) : handle_(handle) {}
  int handle_ = -1;
};

// Opens an existing directory. With follow_final_link false a link at `path`
// is refused with kReparsePoint; a non-directory gives kNotFound.
[[nodiscard]] Result<Directory, IoError> open_directory(const std::filesystem::path& path,
                                                        bool follow_final_link = false);

// CreateDirectoryW: one new folder in an existing one; anything already at
// `path` fails with kAlreadyExists, a missing parent with kNotFound.
[[nodiscard]] Status<IoError> create_directory(const std::filesystem::path& path);

// Creates `path` and every missing ancestor; an existing directory is fine.
// Links on the way are followed (the caller trusts the path). Each folder
// made here inherits from the one it is made in (security.hpp); a folder
// that must start out protected is made with create_protected_directories.
[[nodiscard]] Status<IoError> create_directories(const std::filesystem::path& path);

// Opens the trusted directory `base` (following links) and then creates or
// opens each component of the relative path `below` in turn without following
// links: a link or non-directory at any of those components is refused
// (kReparsePoint, kNotFound). Returns the last directory.
[[nodiscard]] Result<Directory, IoError> create_directories_below(const std::filesystem::path& base,
                                                                  const std::filesystem::path& below);

// Every folder from the root of `path` down to `path` itself, each opened
// as itself (CreateFileW with FILE_READ_ATTRIBUTES, FILE_SHARE_READ |
// FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS |
// FILE_FLAG_OPEN_REPARSE_POINT) and entered in the share table: while the
// chain is held no process using the host layer can move or delete any of
// them, so none can be swapped for a link. Move-only; closing releases all.
class PinnedChain {
 public:
  PinnedChain();
  ~PinnedChain();
  PinnedChain(PinnedChain&&) noexcept;
  PinnedChain& operator=(PinnedChain&&) noexcept;
  PinnedChain(const PinnedChain&) = delete;
  PinnedChain& operator=(const PinnedChain&) = delete;

  std::size_t size() const;  // components held, the root included
  void close();

  struct Held;

 private:
  friend Result<PinnedChain, IoError> pin_path_chain(const std::filesystem::path&);
  std::vector<Held> held_;
};

// Pins `path` (made absolute) as above. A link at any component fails with
// kReparsePoint, a missing one or a file on the way with kNotFound, a
// component another handle holds for deletion with kSharingViolation; on
// failure nothing stays held.
[[nodiscard]] Result<PinnedChain, IoError> pin_path_chain(const std::filesystem::path& path);

// MoveFileExW(REPLACE_EXISTING | WRITE_THROUGH): flushes `from`, renames it
// over `to` in one step (the target is never deleted first) and flushes the
// directory, so after success the new name survives a crash.
[[nodiscard]] Status<IoError> replace_file(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Gives `from` the name `to` only when nothing exists at `to` (MoveFileExW
// without REPLACE_EXISTING): kAlreadyExists otherwise, and `from` stays.
// Atomic against concurrent publishers: exactly one of them wins.
[[nodiscard]] Status<IoError> publish_no_replace(const std::filesystem::path& from,
                                                 const std::filesystem::path& to);

// DeleteFileW: kNotFound when nothing is there, kIsDirectory for a directory.
// A link is removed itself, never its target.
[[nodiscard]] Status<IoError> remove_file(const std::filesystem::path& path);

// RemoveDirectoryW: removes an empty directory. kNotFound when nothing is
// there; a directory that still holds entries fails (kOther, "directory not
// empty"); a link is refused with kReparsePoint and neither it nor its
// target is touched.
[[nodiscard]] Status<IoError> remove_empty_directory(const std::filesystem::path& path);

// Removes the directory at `path` with everything below it. Links inside are
// removed themselves, never followed; a link at `path` is removed as a link
// and its target stays. kNotFound when nothing is there. The first failure
// stops the removal; what was removed stays removed.
[[nodiscard]] Status<IoError> remove_directory_tree(const std::filesystem::path& path);

// FindFirstFileW/FindNextFileW: the names of every entry in the directory at
// `path` (links on the way followed), without "." and "..", in no particular
// order. Names are the host's bytes here, UTF-8 on Windows. A failure to open
// the directory or to read any entry fails the whole listing.
[[nodiscard]] Result<std::vector<std::string>, IoError> list_directory(const std::filesystem::path& path);

// Reads a whole regular file of at most `max_bytes` bytes. Refused, each with
// its own kind: a link in the final component (kReparsePoint), a directory
// (kIsDirectory), any other non-regular file (kNotRegularFile), a larger file
// (kTooLarge); a missing file gives kNotFound.
[[nodiscard]] Result<std::string, IoError> read_file_bounded(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

// Reads a whole file without a size or link check, for the few files that
// are read that way.
[[nodiscard]] Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// Windows file times count 100 ns from 1601; this is the Unix epoch's.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ULL;

// Converts a Unix time (seconds, nanoseconds) to a Windows file time; times
// before 1601 give 0.
std::uint64_t windows_file_time(std::int64_t unix_seconds, std::uint32_t nanoseconds);

// Whole milliseconds since the Unix epoch of a Windows file time; nothing for
// a time before the epoch.
std::optional<std::uint64_t> unix_ms_of_file_time(std::uint64_t file_time);

}  // namespace ostrel::platform
