#include "ostrel/platform/system_info.hpp"

#include <cstdio>

#include "ostrel/platform/ascii.hpp"

namespace ostrel::platform {

std::optional<GuidBytes> guid_bytes_from_text(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.size() != 36) return std::nullopt;
  // Hex digits in text order, the dashes checked at their places.
  std::array<std::uint8_t, 16> in_order{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    in_order[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GuidBytes guid{};
  // Data1, Data2 and Data3 are stored little-endian; Data4 as written.
  constexpr std::array<int, 16> kOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = in_order[static_cast<std::size_t>(kOrder[i])];
  return guid;
}

std::string guid_text(const GuidBytes& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return std::string(text, 36);
}

}  // namespace ostrel::platform
