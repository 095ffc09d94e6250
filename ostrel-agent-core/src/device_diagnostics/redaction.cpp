#include "device_diagnostics/redaction.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::device_diagnostics {
namespace {

constexpr std::size_t kTimestampDigits = 13;
constexpr std::size_t kLongestPlainRun = 23;

constexpr std::array<std::string_view, 14> kSensitiveWords = {
    "token",      "nonce",      "secret",     "bearer",      "cookie",       "apikey",     "password",
    "signature",  "passwords",  "passphrase", "credential",  "privatekey",   "credentials", "authorization",
};

constexpr std::array<std::string_view, 12> kSensitivePhrases = {
    "private key", "api key",     "api_key",   "private_key",  "sessionkey", "session_key",
    "accesstoken", "refreshtoken", "authtoken", "clientsecret", "signingkey", "set-cookie",
};

constexpr std::array<std::string_view, 5> kEndpointMarkers = {"://", "turn:", "turns:", "stun:", "stuns:"};

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_opaque_char(unsigned char c) {
  return is_ascii_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-' || c == '=';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_sensitive(std::string_view lowered) {
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!is_ascii_alnum(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lowered.size() && is_ascii_alnum(static_cast<unsigned char>(lowered[end]))) ++end;
    const std::string_view word = lowered.substr(i, end - i);
    for (std::string_view w : kSensitiveWords) {
      if (word == w) return true;
    }
    i = end;
  }
  for (std::string_view phrase : kSensitivePhrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Decodes the code point at `i` of text already known to be valid UTF-8 and
// moves `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return c;
}

bool has_opaque_run(std::string_view token) {
  std::size_t run = 0;
  for (char c : token) {
    run = is_opaque_char(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > kLongestPlainRun) return true;
  }
  return false;
}

bool has_control_char(std::string_view token) {
  for (std::size_t i = 0; i < token.size();) {
    const char32_t c = next_code_point(token, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::string_view masked(std::string_view token) {
  const std::string lowered = ascii_lower(token);
  for (std::string_view marker : kEndpointMarkers) {
    if (lowered.find(marker) != std::string::npos) return kRedactedEndpoint;
  }
  if (has_opaque_run(token) || has_control_char(token)) return kRedactedValue;
  return token;
}

}  // namespace

std::optional<std::string> sanitize_line(std::string_view line) {
  if (!platform::is_valid_utf8(line)) return std::nullopt;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  if (blank != kTimestampDigits) return std::nullopt;
  for (std::size_t i = 0; i < kTimestampDigits; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
  }
  const std::string_view timestamp = line.substr(0, kTimestampDigits);
  const std::string_view message = line.substr(kTimestampDigits + 1);

  std::string result(timestamp);
  if (is_sensitive(ascii_lower(message))) {
    result += kSensitiveLineSuffix;
    return result;
  }
  std::size_t token_start = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t token_end) {
    if (token_end > token_start) {
      result += ' ';
      result += masked(message.substr(token_start, token_end - token_start));
    }
  };
  while (i < message.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(message, i);
    if (platform::is_unicode_white_space(c)) {
      flush(at);
      token_start = i;
    }
  }
  flush(message.size());
  return result;
}

}  // namespace ostrel::core::device_diagnostics
