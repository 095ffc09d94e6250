#include "ostrel/platform/network_interfaces.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidData = 13;

// sysfs answers some reads with an error (the speed of a link that is down):
// read with plain calls so that the error is a missing value.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string_view trim(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\n");
  return text.substr(start, end - start + 1);
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

InterfaceOperStatus oper_status_from(std::string_view state) {
  if (state == "up") return InterfaceOperStatus::kUp;
  if (state == "down") return InterfaceOperStatus::kDown;
  if (state == "testing") return InterfaceOperStatus::kTesting;
  if (state == "dormant") return InterfaceOperStatus::kDormant;
  if (state == "notpresent") return InterfaceOperStatus::kNotPresent;
  if (state == "lowerlayerdown") return InterfaceOperStatus::kLowerLayerDown;
  return InterfaceOperStatus::kUnknown;
}

// Fills the members that /sys/class/net knows; a missing file leaves the default.
void add_class_net_facts(InterfaceRow& row, const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  if (auto text = read_small_file(dir / "ifindex")) {
    if (auto index = parse_number<std::uint32_t>(trim(*text))) row.index = *index;
  }
  if (auto text = read_small_file(dir / "ifalias")) {
    const std::string_view alias = trim(*text);
    if (!alias.empty()) row.alias = utf16::from_utf8_lossy(alias);
  }
  if (auto text = read_small_file(dir / "operstate")) row.oper_status = oper_status_from(trim(*text));
  if (auto text = read_small_file(dir / "speed")) {
    // Mbit/s; -1 or an error when the link speed is not known.
    if (auto mbits = parse_number<std::int64_t>(trim(*text)); mbits && *mbits > 0) {
      row.receive_link_speed = row.transmit_link_speed = static_cast<std::uint64_t>(*mbits) * 1'000'000ULL;
    }
  }
  if (auto text = read_small_file(dir / "type")) {
    // ARPHRD_* values.
    const auto arp = parse_number<std::uint32_t>(trim(*text));
    std::error_code ec;
    if (!arp) {
      row.type = kInterfaceTypeOther;
    } else if (*arp == 772) {
      row.type = kInterfaceTypeLoopback;
    } else if (*arp == 1 && std::filesystem::exists(dir / "wireless", ec)) {
      row.type = kInterfaceTypeWireless;
    } else if (*arp == 1) {
      row.type = kInterfaceTypeEthernet;
    } else if (*arp == 65534 || *arp == 768 || *arp == 769 || *arp == 776 || *arp == 778) {
      row.type = kInterfaceTypeTunnel;  // none (tun), IPIP, IPv6-in-IPv4, SIT, GRE
    } else {
      row.type = kInterfaceTypeOther;
    }
  }
}

}  // namespace

Result<std::vector<InterfaceRow>, InterfaceTableError> parse_proc_net_dev(std::string_view text) {
  std::vector<InterfaceRow> rows;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (++line_number <= 2) continue;  // the two heading lines
    if (trim(line).empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(InterfaceTableError{kErrorInvalidData, "malformed interface line"});
    const std::string_view name = trim(line.substr(0, colon));
    std::vector<std::uint64_t> counters;
    std::string_view rest = line.substr(colon + 1);
    while (!(rest = trim(rest)).empty()) {
      const std::size_t space = rest.find_first_of(" \t");
      const auto value = parse_number<std::uint64_t>(rest.substr(0, space));
      if (!value) return fail(InterfaceTableError{kErrorInvalidData, "malformed interface counter"});
      counters.push_back(*value);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space);
    }
    if (name.empty() || counters.size() != 16) {
      return fail(InterfaceTableError{kErrorInvalidData, "malformed interface line"});
    }
    InterfaceRow row;
    row.name = utf16::from_utf8_lossy(name);
    row.alias = row.name;
    // Receive: bytes packets errs drop fifo frame compressed multicast; transmit likewise.
    row.in_octets = counters[0];
    row.in_ucast_packets = counters[1];
    row.in_errors = counters[2];
    row.in_discards = counters[3];
    row.out_octets = counters[8];
    row.out_ucast_packets = counters[9];
    row.out_errors = counters[10];
    row.out_discards = counters[11];
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<InterfaceRow>, InterfaceTableError> read_interface_table() {
  const auto text = read_small_file("/proc/net/dev");
  if (!text) {
    const int err = errno;
    return fail(InterfaceTableError{kErrorGenFailure, std::string("cannot read the interface table: ") + std::strerror(err)});
  }
  auto rows = parse_proc_net_dev(*text);
  if (!rows) return rows;
  for (InterfaceRow& row : *rows) {
    add_class_net_facts(row, utf16::to_utf8_lossy(row.name));
  }
  return rows;
}

}  // namespace ostrel::platform
