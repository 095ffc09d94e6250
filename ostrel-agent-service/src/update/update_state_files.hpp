// The crash-safe writers of the self-update's state files in the "updates"
// folder (the installer launch gate, the service's own writes of the
// installer result): a reader sees the old file or the complete new one,
// never a part. Neither creates folders, neither logs; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

// The launch gate's status while Windows Installer is being started.
inline constexpr std::string_view kLaunching = "launching";

// Whether the object's member `key` is a string equal to `expected`.
bool string_is(const core::json::Value& object, std::string_view key, std::string_view expected);

// Removes the file; the system's text on failure.
[[nodiscard]] Status<std::string> remove_path(const std::filesystem::path& path);

inline constexpr std::string_view kPersistFailed = "could not atomically persist MSI lifecycle state";
inline constexpr std::string_view kPublishFailed = "could not atomically publish installer gate without replacement";

// The target with its extension replaced by "<pid>.<unix ms><suffix>":
// "installer-launch-gate.json" of process 4242 gives
// "installer-launch-gate.4242.<ms>.tmp".
std::filesystem::path state_file_temporary_path(const std::filesystem::path& target, std::uint64_t unix_ms,
                                                std::string_view suffix);

// Compact JSON with the members of every object in byte order of their
// names, no line feed; written to a new ".tmp" sibling, flushed and moved
// over the target with write-through. A failed move gives the fixed text;
// a failed create, write or flush the system's text.
[[nodiscard]] Status<std::string> write_atomic_json(const std::filesystem::path& target, const core::json::Value& value);
[[nodiscard]] Status<std::string> write_atomic_json(const std::filesystem::path& target, const core::json::Value& value,
                                                    const core::WallClock& clock);
// The same through a ".new" sibling that takes the target's name only when
// no file has it: exactly one of several publishers wins, and an existing
// target stays untouched.
[[nodiscard]] Status<std::string> write_atomic_json_no_replace(const std::filesystem::path& target,
                                                               const core::json::Value& value);
[[nodiscard]] Status<std::string> write_atomic_json_no_replace(const std::filesystem::path& target,
                                                               const core::json::Value& value,
                                                               const core::WallClock& clock);

}  // namespace ostrel::service
