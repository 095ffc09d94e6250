#include "ostrel/platform/system_metrics.hpp"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform {
namespace {

constexpr OsVersionNumbers kDefaultVersion{10, 0, 22631};

bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The host name's first label: Windows keeps the domain apart from the
// physical DNS host name.
std::string machine_host_name() {
  if (auto text = standin::read_text_or_nothing(system_metrics_seed::computer_name_file())) {
    return std::string(standin::first_line(*text));
  }
  auto name = computer_name();
  if (!name) return {};
  std::string host = std::move(name).value();
  return host.substr(0, host.find('.'));
}

// "Key:   12345 kB" lines of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_bytes(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib)) return std::nullopt;
    fields >> unit;
    if (!unit.empty() && unit != "kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t physical_dns_host_name(std::span<char16_t> buffer, std::uint32_t& size) {
  if (size > buffer.size()) return kErrorInvalidParameter;
  const std::u16string name = utf16::from_utf8_lossy(machine_host_name());
  const std::size_t needed = name.size() + 1;
  if (needed > size) {
    size = static_cast<std::uint32_t>(needed);
    return kErrorMoreData;
  }
  std::memcpy(buffer.data(), name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  size = static_cast<std::uint32_t>(name.size());
  return kErrorSuccess;
}

Result<OsVersionNumbers, IoError> os_version_numbers() {
  auto text = standin::read_text(system_metrics_seed::kernel_version_file());
  if (!text) return fail(std::move(text).error());
  if (!*text) return kDefaultVersion;
  std::string_view line = standin::first_line(**text);
  OsVersionNumbers v;
  const std::size_t a = line.find('.');
  const std::size_t b = a == std::string_view::npos ? a : line.find('.', a + 1);
  if (b == std::string_view::npos || !parse_u32(line.substr(0, a), v.major) ||
      !parse_u32(line.substr(a + 1, b - a - 1), v.minor) || !parse_u32(line.substr(b + 1), v.build)) {
    return fail(IoError::make(IoErrorKind::kInvalidData, "The kernel version setting is not major.minor.build."));
  }
  return v;
}

std::uint32_t active_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

Result<MemoryStatus, IoError> memory_status() {
  auto text = standin::read_text_or_nothing("/proc/meminfo");
  if (!text) return fail(IoError::make(IoErrorKind::kNotFound, "/proc/meminfo cannot be read."));
  auto total = meminfo_bytes(*text, "MemTotal");
  auto available = meminfo_bytes(*text, "MemAvailable");
  if (!total || !available || *total == 0) {
    return fail(IoError::make(IoErrorKind::kInvalidData, "/proc/meminfo lacks MemTotal or MemAvailable."));
  }
  MemoryStatus status;
  status.total_physical = *total;
  status.available_physical = std::min(*available, *total);
  status.memory_load = static_cast<std::uint32_t>(100 - status.available_physical * 100 / status.total_physical);
  return status;
}

Result<SystemTimes, IoError> system_times() {
  auto text = standin::read_text_or_nothing("/proc/stat");
  if (!text) return fail(IoError::make(IoErrorKind::kNotFound, "/proc/stat cannot be read."));
  std::istringstream in{std::string(standin::first_line(*text))};
  std::string label;
  in >> label;
  if (label != "cpu") return fail(IoError::make(IoErrorKind::kInvalidData, "/proc/stat has no cpu line."));
  // user nice system idle iowait irq softirq steal ...
  std::uint64_t f[8] = {};
  for (int i = 0; i < 7; ++i) {
    if (!(in >> f[i])) return fail(IoError::make(IoErrorKind::kInvalidData, "/proc/stat cpu line is short."));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail(IoError::make(IoErrorKind::kOther, "The clock tick rate is unknown."));
  const auto to_100ns = [hz](std::uint64_t ticks) { return ticks * (10'000'000ULL / static_cast<std::uint64_t>(hz)); };
  SystemTimes t;
  t.idle = to_100ns(f[3] + f[4]);
  t.kernel = to_100ns(f[2] + f[5] + f[6]) + t.idle;
  t.user = to_100ns(f[0] + f[1]);
  return t;
}

namespace system_metrics_seed {

std::filesystem::path computer_name_file() { return host_root() / "system" / "computer-name"; }
std::filesystem::path kernel_version_file() { return host_root() / "system" / "kernel-version"; }

Status<IoError> set_computer_name(std::string_view name) {
  return standin::write_text(computer_name_file(), std::string(name) + "\n");
}
Status<IoError> set_kernel_version(std::string_view text) {
  return standin::write_text(kernel_version_file(), std::string(text) + "\n");
}

}  // namespace system_metrics_seed

}  // namespace ostrel::platform
