// The provisioning tool's protected file write and its SYSTEM-and-
// Administrators access list, shared by every writer of the data directory
// (the token file, "ostrel-agent.json", "installer-claim.json",
// "device-identity.json") and by the MSI update engine.
//
// Contract for the callers (configuration installation, enrollment
// preparation, the MSI update): write with atomic_write, then protect_path
// the file; create the data directory so that no component is a link and run
// protect_path on "OstrelControl" and on the data directory itself, which
// also takes them from a user who created them first. Both functions run the
// reparse-point path check first and refuse a link anywhere on the path.
//
// Single-threaded tool; writers of one process that share a temporary name
// wait for each other (the state-file lock).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

// ensure_no_reparse_path on the target; then a new temporary sibling named
// like the target with its extension replaced by the process id and ".tmp"
// ("ostrel-agent.json" -> "ostrel-agent.4120.tmp"; a leftover of a crashed
// process with the same id is removed first), written and flushed, and moved
// over the target in one step with write-through: a crash leaves the old file
// or the new one, never none. A temporary that could not be written stays.
// Failures: "could not create protected temporary file", "could not persist
// provisioning data", "could not activate provisioning data".
[[nodiscard]] Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// ensure_no_reparse_path on the path, which must exist and be no link ("could
// not inspect provisioning data path"); then icacls.exe (absolute system
// path) P "/setowner" "*S-1-5-32-544", and icacls.exe P "/inheritance:r"
// "/grant:r" with full control for SYSTEM and Administrators, "(OI)(CI)F" for
// a directory, "F" otherwise. Failures: "could not run ACL protection
// command", "could not apply SYSTEM/Administrators ACL to provisioning data".
[[nodiscard]] Status<std::string> protect_path(const std::filesystem::path& path);

}  // namespace ostrel::provision
