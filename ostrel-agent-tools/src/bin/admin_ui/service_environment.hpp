// The service's "Environment" value (REG_MULTI_SZ of the OstrelAgent service
// key), the one place the administration program reads and changes the
// agent's configuration. Entries are kept as the exact UTF-16 units the
// value holds, so that an entry nobody changed is written back unchanged
// even when it is not valid UTF-16; lookups see it decoded, with U+FFFD for
// what does not decode. Names are compared exactly here (the service itself
// compares them without ASCII case; set_env keeps the two views apart).
//
// Stateless; any thread. Failures are the fixed sentences below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::admin_ui {

inline constexpr std::string_view kOpenKeyFailed = "Could not open Ostrel Agent configuration. Run elevated.";
inline constexpr std::string_view kReadFailed = "Could not read protected Ostrel service configuration.";
inline constexpr std::string_view kWriteFailed = "Could not update protected service configuration.";
inline constexpr std::string_view kDataDirectoryUnavailable = "The installed service data directory is unavailable.";

// A larger stored value is refused on read.
inline constexpr std::uint32_t kMaxStoredEnvironmentBytes = 65536;

inline constexpr std::string_view kDataDirectoryName = "OSTREL_DATA_DIRECTORY";

// The entries in their stored order, without the empty strings.
struct EnvironmentList {
  std::vector<std::u16string> entries;
  friend bool operator==(const EnvironmentList&, const EnvironmentList&) = default;
};

// The list from raw REG_MULTI_SZ bytes (UTF-16LE; an odd last byte is no
// unit): split at every NUL unit, empty pieces dropped.
EnvironmentList decode_environment(std::span<const std::uint8_t> bytes);
// Each entry's units and one NUL, then one more NUL; an empty list is a
// single NUL (2 bytes).
std::vector<std::uint8_t> encode_environment(const EnvironmentList& list);

// Entries given as UTF-8 text (tests and new entries).
EnvironmentList environment_of(const std::vector<std::string>& entries);
// The entries decoded, U+FFFD in place of what does not decode.
std::vector<std::string> environment_texts(const EnvironmentList& list);

// The value of the first entry that begins with `name` and "=" (decoded),
// or nothing; an entry that is the bare name does not match.
std::optional<std::string> env_value(const EnvironmentList& list, std::string_view name);
// Removes every entry named `name`, and every entry whose name differs from
// it only in ASCII letter case (the service would take either), then
// appends "name=value" at the end.
void set_env(EnvironmentList& list, std::string_view name, std::string_view value);
// Removes every entry named exactly `name`.
void remove_env(EnvironmentList& list, std::string_view name);

// The data directory the first OSTREL_DATA_DIRECTORY entry names, as a path
// of this host (the entry holds a drive path); nothing when the entry is
// missing, empty or names no drive path.
std::optional<std::filesystem::path> data_directory(const EnvironmentList& list);

// HKLM\SYSTEM\CurrentControlSet\Services\OstrelAgent "Environment".
[[nodiscard]] Result<EnvironmentList, std::string> read_environment();
// Stores the list and flushes the key, so the change is on disk before a
// restart reads it.
[[nodiscard]] Status<std::string> write_environment(const EnvironmentList& list);

// The data directory of the installed service, or read_environment's error,
// or kDataDirectoryUnavailable.
[[nodiscard]] Result<std::filesystem::path, std::string> local_tray_directory();

}  // namespace ostrel::admin_ui
