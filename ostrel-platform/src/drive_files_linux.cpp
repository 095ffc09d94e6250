// Linux stand-in of the drive-letter files: openat(2) walks relative to the
// open folder above, O_PATH | O_NOFOLLOW for links opened as themselves,
// renameat2(2) and unlinkat(2) relative to the folder a handle was opened
// in, and the host root's share table (share_table.hpp).
#include "ostrel/platform/drive_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <utility>

#include "name_case.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/file_system.hpp"
#include "posix_fd.hpp"
#include "share_table.hpp"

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
  char letter = 'C';
  bool directory = false;
  bool link = false;
  share_table::Entry share_entry;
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

std::mutex g_hook_mu;
std::function<void()> g_final_path_hook;

unsigned rights_of(std::uint32_t access) {
  return ((access & kReadLike) ? share_table::kRead : 0u) | ((access & kWriteLike) ? share_table::kWrite : 0u) |
         ((access & kDelete) ? share_table::kDelete : 0u);
}

unsigned shared_rights(std::uint32_t share) {
  return ((share & kShareRead) ? share_table::kRead : 0u) | ((share & kShareWrite) ? share_table::kWrite : 0u) |
         ((share & kShareDelete) ? share_table::kDelete : 0u);
}

// ---------------------------------------------------------------- names

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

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
  char letter;
  std::vector<std::u16string> components;
};

Result<Parsed, Win32Error> parse_path(std::u16string_view path) {
  if (const auto nul = path.find(u'\0'); nul != std::u16string_view::npos) path = path.substr(0, nul);
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return fail(kErrorInvalidName);
  const char16_t l = path[0];
  if (!((l >= u'A' && l <= u'Z') || (l >= u'a' && l <= u'z'))) return fail(kErrorInvalidName);
  Parsed p{static_cast<char>(l), {}};
  std::u16string_view rest = path.substr(3);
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
  char letter = 'C';
};

Result<Located, Win32Error> locate(std::u16string_view path) {
  auto parsed = parse_path(path);
  if (!parsed) return fail(parsed.error());
  const auto drive = drive_of(parsed->letter);
  if (!drive) return fail(kErrorPathNotFound);
  Located out;
  out.letter = drive->letter;
  Fd current(::open(drive->folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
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

std::string host_name(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (name[i + 1] - 0xDC00));
      ++i;
    } else {
      put_utf8(out, u);  // an unpaired surrogate becomes its three-byte form
    }
  }
  return out;
}

std::u16string windows_name(std::string_view host) {
  std::u16string out;
  std::size_t i = 0;
  while (i < host.size()) {
    const auto b = static_cast<unsigned char>(host[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len != 0 && i + len <= host.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<unsigned char>(host[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (ok && len > 1 && (c < minimum || c > 0x10FFFF)) ok = false;
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

Result<Handle, Win32Error> create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                       std::uint32_t disposition, std::uint32_t flags) {
  if (disposition != kOpenExisting && disposition != kCreateNew) return fail(kErrorInvalidParameter);
  auto located = locate(path);
  if (!located) return fail(located.error());
  Located& l = *located;
  auto o = std::make_unique<Handle::Object>();
  o->access = access;
  o->share = share;
  o->letter = l.letter;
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
    if (directory && (access & kWriteLike)) return fail(kErrorAccessDenied);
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
  auto entered = share_table::enter(o->dev, o->ino, rights_of(access), shared_rights(share));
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
  if (best) {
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
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = std::exchange(g_final_path_hook, nullptr);
  }
  if (hook) hook();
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

Result<std::size_t, Win32Error> read_file(const Handle& handle, std::span<std::uint8_t> buffer) {
  const Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kFileReadData) == 0) return fail(kErrorAccessDenied);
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
  if ((o->access & kWriteLike) == 0) return fail(kErrorAccessDenied);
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

Status<Win32Error> rename_by_handle(const Handle& handle, std::u16string_view destination, bool replace) {
  Handle::Object* o = object_of(handle);
  if (o == nullptr) return fail(kErrorInvalidHandle);
  if ((o->access & kDelete) == 0) return fail(kErrorAccessDenied);
  if (!still_designates(*o)) return fail(kErrorAccessDenied);
  auto located = locate(destination);
  if (!located) return fail(located.error());
  Located& to = *located;
  if (!to.parent.ok()) return fail(kErrorAccessDenied);
  if (to.letter != o->letter) return fail(kErrorNotSameDevice);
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

namespace testing {

void on_next_final_path(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_final_path_hook = std::move(hook);
}

std::size_t open_handle_count() { return share_table::entries_of_this_process(); }

}  // namespace testing

}  // namespace ostrel::platform::drive_files
