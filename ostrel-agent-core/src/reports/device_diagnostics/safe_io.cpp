#include "reports/device_diagnostics/safe_io.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "base/encoding.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::device_diagnostics::safe_io {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

namespace df = platform::drive_files;

std::string_view system_text(df::Win32Error code) {
  switch (code) {
    case df::kErrorFileNotFound: return "The system cannot find the file specified.";
    case df::kErrorPathNotFound: return "The system cannot find the path specified.";
    case df::kErrorAccessDenied: return "Access is denied.";
    case df::kErrorSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case df::kErrorFileExists: return "The file exists.";
    case df::kErrorAlreadyExists: return "Cannot create a file when that file already exists.";
    default: return "Windows error";
  }
}

SafeIoError system_error(df::Win32Error code) {
  const bool missing = code == df::kErrorFileNotFound || code == df::kErrorPathNotFound;
  return SafeIoError{missing ? SafeIoError::Kind::kNotFound : SafeIoError::Kind::kSystem, code,
                     std::string(system_text(code)) + " (os error " + std::to_string(code) + ")"};
}

std::u16string wide(std::string_view path) { return platform::utf16::from_utf8_lossy(path); }

// The parent folder of a checked path: "C:" for "C:", "C:" for "C:";
// nothing for a drive root.
std::optional<std::string> parent_of(std::string_view path) {
  if (path.size() <= 3) return std::nullopt;
  const std::size_t cut = path.find_last_of("\\/");
  if (cut < 3) return std::string(path.substr(0, 3));
  return std::string(path.substr(0, cut));
}

FileError file_error(const SafeIoError& e) { return FileError{e.kind == SafeIoError::Kind::kNotFound, e.text}; }

class SafeFile final : public SourceFile {
 public:
  explicit SafeFile(df::Handle handle) : handle_(std::move(handle)) {}
  Result<std::uint64_t, FileError> length() override {
    auto info = df::file_information(handle_);
    if (!info) return fail(file_error(system_error(info.error())));
    return info->size;
  }
  Status<FileError> seek(std::uint64_t offset) override {
    if (auto s = df::set_file_pointer(handle_, offset); !s) return fail(file_error(system_error(s.error())));
    return {};
  }
  Result<std::size_t, FileError> read(std::span<std::uint8_t> buffer) override {
    auto n = df::read_file(handle_, buffer);
    if (!n) return fail(file_error(system_error(n.error())));
    return *n;
  }

 private:
  df::Handle handle_;
};

}  // namespace

Result<std::string, SafeIoError> local_path(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]))
    return fail(SafeIoError::invalid("A normal local drive path is required"));
  if (path.size() < 3 || !platform::is_ascii_letter(path[0]) || path[1] != ':' || !is_separator(path[2]))
    return fail(SafeIoError::invalid("An absolute local drive path is required"));
  const std::string root = std::string(1, path[0]) + ":\\";
  if (platform::drives::drive_type(root) != platform::drives::DriveType::kFixed)
    return fail(SafeIoError::invalid("An internal local drive is required"));

  // Each name after the root; a separator at the very end leaves an empty one.
  std::string_view rest = path.substr(3);
  bool more = !rest.empty();
  while (more) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    const std::string_view name = rest.substr(0, end);
    more = end < rest.size();
    rest.remove_prefix(more ? end + 1 : end);
    if (name == "." || name == "..") return fail(SafeIoError::invalid("Path traversal is not allowed"));
    if (name.empty()) return fail(SafeIoError::invalid("Empty path component"));
    bool bad = name.back() == ' ' || name.back() == '.';
    for (char c : name) bad = bad || static_cast<unsigned char>(c) < 0x20 || c == ':';
    if (bad) return fail(SafeIoError::invalid("Invalid or ambiguous local path component"));
  }
  auto units = platform::utf16::from_utf8(path);
  if (!units) return fail(SafeIoError::invalid("Invalid or ambiguous local path component"));
  if (units->size() > kLongestPath) return fail(SafeIoError::invalid("Local path is too long"));
  return std::string(path);
}

Result<std::vector<df::Handle>, SafeIoError> lock_directory(std::string_view folder) {
  auto checked = local_path(folder);
  if (!checked) return fail(std::move(checked).error());
  std::vector<std::string> chain;
  for (std::optional<std::string> at = *checked; at && at->size() > 3; at = parent_of(*at)) chain.push_back(*at);
  std::reverse(chain.begin(), chain.end());
  std::vector<df::Handle> handles;
  for (const std::string& name : chain) {
    // A data right (listing), so that the withheld delete sharing binds others.
    auto handle = df::create_file(wide(name), df::kFileListDirectory | df::kFileReadAttributes,
                                  df::kShareRead | df::kShareWrite, df::kOpenExisting,
                                  df::kFlagBackupSemantics | df::kFlagOpenReparsePoint);
    if (!handle) return fail(system_error(handle.error()));
    auto info = df::file_information(*handle);
    if (!info) return fail(system_error(info.error()));
    auto type = df::get_file_type(*handle);
    if (!type) return fail(system_error(type.error()));
    if ((info->attributes & df::kAttributeReparsePoint) || *type != df::kFileTypeDisk)
      return fail(SafeIoError::invalid("Links and non-disk objects are not supported"));
    if (!(info->attributes & df::kAttributeDirectory))
      return fail(SafeIoError::invalid("A path component is not a directory"));
    handles.push_back(std::move(*handle));
  }
  return handles;
}

Result<df::Handle, SafeIoError> open_regular(std::string_view path) {
  auto checked = local_path(path);
  if (!checked) return fail(std::move(checked).error());
  const auto parent = parent_of(*checked);
  if (!parent) return fail(SafeIoError::invalid("Missing parent"));
  auto folders = lock_directory(*parent);
  if (!folders) return fail(std::move(folders).error());
  auto file = df::create_file(wide(*checked), df::kFileGenericRead, df::kShareRead | df::kShareWrite | df::kShareDelete,
                              df::kOpenExisting, df::kFlagOpenReparsePoint);
  if (!file) return fail(system_error(file.error()));
  auto info = df::file_information(*file);
  if (!info) return fail(system_error(info.error()));
  auto type = df::get_file_type(*file);
  if (!type) return fail(system_error(type.error()));
  if ((info->attributes & df::kAttributeReparsePoint) || *type != df::kFileTypeDisk)
    return fail(SafeIoError::invalid("Links and non-disk objects are not supported"));
  if ((info->attributes & df::kAttributeDirectory) || info->link_count != 1)
    return fail(SafeIoError::invalid("The diagnostic source must be a regular file with one link"));
  return std::move(*file);
}

Result<std::string, SafeIoError> program_data() {
  auto folder = platform::program_data_directory_with_hresult();
  if (folder) {
    if (auto path = platform::drives::drive_path_of(*folder)) return *path;
  }
  return fail(SafeIoError{SafeIoError::Kind::kSystem, 0, "Windows did not provide the ProgramData folder"});
}

Result<OutputFile, SafeIoError> OutputFile::create(std::string_view path) {
  auto checked = local_path(path);
  if (!checked) return fail(std::move(checked).error());
  const auto parent = parent_of(*checked);
  if (!parent) return fail(SafeIoError::invalid("Missing output folder"));
  const std::string_view name = std::string_view(*checked).substr(checked->find_last_of("\\/") + 1);
  const std::size_t dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos || dot == 0 ? "" : name.substr(dot + 1);
  if (!platform::equals_ignoring_ascii_case(extension, "zip"))
    return fail(SafeIoError::invalid("Choose a .zip output file"));
  auto locks = lock_directory(*parent);
  if (!locks) return fail(std::move(locks).error());
  std::array<std::uint8_t, 16> random{};
  if (!platform::try_fill_random(random)) return fail(SafeIoError::invalid("Could not create a temporary archive name"));
  const std::string temporary = join_path(*parent, ".ostrel-log-" + encoding::hex_lower(random) + ".tmp");
  auto file = df::create_file(wide(temporary), df::kFileGenericRead | df::kFileGenericWrite | df::kDelete, 0,
                              df::kCreateNew, 0);
  if (!file) return fail(system_error(file.error()));
  OutputFile out;
  out.path_ = *checked;
  out.folder_locks_ = std::move(*locks);
  out.file_ = std::move(*file);
  return out;
}

OutputFile::~OutputFile() {
  if (file_.valid() && !committed_) (void)df::delete_by_handle(file_);
}

Status<SafeIoError> OutputFile::commit() && {
  OutputFile self = std::move(*this);
  if (auto s = df::flush_file_buffers(self.file_); !s) return fail(system_error(s.error()));
  if (auto s = df::rename_by_handle(self.file_, wide(self.path_), false); !s) return fail(system_error(s.error()));
  self.committed_ = true;
  return {};
}

Result<std::string, FileError> SafeSourceFiles::program_data() {
  auto path = safe_io::program_data();
  if (!path) return fail(file_error(path.error()));
  return *path;
}

Result<std::unique_ptr<SourceFile>, FileError> SafeSourceFiles::open_regular(std::string_view path) {
  auto file = safe_io::open_regular(path);
  if (!file) return fail(file_error(file.error()));
  return std::unique_ptr<SourceFile>(new SafeFile(std::move(*file)));
}

Result<std::vector<std::string>, FileError> SafeSourceFiles::list_folder(std::string_view path,
                                                                        std::size_t max_names) {
  auto folders = lock_directory(path);
  if (!folders) return fail(file_error(folders.error()));
  auto found = df::find_first_file(wide(path));
  if (!found) return fail(file_error(system_error(found.error())));
  std::vector<std::string> names;
  while (names.size() < max_names) {
    auto entry = found->next();
    if (!entry) return fail(file_error(system_error(entry.error())));
    if (!*entry) break;
    auto name = platform::utf16::to_utf8((*entry)->name);
    // A name that is no valid text is passed on as such, for the caller to skip.
    names.push_back(name ? *name : std::string("\xff"));
  }
  return names;
}

}  // namespace ostrel::core::device_diagnostics::safe_io
