// Owners and access control in the form of SDDL security descriptors
// (ConvertStringSecurityDescriptorToSecurityDescriptorW, SetNamedSecurityInfoW,
// GetNamedSecurityInfoW). Safe to call from any thread.
//
// Linux stand-in, for the descriptors the agent uses:
// - SYSTEM (SY, S-1-5-18) is the system uid: 0, or the process's own uid when
//   it does not run as root. Administrators (BA, S-1-5-32-544) is the
//   administrators gid: 0, or the process's own gid when not root, unless
//   configured otherwise. Users (BU, S-1-5-32-545), Everyone (WD) and
//   Authenticated Users (AU) are "other".
// - Owner SY or BA: the file's uid becomes the system uid and its gid the
//   administrators gid, so a file owned by anybody else fails
//   owner_is_system_or_administrators.
// - Rights go to the mode bits of their class (SY: user, BA: group, the rest:
//   other): reading data gives r, writing or appending data gives w, execute
//   or traverse gives x, and on a directory reading also gives x. A
//   directory on which "other" may add entries but not delete children gets
//   the sticky bit (users may create, but not remove or rename what others made).
// - Inheritance: a file or folder created through the file facility inside
//   a folder whose recorded descriptor has inheritable entries takes them as
//   Windows does (OI entries for a file; CI entries, and OI entries as
//   inherit-only, for a folder; NP stops at the first level), marked ID,
//   with mode and group set to match and the text "D:(...)" recorded. The
//   owner stays the creator's. A moved entry keeps what it has. Protection
//   (P) is kept in the recorded text only: nothing is ever re-inherited
//   later. An IO entry does not apply to the object itself.
// - The exact text applied is recorded in the extended attribute
//   "user.ostrel.sddl"; where the file system has no user extended
//   attributes it goes to a record file under <host root>/security named by
//   device and inode instead. read_sddl returns it; security_matches checks
//   the real owner and mode.
// Links are never followed, on either host: a link at the path is refused
// with kReparsePoint, and with PathLinks::kRefuseAny so is a link at any
// folder above it. SetNamedSecurityInfoW follows them, so the Win32 code
// holds the entry (and on request the folders above) open as itself, not
// shared for deletion, around the call; the agent applies descriptors only
// to what it has just made or checked itself.
// On Windows parse_sddl takes any account the system's converter takes, in
// the shapes SecurityDescriptor holds; a text with an audit list (S:) is
// refused on both hosts. read_sddl, security_matches and the principal
// mapping are the stand-in's own, for its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

inline constexpr std::string_view kSidSystem = "S-1-5-18";
inline constexpr std::string_view kSidAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kSidUsers = "S-1-5-32-545";

// Owner SYSTEM; SYSTEM and Administrators full access, nothing for anyone else.
inline constexpr std::string_view kSddlSystemAdministratorsOnly = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// The same for a folder, inherited by files and subfolders (the data directory).
inline constexpr std::string_view kSddlSystemAdministratorsFullControlFolder =
    "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Public read-only folder and file: SYSTEM and Administrators full, Users read.
inline constexpr std::string_view kSddlPublicReadFolder =
    "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";
inline constexpr std::string_view kSddlPublicReadFile = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
// Event-log folder: SYSTEM and Administrators full; Users may list the folder
// and add files (0x100023: synchronize, list, add file, traverse) and may
// only append to the files in it (0x100004: synchronize, append data,
// inherited by files only).
inline constexpr std::string_view kSddlUsersAppendOnlyFolder =
    "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x100023;;;BU)(A;OIIO;0x100004;;;BU)";

// Who SYSTEM and Administrators are on this host.
struct SecurityPrincipals {
  std::uint32_t system_uid = 0;
  std::uint32_t administrators_gid = 0;
};

// The current mapping (defaults described above).
SecurityPrincipals security_principals();
// Replaces the mapping for the whole process (tests, tools).
void set_security_principals(const SecurityPrincipals& principals);

inline constexpr std::uint8_t kAceObjectInherit = 0x01;     // OI
inline constexpr std::uint8_t kAceContainerInherit = 0x02;  // CI
inline constexpr std::uint8_t kAceNoPropagate = 0x04;       // NP
inline constexpr std::uint8_t kAceInheritOnly = 0x08;       // IO
inline constexpr std::uint8_t kAceInherited = 0x10;         // ID

// One allow entry; deny entries and object ACEs are not supported here.
struct AccessAllowedEntry {
  std::uint8_t flags = 0;
  std::uint32_t rights = 0;  // access mask, generic rights mapped to file rights
  std::string sid;           // string form, e.g. "S-1-5-18"
};

struct SecurityDescriptor {
  std::optional<std::string> owner_sid;
  std::optional<std::string> group_sid;
  bool has_dacl = false;
  bool dacl_protected = false;
  std::vector<AccessAllowedEntry> dacl;
};

// How a path may reach its entry.
enum class PathLinks : std::uint8_t {
  kRefuseFinal,  // a link at the path itself is refused; folders above it are trusted
  kRefuseAny,    // a link at any component of the path is refused (kReparsePoint)
};

// Parses an SDDL text. Unsupported or malformed parts give kInvalidInput.
[[nodiscard]] Result<SecurityDescriptor, IoError> parse_sddl(std::string_view sddl);

// The SDDL text of a descriptor (aliases SY, BA, BU, WD, AU; rights FA, FR
// or a hex mask): what parse_sddl reads back to the same descriptor.
std::string format_sddl(const SecurityDescriptor& descriptor);

// Applies owner and DACL of the text to the file or folder at `path` and
// records the text. A descriptor without owner leaves the owner; one without
// DACL leaves the access.
[[nodiscard]] Status<IoError> apply_sddl(const std::filesystem::path& path, std::string_view sddl,
                                         PathLinks links = PathLinks::kRefuseFinal);

// CreateDirectoryW with SECURITY_ATTRIBUTES for `path` and every missing
// folder above it: each folder made here carries `sddl` from its creation
// on, never anything wider even for a moment, and is opened without
// following links. Folders that exist already are left as they are (links
// among them followed: the caller trusts the configured path); a
// non-directory on the way fails.
[[nodiscard]] Status<IoError> create_protected_directories(const std::filesystem::path& path,
                                                           std::string_view sddl);

// The text last applied by apply_sddl, or the inherited one an entry was
// created with; kNotFound when none was recorded.
[[nodiscard]] Result<std::string, IoError> read_sddl(const std::filesystem::path& path,
                                                     PathLinks links = PathLinks::kRefuseFinal);

// The owner SID: kSidSystem for the system uid (kSidAdministrators when the
// recorded descriptor names BA as owner), otherwise the Unix-user SID
// "S-1-22-1-<uid>".
[[nodiscard]] Result<std::string, IoError> read_owner_sid(const std::filesystem::path& path);

// True when the owner is SYSTEM or Administrators.
[[nodiscard]] Result<bool, IoError> owner_is_system_or_administrators(const std::filesystem::path& path);

// True when the real owner and access of `path` are what apply_sddl(path,
// sddl) would set, whatever text was recorded.
[[nodiscard]] Result<bool, IoError> security_matches(const std::filesystem::path& path, std::string_view sddl);

}  // namespace ostrel::platform
