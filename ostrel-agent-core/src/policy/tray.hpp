// The public tray status and the local tray preference: the two small files
// through which the service tells the unelevated tray in every user session
// what to show, and the file-safety helpers the service, the administration
// program and the provisioning tool share for them (ProgramData location,
// link and owner checks, access control, atomic replacement, bounded reads).
//
// status.json lives in ProgramData\OstrelControl\TrayStatus: every user may
// read it, only SYSTEM and Administrators change it. The service writes it
// from its tray supervisor thread; the administration program reads it with
// read_public_status. tray-preference.json lives in the data directory.
//
// Stateless apart from the process-wide temporary counter; any thread.
// Failures are the fixed texts below or the system's text of the error
// ("<message> (os error N)").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy.hpp"

namespace ostrel::core::tray {

inline constexpr std::string_view kTrayPreferenceFileName = "tray-preference.json";
inline constexpr std::string_view kControlFolderName = "OstrelControl";
inline constexpr std::string_view kTrayStatusFolderName = "TrayStatus";
inline constexpr std::string_view kStatusFileName = "status.json";
inline constexpr std::uint32_t kSchemaVersion = 1;
inline constexpr std::uint64_t kMaxStatusBytes = 4096;
inline constexpr std::uint64_t kMaxPreferenceBytes = 1024;
// A reader uses a status written at most this far ahead of its clock...
inline constexpr std::uint64_t kStatusAheadMs = 5000;
// ...or this far behind it.
inline constexpr std::uint64_t kStatusBehindMs = 15000;

inline constexpr std::string_view kFolderSddl = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
inline constexpr std::string_view kFileSddl = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

inline constexpr std::string_view kNotProgramData = "tray status path is not the ProgramData known folder";
inline constexpr std::string_view kMissingOrReparse = "tray status path is missing or contains a reparse point";
inline constexpr std::string_view kFileIsReparse = "tray status file is a reparse point";
inline constexpr std::string_view kOwnerUnverified = "tray status parent owner could not be verified";
inline constexpr std::string_view kOwnerUntrusted = "tray status parent is not owned by SYSTEM or Administrators";
inline constexpr std::string_view kAclUnconstructed = "could not construct tray status ACL";
inline constexpr std::string_view kOversized = "file is oversized";
inline constexpr std::string_view kPreferenceUnreadable = "could not read tray preference: ";
inline constexpr std::string_view kPreferenceMalformed = "tray preference is malformed";
inline constexpr std::string_view kPreferenceSchema = "tray preference schema is unsupported";
inline constexpr std::string_view kStatusMalformed = "tray status is malformed";
inline constexpr std::string_view kStatusSchema = "tray status schema is unsupported";

// "inherit_local", "enabled", "disabled": the Agent policy's tray mode.
using TrayPolicyMode = remote_agent_policy::TrayMode;

struct TrayPublicStatus {
  std::uint32_t schema_version = kSchemaVersion;
  TrayPolicyMode policy = TrayPolicyMode::kInheritLocal;
  bool local_enabled = false;
  bool updating = false;
  std::optional<std::uint64_t> active_until_ms;  // written as null when absent
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const TrayPublicStatus&, const TrayPublicStatus&) = default;
};

// Compact, the six members in order, no line feed.
[[nodiscard]] Result<std::string, json::Error> write_tray_public_status(const TrayPublicStatus& status);
// The reader's rules: no unknown or repeated member, all but active_until_ms
// required ("tray status is malformed"), schema 1 ("tray status schema is
// unsupported").
[[nodiscard]] Result<TrayPublicStatus, std::string> parse_tray_public_status(std::string_view text);
// Whether a reader at now_ms uses the status: written at most 5 s ahead of
// its clock and at most 15 s behind it.
bool public_status_fresh(const TrayPublicStatus& status, std::uint64_t now_ms);

struct LocalTrayPreference {
  std::uint32_t schema_version = kSchemaVersion;
  bool enabled = false;
};
// Both members required, no other ("tray preference is malformed"); the
// schema is left to the caller.
[[nodiscard]] Result<LocalTrayPreference, std::string> parse_local_tray_preference(std::string_view text);

// --- ProgramData and the folder chain ---

// SHGetKnownFolderPath(FOLDERID_ProgramData), or the failing HRESULT.
[[nodiscard]] Result<std::filesystem::path, platform::HResult> program_data_directory_with_hresult();
// The same with the failure as "ProgramData known folder lookup failed (0x...)".
[[nodiscard]] Result<std::filesystem::path, std::string> program_data_directory();
// The known folder when `path` names it (component by component; repeated
// and trailing separators do not matter), and it is no reparse point;
// everything afterwards works on the known folder.
[[nodiscard]] Result<std::filesystem::path, std::string> validate_program_data(const std::filesystem::path& path);
// Checks ProgramData and OstrelControl (which must exist, with a trusted
// owner) and creates OstrelControl\TrayStatus when missing; its path.
[[nodiscard]] Result<std::filesystem::path, std::string> ensure_public_status_directory(
    const std::filesystem::path& program_data);
// ProgramData, OstrelControl and TrayStatus: present, no reparse points,
// the last two with trusted owners.
[[nodiscard]] Status<std::string> validate_public_status_path(const std::filesystem::path& program_data,
                                                              const std::filesystem::path& tray_status);
// The folder or file access control, owner SYSTEM and a protected DACL.
[[nodiscard]] Status<std::string> set_public_status_acl(const std::filesystem::path& path, bool is_folder);
// Owner SYSTEM (S-1-5-18) or Administrators (S-1-5-32-544).
[[nodiscard]] Status<std::string> require_trusted_owner(const std::filesystem::path& path);

// Refuses a path that is missing, unreadable or carries the reparse-point
// attribute (any tag).
[[nodiscard]] Status<std::string> reject_reparse(const std::filesystem::path& path);
// Refuses only an existing path with the reparse-point attribute. A missing path passes.
[[nodiscard]] Status<std::string> reject_existing_reparse(const std::filesystem::path& path);

// The whole content of a file of at most `limit` bytes; a larger one fails
// with kInvalidData "file is oversized". A link is refused, not followed.
[[nodiscard]] Result<std::string, platform::IoError> read_limited(const std::filesystem::path& path,
                                                                  std::uint64_t limit);

// --- Atomic writes (this module's own temporary names) ---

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

// --- The service's operations ---

// Writes TrayStatus\status.json below the ProgramData path: folder checked
// or created and its access control set again, the status written to a
// temporary, given the file access control and moved over the previous
// status. A failure leaves the previous status in place.
[[nodiscard]] Status<std::string> write_public_status(const std::filesystem::path& program_data,
                                                      const TrayPublicStatus& status);
// Deletes status.json; a missing one gives "tray status path is missing or
// contains a reparse point" and changes nothing.
[[nodiscard]] Status<std::string> remove_public_status(const std::filesystem::path& program_data);
// The local preference; false when the file does not exist.
[[nodiscard]] Result<bool, std::string> local_enabled(const std::filesystem::path& data_directory);

// --- The administration program's reader ---

// Reads status.json with every rule of its reader: the known folder, the
// chain present and free of reparse points, trusted owners of OstrelControl,
// TrayStatus and the file, at most 4,096 bytes, the strict record. The
// freshness rule is public_status_fresh's.
[[nodiscard]] Result<TrayPublicStatus, std::string> read_public_status(const std::filesystem::path& program_data);

// --- The preference writer (provisioning tool, administration program) ---

// {"schema_version":1,"enabled":true} (or false): compact, no line feed.
std::string local_tray_preference_text(bool enabled);

// Writes "tray-preference.json" in the data directory, which must exist and
// be a plain directory; an existing preference file must not be a reparse
// point. The file keeps the access list it inherits from the directory.
[[nodiscard]] Status<std::string> save_local_enabled(const std::filesystem::path& data_directory, bool enabled);

}  // namespace ostrel::core::tray
