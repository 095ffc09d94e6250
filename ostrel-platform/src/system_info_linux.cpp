#include "ostrel/platform/system_info.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <string>
#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform {

std::optional<GuidBytes> guid_bytes_from_text(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 36) return std::nullopt;
  // Hex digits in text order, the dashes checked at their places.
  std::array<std::uint8_t, 16> in_order{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    in_order[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GuidBytes guid{};
  // Data1, Data2 and Data3 are stored little-endian; Data4 as written.
  constexpr std::array<int, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = in_order[static_cast<std::size_t>(kOrder[i])];
  return guid;
}

std::string guid_text(const GuidBytes& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return std::string(text, 36);
}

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
