#include "reports/device_diagnostics/redaction.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "ostrel/platform/ascii.hpp"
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

bool is_opaque_char(unsigned char c) {
  return platform::is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '/' || c == '_' || c == '-' || c == '=';
}

bool is_sensitive_word(std::string_view word) {
  // Only words of a listed length are compared.
  if (word.size() < 5 || word.size() > 13) return false;
  for (std::string_view w : kSensitiveWords) {
    if (w == word) return true;
  }
  return false;
}

bool is_sensitive(std::string_view lowered) {
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!platform::is_ascii_alnum(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < lowered.size() && platform::is_ascii_alnum(lowered[end])) ++end;
    if (is_sensitive_word(lowered.substr(i, end - i))) return true;
    i = end;
  }
  for (std::string_view phrase : kSensitivePhrases) {
    if (lowered.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// Whether `token`, lowercased, holds "://", "turn:", "turns:", "stun:" or
// "stuns:". Every marker ends at a colon, so only the text around each colon
// is looked at.
bool has_endpoint_marker(std::string_view token) {
  for (std::size_t colon = token.find(':'); colon != std::string_view::npos; colon = token.find(':', colon + 1)) {
    if (token.substr(colon + 1, 2) == "//") return true;
    auto ends_with = [&](std::string_view word) {
      if (colon < word.size()) return false;
      for (std::size_t k = 0; k < word.size(); ++k) {
        if (platform::ascii_lower(token[colon - word.size() + k]) != word[k]) return false;
      }
      return true;
    };
    if (ends_with("turn") || ends_with("turns") || ends_with("stun") || ends_with("stuns")) return true;
  }
  return false;
}

// A run of more than 23 opaque-value characters, or a control character.
bool needs_value_mask(std::string_view token) {
  if (platform::has_control_character(token)) return true;
  std::size_t run = 0;
  for (const char c : token) {
    run = is_opaque_char(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > kLongestPlainRun) return true;
  }
  return false;
}

std::string_view masked(std::string_view token) {
  if (has_endpoint_marker(token)) return kRedactedEndpoint;
  if (needs_value_mask(token)) return kRedactedValue;
  return token;
}

// The length of the white-space character at `i`, or 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return b0 == ' ' || (b0 >= '\t' && b0 <= '\r') ? 1 : 0;
  // Every non-ASCII white-space character starts with 0xC2, 0xE1, 0xE2 or 0xE3.
  if (b0 != 0xC2 && b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return 0;
  const std::size_t length = b0 == 0xC2 ? 2 : 3;
  char32_t c = b0 & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return platform::is_unicode_white_space(c) ? length : 0;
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

  std::string result;
  result.reserve(line.size() + kSensitiveLineSuffix.size());
  result += timestamp;
  if (is_sensitive(platform::ascii_lowercase(message))) {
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
    if (const std::size_t w = white_space_at(message, i); w > 0) {
      flush(i);
      i += w;
      token_start = i;
    } else {
      ++i;
    }
  }
  flush(message.size());
  return result;
}

}  // namespace ostrel::core::device_diagnostics
