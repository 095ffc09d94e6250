// The registry collector of "registry.lookup" and of every lookup-batch item:
// one key below HKLM or HKU in an explicit view, either one named value or a
// bounded listing of values then subkeys, with typed data. Registry links are
// never followed; outside the device mode, values and subkeys with sensitive
// names are left out of listings.
//
// Runs on the agent-operation worker's thread; keeps no state, holds one open
// key per lookup and closes it before returning. It neither re-authorizes nor
// watches the stop flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_lookup::windows_collect {

enum class RegistryLookupError : std::uint8_t {
  kNotFound,
  kAccessDenied,
  kTruncated,
  kUnavailable,
  kRegistrySymbolicLinkDenied,
  kSensitiveOrInvalidRegistryPath,
  kInvalidArguments,
};

// The code text, e.g. "registry_symbolic_link_denied".
std::string_view message(RegistryLookupError error);

inline constexpr std::size_t kNameBufferUnits = 1024;
inline constexpr std::size_t kDataBufferBytes = 4096;
inline constexpr std::uint64_t kMaxLookupEntries = 100;

// One lookup for the arguments object and the grant's access mode text.
Result<json::Value, RegistryLookupError> registry(const json::Value& arguments,
                                                  std::string_view access_mode);

// Opens hive\canonical_key with read access and the view flag, opening every
// prefix from the hive root as itself and refusing any that is a link.
Result<platform::registry::Key, RegistryLookupError> open_without_registry_links(
    const platform::registry::Key& hive, std::string_view canonical_key, std::uint32_t view_flag);

// The entry object for one named value of an open key (never an error).
json::Value read_value(const platform::registry::Key& key, std::string_view name);

// The decoded data object for a registry type and its bytes (never an error).
json::Value decode_value(std::uint32_t type, std::span<const std::uint8_t> data);

// The UTF-16 text up to the first NUL unit or `length` units (capped at the
// buffer), unpaired surrogates replaced by U+FFFD.
std::string from_wide(std::span<const char16_t> buffer, std::size_t length);

// The decimal text of eight little-endian bytes; nothing for any other length.
std::optional<std::string> registry_qword_decimal(std::span<const std::uint8_t> data);

}  // namespace ostrel::core::agent_lookup::windows_collect
