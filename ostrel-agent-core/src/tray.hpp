// The tray module's file helpers and the local tray preference writer, as the
// provisioning tool needs them: the reparse checks, the process-unique
// temporary name, the atomic replacement and "tray-preference.json". The
// public tray status file and the preference reader join this module with
// the service's tray supervisor.
//
// Stateless apart from the process-wide temporary counter; any thread.
// Failures are the fixed texts below or the system's text of the error.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::core::tray {

inline constexpr std::string_view kTrayPreferenceFileName = "tray-preference.json";

// Refuses a path that is missing, unreadable or carries the reparse-point
// attribute (any tag): "tray status path is missing or contains a reparse point".
[[nodiscard]] Status<std::string> reject_reparse(const std::filesystem::path& path);
// Refuses only an existing path with the reparse-point attribute: "tray
// status file is a reparse point". A missing path passes.
[[nodiscard]] Status<std::string> reject_existing_reparse(const std::filesystem::path& path);

// The target's full path, ".", the process id, ".", a process-wide counter
// (from 1, never repeated in a process) and ".tmp".
std::filesystem::path temporary_path(const std::filesystem::path& target);
// Creates `path` (failing when anything is there), writes, flushes and closes it.
[[nodiscard]] Status<std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Moves the temporary over the target in one step with write-through; on
// failure the temporary is deleted.
[[nodiscard]] Status<std::string> atomic_replace(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& target);
// temporary_path, write_new_file, atomic_replace; a temporary that was
// created and could not be finished is deleted.
[[nodiscard]] Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// {"schema_version":1,"enabled":true} (or false): compact, no line feed.
std::string local_tray_preference_text(bool enabled);

// Writes "tray-preference.json" in the data directory, which must exist and
// be a plain directory; an existing preference file must not be a reparse
// point. The file keeps the access list it inherits from the directory.
[[nodiscard]] Status<std::string> save_local_enabled(const std::filesystem::path& data_directory, bool enabled);

}  // namespace ostrel::core::tray
