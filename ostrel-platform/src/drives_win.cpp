// Drives on Windows: the letters, types and sizes are the system's; the
// paths this process names are drive paths already, so the two conversions
// only check the form and the drive.
#include <windows.h>

#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "win32.hpp"

namespace ostrel::platform::drives {
namespace {

// "X:" of a present drive, upper case; nothing otherwise.
std::optional<char> present_letter(std::string_view text) {
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  if (!is_ascii_letter(text[0])) return std::nullopt;
  const char letter = ascii_upper(text[0]);
  if ((::GetLogicalDrives() & (1u << (letter - 'A'))) == 0) return std::nullopt;
  return letter;
}

// "X:\a\b" from the letter and the names after it; nothing for a "." or ".."
// name when `refuse_dots`, else those are resolved as text.
std::optional<std::string> joined(char letter, std::string_view rest, bool refuse_dots) {
  std::vector<std::string_view> names;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("\\/");
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      if (refuse_dots) return std::nullopt;
      if (name == ".." && !names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string path = std::string(1, letter) + ":\\";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) path += '\\';
    path += names[i];
  }
  return path;
}

// "X:\" of a root path ("X:", "X:\" or "X:/"); nothing for any other text.
// The call is always given the backslash: "X:" alone names the current
// folder of the drive, not its root.
std::optional<std::wstring> root_of(std::string_view root_path) {
  if (root_path.size() < 2 || root_path.size() > 3 || root_path[1] != ':') return std::nullopt;
  if (root_path.size() == 3 && root_path[2] != '\\' && root_path[2] != '/') return std::nullopt;
  if (!is_ascii_letter(root_path[0])) return std::nullopt;
  return std::wstring{static_cast<wchar_t>(ascii_upper(root_path[0])), L':', L'\\'};
}

}  // namespace

std::uint32_t logical_drives() { return ::GetLogicalDrives(); }

DriveType drive_type(std::string_view root_path) {
  const auto root = root_of(root_path);
  if (!root) return DriveType::kNoRootDir;
  const UINT type = ::GetDriveTypeW(root->c_str());
  return type <= static_cast<UINT>(DriveType::kRamDisk) ? static_cast<DriveType>(type) : DriveType::kUnknown;
}

Result<DiskSpace, IoError> disk_free_space(std::string_view root_path) {
  const auto root = root_of(root_path);
  if (!root) return fail(IoError::from_win32(ERROR_INVALID_NAME));
  ULARGE_INTEGER available{}, total{}, total_free{};
  if (!::GetDiskFreeSpaceExW(root->c_str(), &available, &total, &total_free)) return fail(win32::last_error());
  return DiskSpace{available.QuadPart, total.QuadPart, total_free.QuadPart};
}

std::optional<std::string> drive_path_of(const std::filesystem::path& host_path) {
  const std::string text = win32::narrow(host_path.native());
  if (text.size() < 3 || (text[2] != '\\' && text[2] != '/')) return std::nullopt;
  const auto letter = present_letter(text);
  if (!letter) return std::nullopt;
  return joined(*letter, std::string_view(text).substr(3), false);
}

std::optional<std::filesystem::path> host_path_of(std::string_view drive_path) {
  if (drive_path.size() < 3 || (drive_path[2] != '\\' && drive_path[2] != '/')) return std::nullopt;
  const auto letter = present_letter(drive_path);
  if (!letter) return std::nullopt;
  auto path = joined(*letter, drive_path.substr(3), true);
  if (!path) return std::nullopt;
  return std::filesystem::path(win32::wide(*path));
}

}  // namespace ostrel::platform::drives
