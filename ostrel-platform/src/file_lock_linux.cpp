// Linux stand-in of the file lock: flock(2) on a descriptor of its own, so
// the lock is per open file description and separate handles in one process
// exclude each other as they do across processes.
#include "ostrel/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel::platform {
namespace {

Result<int, IoError> open_lock_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return fail(IoError::make(IoErrorKind::kReparsePoint, "the lock file is a link", ELOOP));
    return fail(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return fail(IoError::make(IoErrorKind::kNotRegularFile, "the lock file is not a regular file", err));
  }
  return fd;
}

// 0 on success, else errno.
int lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

Result<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return fail(std::move(fd).error());
  if (int err = lock(*fd, LOCK_EX); err != 0) {
    ::close(*fd);
    return fail(IoError::from_errno(err));
  }
  return FileLock(*fd);
}

Result<std::optional<FileLock>, IoError> FileLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return fail(std::move(fd).error());
  if (int err = lock(*fd, LOCK_EX | LOCK_NB); err != 0) {
    ::close(*fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return fail(IoError::from_errno(err));
  }
  return std::optional<FileLock>(FileLock(*fd));
}

Result<std::uint32_t, IoError> FileLock::link_count() const {
  struct stat st {};
  if (handle_ < 0) return fail(IoError::make(IoErrorKind::kInvalidInput, "the lock is not held"));
  if (::fstat(handle_, &st) != 0) return fail(IoError::from_errno(errno));
  return static_cast<std::uint32_t>(st.st_nlink);
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (handle_ < 0) return;
  // Closing the only descriptor of the description drops the flock.
  ::close(handle_);
  handle_ = -1;
}

}  // namespace ostrel::platform
