#include "seams/input_desktop_name.hpp"

#include <cstddef>
#include <cstdint>

namespace ostrel::service::input_broker {

bool valid_input_desktop_name(std::string_view name) {
  constexpr std::size_t kMaxUtf16Units = 1024;
  if (name.empty() || name == "." || name == "..") return false;
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(name[i]);
    // Counted from the bytes: a four-byte sequence is a surrogate pair.
    if (byte < 0x80 || (byte >= 0xC0 && byte <= 0xEF)) units += 1;
    else if (byte >= 0xF0) units += 2;
    if (byte < 0x20 || byte == 0x7F || byte == '\\' || byte == '/') return false;
    // U+0080..U+009F are C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<std::uint8_t>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return units <= kMaxUtf16Units;
}

}  // namespace ostrel::service::input_broker
