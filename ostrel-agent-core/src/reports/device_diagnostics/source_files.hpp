// The file access the diagnostic bundle needs, as one narrow interface:
// the ProgramData folder, bounded regular source files opened without
// following links, and the names in a pinned folder. Paths are Windows
// drive paths ("C:\ProgramData\Ostrel\agent.log"), joined with `join_path`.
//
// An implementation and the files it opens belong to the bundle's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::core::device_diagnostics {

struct FileError {
  bool not_found = false;  // the file or folder does not exist
  std::string text;
  const std::string& message() const { return text; }
};

// An open source file for reading.
class SourceFile {
 public:
  virtual ~SourceFile() = default;
  [[nodiscard]] virtual Result<std::uint64_t, FileError> length() = 0;
  [[nodiscard]] virtual Status<FileError> seek(std::uint64_t offset) = 0;
  // At most buffer.size() bytes; 0 at the end.
  [[nodiscard]] virtual Result<std::size_t, FileError> read(std::span<std::uint8_t> buffer) = 0;
};

class SourceFiles {
 public:
  virtual ~SourceFiles() = default;
  [[nodiscard]] virtual Result<std::string, FileError> program_data() = 0;
  // A regular file with one link, no link or reparse point on the way.
  [[nodiscard]] virtual Result<std::unique_ptr<SourceFile>, FileError> open_regular(std::string_view path) = 0;
  // At most `max_names` entry names of a folder, in the order the system
  // lists them, read while the folder chain is pinned; the rest of a large
  // folder is never read.
  [[nodiscard]] virtual Result<std::vector<std::string>, FileError> list_folder(std::string_view path,
                                                                                std::size_t max_names) = 0;
};

// `folder` + "\" + `name`, without doubling a trailing backslash.
std::string join_path(std::string_view folder, std::string_view name);

// Reads from the current position until the end or until `max_bytes` bytes
// were read, whichever comes first.
[[nodiscard]] Result<std::string, FileError> read_at_most(SourceFile& file, std::size_t max_bytes);

}  // namespace ostrel::core::device_diagnostics
