// Linux stand-in of the drive-letter files: openat(2) walks relative to the
// open folder above, O_PATH | O_NOFOLLOW for links opened as themselves,
// renameat2(2) and unlinkat(2) relative to the folder a handle was opened
// in, and the host root's share table (share_table.hpp).
#include "ostrel/platform/drive_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <optional>
#include <utility>

#include "drive_files_shared.hpp"
#include "fault_points.hpp"
#include "name_case.hpp"
#include "network_share_table.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "posix_fd.hpp"
#include "share_table.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::drive_files {

using posix::Fd;

struct Handle::Object {
  Fd fd;          // the object (O_PATH unless opened for data)
  Fd parent;      // the folder it was opened in; not open for a drive root or a followed link
  std::string name;  // its host name in `parent`
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint32_t access = 0;
  std::uint32_t share = 0;
  std::string volume;  // "D", or the share's "\\SERVER\SHARE" in upper case
  bool directory = false;
  bool link = false;
  bool volume_root = false;
  bool root_link = false;  // a volume root whose folder is a host link
  std::u16string share_prefix;  // "UNC\\server\\share" for an object reached through a share
  std::string share_folder;     // that share's folder, canonical
  share_table::Entry share_entry;
  // The folder enumeration of query_directory: its position and the entry
  // that did not fit in the last buffer.
  DIR* listing = nullptr;
  std::optional<std::string> pending;
  int dots_left = 0;
  // The host root's slow-read table as it stood at the first read.
  mutable bool slow_looked_up = false;
  mutable std::uint32_t slow_ms = 0;
  mutable std::uint64_t slow_reads_left = 0;
  ~Object() {
    if (listing != nullptr) ::closedir(listing);
  }
};

struct Find::State {
  Fd folder;  // O_PATH of the folder, for the entries' metadata
  DIR* listing = nullptr;
  ~State() {
    if (listing != nullptr) ::closedir(listing);
  }
};

struct FindAccess {
  static Find make(std::unique_ptr<Find::State> s) {
    Find f;
    f.state_ = std::move(s);
    return f;
  }
};

struct HandleAccess {
  static Handle::Object* of(const Handle& h) { return h.object_.get(); }
  static Handle make(std::unique_ptr<Handle::Object> o) {
    Handle h;
    h.object_ = std::move(o);
    return h;
  }
};

namespace {

constexpr std::uint32_t kReadLike = kFileReadData | kFileExecute;
constexpr std::uint32_t kWriteLike = kFileWriteData | kFileAppendData;

// ---------------------------------------------------------------- share table

unsigned rights_of(std::uint32_t access) {
  return ((access & kReadLike) ? share_table::kRead : 0u) | ((access & kWriteLike) ? share_table::kWrite : 0u) |
         ((access & kDelete) ? share_table::kDelete : 0u);
}

unsigned shared_rights(std::uint32_t share) {
  return ((share & kShareRead) ? share_table::kRead : 0u) | ((share & kShareWrite) ? share_table::kWrite : 0u) |
         ((share & kShareDelete) ? share_table::kDelete : 0u);
}

// A handle without read, write or delete rights is outside the share modes
// on Windows: entered (it still holds the object open) but neither checked
// nor denying anything.
share_table::Entered enter_share_table(dev_t dev, ino_t ino, std::uint32_t access, std::uint32_t share) {
  const unsigned rights = rights_of(access);
  if (rights == 0) return share_table::enter_duplicate(dev, ino, 0, share_table::kAll);
  return share_table::enter(dev, ino, rights, shared_rights(share));
}

// ---------------------------------------------------------------- names

Win32Error from_errno(int e) {
  switch (e) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EEXIST: return kErrorFileExists;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EXDEV: return kErrorNotSameDevice;
    case EINVAL: return kErrorInvalidParameter;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP: return kErrorAccessDenied;
    case ENAMETOOLONG: return kErrorInvalidName;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    default: return kErrorGenFailure;
  }
}

std::uint64_t file_time(const struct stat& st) {
  return windows_file_time(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// Attributes of an entry from its lstat; a link looks at what it leads to
// (through `dir`/`name`) for the folder bit.
FileData data_of(const struct stat& st, int dir, const char* name) {
  FileData d;
  d.last_write_time = file_time(st);
  if (S_ISLNK(st.st_mode)) {
    d.attributes = kAttributeReparsePoint;
    d.reparse_tag = kReparseTagSymlink;
    struct stat target {};
    if (::fstatat(dir, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) d.attributes |= kAttributeDirectory;
  } else if (S_ISDIR(st.st_mode)) {
    d.attributes = kAttributeDirectory;
  } else {
    d.attributes = kAttributeArchive;
    d.size = static_cast<std::uint64_t>(st.st_size);
  }
  return d;
}

// ---------------------------------------------------------------- resolution

struct Drive {
  char letter;
  drives::DriveType type;
  std::string folder;  // canonical host folder
};

std::vector<Drive> drive_list() {
  std::vector<Drive> out;
  for (const auto& e : drives::drive_table()) {
    char buf[PATH_MAX];
    if (::realpath(e.folder.c_str(), buf) == nullptr) continue;
    out.push_back({e.letter, e.type, buf});
  }
  return out;
}

std::optional<Drive> drive_of(char letter) {
  const char up = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 32) : letter;
  for (const auto& e : drives::drive_table()) {
    if (e.letter == up) return Drive{e.letter, e.type, e.folder.string()};
  }
  return std::nullopt;
}

struct Parsed {
  char letter = 0;         // a drive path, else a share
  std::u16string server;   // the share's names as written
  std::u16string share;
  std::vector<std::u16string> components;
};

Result<Parsed, Win32Error> parse_path(std::u16string_view path) {
  if (const auto nul = path.find(u'\0'); nul != std::u16string_view::npos) path = path.substr(0, nul);
  Parsed p;
  std::u16string_view rest;
  const std::u16string_view unc_long = u"\\\\?\\UNC\\";
  if (path.substr(0, 4) == u"\\\\?\\" && path.substr(0, unc_long.size()) != unc_long) path.remove_prefix(4);
  const bool unc = path.substr(0, unc_long.size()) == unc_long || (path.size() > 2 && path.substr(0, 2) == u"\\\\");
  if (unc) {
    rest = path.substr(path.substr(0, unc_long.size()) == unc_long ? unc_long.size() : 2);
    const auto server_end = rest.find(u'\\');
    if (server_end == 0 || server_end == std::u16string_view::npos) return fail(kErrorInvalidName);
    p.server = rest.substr(0, server_end);
    rest.remove_prefix(server_end + 1);
    const auto share_end = rest.find(u'\\');
    p.share = rest.substr(0, share_end);
    if (p.share.empty()) return fail(kErrorInvalidName);
    rest = share_end == std::u16string_view::npos ? std::u16string_view() : rest.substr(share_end + 1);
  } else {
    if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return fail(kErrorInvalidName);
    const char16_t l = path[0];
    if (!((l >= u'A' && l <= u'Z') || (l >= u'a' && l <= u'z'))) return fail(kErrorInvalidName);
    p.letter = static_cast<char>(l);
    rest = path.substr(3);
  }
  while (!rest.empty()) {
    const auto cut = rest.find(u'\\');
    const std::u16string_view c = rest.substr(0, cut);
    if (c.empty() && cut != std::u16string_view::npos) return fail(kErrorInvalidName);
    if (c == u"." || c == u"..") return fail(kErrorInvalidName);
    if (c.find(u'/') != std::u16string_view::npos) return fail(kErrorInvalidName);
    if (!c.empty()) p.components.emplace_back(c);
    if (cut == std::u16string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return p;
}

// The stored host name in `dir` that matches `name` without regard to case.
std::optional<std::string> lookup(int dir, std::u16string_view name) {
  const std::string exact = host_name(name);
  struct stat st {};
  if (::fstatat(dir, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return std::nullopt;
  }
  const std::u16string wanted = name_case::upper(name);
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (name_case::upper(windows_name(n)) == wanted) {
      found = std::string(n);
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The folder that holds the last component, and that component.
struct Located {
  Fd parent;             // not open for a drive root
  Fd root;               // the drive folder, for a drive root
  std::string name;      // stored name, or the requested one when missing
  bool exists = false;
  struct stat st {};     // lstat of the entry when it exists
  std::string volume;
  std::u16string share_prefix;
  std::string share_folder;
  bool root_link = false;
};

struct Volume {
  std::string key;  // see Handle::Object::volume
  std::string folder;
  std::u16string share_prefix;
  std::string folder_as_named;  // before links are resolved
};

std::optional<Volume> volume_of(const Parsed& p) {
  if (p.letter != 0) {
    const auto drive = drive_of(p.letter);
    if (!drive) return std::nullopt;
    return Volume{std::string(1, drive->letter), drive->folder, {}, drive->folder};
  }
  const auto folder = network_share_table::share_folder(p.server, p.share);
  if (!folder) return std::nullopt;
  char buf[PATH_MAX];
  const std::string canonical = ::realpath(folder->c_str(), buf) != nullptr ? std::string(buf) : folder->string();
  return Volume{host_name(name_case::upper(u"\\\\" + p.server + u"\\" + p.share)), canonical,
                u"UNC\\" + p.server + u"\\" + p.share, folder->string()};
}

Result<Located, Win32Error> locate(std::u16string_view path) {
  auto parsed = parse_path(path);
  if (!parsed) return fail(parsed.error());
  const auto volume = volume_of(*parsed);
  if (!volume) return fail(kErrorPathNotFound);
  Located out;
  out.volume = volume->key;
  struct stat folder_st {};
  out.root_link = ::lstat(volume->folder_as_named.c_str(), &folder_st) == 0 && S_ISLNK(folder_st.st_mode);
  out.share_prefix = volume->share_prefix;
  if (!volume->share_prefix.empty()) out.share_folder = volume->folder;
  Fd current(::open(volume->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.ok()) return fail(kErrorPathNotFound);
  if (parsed->components.empty()) {
    out.root = std::move(current);
    out.exists = true;
    if (::fstat(out.root.get(), &out.st) != 0) return fail(from_errno(errno));
    return out;
  }
  const auto& parts = parsed->components;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto stored = lookup(current.get(), parts[i]);
    if (!stored) return fail(kErrorPathNotFound);
    // Links on the way are followed, as Windows follows them.
    Fd next(::openat(current.get(), stored->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.ok()) return fail(kErrorPathNotFound);
    current = std::move(next);
  }
  const auto stored = lookup(current.get(), parts.back());
  out.exists = stored.has_value();
  out.name = stored ? *stored : host_name(parts.back());
  if (out.exists && ::fstatat(current.get(), out.name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(from_errno(errno));
  }
  out.parent = std::move(current);
  return out;
}

int at_dir(const Located& l) { return l.parent.ok() ? l.parent.get() : l.root.get(); }

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

Handle::Object* object_of(const Handle& h) { return HandleAccess::of(h); }

// The name in the handle's folder still designates the open object.
bool still_designates(const Handle::Object& o) {
  if (!o.parent.ok()) return false;
  struct stat st {};
  if (::fstatat(o.parent.get(), o.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return st.st_dev == o.dev && st.st_ino == o.ino;
}

}  // namespace

// ---------------------------------------------------------------- handles

Handle::Handle() = default;
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
void Handle::close() { object_.reset(); }

Result<Handle, Win32Error> create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                       std::uint32_t disposition, std::uint32_t flags) {
  if (disposition != kOpenExisting && disposition != kCreateNew) return fail(kErrorInvalidParameter);
  auto located = locate(path);
  if (!located) return fail(located.error());
  Located& l = *located;
  auto o = std::make_unique<Handle::Object>();
  o->access = access;
  o->share = share;
  o->volume = l.volume;
  o->share_prefix = l.share_prefix;
  o->share_folder = l.share_folder;
  o->volume_root = l.root.ok();
  o->root_link = o->volume_root && l.root_link && (flags & kFlagOpenReparsePoint) != 0;
  const bool data = (access & (kReadLike | kWriteLike)) != 0;
  int mode = (access & kWriteLike) ? ((access & kReadLike) ? O_RDWR : O_WRONLY) : O_RDONLY;

  if (disposition == kCreateNew) {
    if (l.exists) return fail(kErrorFileExists);
    o->fd = Fd(::openat(at_dir(l), l.name.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!o->fd.ok()) return fail(errno == EEXIST ? kErrorFileExists : from_errno(errno));
  } else {
    if (!l.exists) return fail(kErrorFileNotFound);
    const bool as_link = S_ISLNK(l.st.st_mode) && (flags & kFlagOpenReparsePoint) != 0;
    struct stat target = l.st;
    if (S_ISLNK(l.st.st_mode) && !as_link) {
      if (::fstatat(at_dir(l), l.name.c_str(), &target, 0) != 0) return fail(from_errno(errno));
    }
    const bool directory = !as_link && S_ISDIR(target.st_mode);
    if (directory && (flags & kFlagBackupSemantics) == 0) return fail(kErrorAccessDenied);
    // On a folder the write rights mean adding files and folders to it.
    int open_flags = O_CLOEXEC;
    if (as_link) {
      open_flags |= O_PATH | O_NOFOLLOW;
    } else if (directory || !data || !S_ISREG(target.st_mode)) {
      open_flags |= O_PATH;
    } else {
      open_flags |= mode | O_NONBLOCK;
    }
    if (!S_ISLNK(l.st.st_mode)) open_flags |= O_NOFOLLOW;
    if (l.root.ok()) {
      o->fd = Fd(::dup(l.root.get()));
    } else {
      o->fd = Fd(::openat(at_dir(l), l.name.c_str(), open_flags));
    }
    if (!o->fd.ok()) return fail(from_errno(errno));
    o->directory = directory;
    o->link = as_link;
    // A followed link names its target, which is not in this folder.
    if (S_ISLNK(l.st.st_mode) && !as_link) l.parent.reset();
  }
  struct stat st {};
  if (::fstat(o->fd.get(), &st) != 0) return fail(from_errno(errno));
  o->dev = st.st_dev;
  o->ino = st.st_ino;
  o->name = l.name;
  o->parent = std::move(l.parent);
  auto entered = enter_share_table(o->dev, o->ino, access, share);
  if (!entered.ok) {
    if (disposition == kCreateNew && o->parent.ok()) ::unlinkat(o->parent.get(), o->name.c_str(), 0);
    return fail(entered.refusal == share_table::Refusal::kConflict ? kErrorSharingViolation : kErrorGenFailure);
  }
  o->share_entry = std::move(entered.entry);
  return HandleAccess::make(std::move(o));
}

Result<std::uint32_t, Win32Error> get_file_attributes(std::u16string_view path) {
  auto d = get_file_attributes_ex(path);
  if (!d) return fail(d.error());
  return d->attributes;
}

Result<FileData, Win32Error> get_file_attributes_ex(std::u16string_view path) {
  auto located = locate(path);
  if (!located) return fail(located.error());
  if (!located->exists) return fail(kErrorFileNotFound);
  FileData d = data_of(located->st, at_dir(*located), located->name.empty() ? "." : located->name.c_str());
  d.name = windows_name(located->name);
  return d;
}

Result<FileData, Win32Error> file_information(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  struct stat st {};
  if (::fstatat(o->fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail(from_errno(errno));
  FileData d;
  d.last_write_time = file_time(st);
  d.link_count = static_cast<std::uint32_t>(st.st_nlink);
  if (S_ISLNK(st.st_mode)) {
    d.attributes = kAttributeReparsePoint;
    d.reparse_tag = kReparseTagSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    d.attributes = kAttributeDirectory;
  } else {
    d.attributes = kAttributeArchive;
    d.size = static_cast<std::uint64_t>(st.st_size);
  }
  return d;
}

Result<std::uint32_t, Win32Error> get_file_type(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  struct stat st {};
  if (::fstatat(o->fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return fail(from_errno(errno));
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return kFileTypePipe;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kFileTypeChar;
  return kFileTypeDisk;
}

Result<std::u16string, Win32Error> final_path_name(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  const std::string host = fd_path(o->fd.get());
  if (host.empty()) return fail(kErrorGenFailure);
  std::optional<Drive> best;
  for (const Drive& d : drive_list()) {
    const bool inside = host == d.folder || (host.size() > d.folder.size() &&
                                             host.compare(0, d.folder.size(), d.folder) == 0 &&
                                             (d.folder.back() == '/' || host[d.folder.size()] == '/'));
    if (inside && (!best || d.folder.size() > best->folder.size())) best = d;
  }
  std::u16string out = u"\\\\?\\";
  std::string rest;
  const auto below = [&](const std::string& folder) {
    return host == folder || (host.size() > folder.size() && host.compare(0, folder.size(), folder) == 0 &&
                              (folder.back() == '/' || host[folder.size()] == '/'));
  };
  if (!o->share_prefix.empty() && below(o->share_folder)) {
    out += o->share_prefix;
    rest = host.substr(std::min(host.size(), o->share_folder.size()));
  } else if (best) {
    rest = host.substr(std::min(host.size(), best->folder.size()));
    if (best->type == drives::DriveType::kRemote) {
      out += u"UNC\\ostrel-remote\\";
      out += static_cast<char16_t>(best->letter);
    } else {
      out += static_cast<char16_t>(best->letter);
      out += u":";
    }
  } else {
    out += u"Volume{ostrel-host}";
    rest = host;
  }
  if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
  std::replace(rest.begin(), rest.end(), '/', '\\');
  out += windows_name(rest);
  shared::run_final_path_hook();
  return out;
}

Find::Find() = default;
Find::~Find() = default;
Find::Find(Find&&) noexcept = default;
Find& Find::operator=(Find&&) noexcept = default;

Result<std::optional<FileData>, Win32Error> Find::next() {
  if (!state_ || state_->listing == nullptr) return fail(kErrorInvalidHandle);
  errno = 0;
  while (dirent* e = ::readdir(state_->listing)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(state_->folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      errno = 0;
      continue;  // gone meanwhile
    }
    FileData data = data_of(st, state_->folder.get(), e->d_name);
    data.name = windows_name(n);
    return std::optional<FileData>(std::move(data));
  }
  if (errno != 0) return fail(from_errno(errno));
  return std::optional<FileData>();
}

Result<Find, Win32Error> find_first_file(std::u16string_view directory) {
  auto located = locate(directory);
  if (!located) return fail(located.error());
  if (!located->exists) return fail(kErrorPathNotFound);
  auto state = std::make_unique<Find::State>();
  state->folder = Fd(located->root.ok() ? ::dup(located->root.get())
                                        : ::openat(at_dir(*located), located->name.c_str(),
                                                   O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!state->folder.ok()) return fail(kErrorPathNotFound);
  const int listing = ::openat(state->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return fail(from_errno(errno));
  state->listing = ::fdopendir(listing);
  if (state->listing == nullptr) {
    ::close(listing);
    return fail(kErrorGenFailure);
  }
  return FindAccess::make(std::move(state));
}

Status<Win32Error> create_directory(std::u16string_view path) {
  auto located = locate(path);
  if (!located) return fail(located.error());
  if (located->exists) return fail(kErrorAlreadyExists);
  if (::mkdirat(at_dir(*located), located->name.c_str(), 0755) != 0) {
    return fail(errno == EEXIST ? kErrorAlreadyExists : from_errno(errno));
  }
  return {};
}

Status<Win32Error> delete_file(std::u16string_view path) {
  auto located = locate(path);
  if (!located) return fail(located.error());
  if (!located->exists) return fail(kErrorFileNotFound);
  if (S_ISDIR(located->st.st_mode) || !located->parent.ok()) return fail(kErrorAccessDenied);
  // DeleteFileW opens the entry for deletion, sharing everything, for the call.
  auto entered = share_table::enter(located->st.st_dev, located->st.st_ino, share_table::kDelete, share_table::kAll);
  if (!entered.ok) {
    return fail(entered.refusal == share_table::Refusal::kConflict ? kErrorSharingViolation : kErrorGenFailure);
  }
  if (::unlinkat(located->parent.get(), located->name.c_str(), 0) != 0) return fail(from_errno(errno));
  return {};
}

namespace {

// A slow disk for tests: the host root's "slow-reads" holds lines of a
// folder (host path, relative to the host root or absolute), a tab, the
// milliseconds each read waits and a tab and how many reads of each handle
// of a file below that folder wait so. Looked up once per handle.
void wait_if_slow(const Handle::Object& o) {
  if (!o.slow_looked_up) {
    o.slow_looked_up = true;
    const auto table = standin::read_text_or_nothing(host_root() / "slow-reads");
    if (!table) return;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", o.fd.get());
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::read_symlink(link, ec);
    if (ec) return;
    std::string_view rest = *table;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty() || line.front() == '#') continue;
      const std::size_t t1 = line.find('\t');
      const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
      if (t2 == std::string_view::npos) continue;
      std::filesystem::path folder(std::string(line.substr(0, t1)));
      if (folder.is_relative()) folder = host_root() / folder;
      folder = std::filesystem::weakly_canonical(folder, ec);
      if (ec) continue;
      const std::string prefix = folder.string() + "/";
      if (file.string().rfind(prefix, 0) != 0) continue;
      o.slow_ms = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(t1 + 1, t2 - t1 - 1)).c_str(), nullptr, 10));
      o.slow_reads_left = std::strtoull(std::string(line.substr(t2 + 1)).c_str(), nullptr, 10);
      break;
    }
  }
  if (o.slow_reads_left == 0 || o.slow_ms == 0) return;
  --o.slow_reads_left;
  ::usleep(static_cast<useconds_t>(o.slow_ms) * 1000);
}

}  // namespace

Result<std::size_t, Win32Error> read_file(const Handle& handle, std::span<std::uint8_t> buffer) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kFileReadData) == 0 || o->directory) return fail(kErrorAccessDenied);
  wait_if_slow(*o);
  ssize_t n;
  do {
    n = ::read(o->fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(from_errno(errno));
  return static_cast<std::size_t>(n);
}

Result<std::size_t, Win32Error> write_file(const Handle& handle, std::span<const std::uint8_t> bytes) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kWriteLike) == 0 || o->directory) return fail(kErrorAccessDenied);
  if (auto code = faults::take("WriteFile")) return fail(static_cast<Win32Error>(*code));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(o->fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status<Win32Error> set_file_pointer(const Handle& handle, std::uint64_t offset) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return fail(kErrorInvalidParameter);
  if (::lseek(o->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(from_errno(errno));
  return {};
}

Status<Win32Error> flush_file_buffers(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kWriteLike) == 0) return fail(kErrorAccessDenied);
  if (::fsync(o->fd.get()) != 0) return fail(from_errno(errno));
  return {};
}

Status<Win32Error> set_end_of_file(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kWriteLike) == 0) return fail(kErrorAccessDenied);
  const off_t at = ::lseek(o->fd.get(), 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(o->fd.get(), at) != 0) return fail(from_errno(errno));
  return {};
}

Status<Win32Error> rename_by_handle(const Handle& handle, std::u16string_view destination, bool replace) {
  Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kDelete) == 0) return fail(kErrorAccessDenied);
  if (!still_designates(*o)) return fail(kErrorAccessDenied);
  auto located = locate(destination);
  if (!located) return fail(located.error());
  Located& to = *located;
  if (!to.parent.ok()) return fail(kErrorAccessDenied);
  if (to.volume != o->volume) return fail(kErrorNotSameDevice);
  const bool same_object = to.exists && to.st.st_dev == o->dev && to.st.st_ino == o->ino;
  unsigned int rename_flags = 0;
  if (to.exists && !same_object) {
    if (!replace) return fail(kErrorAlreadyExists);
    if (S_ISDIR(to.st.st_mode) || share_table::held_at_all(to.st.st_dev, to.st.st_ino)) {
      return fail(kErrorAccessDenied);
    }
  } else if (!to.exists) {
    rename_flags = RENAME_NOREPLACE;
  }
  std::string new_name = to.name;
  if (same_object) new_name = host_name(parse_path(destination)->components.back());
  if (::renameat2(o->parent.get(), o->name.c_str(), to.parent.get(), new_name.c_str(), rename_flags) != 0) {
    return fail(errno == EEXIST ? kErrorAlreadyExists : from_errno(errno));
  }
  o->parent = std::move(to.parent);
  o->name = std::move(new_name);
  return {};
}

Status<Win32Error> delete_by_handle(const Handle& handle) {
  Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kDelete) == 0) return fail(kErrorAccessDenied);
  if (!still_designates(*o)) return fail(kErrorAccessDenied);
  if (::unlinkat(o->parent.get(), o->name.c_str(), o->directory ? AT_REMOVEDIR : 0) != 0) {
    return fail(from_errno(errno));
  }
  return {};
}

// ---------------------------------------------------------------- handle-relative access

namespace {

constexpr const char* kHiddenAttribute = "user.ostrel.hidden";
constexpr std::int64_t kUnixEpochFileTime = 116444736000000000;

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The hidden attribute of an object (followed through its fd) or of an
// entry of a folder (not followed).
bool hidden_of_fd(int fd) { return ::getxattr(proc_path(fd).c_str(), kHiddenAttribute, nullptr, 0) >= 0; }
bool hidden_of_entry(int dir, const char* name) {
  const std::string p = proc_path(dir) + "/" + name;
  return ::lgetxattr(p.c_str(), kHiddenAttribute, nullptr, 0) >= 0;
}

Status<Win32Error> set_hidden_fd(int fd, bool hidden) {
  const std::string p = proc_path(fd);
  if (hidden) {
    if (::setxattr(p.c_str(), kHiddenAttribute, "1", 1, 0) != 0) return fail(from_errno(errno));
  } else if (::removexattr(p.c_str(), kHiddenAttribute) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return fail(from_errno(errno));
  }
  return {};
}

std::int64_t file_time_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(windows_file_time(t.tv_sec, t.tv_nsec));
}

NtStatus status_of_errno(int e) {
  switch (e) {
    case ENOENT: return kStatusObjectNameNotFound;
    case ENOTDIR: return kStatusNotADirectory;
    case EISDIR: return kStatusFileIsADirectory;
    case EEXIST: return kStatusObjectNameCollision;
    case ENOTEMPTY: return kStatusDirectoryNotEmpty;
    case EXDEV: return kStatusNotSameDevice;
    case EACCES:
    case EPERM:
    case ELOOP: return kStatusAccessDenied;
    case ENAMETOOLONG: return kStatusObjectNameInvalid;
    default: return kStatusUnsuccessful;
  }
}

std::uint32_t attributes_of(const Handle::Object& o, const struct stat& st) {
  std::uint32_t a;
  if (o.root_link) {
    a = kAttributeReparsePoint | kAttributeDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    a = kAttributeReparsePoint | (o.directory ? kAttributeDirectory : 0);
  } else if (S_ISDIR(st.st_mode)) {
    a = kAttributeDirectory;
  } else {
    a = kAttributeArchive;
  }
  if (!S_ISLNK(st.st_mode) && hidden_of_fd(o.fd.get())) a |= kAttributeHidden;
  return a;
}

bool stat_of(const Handle::Object& o, struct stat& st) {
  return ::fstatat(o.fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

void put32(std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); }
void put64(std::uint8_t* at, std::int64_t v) { std::memcpy(at, &v, 8); }

// One FILE_ID_BOTH_DIR_INFO record at `at`; false when it does not fit.
bool write_dir_record(std::span<std::uint8_t> buffer, std::size_t at, std::u16string_view name,
                      const struct statx& sx, std::uint32_t attributes) {
  const std::size_t size = kFileIdBothDirInfoNameOffset + name.size() * 2;
  if (at > buffer.size() || buffer.size() - at < size) return false;
  std::uint8_t* r = buffer.data() + at;
  std::memset(r, 0, kFileIdBothDirInfoNameOffset);
  const bool dir = (attributes & kAttributeDirectory) != 0 && (attributes & kAttributeReparsePoint) == 0;
  const bool has_btime = (sx.stx_mask & STATX_BTIME) != 0;
  put64(r + 8, file_time_of(has_btime ? sx.stx_btime : sx.stx_ctime));
  put64(r + 16, file_time_of(sx.stx_atime));
  put64(r + 24, file_time_of(sx.stx_mtime));
  put64(r + 32, file_time_of(sx.stx_ctime));
  put64(r + 40, dir ? 0 : static_cast<std::int64_t>(sx.stx_size));
  put64(r + 48, dir ? 0 : static_cast<std::int64_t>(sx.stx_blocks * 512));
  put32(r + 56, attributes);
  put32(r + 60, static_cast<std::uint32_t>(name.size() * 2));
  put64(r + 96, static_cast<std::int64_t>(sx.stx_ino));
  std::memcpy(r + kFileIdBothDirInfoNameOffset, name.data(), name.size() * 2);
  return true;
}

std::uint32_t entry_attributes(int dir, const char* name, const struct stat& st) {
  FileData d = data_of(st, dir, name);
  if (!S_ISLNK(st.st_mode) && hidden_of_entry(dir, name)) d.attributes |= kAttributeHidden;
  return d.attributes;
}

}  // namespace

NtStatus nt_create_file(Handle& out, std::uint32_t desired_access, const ObjectAttributes& object,
                        std::uint32_t share_access, std::uint32_t create_disposition, std::uint32_t create_options,
                        std::uint32_t file_attributes) {
  const Handle::Object* root = object.root_directory ? object_of(*object.root_directory) : nullptr;
  if (root == nullptr) return kStatusInvalidHandle;
  if (!root->directory || root->link) return kStatusObjectPathNotFound;
  if (!shared::valid_single_name(object.object_name)) return kStatusObjectNameInvalid;
  if (create_disposition != kFileOpen && create_disposition != kFileCreate) return kStatusInvalidParameter;
  const bool want_dir = (create_options & kFileDirectoryFile) != 0;
  const bool want_file = (create_options & kFileNonDirectoryFile) != 0;
  if (want_dir && want_file) return kStatusInvalidParameter;
  const int dir = root->fd.get();

  auto o = std::make_unique<Handle::Object>();
  o->access = desired_access;
  o->share = share_access;
  o->volume = root->volume;
  o->share_prefix = root->share_prefix;
  o->share_folder = root->share_folder;
  const bool data = (desired_access & (kReadLike | kWriteLike)) != 0;
  const int mode = (desired_access & kWriteLike) ? ((desired_access & kReadLike) ? O_RDWR : O_WRONLY) : O_RDONLY;
  const auto stored = lookup(dir, object.object_name);
  bool created = false;
  if (create_disposition == kFileCreate) {
    if (stored) return kStatusObjectNameCollision;
    o->name = host_name(object.object_name);
    if (want_dir) {
      if (::mkdirat(dir, o->name.c_str(), 0755) != 0) return status_of_errno(errno);
      o->fd = Fd(::openat(dir, o->name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      o->directory = true;
    } else {
      o->fd = Fd(::openat(dir, o->name.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!o->fd.ok()) return status_of_errno(errno);
    created = true;
    if (file_attributes & kAttributeHidden) (void)set_hidden_fd(o->fd.get(), true);
  } else {
    if (!stored) return kStatusObjectNameNotFound;
    o->name = *stored;
    struct stat st {};
    if (::fstatat(dir, stored->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_of_errno(errno);
    const bool is_link = S_ISLNK(st.st_mode);
    const bool as_link = is_link && (create_options & kFileOpenReparsePoint) != 0;
    struct stat target = st;
    if (is_link && ::fstatat(dir, stored->c_str(), &target, 0) != 0) {
      if (!as_link) return kStatusObjectNameNotFound;  // dangling
      target = st;
    }
    const bool directory = S_ISDIR(target.st_mode);
    if (want_dir && !directory) return kStatusNotADirectory;
    if (want_file && directory) return kStatusFileIsADirectory;
    int flags = O_CLOEXEC;
    if (as_link) {
      flags |= O_PATH | O_NOFOLLOW;
    } else if (directory || !data || !S_ISREG(target.st_mode)) {
      flags |= O_PATH | (is_link ? 0 : O_NOFOLLOW);
    } else {
      flags |= mode | O_NONBLOCK | (is_link ? 0 : O_NOFOLLOW);
    }
    o->fd = Fd(::openat(dir, stored->c_str(), flags));
    if (!o->fd.ok()) return status_of_errno(errno);
    o->directory = directory;
    o->link = as_link;
    if (is_link && !as_link) o->name.clear();  // a followed link's target lies elsewhere
  }
  struct stat st {};
  if (::fstat(o->fd.get(), &st) != 0 && !o->link) return status_of_errno(errno);
  if (o->link) ::fstatat(o->fd.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  o->dev = st.st_dev;
  o->ino = st.st_ino;
  if (!o->name.empty()) o->parent = Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  auto entered = enter_share_table(o->dev, o->ino, desired_access, share_access);
  if (!entered.ok) {
    if (created) ::unlinkat(dir, o->name.c_str(), o->directory ? AT_REMOVEDIR : 0);
    return entered.refusal == share_table::Refusal::kConflict ? kStatusSharingViolation : kStatusUnsuccessful;
  }
  o->share_entry = std::move(entered.entry);
  out = HandleAccess::make(std::move(o));
  return kStatusSuccess;
}

Result<FileBasicInfo, Win32Error> get_basic_info(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  struct statx sx {};
  if (::statx(o->fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return fail(from_errno(errno));
  }
  struct stat st {};
  if (!stat_of(*o, st)) return fail(from_errno(errno));
  FileBasicInfo b;
  b.creation_time = file_time_of((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
  b.last_access_time = file_time_of(sx.stx_atime);
  b.last_write_time = file_time_of(sx.stx_mtime);
  b.change_time = file_time_of(sx.stx_ctime);
  b.file_attributes = attributes_of(*o, st);
  return b;
}

Result<FileStandardInfo, Win32Error> get_standard_info(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  struct stat st {};
  if (!stat_of(*o, st)) return fail(from_errno(errno));
  FileStandardInfo s;
  s.directory = S_ISDIR(st.st_mode) || (o->link && o->directory);
  if (S_ISREG(st.st_mode)) {
    s.end_of_file = static_cast<std::int64_t>(st.st_size);
    s.allocation_size = static_cast<std::int64_t>(st.st_blocks) * 512;
  }
  s.number_of_links = static_cast<std::uint32_t>(S_ISDIR(st.st_mode) ? 1 : st.st_nlink);
  s.delete_pending = st.st_nlink == 0;
  return s;
}

Result<FileAttributeTagInfo, Win32Error> get_attribute_tag_info(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  struct stat st {};
  if (!stat_of(*o, st)) return fail(from_errno(errno));
  FileAttributeTagInfo t;
  t.file_attributes = attributes_of(*o, st);
  t.reparse_tag = S_ISLNK(st.st_mode) || o->root_link ? kReparseTagSymlink : 0;
  return t;
}

Status<Win32Error> set_basic_info(const Handle& handle, const FileBasicInfo& info) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kFileWriteAttributes) == 0) return fail(kErrorAccessDenied);
  const auto settable = [](std::int64_t t) { return t != 0 && t != -1; };
  if (!o->link && (settable(info.last_access_time) || settable(info.last_write_time))) {
    struct timespec ts[2];
    const auto to_ts = [](std::int64_t t, struct timespec& out) {
      const std::int64_t since = t - kUnixEpochFileTime;
      std::int64_t sec = since / 10'000'000;
      std::int64_t rem = since % 10'000'000;
      if (rem < 0) {
        rem += 10'000'000;
        --sec;
      }
      out.tv_sec = static_cast<time_t>(sec);
      out.tv_nsec = static_cast<long>(rem * 100);
    };
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_nsec = UTIME_OMIT;
    if (settable(info.last_access_time)) to_ts(info.last_access_time, ts[0]);
    if (settable(info.last_write_time)) to_ts(info.last_write_time, ts[1]);
    if (::utimensat(AT_FDCWD, proc_path(o->fd.get()).c_str(), ts, 0) != 0) return fail(from_errno(errno));
  }
  if (info.file_attributes != 0) {
    if (o->link) return fail(kErrorAccessDenied);
    return set_hidden_fd(o->fd.get(), (info.file_attributes & kAttributeHidden) != 0);
  }
  return {};
}

Status<Win32Error> query_directory(const Handle& handle, bool restart, std::span<std::uint8_t> buffer) {
  Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if (!o->directory || o->link) return fail(kErrorInvalidParameter);
  if ((o->access & kFileListDirectory) == 0) return fail(kErrorAccessDenied);
  if (buffer.size() < kFileIdBothDirInfoMinimum) return fail(kErrorBadLength);
  if (restart || o->listing == nullptr) {
    if (o->listing != nullptr) ::closedir(o->listing);
    o->listing = nullptr;
    const int fd = ::openat(o->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(from_errno(errno));
    o->listing = ::fdopendir(fd);
    if (o->listing == nullptr) {
      ::close(fd);
      return fail(kErrorGenFailure);
    }
    o->pending.reset();
    o->dots_left = o->volume_root ? 0 : 2;
  }
  const int dir = ::dirfd(o->listing);
  std::size_t at = 0;
  std::optional<std::size_t> previous;
  std::size_t written = 0;
  for (;;) {
    std::string name;
    if (o->pending) {
      name = *std::exchange(o->pending, std::nullopt);
    } else if (o->dots_left > 0) {
      name = o->dots_left == 2 ? "." : "..";
      --o->dots_left;
    } else {
      errno = 0;
      const dirent* e = ::readdir(o->listing);
      if (e == nullptr) {
        if (errno != 0) return fail(from_errno(errno));
        break;
      }
      name = e->d_name;
      if (name == "." || name == "..") continue;
    }
    struct statx sx {};
    if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::uint32_t attributes = entry_attributes(dir, name.c_str(), st);
    const std::u16string units = windows_name(name);
    if (!write_dir_record(buffer, at, units, sx, attributes)) {
      o->pending = std::move(name);
      break;
    }
    if (previous) put32(buffer.data() + *previous, static_cast<std::uint32_t>(at - *previous));
    previous = at;
    ++written;
    at += (kFileIdBothDirInfoNameOffset + units.size() * 2 + 7) & ~static_cast<std::size_t>(7);
  }
  if (written == 0) return fail(o->pending ? kErrorMoreData : kErrorNoMoreFiles);
  return {};
}

NtStatus nt_set_rename_information(const Handle& file, bool replace_if_exists, const Handle& root_directory,
                                   std::u16string_view file_name) {
  Handle::Object* o = object_of(file);
  const Handle::Object* root = object_of(root_directory);
  if (o == nullptr || root == nullptr) return kStatusInvalidHandle;
  if ((o->access & kDelete) == 0) return kStatusAccessDenied;
  if (!root->directory || root->link) return kStatusInvalidParameter;
  if (!shared::valid_single_name(file_name)) return kStatusObjectNameInvalid;
  if (!still_designates(*o)) return kStatusAccessDenied;
  struct stat root_st {};
  if (::fstat(root->fd.get(), &root_st) != 0) return status_of_errno(errno);
  if (root->volume != o->volume || root_st.st_dev != o->dev) return kStatusNotSameDevice;
  const int dir = root->fd.get();
  const auto stored = lookup(dir, file_name);
  std::string new_name = host_name(file_name);
  unsigned int flags = RENAME_NOREPLACE;
  if (stored) {
    struct stat st {};
    if (::fstatat(dir, stored->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return status_of_errno(errno);
    const bool same_object = st.st_dev == o->dev && st.st_ino == o->ino;
    if (!same_object) {
      if (!replace_if_exists) return kStatusObjectNameCollision;
      if (S_ISDIR(st.st_mode) || share_table::held_at_all(st.st_dev, st.st_ino)) return kStatusAccessDenied;
      new_name = *stored;
      flags = 0;
    } else if (*stored != new_name) {
      flags = 0;  // a new spelling of the same entry
    } else {
      return kStatusSuccess;
    }
  }
  if (::renameat2(o->parent.get(), o->name.c_str(), dir, new_name.c_str(), flags) != 0) {
    return errno == EEXIST ? kStatusObjectNameCollision : status_of_errno(errno);
  }
  o->parent = Fd(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  o->name = std::move(new_name);
  o->volume = root->volume;
  o->share_prefix = root->share_prefix;
  o->share_folder = root->share_folder;
  return kStatusSuccess;
}

NtStatus nt_set_disposition_information(const Handle& file, bool delete_file) {
  if (object_of(file) == nullptr) return kStatusInvalidHandle;
  if (!delete_file) return kStatusSuccess;
  auto done = delete_by_handle(file);
  if (done) return kStatusSuccess;
  switch (done.error()) {
    case kErrorAccessDenied: return kStatusAccessDenied;
    case kErrorDirNotEmpty: return kStatusDirectoryNotEmpty;
    case kErrorInvalidHandle: return kStatusInvalidHandle;
    default: return kStatusUnsuccessful;
  }
}

Result<Handle, Win32Error> duplicate_handle(const Handle& handle) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  auto d = std::make_unique<Handle::Object>();
  d->fd = Fd(::fcntl(o->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!d->fd.ok()) return fail(from_errno(errno));
  if (o->parent.ok()) {
    d->parent = Fd(::fcntl(o->parent.get(), F_DUPFD_CLOEXEC, 0));
    if (!d->parent.ok()) return fail(from_errno(errno));
  }
  d->name = o->name;
  d->dev = o->dev;
  d->ino = o->ino;
  d->access = o->access;
  d->share = o->share;
  d->volume = o->volume;
  d->directory = o->directory;
  d->link = o->link;
  d->volume_root = o->volume_root;
  d->root_link = o->root_link;
  d->share_prefix = o->share_prefix;
  d->share_folder = o->share_folder;
  const unsigned rights = rights_of(o->access);
  const unsigned shared = rights == 0 ? share_table::kAll : shared_rights(o->share);
  auto entered = share_table::enter_duplicate(o->dev, o->ino, rights, shared);
  if (!entered.ok) return fail(kErrorGenFailure);
  d->share_entry = std::move(entered.entry);
  return HandleAccess::make(std::move(d));
}

int compare_string_ordinal(std::u16string_view a, std::u16string_view b, bool ignore_case) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = ignore_case ? name_case::upper_unit(a[i]) : a[i];
    const char16_t y = ignore_case ? name_case::upper_unit(b[i]) : b[i];
    if (x != y) return x < y ? kCstrLessThan : kCstrGreaterThan;
  }
  if (a.size() == b.size()) return kCstrEqual;
  return a.size() < b.size() ? kCstrLessThan : kCstrGreaterThan;
}

std::uint32_t get_final_path_name_by_handle(const Handle& handle, std::span<char16_t> buffer) {
  auto name = final_path_name(handle);
  if (!name) return 0;
  if (buffer.size() <= name->size()) return static_cast<std::uint32_t>(name->size() + 1);
  std::copy(name->begin(), name->end(), buffer.begin());
  buffer[name->size()] = u'\0';
  return static_cast<std::uint32_t>(name->size());
}

Result<FreeSpace, Win32Error> get_disk_free_space_ex(std::u16string_view path) {
  auto parsed = parse_path(path);
  if (!parsed) return fail(parsed.error());
  const auto volume = volume_of(*parsed);
  if (!volume) return fail(kErrorPathNotFound);
  struct statvfs vs {};
  if (::statvfs(volume->folder.c_str(), &vs) != 0) return fail(from_errno(errno));
  FreeSpace f;
  f.free_bytes_available = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  f.total_bytes = static_cast<std::uint64_t>(vs.f_blocks) * vs.f_frsize;
  f.total_free_bytes = static_cast<std::uint64_t>(vs.f_bfree) * vs.f_frsize;
  if (const auto bytes = shared::free_bytes_override()) f.free_bytes_available = *bytes;
  return f;
}

namespace testing {

std::size_t open_handle_count() { return share_table::entries_of_this_process(); }

}  // namespace testing

}  // namespace ostrel::platform::drive_files
