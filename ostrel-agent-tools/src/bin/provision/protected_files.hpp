// The provisioning tool's protected file write and its SYSTEM-and-
// Administrators access list, shared by every writer of the data directory
// (the token file, "ostrel-agent.json", "installer-claim.json",
// "device-identity.json") and by the MSI update engine.
//
// Contract for the callers (configuration installation, enrollment
// preparation, the MSI update): write with atomic_write, then protect_path
// the file; create the data directory with create_protected_directory, which
// refuses a link at any component and protects "OstrelControl" and the data
// directory itself, taking them from a user who created them first. Every
// function here runs the reparse-point path check first and refuses a link
// anywhere on the path.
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
// not inspect provisioning data path"); then
// restrict_to_system_and_administrators (owner first, then full control for
// SYSTEM and Administrators, "(OI)(CI)F" for a directory, "F" otherwise).
// Failures: "could not run ACL protection command", "could not apply
// SYSTEM/Administrators ACL to provisioning data".
[[nodiscard]] Status<std::string> protect_path(const std::filesystem::path& path);

// atomic_write, then protect_path.
[[nodiscard]] Status<std::string> write_protected(const std::filesystem::path& path, std::string_view bytes);

// ensure_no_reparse_path on `directory` (its text); then every missing
// component is created and every existing one opened without following a
// link, from the root down, so a link swapped in meanwhile fails the
// creation (`creation_failure`); then protect_path on the directory, and
// before it, for the installation's fixed data directory, on "OstrelControl"
// above it.
[[nodiscard]] Status<std::string> create_protected_directory(const std::filesystem::path& directory,
                                                             std::string_view creation_failure);

}  // namespace ostrel::provision
