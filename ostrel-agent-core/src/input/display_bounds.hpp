// One rectangle of the virtual screen in physical desktop pixels (the
// primary display's top-left corner is the origin): left and top included,
// right and bottom excluded. The display model, the capture bounds and input
// injection all use it. A plain value.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::core {

struct DisplayBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  // right - left (bottom - top) when that is at least 1 and fits 32 bits.
  std::optional<std::uint32_t> width() const;
  std::optional<std::uint32_t> height() const;
  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

}  // namespace ostrel::core
