// Base64, hexadecimal, unsigned number text, ASCII letter case and quoted
// text for log lines: the one shared implementation.
//
// URL-safe Base64 is the form of envelopes, keys, key ids and signed bodies:
// alphabet A-Z a-z 0-9 - _, never padded, decoded strictly (no "=", no other
// character, no white space, no non-zero unused bits, no impossible length).
// Standard Base64 (A-Z a-z 0-9 + /, padded with "=") is decoded canonically
// as well: padding exactly as long as needed and zero unused bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/ascii.hpp"

namespace ostrel::core::encoding {

using Bytes = std::vector<std::uint8_t>;

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict decoding; nullopt on any deviation from the canonical text.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// Lowercase, two digits per byte, most significant digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Uppercase; only the Admin signing fingerprint uses it.
std::string hex_upper(std::span<const std::uint8_t> bytes);
// Accepts either case; nullopt on an odd length or any other character.
std::optional<Bytes> hex_decode(std::string_view text);

// Hexadecimal text and ASCII letter case are the host layer's, named here
// as well.
using platform::ascii_lower;
using platform::ascii_lowercase;
using platform::ascii_upper;
using platform::ascii_uppercase;
using platform::equals_ignoring_ascii_case;
using platform::is_hex_text;

// Unsigned number text: one optional "+", then one or more digits of `base`
// (10 or 16, either letter case), nothing else, and a value no greater than
// `max`. Leading zeros are accepted.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX,
                                            unsigned base = 10);

// RFC 3986 percent-encoding of a URL component: the unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes "%" and two
// upper-case hex digits.
std::string percent_encode(std::string_view text);

// The text without the "/" characters at its end: an origin or API base
// written with or without them.
std::string_view without_trailing_slashes(std::string_view text);

// The text between double quotes, as log lines quote a value: '"' and '\'
// after a backslash, line feed, carriage return and tab as \n \r \t, other
// control bytes (below 0x20, and 0x7F) as \u{hex}; every other byte as it is.
std::string quoted_escaped(std::string_view text);

inline std::string_view as_chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ostrel::core::encoding
