// UTF-8 <-> UTF-16 conversions and little-endian byte helpers for the UTF-16
// text that Windows interfaces (registry strings, names, pipes) carry.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::utf16 {

enum class Utf16Error {
  kInvalidUtf8,   // an ill-formed UTF-8 sequence (also overlongs, surrogates, > U+10FFFF)
  kInvalidUtf16,  // an unpaired surrogate
};

std::string_view message(Utf16Error error);

// Strict conversions: any ill-formed input fails the whole call.
Result<std::u16string, Utf16Error> from_utf8(std::string_view text);
Result<std::string, Utf16Error> to_utf8(std::u16string_view units);

// Lossy conversions: each maximal ill-formed subsequence of UTF-8, and each
// unpaired surrogate of UTF-16, becomes one U+FFFD.
std::u16string from_utf8_lossy(std::string_view text);
std::string to_utf8_lossy(std::u16string_view units);

// Little-endian 16-bit units of a byte buffer; an odd final byte is ignored.
std::u16string units_from_le_bytes(std::span<const std::uint8_t> bytes);
// The units as little-endian bytes (two per unit, no terminator added).
std::vector<std::uint8_t> le_bytes(std::u16string_view units);

// The units of a fixed-size text field (a WCHAR array) up to its first NUL,
// or all of them when it has none.
std::u16string until_nul(std::span<const char16_t> field);

// UTF-8 text as UTF-16LE bytes; with `terminate`, one NUL unit follows.
Result<std::vector<std::uint8_t>, Utf16Error> le_bytes_from_utf8(std::string_view text,
                                                                 bool terminate = false);
// UTF-16LE bytes (odd final byte ignored) as UTF-8, unpaired surrogates replaced.
std::string utf8_from_le_bytes_lossy(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::platform::utf16
