// Safe local file access of the diagnostic bundle: only plain absolute
// paths on a fixed local drive. The path rules below are checked on the
// Windows path text itself, before anything is opened.
//
// Folders of a path are pinned (opened without delete sharing) while a file
// in them is opened or listed; links and reparse points are refused; only
// regular files with one link are read. Any thread; handles belong to one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/result.hpp"
#include "reports/device_diagnostics/source_files.hpp"

namespace ostrel::core::device_diagnostics::safe_io {

inline constexpr std::size_t kLongestPath = 32000;  // UTF-16 units

struct SafeIoError {
  enum class Kind { kInvalidInput, kNotFound, kSystem };
  Kind kind = Kind::kInvalidInput;
  std::uint32_t code = 0;  // the Win32 error of a system failure
  std::string text;
  const std::string& message() const { return text; }
  static SafeIoError invalid(std::string_view text) { return {Kind::kInvalidInput, 0, std::string(text)}; }
};

// The path unchanged when every rule holds; else an invalid-input error:
// "A normal local drive path is required" (a device, UNC or extended-length
// prefix), "An absolute local drive path is required" (no drive prefix, or
// one without the root separator), "An internal local drive is required"
// (the drive is not of the fixed type), "Path traversal is not allowed"
// ("." or ".."), "Empty path component", "Invalid or ambiguous local path
// component" (a unit below 0x20 or ":", or a name ending with a blank or
// "."), "Local path is too long" (over kLongestPath UTF-16 units).
[[nodiscard]] Result<std::string, SafeIoError> local_path(std::string_view path);

// Every named folder of `folder` from the outermost down (the drive root is
// not opened), each held without delete sharing. "Links and non-disk
// objects are not supported", "A path component is not a directory".
[[nodiscard]] Result<std::vector<platform::drive_files::Handle>, SafeIoError> lock_directory(std::string_view folder);

// A regular file with one link, opened for reading while its folders are
// pinned. "Missing parent", "Links and non-disk objects are not supported"
// (a link, a pipe or a device), "The diagnostic source must be a regular
// file with one link"; a missing file is kNotFound.
[[nodiscard]] Result<platform::drive_files::Handle, SafeIoError> open_regular(std::string_view path);

// The ProgramData folder; "Windows did not provide the ProgramData folder".
[[nodiscard]] Result<std::string, SafeIoError> program_data();

// The pending output of one export: a temporary file created new and
// unshared beside the final path, its folders pinned. commit() flushes it
// and renames it by handle to the final path without replacing anything;
// destroying an uncommitted OutputFile deletes the temporary file. One
// thread at a time.
class OutputFile final {
 public:
  // "Missing output folder", "Choose a .zip output file", "Could not create
  // a temporary archive name", or the path's, lock's or creation's error.
  [[nodiscard]] static Result<OutputFile, SafeIoError> create(std::string_view path);
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) noexcept = default;
  ~OutputFile();

  [[nodiscard]] Status<SafeIoError> commit() &&;
  const platform::drive_files::Handle& file() const { return file_; }

 private:
  OutputFile() = default;
  std::string path_;
  std::vector<platform::drive_files::Handle> folder_locks_;
  platform::drive_files::Handle file_;
  bool committed_ = false;
};

// The bundle's SourceFiles on the functions above.
class SafeSourceFiles final : public SourceFiles {
 public:
  Result<std::string, FileError> program_data() override;
  Result<std::unique_ptr<SourceFile>, FileError> open_regular(std::string_view path) override;
  Result<std::vector<std::string>, FileError> list_folder(std::string_view path, std::size_t max_names) override;
};

}  // namespace ostrel::core::device_diagnostics::safe_io
