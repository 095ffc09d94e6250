#include "device_diagnostics/safe_io.hpp"

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::device_diagnostics::safe_io {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::string, SafeIoError> local_path(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]))
    return fail(SafeIoError::invalid("A normal local drive path is required"));
  if (path.size() < 3 || !is_letter(path[0]) || path[1] != ':' || !is_separator(path[2]))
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

}  // namespace ostrel::core::device_diagnostics::safe_io
