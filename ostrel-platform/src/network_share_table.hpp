// Internal to the Linux stand-ins: the provider table of network_resources.hpp,
// read by the enumeration and by the drive files, which reach a share's
// folder through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::network_share_table {

struct Entry {
  std::uint32_t display_type = 0;
  std::uint32_t usage = 0;
  std::u16string container;  // empty: top level
  std::u16string remote_name;
  std::filesystem::path folder;  // absolute; empty when none was given
};

struct Table {
  bool present = false;
  std::uint32_t delay_ms = 0;
  std::vector<Entry> entries;
};

Table read();

// The folder of the share "\\<server>\<share>" (names without case), when
// the table holds it with a folder.
std::optional<std::filesystem::path> share_folder(std::u16string_view server, std::u16string_view share);

}  // namespace ostrel::platform::network_share_table
