// Argument and scope rules of the mutation and file tools ("files.list",
// "files.read", "files.write", "commands.run", "registry.write").
//
// Pure, total functions of their inputs, safe from any thread. The grant
// check calls validate_roots and validate_arguments_for_mode before a grant
// runs; tool execution and the Windows primitives call the path and cover
// rules again on the exact targets they are about to touch.
//
// Lengths are bytes of UTF-8 unless named UTF-16 units; key names and tool
// names compare exactly; path and root comparisons fold ASCII letters only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace ostrel::core::agent_mutation {

inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kUnsupportedTool = "unsupported_tool";
inline constexpr std::string_view kOutOfScope = "out_of_scope";

inline constexpr std::size_t kMaxRoots = 32;
inline constexpr std::size_t kMinPathBytes = 3;
inline constexpr std::size_t kMaxPathBytes = 32767;
inline constexpr std::size_t kMaxRegistryKeyBytes = 512;
inline constexpr std::size_t kMaxValueNameBytes = 256;
inline constexpr std::size_t kMaxContentBytes = 8192;
inline constexpr std::uint64_t kMaxReadLength = 8192;
inline constexpr std::uint64_t kMaxListEntries = 100;
inline constexpr std::uint64_t kMaxReadOffset = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kMaxCommandBytes = 8192;
inline constexpr std::uint64_t kMaxCommandTimeoutSeconds = 86400;
inline constexpr std::size_t kMaxStringUnits = 4095;

// An error code, or nothing when the arguments pass.
using Refusal = std::optional<std::string_view>;

// Arguments that are not an object: "invalid_arguments" whatever the tool;
// a tool other than the five: "unsupported_tool"; then the tool's rules.
Refusal validate_arguments_for_mode(std::string_view tool, const json::Value& arguments, bool device);

// At most 32 of each; registry roots "HKLM\..." or "HKU\..." with a key that
// passes the structural rule; file roots that pass valid_file_path.
bool validate_roots(const std::vector<std::string>& registry_roots,
                    const std::vector<std::string>& file_roots);

// "X:\" and components, 3 to 32767 bytes; a drive root passes.
bool valid_file_path(std::string_view path);
bool valid_file_component(std::string_view component);

// Strictly beneath one of the roots (the root itself is never covered).
bool file_root_covers(const std::vector<std::string>& roots, std::string_view path);
// hive + "\" + key equal to a root or beneath it.
bool registry_root_covers(const std::vector<std::string>& roots, std::string_view hive,
                          std::string_view key);

// The key path below a hive; sensitive components refused unless `device`.
bool valid_registry_key_for_mode(std::string_view key, bool device);
bool sensitive_registry_component(std::string_view component);

// The data rule of "set_value" for a type name.
Refusal validate_registry_value(std::string_view type, const json::Value& value);

// Every required key present, every key present allowed, and at least one key.
bool optional_keys(const json::Object& object, std::initializer_list<std::string_view> allowed,
                   std::initializer_list<std::string_view> required);

// A JSON number written without fraction, exponent or sign that fits in 64
// bits unsigned.
std::optional<std::uint64_t> non_negative_integer(const json::Value& value);

// UTF-16 length of UTF-8 text: two units for every character above U+FFFF.
std::size_t utf16_length(std::string_view utf8);

}  // namespace ostrel::core::agent_mutation
