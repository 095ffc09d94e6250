#include "ostrel/platform/drives.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/host_root.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::drives {
namespace {

struct TypeWord {
  DriveType type;
  std::string_view word;
};
constexpr TypeWord kTypeWords[] = {
    {DriveType::kFixed, "fixed"},   {DriveType::kRemovable, "removable"}, {DriveType::kRemote, "network"},
    {DriveType::kCdrom, "cdrom"},   {DriveType::kRamDisk, "ramdisk"},     {DriveType::kUnknown, "unknown"},
};

std::optional<DriveType> type_from_word(std::string_view word) {
  for (const auto& t : kTypeWords) {
    if (t.word == word) return t.type;
  }
  return std::nullopt;
}

std::string_view word_of(DriveType type) {
  for (const auto& t : kTypeWords) {
    if (t.type == type) return t.word;
  }
  return "unknown";
}

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
  return folder.is_absolute() ? folder : host_root() / folder;
}

struct Table {
  std::vector<DriveEntry> entries;
  bool is_default = false;
};

// Where C: lies without a drive table.
std::filesystem::path default_folder() { return host_root() / "drive_c"; }

Result<Table, IoError> load_table() {
  Table table;
  auto text = standin::read_text(drive_table_file());
  if (!text) return fail(std::move(text).error());
  if (!*text) {
    table.entries.push_back(DriveEntry{'C', DriveType::kFixed, default_folder()});
    table.is_default = true;
    return table;
  }
  std::istringstream in(**text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string letter, word;
    if (!(fields >> letter >> word)) continue;
    std::string folder;
    std::getline(fields, folder);
    folder.erase(0, folder.find_first_not_of(' '));
    auto type = type_from_word(word);
    if (letter.size() != 1 || !std::isupper(static_cast<unsigned char>(letter[0])) || !type || folder.empty()) continue;
    const bool taken = std::any_of(table.entries.begin(), table.entries.end(),
                                   [&](const DriveEntry& e) { return e.letter == letter[0]; });
    if (!taken) table.entries.push_back(DriveEntry{letter[0], *type, absolute_folder(folder)});
  }
  return table;
}

// A table that cannot be read holds no drive: every path then fails to
// resolve, rather than landing on a default the table may not mean.
Table read_table() {
  auto table = load_table();
  return table ? std::move(table).value() : Table{};
}

// The letter of "X:\" (also "X:" and "X:/"), upper case; nothing otherwise.
std::optional<char> root_letter(std::string_view root_path) {
  if (root_path.size() < 2 || root_path.size() > 3 || root_path[1] != ':') return std::nullopt;
  if (root_path.size() == 3 && root_path[2] != '\\' && root_path[2] != '/') return std::nullopt;
  const unsigned char c = static_cast<unsigned char>(root_path[0]);
  if (!std::isalpha(c) || c > 0x7F) return std::nullopt;
  return ascii_upper(static_cast<char>(c));
}

std::optional<DriveEntry> find(const Table& table, std::string_view root_path) {
  auto letter = root_letter(root_path);
  if (!letter) return std::nullopt;
  for (const auto& e : table.entries) {
    if (e.letter == *letter) return e;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path drive_table_file() { return host_root() / "drives"; }

std::vector<DriveEntry> drive_table() { return read_table().entries; }

Result<std::vector<DriveEntry>, IoError> read_drive_table() {
  auto table = load_table();
  if (!table) return fail(std::move(table).error());
  return std::move(table->entries);
}

Status<IoError> set_drive_table(const std::vector<DriveEntry>& entries) {
  std::string text;
  for (const auto& e : entries) {
    text += e.letter;
    text += ' ';
    text += word_of(e.type);
    text += ' ';
    text += e.folder.string();
    text += '\n';
  }
  return standin::write_text(drive_table_file(), text);
}

std::uint32_t logical_drives() {
  std::uint32_t mask = 0;
  for (const auto& e : read_table().entries) mask |= 1u << (e.letter - 'A');
  return mask;
}

DriveType drive_type(std::string_view root_path) {
  auto entry = find(read_table(), root_path);
  return entry ? entry->type : DriveType::kNoRootDir;
}

Result<DiskSpace, IoError> disk_free_space(std::string_view root_path) {
  const Table table = read_table();
  auto entry = find(table, root_path);
  if (!entry) return fail(IoError::make(IoErrorKind::kNotFound, "The system cannot find the path specified.", ENOENT));
  // The default C: measures the volume its folder would lie on: the nearest
  // folder of its path that exists. Measuring creates nothing.
  std::filesystem::path measured = entry->folder;
  if (table.is_default) {
    std::error_code ec;
    while (!std::filesystem::exists(measured, ec) && measured.has_relative_path()) measured = measured.parent_path();
  }
  struct statvfs vfs {};
  if (::statvfs(measured.c_str(), &vfs) != 0) return fail(IoError::from_errno(errno));
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  DiskSpace space;
  space.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  space.total_free_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
  space.free_bytes_available = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  return space;
}

std::filesystem::path system_drive_folder() {
  const Table table = read_table();
  for (const DriveEntry& e : table.entries) {
    if (e.letter == 'C') return e.folder;
  }
  return default_folder();
}

std::optional<std::string> drive_path_of(const std::filesystem::path& host_path) {
  if (!host_path.is_absolute()) return std::nullopt;
  const std::filesystem::path target = host_path.lexically_normal();
  std::error_code ec;
  for (const DriveEntry& entry : drive_table()) {
    // The folder as written and as resolved, so a drive given through a
    // linked temporary folder still holds the paths below it.
    const std::filesystem::path written = std::filesystem::absolute(entry.folder, ec).lexically_normal();
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(entry.folder, ec);
    for (const std::filesystem::path& folder : {written, resolved}) {
      if (folder.empty()) continue;
      const std::filesystem::path relative = target.lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..") continue;
      std::string path = std::string(1, entry.letter) + ":\\";
      bool first = true;
      for (const auto& part : relative) {
        const std::string name = part.string();
        if (name == "." || name.empty()) continue;
        if (name.find('\\') != std::string::npos) return std::nullopt;
        if (!first) path += '\\';
        path += name;
        first = false;
      }
      return path;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> host_path_of(std::string_view drive_path) {
  if (drive_path.size() < 3 || (drive_path[2] != '\\' && drive_path[2] != '/')) return std::nullopt;
  auto entry = find(read_table(), drive_path.substr(0, 2));
  if (!entry) return std::nullopt;
  std::filesystem::path out = entry->folder;
  std::string_view rest = drive_path.substr(3);
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("\\/");
    const std::string_view name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    out /= std::string(name);
  }
  return out;
}

}  // namespace ostrel::platform::drives
