// Small text files of the stand-in state under the host root (drive table,
// console session, machine figures). Private to the Linux stand-ins.
#pragma once

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::standin {

// The whole file, or nothing when it does not exist or cannot be read.
inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Replaces the file in one step (temporary sibling, then rename), creating
// the folders, so a reader in another process never sees half a file.
inline Status<IoError> write_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(IoError::from_errno(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return fail(IoError::from_errno(errno));
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  return {};
}

// The first line without its line break.
inline std::string_view first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

}  // namespace ostrel::platform::standin
