#include "ostrel/platform/system_info.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform {

std::filesystem::path boot_id_override_file() { return windows_directory() / "boot-id"; }

std::optional<GuidBytes> boot_id() {
  // An override that cannot be read (a link or FIFO in its place) gives no
  // identifier rather than the machine's.
  auto text = standin::read_text(boot_id_override_file());
  if (text && !*text) text = standin::read_text("/proc/sys/kernel/random/boot_id");
  if (!text || !*text) return std::nullopt;
  return guid_bytes_from_text(**text);
}

Result<std::filesystem::path, IoError> current_executable_path() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(IoError::from_errno(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string_view executable_suffix() { return {}; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

Result<std::string, IoError> computer_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return fail(IoError::from_errno(errno));
  return std::string(buffer);
}

}  // namespace ostrel::platform
