#include "ostrel/platform/utf16.hpp"

#include <optional>

#include "utf16_units.hpp"

namespace ostrel::platform::utf16 {
namespace {

using units::append_utf8;
using units::is_high;
using units::is_low;

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  std::optional<char32_t> code_point;  // empty: ill-formed
  std::size_t length;                  // bytes consumed (the maximal subpart when ill-formed)
};

// One step of UTF-8 decoding following the "maximal subpart" practice, so that
// lossy decoding replaces exactly what a conforming decoder would.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) return {std::nullopt, i - pos};
    const unsigned char c = byte(i);
    const unsigned char lo = k == 0 ? low : 0x80;
    const unsigned char hi = k == 0 ? high : 0xBF;
    if (c < lo || c > hi) return {std::nullopt, i - pos};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1};
}

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}


// Decodes UTF-16 into UTF-8; returns false at the first unpaired surrogate
// when `strict`, otherwise replaces it.
bool utf16_to_utf8(std::u16string_view units, bool strict, std::string& out) {
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (is_high(u) && i + 1 < units.size() && is_low(units[i + 1])) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) |
                                  static_cast<char32_t>(units[i + 1] - 0xDC00)));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      if (strict) return false;
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return true;
}

}  // namespace

std::string_view message(Utf16Error error) {
  switch (error) {
    case Utf16Error::kInvalidUtf8: return "invalid UTF-8";
    case Utf16Error::kInvalidUtf16: return "invalid UTF-16";
  }
  return "invalid text";
}

Result<std::u16string, Utf16Error> from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    if (!d.code_point) return fail(Utf16Error::kInvalidUtf8);
    append_utf16(out, *d.code_point);
    pos += d.length;
  }
  return out;
}

std::u16string from_utf8_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8(text, pos);
    append_utf16(out, d.code_point.value_or(kReplacement));
    pos += d.length;
  }
  return out;
}

Result<std::string, Utf16Error> to_utf8(std::u16string_view units) {
  std::string out;
  if (!utf16_to_utf8(units, true, out)) return fail(Utf16Error::kInvalidUtf16);
  return out;
}

std::string to_utf8_lossy(std::u16string_view units) {
  std::string out;
  utf16_to_utf8(units, false, out);
  return out;
}

std::u16string units_from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return out;
}

std::vector<std::uint8_t> le_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  return out;
}

Result<std::vector<std::uint8_t>, Utf16Error> le_bytes_from_utf8(std::string_view text,
                                                                 bool terminate) {
  auto units = from_utf8(text);
  if (!units) return fail(units.error());
  if (terminate) units->push_back(u'\0');
  return le_bytes(*units);
}

std::string utf8_from_le_bytes_lossy(std::span<const std::uint8_t> bytes) {
  return to_utf8_lossy(units_from_le_bytes(bytes));
}

std::u16string until_nul(std::span<const char16_t> field) {
  std::u16string out;
  for (char16_t c : field) {
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace ostrel::platform::utf16
