// Small text files of the stand-in state under the host root (drive table,
// console session, process identities, machine figures). Private to the
// Linux stand-ins.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::standin {

// Bound of the stand-ins' own state files, which hold a few lines each.
inline constexpr std::uint64_t kMaxTextFileBytes = 1u << 20;

// The whole file as the registry hives are read: never through a link in its
// place, never blocking on a FIFO or device, never more than `max_bytes`.
// Nothing when it does not exist; kReparsePoint, kNotRegularFile,
// kIsDirectory, kTooLarge or the read's error otherwise.
inline Result<std::optional<std::string>, IoError> read_text(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes = kMaxTextFileBytes) {
  auto text = read_file_bounded(path, max_bytes);
  if (text) return std::optional<std::string>(std::move(text).value());
  if (text.error().kind == IoErrorKind::kNotFound) return std::optional<std::string>();
  return fail(std::move(text).error());
}

// The same for a caller that treats an unreadable file as a missing one.
inline std::optional<std::string> read_text_or_nothing(const std::filesystem::path& path,
                                                       std::uint64_t max_bytes = kMaxTextFileBytes) {
  auto text = read_text(path, max_bytes);
  return text ? std::move(text).value() : std::nullopt;
}

// Replaces the file in one step (temporary sibling, then rename), creating
// the folders, so a reader in another process never sees half a file.
inline Status<IoError> write_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  // A name of this process and call: writers in several processes never
  // share a temporary file.
  static std::atomic<std::uint64_t> sequence{0};
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(::getpid()) + "." + std::to_string(++sequence) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return fail(IoError::from_errno(errno));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return fail(IoError::from_errno(errno));
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::filesystem::remove(temporary);
    return fail(IoError::from_errno(ec.value()));
  }
  return {};
}

// A whole field of a stand-in record as a number (decimal; a sign only for
// signed types).
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The first line without its line break.
inline std::string_view first_line(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// UTF-16 names (which may hold unpaired surrogates) in one line of text:
// printable ASCII other than "%" stands as is, every other unit is "%XXXX".
inline std::string escape_units(std::u16string_view units) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char16_t u : units) {
    if (u >= 0x20 && u < 0x7F && u != '%') {
      out.push_back(static_cast<char>(u));
    } else {
      out.push_back('%');
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(u >> shift) & 0xF]);
    }
  }
  return out;
}

// Nothing for a malformed "%" sequence.
inline std::optional<std::u16string> unescape_units(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
      continue;
    }
    if (i + 4 >= text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t k = 1; k <= 4; ++k) {
      const int d = hex_digit_value(text[i + k]);
      if (d < 0) return std::nullopt;
      value = (value << 4) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char16_t>(value));
    i += 4;
  }
  return out;
}

}  // namespace ostrel::platform::standin
