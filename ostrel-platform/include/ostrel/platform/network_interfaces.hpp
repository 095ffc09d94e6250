// The interface table (GetIfTable2 / FreeMibTable): one row per network
// interface with its identity, state, link speed and cumulative counters.
// Safe to call from any thread.
//
// Stand-in model on this host: the rows of /proc/net/dev in file order, with
// the index, alias, type, state and speed from /sys/class/net/<name>. The
// type is the IANA interface type Windows reports: loopback 24, Wi-Fi 71,
// Ethernet 6, tunnels 131, anything else 1. The alias is the interface's
// alias when it has one, else its name. A speed the kernel does not know
// reads as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// IF_OPER_STATUS.
enum class InterfaceOperStatus : std::uint8_t {
  kUp = 1,
  kDown = 2,
  kTesting = 3,
  kUnknown = 4,
  kDormant = 5,
  kNotPresent = 6,
  kLowerLayerDown = 7,
};

inline constexpr std::uint32_t kInterfaceTypeOther = 1;
inline constexpr std::uint32_t kInterfaceTypeEthernet = 6;
inline constexpr std::uint32_t kInterfaceTypeLoopback = 24;
inline constexpr std::uint32_t kInterfaceTypeWireless = 71;
inline constexpr std::uint32_t kInterfaceTypeTunnel = 131;

// The members of MIB_IF_ROW2 the agent reads.
struct InterfaceRow {
  std::uint32_t index = 0;
  std::u16string name;   // the system's interface name
  std::u16string alias;  // the friendly name
  std::uint32_t type = kInterfaceTypeOther;
  InterfaceOperStatus oper_status = InterfaceOperStatus::kUnknown;
  std::uint64_t receive_link_speed = 0;   // bits per second
  std::uint64_t transmit_link_speed = 0;  // bits per second
  std::uint64_t in_octets = 0;
  std::uint64_t in_ucast_packets = 0;
  std::uint64_t in_errors = 0;
  std::uint64_t in_discards = 0;
  std::uint64_t out_octets = 0;
  std::uint64_t out_ucast_packets = 0;
  std::uint64_t out_errors = 0;
  std::uint64_t out_discards = 0;
};

struct InterfaceTableError {
  std::uint32_t code = 0;  // the Win32 error GetIfTable2 returned
  std::string text;
  const std::string& message() const { return text; }
};

// The table in the system's order; an error when it cannot be read.
Result<std::vector<InterfaceRow>, InterfaceTableError> read_interface_table();

// Parses the text of /proc/net/dev into rows with name, alias (the name) and
// counters; the other members keep their defaults. A line that does not
// parse fails the whole table.
Result<std::vector<InterfaceRow>, InterfaceTableError> parse_proc_net_dev(std::string_view text);

}  // namespace ostrel::platform
