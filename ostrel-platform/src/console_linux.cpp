#include "ostrel/platform/console.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::platform::console {

namespace {

// Handles are descriptors plus one, so that descriptor 0 is no null handle.
int descriptor_of(StdHandle handle) {
  if (handle <= 0) return -1;
  return static_cast<int>(handle - 1);
}

int descriptor_for(std::uint32_t which) {
  if (which == kStdOutputHandle) return STDOUT_FILENO;
  if (which == kStdErrorHandle) return STDERR_FILENO;
  return -1;
}

}  // namespace

StdHandle get_std_handle(std::uint32_t which) {
  const int fd = descriptor_for(which);
  if (fd < 0) return kInvalidStdHandle;
  if (::fcntl(fd, F_GETFD) == -1) return kNullStdHandle;
  return static_cast<StdHandle>(fd) + 1;
}

std::uint32_t get_file_type(StdHandle handle) {
  const int fd = descriptor_of(handle);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return kFileTypeUnknown;
  if (S_ISREG(st.st_mode)) return kFileTypeDisk;
  if (S_ISCHR(st.st_mode)) return kFileTypeChar;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return kFileTypePipe;
  return kFileTypeUnknown;
}

bool attach_console(std::uint32_t process_id) {
  if (process_id != kAttachParentProcess) return false;
  const int tty = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false;
  for (std::uint32_t which : {kStdOutputHandle, kStdErrorHandle}) {
    const int fd = descriptor_for(which);
    if (get_file_type(get_std_handle(which)) == kFileTypeUnknown) (void)::dup2(tty, fd);
  }
  ::close(tty);
  return true;
}

std::optional<std::uint32_t> write_file(StdHandle handle, std::span<const std::uint8_t> bytes) {
  const int fd = descriptor_of(handle);
  if (fd < 0) return std::nullopt;
  ssize_t written;
  do {
    written = ::write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) return std::nullopt;
  return static_cast<std::uint32_t>(written);
}

}  // namespace ostrel::platform::console
