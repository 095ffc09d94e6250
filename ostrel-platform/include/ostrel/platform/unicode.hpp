// Unicode text helpers on UTF-8: validation, NFC, the White_Space property,
// trimming, counting and lossy decoding. Pure functions, safe on any thread.
//
// Valid UTF-8 here is the strict form: shortest encodings only, no surrogate
// code points (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

bool is_valid_utf8(std::string_view bytes);

// Normalisation Form C; nullopt when the input is not valid UTF-8.
std::optional<std::string> nfc(std::string_view utf8);

// The Unicode White_Space property: U+0009..000D, 0020, 0085, 00A0, 1680,
// 2000..200A, 2028, 2029, 202F, 205F, 3000. Zero-width characters such as
// U+200B and U+FEFF are not white space.
bool is_unicode_white_space(char32_t c);

// The control characters (general category Cc): U+0000..001F and
// U+007F..009F.
constexpr bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when UTF-8 text holds a control character: a C0 or DEL byte, or the
// two bytes C2 80..C2 9F of a C1 control. Other bytes, valid UTF-8 or not,
// are never one.
constexpr bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Removes White_Space characters at both ends. Bytes that are not valid
// UTF-8 are never white space, so they stop the trim.
std::string_view trim_unicode_white_space(std::string_view utf8);

// Number of scalar values (code points); nullopt when not valid UTF-8.
std::optional<std::size_t> count_scalar_values(std::string_view utf8);

// Decodes bytes as UTF-8, replacing each maximal subpart of an ill-formed
// sequence with one U+FFFD (the Unicode recommendation, as WHATWG and other
// standard lossy decoders do). Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing of UTF-8 text (the unconditional mappings of the
// Unicode Character Database, independent of any locale): "A" "Ä" "Σ" become
// "a" "ä" "σ", U+0130 becomes "i" and U+0307. Bytes that are not valid UTF-8
// are kept as they are.
std::string to_lower_full(std::string_view utf8);

}  // namespace ostrel::platform
