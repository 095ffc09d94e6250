// Retirement of an installation in the identity module: the crash-safe record
// writer, the tombstone "server-retired.json", deletion of everything the old
// identity owned in the data directory, and the check that nothing owned is
// left (files and the owned names in the service's "Environment" value).
//
// No state. The service runs these on its agent-loop thread, the
// provisioning tool on its only thread; persist_json_record calls of one
// process share one temporary name and wait for each other.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "identity/identity.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::identity {

inline constexpr std::string_view kTombstoneFileName = "server-retired.json";
inline constexpr std::string_view kTombstoneBytes = R"({"schema_version":1,"retired":true})";
// A larger file of the tombstone's name is never a tombstone.
inline constexpr std::uint64_t kMaxTombstoneBytes = 256;
inline constexpr std::string_view kRetirementReceiptFileName = "retirement-ack.json";
inline constexpr std::size_t kMaxJsonRecordBytes = 16384;

// Everything the old identity owned, in deletion and check order. The last
// five are bound to the identity through other subsystems (policy cache,
// support room, computer-use marker) and go with it.
inline constexpr std::array<std::string_view, 18> kOwnedFileNames = {
    "agent.json",
    "ostrel-agent.json",
    "device-identity.json",
    "device-credential.json",
    "device-credential.v1-backup.json",
    "agent-hpke-key.json",
    "enrollment-token.txt",
    "installer-claim.json",
    "gateway-policy.json",
    "console-policy.json",
    "tray-policy.json",
    "tray-preference.json",
    "tray-session.json",
    "agent-policy.json",
    "agent-policy-application.json",
    "support-control.json",
    "cua-worker-in-flight.json",
    "support-screenshot-prompt.pending",
};

// Writes 1 to kMaxJsonRecordBytes bytes to `target` through
// ".identity-receipt-<pid>.tmp" beside it (which must not exist), flushed and
// moved over the target with write-through. A bad size, a target without a
// parent, a parent that is no plain directory and a target that is a
// directory or link give kUnsafePath and write nothing; I/O failures give
// kPersistFailed and remove the temporary.
[[nodiscard]] Status<IdentityError> persist_json_record(const std::filesystem::path& target,
                                                       std::string_view bytes);

// Keeps an exact tombstone as it is or writes one when none exists. A link,
// a directory, an oversized file or other content at its name is kUnsafePath
// and left alone.
[[nodiscard]] Status<IdentityError> persist_retirement_tombstone(const std::filesystem::path& data_directory);

// Deletes one regular file; nothing there is success. A directory or link is
// kUnsafePath and stays; I/O failures are kPersistFailed.
[[nodiscard]] Status<IdentityError> remove_owned_file(const std::filesystem::path& path);

// Deletes kOwnedFileNames in order, then every entry of the directory with an
// owned mirror name; stops at the first error. Never touches the tombstone
// or the receipt. Idempotent.
[[nodiscard]] Status<IdentityError> remove_retired_identity_artifacts(const std::filesystem::path& data_directory);

// True when anything (file, directory, link) is at `path`, links not followed.
[[nodiscard]] Result<bool, IdentityError> file_exists_or_unsafe(const std::filesystem::path& path);

// Backup copies and temporary files of the owned files, by bare name,
// case-sensitive.
bool is_owned_mirror_name(std::string_view file_name);

// True when the tombstone and the receipt are in place and no owned file,
// mirror file or owned environment name is left; false when something is
// left or a mark is missing; an error when it cannot tell. In the service's
// "Environment" value only an entry whose name is owned counts as left: no
// key or value, a value that is no REG_MULTI_SZ and foreign entries of any
// text are complete, so what the retirement edit leaves always passes. A
// REG_MULTI_SZ of an odd size or over 1 MiB, which the edit leaves as it is,
// is incomplete only while its bytes hold an owned name's text; one that is
// empty or lacks its double NUL at the end (which the edit rewrites) cannot
// tell. Changes nothing.
[[nodiscard]] Result<bool, IdentityError> retirement_cleanup_complete(const std::filesystem::path& data_directory);

}  // namespace ostrel::core::identity
