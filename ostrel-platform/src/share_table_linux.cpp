// The share table on open-file-description locks (F_OFD_SETLK, F_OFD_GETLK):
// they belong to the open description, not the process, so two handles of
// one process conflict as two of different processes do.
#include "share_table.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "ostrel/platform/host_root.hpp"

namespace ostrel::platform::share_table {

struct EntryAccess {
  static Entry make(int fd, std::string record) {
    Entry e;
    e.fd_ = fd;
    e.record_ = std::move(record);
    return e;
  }
};

namespace {

// Byte offsets in a record file (locks lie past its end; it stays empty).
constexpr off_t kGuard = 0;
constexpr off_t kOpen = 1;
constexpr off_t kHas = 2;      // + right index: a handle has the right
constexpr off_t kDenies = 5;   // + right index: a handle does not share it
constexpr off_t kLast = 7;

// A guard is held only for a check and a few locks; the bound is for a
// holder stopped in between.
constexpr auto kGuardWait = std::chrono::seconds(5);

std::atomic<std::size_t> g_held{0};

std::filesystem::path folder() { return host_root() / "kernel" / "file-shares"; }

std::string record_path(dev_t dev, ino_t ino) {
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(dev),
                static_cast<unsigned long long>(ino));
  return (folder() / name).string();
}

bool lock(int fd, int cmd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  int rc;
  do {
    rc = ::fcntl(fd, cmd, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when another open description holds a lock on the bytes.
bool locked_by_other(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // unreadable counts as held
  return fl.l_type != F_UNLCK;
}

bool take_guard(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
  for (;;) {
    if (lock(fd, F_OFD_SETLK, F_WRLCK, kGuard, 1)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void drop_guard(int fd) { (void)lock(fd, F_OFD_SETLK, F_UNLCK, kGuard, 1); }

// The record file is still the one named `record` (the last handle of an
// earlier round may have removed it after this one opened it).
bool still_named(int fd, const std::string& record) {
  struct stat open_st {}, named_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(record.c_str(), &named_st) != 0) return false;
  return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

int right_index(unsigned right) { return right == kRead ? 0 : right == kWrite ? 1 : 2; }

bool conflicts(int fd, unsigned access, unsigned share) {
  for (unsigned right : {kRead, kWrite, kDelete}) {
    const off_t i = right_index(right);
    if ((access & right) && locked_by_other(fd, kDenies + i, 1)) return true;
    if (!(share & right) && locked_by_other(fd, kHas + i, 1)) return true;
  }
  return false;
}

// Under the guard: removes the record when no handle is left in it.
void remove_if_unused(int fd, const std::string& record) {
  if (!locked_by_other(fd, kOpen, kLast - kOpen + 1) && still_named(fd, record)) ::unlink(record.c_str());
}

int open_record(const std::string& record, int flags) {
  int fd;
  do {
    fd = ::open(record.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A record to look at, when one exists (F_OFD_GETLK needs no write access).
int open_existing(dev_t dev, ino_t ino) { return open_record(record_path(dev, ino), O_RDONLY); }

}  // namespace

Entry::~Entry() { release(); }

Entry::Entry(Entry&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), record_(std::move(other.record_)) {}

Entry& Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    record_ = std::move(other.record_);
  }
  return *this;
}

void Entry::release() {
  if (fd_ < 0) return;
  if (take_guard(fd_)) {
    (void)lock(fd_, F_OFD_SETLK, F_UNLCK, kOpen, kLast - kOpen + 1);
    remove_if_unused(fd_, record_);
  }
  ::close(fd_);  // ends every lock of this description, the guard too
  fd_ = -1;
  g_held.fetch_sub(1);
}

namespace {

Entered enter_checked(dev_t dev, ino_t ino, unsigned access, unsigned share, bool check) {
  Entered out;
  out.refusal = Refusal::kUnavailable;
  const std::string record = record_path(dev, ino);
  // A round is lost only to a record removed between its open and its guard.
  for (int round = 0; round < 64; ++round) {
    int fd = open_record(record, O_RDWR | O_CREAT);
    if (fd < 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(folder(), ec);
      fd = open_record(record, O_RDWR | O_CREAT);
    }
    if (fd < 0) return out;
    if (!take_guard(fd)) {
      ::close(fd);
      return out;
    }
    if (!still_named(fd, record)) {
      ::close(fd);
      continue;
    }
    if (check && conflicts(fd, access, share)) {
      remove_if_unused(fd, record);
      ::close(fd);
      out.refusal = Refusal::kConflict;
      return out;
    }
    bool locked = lock(fd, F_OFD_SETLK, F_RDLCK, kOpen, 1);
    for (unsigned right : {kRead, kWrite, kDelete}) {
      const off_t i = right_index(right);
      if (locked && (access & right)) locked = lock(fd, F_OFD_SETLK, F_RDLCK, kHas + i, 1);
      if (locked && !(share & right)) locked = lock(fd, F_OFD_SETLK, F_RDLCK, kDenies + i, 1);
    }
    if (!locked) {
      (void)lock(fd, F_OFD_SETLK, F_UNLCK, kOpen, kLast - kOpen + 1);
      remove_if_unused(fd, record);
      ::close(fd);
      return out;
    }
    drop_guard(fd);
    g_held.fetch_add(1);
    out.entry = EntryAccess::make(fd, record);
    out.ok = true;
    return out;
  }
  return out;
}

}  // namespace

Entered enter(dev_t dev, ino_t ino, unsigned access, unsigned share) {
  return enter_checked(dev, ino, access, share, true);
}

Entered enter_duplicate(dev_t dev, ino_t ino, unsigned access, unsigned share) {
  return enter_checked(dev, ino, access, share, false);
}

bool denied(dev_t dev, ino_t ino, unsigned access) {
  const int fd = open_existing(dev, ino);
  if (fd < 0) return false;
  bool refused = false;
  for (unsigned right : {kRead, kWrite, kDelete}) {
    if ((access & right) && locked_by_other(fd, kDenies + right_index(right), 1)) refused = true;
  }
  ::close(fd);
  return refused;
}

bool held_at_all(dev_t dev, ino_t ino) {
  const int fd = open_existing(dev, ino);
  if (fd < 0) return false;
  const bool held = locked_by_other(fd, kOpen, 1);
  ::close(fd);
  return held;
}

std::size_t entries_of_this_process() { return g_held.load(); }

}  // namespace ostrel::platform::share_table
