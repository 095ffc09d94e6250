// ASCII character classes and letter case, byte by byte: only bytes below
// 0x80 belong to a class and only A-Z and a-z change case, so the UTF-8 of
// every other character passes through as it is. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::platform {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_letter(char c) { return is_ascii_lower(c) || is_ascii_upper(c); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
// One case only: 0-9 and a-f, or 0-9 and A-F.
constexpr bool is_lower_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool is_upper_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'F'); }

// Exactly `length` hexadecimal digits of either case (digests, thumbprints,
// nonces).
constexpr bool is_hex_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// The C0 controls (below 0x20) and DEL.
constexpr bool is_ascii_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

constexpr bool has_ascii_control(std::string_view text) {
  for (char c : text) {
    if (is_ascii_control(c)) return true;
  }
  return false;
}

constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Equal but for the case of ASCII letters.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace ostrel::platform
