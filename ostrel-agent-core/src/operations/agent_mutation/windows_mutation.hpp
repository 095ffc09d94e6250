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
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/drive_files.hpp"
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

// "files.write" (actions "write", "mkdir", "delete", "move") on handle-pinned
// paths: every ancestor of the target is held open without delete sharing
// while the call works, and the target is opened as itself, never through a
// link at its last component.
Outcome file(const json::Value& arguments, const std::vector<std::string>& file_roots, bool device,
             const Reauthorize& reauthorize);
// "files.list" and "files.read": read-only, on the canonical path, with the
// pinned chain held while they read.
Outcome list(const json::Value& arguments, const Reauthorize& reauthorize);
Outcome read(const json::Value& arguments, const Reauthorize& reauthorize);

// The path operations the file tools share. Paths are UTF-8 drive paths.
using platform::drive_files::Handle;
// The final name of the existing object (links followed), without "\\?\";
// refused when it is no drive path or its drive is remote or unknown.
Result<std::string, Failure> canonical_local_path(std::string_view path);
// The canonical parent, "\" and the last component as requested.
Result<std::string, Failure> resolve_parent_target(std::string_view path);
// A folder that is not a reparse point, held without delete sharing.
Result<Handle, Failure> open_directory(std::string_view path);
// The drive root and every ancestor folder of `resolved`, in order.
Result<std::vector<Handle>, Failure> pin_parent_chain(std::string_view resolved);
// The object itself (a link not followed), or nothing when it cannot be
// opened; a reparse point is refused unless `admit`.
Result<std::optional<Handle>, Failure> leaf_handle_with_access(std::string_view path, bool admit,
                                                                std::uint32_t access);
// Renames the open object to the full path `destination`.
bool rename_opened_leaf(const Handle& handle, std::string_view destination, bool replace);

}  // namespace windows_mutation
}  // namespace ostrel::core::agent_mutation
