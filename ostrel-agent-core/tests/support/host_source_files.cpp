#include "support/host_source_files.hpp"

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"

namespace ostrel::core::testing {
namespace {

using device_diagnostics::FileError;
namespace fs = platform;

FileError from_io(const platform::IoError& e) {
  return FileError{e.kind == platform::IoErrorKind::kNotFound, e.message};
}

class HostFile final : public device_diagnostics::SourceFile {
 public:
  explicit HostFile(platform::File file) : file_(std::move(file)) {}
  Result<std::uint64_t, FileError> length() override {
    auto n = file_.size();
    if (!n) return fail(from_io(n.error()));
    return *n;
  }
  Status<FileError> seek(std::uint64_t offset) override {
    auto s = file_.seek(offset);
    if (!s) return fail(from_io(s.error()));
    return {};
  }
  Result<std::size_t, FileError> read(std::span<std::uint8_t> buffer) override {
    auto n = file_.read(buffer);
    if (!n) return fail(from_io(n.error()));
    return *n;
  }

 private:
  platform::File file_;
};

// Refuses a link at any component below the drive folder.
Status<FileError> no_links(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::filesystem::path at = root;
  for (const auto& part : path.lexically_relative(root)) {
    at /= part;
    auto info = fs::query_entry(at);
    if (!info) return fail(from_io(info.error()));
    if (!info->exists()) return fail(FileError{true, "The system cannot find the file specified."});
    if (info->is_reparse_point()) return fail(FileError{false, "Links and non-disk objects are not supported"});
  }
  return {};
}

}  // namespace

std::filesystem::path HostSourceFiles::host_path(std::string_view path) {
  if (!(path.starts_with("C:\\") || path.starts_with("c:\\"))) return {};
  return platform::drives::host_path_of(path).value_or(std::filesystem::path());
}

Result<std::string, FileError> HostSourceFiles::program_data() {
  if (fail_program_data) return fail(FileError{false, "Windows did not provide the ProgramData folder"});
  auto path = platform::drives::drive_path_of(platform::program_data_directory());
  if (!path) return fail(FileError{false, "Windows did not provide the ProgramData folder"});
  return *path;
}

Result<std::unique_ptr<device_diagnostics::SourceFile>, FileError> HostSourceFiles::open_regular(
    std::string_view path) {
  const auto host = host_path(path);
  if (host.empty()) return fail(FileError{false, "An absolute local drive path is required"});
  if (auto s = no_links(platform::drives::system_drive_folder(), host); !s) return fail(s.error());
  auto file = fs::open_for_read(host);
  if (!file) return fail(from_io(file.error()));
  auto info = file->info();
  if (!info) return fail(from_io(info.error()));
  if (info->link_count != 1) return fail(FileError{false, "The diagnostic source must be a regular file with one link"});
  return std::unique_ptr<device_diagnostics::SourceFile>(new HostFile(std::move(*file)));
}

Result<std::vector<std::string>, FileError> HostSourceFiles::list_folder(std::string_view path,
                                                                        std::size_t max_names) {
  const auto host = host_path(path);
  if (host.empty()) return fail(FileError{false, "An absolute local drive path is required"});
  if (auto s = no_links(platform::drives::system_drive_folder(), host); !s) return fail(s.error());
  auto names = fs::list_directory(host);
  if (!names) return fail(from_io(names.error()));
  if (names->size() > max_names) names->resize(max_names);
  return std::move(*names);
}

}  // namespace ostrel::core::testing
