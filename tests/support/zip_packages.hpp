// ZIP update packages for tests, written with libzip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // e.g. 0120777 for a link
};

// A package of deflated entries, in their order (a later entry of the same
// name replaces the earlier one).
[[nodiscard]] Status<std::string> write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// An update package whose installer, run by the PowerShell stand-in, writes
// its job's transaction journal with the phases "extracting" and `phase`.
[[nodiscard]] Status<std::string> write_journal_update_package(const std::filesystem::path& path,
                                                               std::string_view phase);

}  // namespace ostrel::testing
