// Drive letters and volumes (GetLogicalDrives, GetDriveTypeW,
// GetDiskFreeSpaceExW). Root paths are Windows text: a letter, a colon and a
// backslash ("C:\"). Any thread.
//
// Stand-in model: a drive table in the host root ("<host root>/drives", one
// drive a line: letter, type word, folder; a relative folder lies in the host
// root) maps letters to folders and types. Without the file there is one
// fixed drive, C:, in "<host root>/drive_c", as a Windows machine always has
// it (ProgramData lies in it, see known_folders.hpp); measuring it creates
// nothing (the volume of its nearest existing folder is measured). Volume
// sizes are those of the file system that holds the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::drives {

// The values of GetDriveTypeW.
enum class DriveType : std::uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdrom = 5,
  kRamDisk = 6,
};

// Bit 0 is A:, bit 25 is Z:.
std::uint32_t logical_drives();

// kNoRootDir for a path that is no drive root or a letter without a drive.
DriveType drive_type(std::string_view root_path);

struct DiskSpace {
  std::uint64_t free_bytes_available = 0;  // the caller's quota
  std::uint64_t total_bytes = 0;
  std::uint64_t total_free_bytes = 0;
};

// Fails for a path that is no drive root of a present drive, or when the
// volume cannot be measured.
Result<DiskSpace, IoError> disk_free_space(std::string_view root_path);

// The stand-in's drive table (tests and set-up scripts).
struct DriveEntry {
  char letter = 'C';  // 'A'..'Z'
  DriveType type = DriveType::kFixed;
  std::filesystem::path folder;  // relative: inside the host root
};
std::filesystem::path drive_table_file();  // <host root>/drives
// The table in force: the file's entries (lines that cannot be read are
// skipped), or the default C: drive. Folders come back absolute. A table
// file that cannot be read (a link or FIFO in its place, over 1 MiB) holds
// no drive at all; read_drive_table says why.
std::vector<DriveEntry> drive_table();
Result<std::vector<DriveEntry>, IoError> read_drive_table();
Status<IoError> set_drive_table(const std::vector<DriveEntry>& entries);

// The folder of the system drive C:: the table's, else the default
// "<host root>/drive_c" (Windows always has a C: drive). Known folders such
// as ProgramData lie in it.
std::filesystem::path system_drive_folder();

// Paths as this process names them (known folders) are host paths here,
// drive paths on Windows; paths that other programs hand over as Windows
// writes them (the service's Environment value) are drive paths here too and
// are turned into host paths by their readers through host_path_of, and by
// nothing else. These two turn one into the other through the drive table,
// whether or not the path exists.
//
// The drive path ("C:\ProgramData") of a host path, through the drive whose
// folder holds it; nothing for a relative path, when no drive holds it, or
// when a name holds a backslash. The path is taken as written ("." and ".."
// resolved as text): a link on the way is not followed, so a caller that
// refuses links still meets it.
std::optional<std::string> drive_path_of(const std::filesystem::path& host_path);
// The host path of a drive path ("C:\ProgramData\Ostrel", "/" also
// separates); nothing for a path that is no absolute drive path, a letter
// without a drive, or a "." or ".." name.
std::optional<std::filesystem::path> host_path_of(std::string_view drive_path);

}  // namespace ostrel::platform::drives
