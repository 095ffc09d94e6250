// Internal to the Linux stand-ins: the case folding of Windows names (the
// registry's key and value names, the drive files' file names): per UTF-16
// unit, the simple upper-case mapping; surrogates stay as they are.
#pragma once

#include <utf8proc.h>

#include <string>
#include <string_view>

namespace ostrel::platform::name_case {

inline char16_t upper_unit(char16_t u) {
  if (u < 0x80) return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 0x20) : u;
  if (u >= 0xD800 && u <= 0xDFFF) return u;
  const utf8proc_int32_t up = utf8proc_toupper(u);
  return (up > 0 && up < 0x10000 && !(up >= 0xD800 && up <= 0xDFFF)) ? static_cast<char16_t>(up) : u;
}

inline std::u16string upper(std::u16string_view s) {
  std::u16string out(s);
  for (auto& u : out) u = upper_unit(u);
  return out;
}

}  // namespace ostrel::platform::name_case
