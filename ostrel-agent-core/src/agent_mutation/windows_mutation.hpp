// The Windows primitives of the mutation and file tools: registry values set
// or deleted through keys opened level by level without following links, and
// the file tools on handle-pinned paths.
//
// Each runs on the agent-operation worker's thread, trusts no name it is
// given, asks the re-authorization callback right before every step that
// changes something (or hands out what it read), and answers with its result
// object or a failure pair. System error numbers never leave here: every
// failure is one fixed code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_mutation {

// True while the server still authorizes the running operation; each call
// blocks for one request.
using Reauthorize = std::function<bool()>;

inline constexpr std::string_view kFailedWord = "failed";
inline constexpr std::string_view kCancelledWord = "cancelled";

// A status word ("failed" or "cancelled") and a snake_case code.
struct Failure {
  std::string status;
  std::string code;
  friend bool operator==(const Failure&, const Failure&) = default;
};

using Outcome = Result<json::Value, Failure>;

namespace windows_mutation {

inline constexpr std::size_t kMaxRegistryDataBytes = 8192;

// "registry.write": one RegSetValueExW or RegDeleteValueW under an existing
// key of HKLM or HKU, in the view the arguments name; never creates or
// deletes keys.
Outcome registry(const json::Value& arguments, const Reauthorize& reauthorize);

// Opens `key_path` below `root` one level at a time, each level relative to
// the handle of the level above and as itself (REG_OPTION_OPEN_LINK), with
// query and set-value rights in the view `view_flag`; a level that is a
// registry symbolic link is refused. Only the returned key stays open.
Result<platform::registry::Key, Failure> open_registry_without_links(const platform::registry::Key& root,
                                                                     std::string_view key_path,
                                                                     std::uint32_t view_flag);

struct EncodedValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EncodedValue&, const EncodedValue&) = default;
};

// The registry type and data bytes of a "set_value" ("type" and "value").
Result<EncodedValue, Failure> encode_registry_value(const json::Value& arguments);

// "files.write" (actions "write", "mkdir", "delete", "move"), "files.list"
// and "files.read".
Outcome file(const json::Value& arguments, const std::vector<std::string>& file_roots, bool device,
             const Reauthorize& reauthorize);
Outcome list(const json::Value& arguments, const Reauthorize& reauthorize);
Outcome read(const json::Value& arguments, const Reauthorize& reauthorize);

}  // namespace windows_mutation
}  // namespace ostrel::core::agent_mutation
