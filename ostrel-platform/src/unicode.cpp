#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ostrel/platform/unicode.hpp"

namespace ostrel::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Step {
  // The code point, or nothing when the bytes at this position are ill-formed.
  std::optional<char32_t> value;
  // Bytes taken: the whole sequence, or the maximal subpart that is replaced.
  std::size_t length;
};

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// One step of a strict decoder. The allowed range of the second byte depends
// on the first (Unicode Table 3-7); that is what keeps out overlong forms,
// surrogates and values above U+10FFFF.
Step next(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {std::nullopt, len};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (k == 0 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {std::nullopt, len};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // ASCII runs, which most text is, eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = next(bytes, i);
    if (!step.value) return false;
    i += step.length;
  }
  return true;
}

std::optional<std::size_t> count_scalar_values(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Step step = next(utf8, i);
    if (!step.value) return std::nullopt;
    i += step.length;
    ++count;
  }
  return count;
}

std::optional<std::string> nfc(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  if (utf8.empty()) return std::string();
  utf8proc_uint8_t* raw = nullptr;
  // With an explicit length (no NULLTERM option) embedded NULs are kept.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                   &raw, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(raw);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_white_space(std::string_view utf8) {
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Step step = next(utf8, i);
    if (!step.value || !is_unicode_white_space(*step.value)) {
      if (begin == utf8.size()) begin = i;
      end = i + step.length;
    }
    i += step.length;
  }
  if (begin >= end) return utf8.substr(0, 0);
  return utf8.substr(begin, end - begin);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = next(bytes, i);
    if (step.value) {
      out.append(bytes.substr(i, step.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += step.length;
  }
  return out;
}

}  // namespace ostrel::platform

namespace ostrel::platform {

std::string to_lower_full(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const Step step = next(utf8, i);
    if (!step.value) {
      out.append(utf8.substr(i, step.length));
    } else if (*step.value == 0x0130) {
      // The one unconditional lower-case mapping to more than one character:
      // LATIN CAPITAL LETTER I WITH DOT ABOVE becomes "i" and COMBINING DOT ABOVE.
      out += 'i';
      append_utf8(out, 0x0307);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(*step.value))));
    }
    i += step.length;
  }
  return out;
}

}  // namespace ostrel::platform
