// Linux stand-in of the file facility: open(2) with O_NOFOLLOW for the
// no-follow opens, openat(2) for the handle-relative ones, statx(2) for the
// birth time, rename(2) and renameat2(RENAME_NOREPLACE) for the moves.
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "fault_points.hpp"
#include "file_system_internal.hpp"
#include "posix_fd.hpp"
#include "security_inheritance.hpp"
#include "share_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::platform {
namespace {

IoError last_error() { return IoError::from_errno(errno); }

IoError not_regular() { return IoError::make(IoErrorKind::kNotRegularFile, "the path is not a regular file"); }

IoError reparse_point() {
  return IoError::make(IoErrorKind::kReparsePoint, "the path is a symbolic link or reparse point", ELOOP);
}

// A FIFO without a reader or a device node fails a non-blocking open with
// ENXIO: for a file open that is a non-regular entry. ELOOP is what the
// no-follow open gives for a link in the final component.
IoError open_error() {
  if (errno == ENXIO) return not_regular();
  if (errno == ELOOP) return reparse_point();
  return last_error();
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int retry_openat(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

EntryKind kind_of(std::uint16_t mode) {
  if (S_ISREG(mode)) return EntryKind::kRegularFile;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kReparsePoint;
  return EntryKind::kOther;
}

EntryInfo entry_from_statx(const struct statx& sx) {
  EntryInfo info;
  info.kind = kind_of(sx.stx_mode);
  info.size = sx.stx_size;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    info.creation_time = windows_file_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    info.has_creation_time = info.creation_time != 0;
  }
  info.last_write_time = windows_file_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  info.volume_id = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  info.file_id = sx.stx_ino;
  info.link_count = sx.stx_nlink;
  info.owner_id = sx.stx_uid;
  return info;
}

constexpr const char* kReparseTagAttribute = "user.ostrel.reparse_tag";

// The tag text is eight hex digits; anything else counts as no tag.
std::uint32_t parse_reparse_tag(const char* text, ssize_t size) {
  if (size != 8) return 0;
  std::uint32_t tag = 0;
  for (ssize_t i = 0; i < size; ++i) {
    if (!is_lower_hex_digit(text[i])) return 0;
    tag = (tag << 4) | static_cast<std::uint32_t>(hex_digit_value(text[i]));
  }
  return (tag & kReparseTagNameSurrogateBit) != 0 ? 0 : tag;
}

// The placeholder tag of an entry that is not a link. `name` relative to
// `dir`, or the descriptor `dir` itself when `name` is empty.
std::uint32_t reparse_tag_of(int dir, const char* name) {
  char buf[16];
  ssize_t n;
  if (name[0] == '\0') {
    n = ::fgetxattr(dir, kReparseTagAttribute, buf, sizeof buf);
  } else if (dir == AT_FDCWD || name[0] == '/') {
    n = ::lgetxattr(name, kReparseTagAttribute, buf, sizeof buf);
  } else {
    const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
    n = ::lgetxattr(path.c_str(), kReparseTagAttribute, buf, sizeof buf);
  }
  return n < 0 ? 0 : parse_reparse_tag(buf, n);
}

Result<EntryInfo, IoError> statx_entry(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return fail(last_error());
  EntryInfo info = entry_from_statx(sx);
  if (info.kind == EntryKind::kReparsePoint) {
    info.reparse_tag = kReparseTagSymlink;
  } else if (info.kind == EntryKind::kRegularFile || info.kind == EntryKind::kDirectory) {
    info.reparse_tag = reparse_tag_of(dir, name);
  }
  return info;
}

int open_flags(const OpenOptions& options) {
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;  // O_NONBLOCK: a FIFO in the way must not hang us
  switch (options.access) {
    case FileAccess::kRead: flags |= O_RDONLY; break;
    case FileAccess::kWrite: flags |= O_WRONLY; break;
    case FileAccess::kReadWrite: flags |= O_RDWR; break;
    case FileAccess::kAppend: flags |= O_WRONLY | O_APPEND; break;
  }
  switch (options.disposition) {
    case FileDisposition::kOpenExisting: break;
    case FileDisposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileDisposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case FileDisposition::kOpenAlways: flags |= O_CREAT; break;
  }
  if (!options.follow_final_link) flags |= O_NOFOLLOW;
  return flags;
}

// Refuses what a File must not be, then drops O_NONBLOCK again.
Result<int, IoError> adopt_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError err = last_error();
    close_quietly(fd);
    return fail(std::move(err));
  }
  if (S_ISDIR(st.st_mode)) {
    close_quietly(fd);
    return fail(IoError::make(IoErrorKind::kIsDirectory, "the path is a directory", EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    close_quietly(fd);
    return fail(not_regular());
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Opens `name` relative to `dir` as asked. A creating disposition first
// tries an exclusive create, so `created` tells whether this call made the
// file: only a new file inherits from its folder.
int open_entry(int dir, const char* name, const OpenOptions& options, bool& created) {
  created = false;
  const int base = open_flags(options) & ~(O_CREAT | O_EXCL | O_TRUNC);
  switch (options.disposition) {
    case FileDisposition::kOpenExisting:
      return retry_openat(dir, name, base);
    case FileDisposition::kCreateNew: {
      const int fd = retry_openat(dir, name, base | O_CREAT | O_EXCL, 0666);
      created = fd >= 0;
      return fd;
    }
    case FileDisposition::kCreateAlways:
    case FileDisposition::kOpenAlways:
      break;
  }
  // An existing file is truncated only once its share modes allow the open.
  const int existing = base;
  // Another process may remove the file between the two opens; a few
  // rounds settle it.
  for (int round = 0; round < 8; ++round) {
    int fd = retry_openat(dir, name, base | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = retry_openat(dir, name, existing);
    if (fd >= 0 || errno != ENOENT) return fd;
  }
  return -1;
}

unsigned rights_of(FileAccess access) {
  switch (access) {
    case FileAccess::kRead: return share_table::kRead;
    case FileAccess::kWrite:
    case FileAccess::kAppend: return share_table::kWrite;
    case FileAccess::kReadWrite: return share_table::kRead | share_table::kWrite;
  }
  return share_table::kRead;
}

// An open of an existing file that another handle's share mode refuses
// fails; one that CREATE_ALWAYS allows is truncated only then.
Status<IoError> admit_existing(int fd, const OpenOptions& options) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && share_table::denied(st.st_dev, st.st_ino, rights_of(options.access))) {
    return fail(IoError::sharing_violation());
  }
  if (options.disposition == FileDisposition::kCreateAlways && ::ftruncate(fd, 0) != 0) return fail(last_error());
  return {};
}

// A rename or delete opens its entry for deletion, sharing everything
// (MoveFileExW, DeleteFileW, RemoveDirectoryW): refused while a handle that
// does not share delete is open. Only looked at here; nothing at the name is
// left for the call itself to report.
Status<IoError> deletion_allowed(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (share_table::denied(st.st_dev, st.st_ino, share_table::kDelete)) return fail(IoError::sharing_violation());
  return {};
}

// Opens `name` in the folder `dir`, refuses it unless it is a regular file,
// and gives it the folder's inheritable entries when this call created it (a
// file that cannot get them is removed again). The descriptor, or an error.
Result<int, IoError> open_in(int dir, const char* name, const OpenOptions& options) {
  bool created = false;
  const int fd = open_entry(dir, name, options, created);
  if (fd < 0) return fail(open_error());
  auto adopted = adopt_regular(fd);
  if (!adopted) {
    if (created) ::unlinkat(dir, name, 0);
    return fail(std::move(adopted).error());
  }
  if (created) {
    if (auto inherited = security_internal::inherit_from_parent(dir, *adopted); !inherited) {
      close_quietly(*adopted);
      ::unlinkat(dir, name, 0);
      return fail(std::move(inherited).error());
    }
  } else if (auto admitted = admit_existing(*adopted, options); !admitted) {
    close_quietly(*adopted);
    return fail(std::move(admitted).error());
  }
  return adopted;
}

// One component as Windows sees it: "\" separates as "/" does.
Status<IoError> check_single_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(IoError::make(IoErrorKind::kInvalidInput, "not a single file name: " + std::string(name),
                              EINVAL));
  }
  return {};
}

// A link opened with O_DIRECTORY | O_NOFOLLOW fails with ENOTDIR on some
// kernels and ELOOP on others; look at the entry to tell it from a plain file.
IoError directory_open_error(int dir, const char* name, int err) {
  if (err == ENOTDIR || err == ELOOP) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return reparse_point();
    }
  }
  return IoError::from_errno(err);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The failure a test armed for a call, with the Win32 code in its text.
IoError injected(std::string_view call, std::uint32_t code) {
  return IoError::make(IoErrorKind::kOther, std::string(call) + " failed with error " + std::to_string(code));
}

Status<IoError> flush_directory_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const int fd = retry_open(parent.c_str(), kDirectoryFlags);
  if (fd < 0) return fail(last_error());
  const int rc = ::fsync(fd);
  const int err = errno;
  close_quietly(fd);
  // Some file systems cannot sync a directory; the rename itself stands.
  if (rc != 0 && err != EINVAL && err != EROFS) return fail(IoError::from_errno(err));
  return {};
}

// The names in the open directory `fd`, which this takes over and closes.
Result<std::vector<std::string>, IoError> list_open_directory(int fd) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
  if (!dir) {
    IoError err = last_error();
    close_quietly(fd);
    return fail(std::move(err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(last_error());
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// The rest of an open file when it holds at most `max_bytes`; a larger one
// is refused before anything is read.
Result<std::string, IoError> read_opened_bounded(File& file, std::uint64_t max_bytes) {
  auto size = file.size();
  if (!size) return fail(std::move(size).error());
  if (*size > max_bytes) {
    return fail(IoError::make(IoErrorKind::kTooLarge,
                              "the file is larger than " + std::to_string(max_bytes) + " bytes", EFBIG));
  }
  // The file may grow between the size check and the read; the bound holds anyway.
  return file.read_to_end(max_bytes);
}

}  // namespace

// ---- File ----

File::~File() { close_quietly(handle_); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_quietly(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<std::size_t, IoError> File::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(last_error());
  }
}

Result<std::string, IoError> File::read_to_end(std::uint64_t max_bytes) {
  std::string out;
  std::uint8_t chunk[8192];
  for (;;) {
    auto n = read(chunk);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) {
      return fail(IoError::make(IoErrorKind::kTooLarge,
                                "the file is larger than " + std::to_string(max_bytes) + " bytes", EFBIG));
    }
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

Status<IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(handle_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(IoError::make(IoErrorKind::kOther, "write returned no progress", EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status<IoError> File::write_all(std::string_view bytes) {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status<IoError> File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(IoError::from_errno(EINVAL));
  }
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(last_error());
  return {};
}

Result<std::uint64_t, IoError> File::size() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return fail(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

Result<EntryInfo, IoError> File::info() const { return statx_entry(handle_, "", AT_EMPTY_PATH); }

Status<IoError> File::flush_to_disk() {
  if (::fsync(handle_) != 0) return fail(last_error());
  return {};
}

Status<IoError> File::close() {
  const int fd = std::exchange(handle_, -1);
  if (fd < 0) return {};
  // The descriptor is gone even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(last_error());
  return {};
}

Result<File, IoError> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  const std::filesystem::path name = path.filename();
  if (options.disposition == FileDisposition::kOpenExisting || name.empty() || name == "." || name == "..") {
    bool created = false;
    const int fd = open_entry(AT_FDCWD, path.c_str(), options, created);
    if (fd < 0) return fail(open_error());
    auto adopted = adopt_regular(fd);
    if (!adopted) return fail(std::move(adopted).error());
    File file(*adopted);
    if (!created) {
      if (auto admitted = admit_existing(file.handle_, options); !admitted) return fail(std::move(admitted).error());
    }
    return file;
  }
  // A new file inherits from its folder: open the folder (the caller trusts
  // the path up to there) and the file relative to it.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir = retry_open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(last_error());
  auto fd = open_in(dir, name.c_str(), options);
  close_quietly(dir);
  if (!fd) return fail(std::move(fd).error());
  return File(*fd);
}

Result<File, IoError> open_for_read(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kRead, FileDisposition::kOpenExisting});
}

Result<File, IoError> create_new_file(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kWrite, FileDisposition::kCreateNew});
}

Result<File, IoError> create_or_truncate_file(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kWrite, FileDisposition::kCreateAlways});
}

Result<File, IoError> open_for_append(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kAppend, FileDisposition::kOpenAlways});
}

// ---- Directory ----

Directory::~Directory() { close_quietly(handle_); }

Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    close_quietly(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<File, IoError> Directory::open_file(std::string_view name, const OpenOptions& options) const {
  if (auto ok = check_single_name(name); !ok) return fail(std::move(ok).error());
  const std::string n(name);
  OpenOptions relative = options;
  relative.follow_final_link = false;  // handle-relative opens never follow
  auto fd = open_in(handle_, n.c_str(), relative);
  if (!fd) return fail(std::move(fd).error());
  return File(*fd);
}

Result<Directory, IoError> Directory::open_subdirectory(std::string_view name) const {
  if (auto ok = check_single_name(name); !ok) return fail(std::move(ok).error());
  const std::string n(name);
  const int fd = retry_openat(handle_, n.c_str(), kDirectoryFlags | O_NOFOLLOW);
  if (fd < 0) return fail(directory_open_error(handle_, n.c_str(), errno));
  return Directory(fd);
}

Result<Directory, IoError> Directory::create_or_open_subdirectory(std::string_view name) const {
  if (auto ok = check_single_name(name); !ok) return fail(std::move(ok).error());
  const std::string n(name);
  // One NtCreateFile with FILE_OPEN_IF on Windows, whether the folder is there or not.
  if (auto code = faults::take("NtCreateFile(FILE_OPEN_IF)")) return fail(injected("NtCreateFile", *code));
  if (::mkdirat(handle_, n.c_str(), 0777) != 0) {
    if (errno != EEXIST) return fail(last_error());
    return open_subdirectory(name);
  }
  auto made = open_subdirectory(name);
  if (!made) return made;
  if (auto inherited = security_internal::inherit_from_parent(handle_, made->handle_); !inherited) {
    made = Directory();
    ::unlinkat(handle_, n.c_str(), AT_REMOVEDIR);
    return fail(std::move(inherited).error());
  }
  return made;
}

Result<std::vector<std::string>, IoError> Directory::list() const {
  // A descriptor of its own, so that the listing never moves this handle.
  const int fd = retry_openat(handle_, ".", kDirectoryFlags);
  if (fd < 0) return fail(last_error());
  return list_open_directory(fd);
}

Status<IoError> Directory::remove_file(std::string_view name) const {
  if (auto ok = check_single_name(name); !ok) return ok;
  const std::string n(name);
  if (auto allowed = deletion_allowed(handle_, n.c_str()); !allowed) return allowed;
  if (::unlinkat(handle_, n.c_str(), 0) != 0) return fail(last_error());
  return {};
}

Status<IoError> Directory::replace_file(std::string_view from, std::string_view to, WriteThrough write_through) {
  if (auto ok = check_single_name(from); !ok) return ok;
  if (auto ok = check_single_name(to); !ok) return ok;
  const std::string source(from);
  const std::string target(to);
  if (auto allowed = deletion_allowed(handle_, source.c_str()); !allowed) return allowed;
  if (auto allowed = deletion_allowed(handle_, target.c_str()); !allowed) return allowed;
  const bool durable = write_through == WriteThrough::kYes;
  if (const int fd = durable ? retry_openat(handle_, source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
      fd >= 0) {
    const int rc = ::fsync(fd);
    const int err = errno;
    close_quietly(fd);
    if (rc != 0 && err != EINVAL) return fail(IoError::from_errno(err));
  }
  if (::renameat(handle_, source.c_str(), handle_, target.c_str()) != 0) return fail(last_error());
  return durable ? flush_to_disk() : Status<IoError>{};
}

Result<std::string, IoError> Directory::read_file_bounded(std::string_view name, std::uint64_t max_bytes) const {
  auto opened = open_file(name, {FileAccess::kRead, FileDisposition::kOpenExisting});
  if (!opened) return fail(std::move(opened).error());
  return read_opened_bounded(*opened, max_bytes);
}

Result<EntryInfo, IoError> Directory::query_entry(std::string_view name) const {
  if (auto ok = check_single_name(name); !ok) return fail(std::move(ok).error());
  const std::string n(name);
  auto info = statx_entry(handle_, n.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!info && info.error().kind == IoErrorKind::kNotFound) return EntryInfo{};
  return info;
}

Result<EntryInfo, IoError> Directory::info() const { return statx_entry(handle_, "", AT_EMPTY_PATH); }

Status<IoError> Directory::flush_to_disk() {
  if (::fsync(handle_) != 0 && errno != EINVAL) return fail(last_error());
  return {};
}

Result<Directory, IoError> open_directory(const std::filesystem::path& path, bool follow_final_link) {
  const int flags = kDirectoryFlags | (follow_final_link ? 0 : O_NOFOLLOW);
  const int fd = retry_open(path.c_str(), flags);
  if (fd < 0) return fail(directory_open_error(AT_FDCWD, path.c_str(), errno));
  return Directory(fd);
}

Status<IoError> create_directory(const std::filesystem::path& path) {
  if (auto code = faults::take("CreateDirectoryW")) return fail(injected("CreateDirectoryW", *code));
  if (::mkdir(path.c_str(), 0777) != 0) return fail(IoError::from_errno(errno));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dir = retry_open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int folder = dir >= 0 ? retry_open(path.c_str(), kDirectoryFlags | O_NOFOLLOW) : -1;
  Status<IoError> made = folder >= 0 ? security_internal::inherit_from_parent(dir, folder)
                                     : Status<IoError>(fail(last_error()));
  close_quietly(folder);
  close_quietly(dir);
  return made;
}

Status<IoError> create_directories(const std::filesystem::path& path) {
  // Each new folder inherits from the one it was made in.
  return file_system_internal::make_missing_directories(path, 0777, security_internal::inherit_from_parent);
}

namespace file_system_internal {

Status<IoError> make_missing_directories(const std::filesystem::path& path, mode_t mode,
                                         const std::function<Status<IoError>(int, int)>& made) {
  // The common case, a folder that is there already, costs one look instead
  // of one creation attempt per component (as CreateDirectory's callers see it).
  if (struct stat whole {}; ::stat(path.c_str(), &whole) == 0 && S_ISDIR(whole.st_mode)) return {};
  std::filesystem::path prefix;
  for (const auto& part : path) {
    const std::filesystem::path parent = prefix.empty() ? std::filesystem::path(".") : prefix;
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // Windows creates only the folders that are missing.
    if (struct stat there {}; ::stat(prefix.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) continue;
    if (auto code = faults::take("CreateDirectoryW")) return fail(injected("CreateDirectoryW", *code));
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int err = errno;
      if (err != EEXIST) return fail(IoError::from_errno(err));
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return fail(last_error());
      if (!S_ISDIR(st.st_mode)) return fail(IoError::from_errno(ENOTDIR));
      continue;
    }
    const int dir = retry_open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int folder = dir >= 0 ? retry_open(prefix.c_str(), kDirectoryFlags | O_NOFOLLOW) : -1;
    Status<IoError> handled = folder >= 0 ? made(dir, folder) : Status<IoError>(fail(last_error()));
    close_quietly(folder);
    close_quietly(dir);
    if (!handled) return handled;
  }
  return {};
}

}  // namespace file_system_internal

Result<Directory, IoError> create_directories_below(const std::filesystem::path& base,
                                                    const std::filesystem::path& below) {
  auto current = open_directory(base, /*follow_final_link=*/true);
  if (!current) return fail(std::move(current).error());
  Directory dir = std::move(current).value();
  for (const auto& part : below.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    auto next = dir.create_or_open_subdirectory(name);
    if (!next) return fail(std::move(next).error());
    dir = std::move(next).value();
  }
  return dir;
}

// ---- Pinned chains ----

struct PinnedChain::Held {
  posix::Fd fd;  // O_PATH of the component itself
  share_table::Entry entry;
};

PinnedChain::PinnedChain() = default;
PinnedChain::~PinnedChain() = default;
PinnedChain::PinnedChain(PinnedChain&&) noexcept = default;
PinnedChain& PinnedChain::operator=(PinnedChain&&) noexcept = default;
std::size_t PinnedChain::size() const { return held_.size(); }
void PinnedChain::close() { held_.clear(); }

Result<PinnedChain, IoError> pin_path_chain(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return fail(IoError::from_errno(ec.value()));
  PinnedChain chain;
  // Opens one component as itself and enters it; its name must still lead to
  // what was entered, or it was moved in between and is looked at again.
  auto pin = [&](int dir, const char* name) -> Status<IoError> {
    for (int round = 0; round < 8; ++round) {
      posix::Fd fd(retry_openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok()) return fail(last_error());
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fail(last_error());
      if (S_ISLNK(st.st_mode)) return fail(reparse_point());
      auto entered = share_table::enter(st.st_dev, st.st_ino, 0, share_table::kRead | share_table::kWrite);
      if (!entered.ok) {
        if (entered.refusal == share_table::Refusal::kConflict) return fail(IoError::sharing_violation());
        return fail(IoError::make(IoErrorKind::kOther, "the share table of the host root is unavailable", EIO));
      }
      struct stat named {};
      if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
          named.st_ino != st.st_ino) {
        continue;
      }
      chain.held_.push_back(PinnedChain::Held{std::move(fd), std::move(entered.entry)});
      return {};
    }
    return fail(IoError::from_errno(ENOENT));
  };
  if (auto root = pin(AT_FDCWD, full.root_path().c_str()); !root) return fail(std::move(root).error());
  for (const auto& part : full.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    const int dir = chain.held_.back().fd.get();
    struct stat st {};
    if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(IoError::from_errno(ENOTDIR));
    if (auto held = pin(dir, part.c_str()); !held) return fail(std::move(held).error());
  }
  return chain;
}

// ---- Moves and removal ----

Status<IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto allowed = deletion_allowed(AT_FDCWD, from.c_str()); !allowed) return allowed;
  if (auto allowed = deletion_allowed(AT_FDCWD, to.c_str()); !allowed) return allowed;
  // Write-through: the content first, then the name. A source that cannot be
  // opened here is left to rename to report.
  const int fd = retry_open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    const int rc = ::fsync(fd);
    const int err = errno;
    close_quietly(fd);
    if (rc != 0 && err != EINVAL) return fail(IoError::from_errno(err));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return flush_directory_of(to);
}

Status<IoError> publish_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto allowed = deletion_allowed(AT_FDCWD, from.c_str()); !allowed) return allowed;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(IoError::from_errno(err));
    // File system without RENAME_NOREPLACE: a hard link is just as exclusive.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(last_error());
    if (::unlink(from.c_str()) != 0) {
      IoError unlink_err = last_error();
      ::unlink(to.c_str());
      return fail(std::move(unlink_err));
    }
  }
  return flush_directory_of(to);
}

Status<IoError> remove_file(const std::filesystem::path& path) {
  if (auto allowed = deletion_allowed(AT_FDCWD, path.c_str()); !allowed) return allowed;
  if (::unlink(path.c_str()) != 0) return fail(last_error());
  return {};
}

Status<IoError> remove_empty_directory(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(last_error());
  if (S_ISLNK(st.st_mode)) {
    return fail(reparse_point());
  }
  if (auto allowed = deletion_allowed(AT_FDCWD, path.c_str()); !allowed) return allowed;
  // rmdir never follows a final link, so a link swapped in meanwhile fails
  // with ENOTDIR rather than removing its target.
  if (::rmdir(path.c_str()) != 0) return fail(last_error());
  return {};
}

Status<IoError> remove_directory_tree(const std::filesystem::path& path) {
  auto info = query_entry(path);
  if (!info) return fail(std::move(info).error());
  if (!info->exists()) return fail(IoError::from_errno(ENOENT));
  if (info->kind != EntryKind::kDirectory) return remove_file(path);
  auto names = list_directory(path);
  if (!names) return fail(std::move(names).error());
  for (const std::string& name : *names) {
    const std::filesystem::path child = path / name;
    auto child_info = query_entry(child);
    if (!child_info) return fail(std::move(child_info).error());
    if (!child_info->exists()) continue;
    auto removed = child_info->kind == EntryKind::kDirectory ? remove_directory_tree(child) : remove_file(child);
    if (!removed && removed.error().kind != IoErrorKind::kNotFound) return removed;
  }
  return remove_empty_directory(path);
}

// ---- Whole-file reads ----

Result<std::string, IoError> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto opened = open_file(path, {FileAccess::kRead, FileDisposition::kOpenExisting});
  if (!opened) return fail(std::move(opened).error());
  return read_opened_bounded(*opened, max_bytes);
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  auto file = open_file(path, {FileAccess::kRead, FileDisposition::kOpenExisting, /*follow_final_link=*/true});
  if (!file) return fail(std::move(file).error());
  return file->read_to_end(std::numeric_limits<std::uint64_t>::max());
}

Result<std::vector<std::string>, IoError> list_directory(const std::filesystem::path& path) {
  const int fd = retry_open(path.c_str(), kDirectoryFlags);
  if (fd < 0) return fail(last_error());
  return list_open_directory(fd);
}

// ---- Queries ----

Result<EntryInfo, IoError> query_entry(const std::filesystem::path& path) {
  auto info = statx_entry(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!info && info.error().kind == IoErrorKind::kNotFound) return EntryInfo{};
  return info;
}

Result<EntryInfo, IoError> query_entry_following_links(const std::filesystem::path& path) {
  auto info = statx_entry(AT_FDCWD, path.c_str(), 0);
  if (!info && info.error().kind == IoErrorKind::kNotFound) return EntryInfo{};
  return info;
}

bool is_reparse_point(const std::filesystem::path& path) {
  auto info = query_entry(path);
  return info.ok() && info->is_reparse_point();
}

Status<IoError> set_reparse_tag(const std::filesystem::path& path, std::uint32_t tag) {
  if ((tag & kReparseTagNameSurrogateBit) != 0) {
    return fail(IoError::make(IoErrorKind::kInvalidInput, "name-surrogate reparse tags are links on this host",
                              EINVAL));
  }
  const int fd = retry_open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError err = last_error();
    close_quietly(fd);
    return fail(std::move(err));
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int rc;
  if (S_ISLNK(st.st_mode)) {
    close_quietly(fd);
    return fail(reparse_point());
  }
  if (tag == 0) {
    rc = ::removexattr(proc.c_str(), kReparseTagAttribute);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", tag);
    rc = ::setxattr(proc.c_str(), kReparseTagAttribute, text, 8, 0);
  }
  IoError err = rc != 0 ? last_error() : IoError{};
  close_quietly(fd);
  if (rc != 0) return fail(std::move(err));
  return {};
}

}  // namespace ostrel::platform
