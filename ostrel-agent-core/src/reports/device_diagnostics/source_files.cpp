#include "reports/device_diagnostics/source_files.hpp"

#include <algorithm>
#include <cstdint>

namespace ostrel::core::device_diagnostics {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += name;
  return path;
}

Result<std::string, FileError> read_at_most(SourceFile& file, std::size_t max_bytes) {
  std::string out;
  std::uint8_t buffer[8192];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
    auto n = file.read(std::span(buffer, want));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  return out;
}

}  // namespace ostrel::core::device_diagnostics
