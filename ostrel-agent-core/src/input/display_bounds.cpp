#include "input/display_bounds.hpp"

#include <limits>

namespace ostrel::core {
namespace {

std::optional<std::uint32_t> extent(std::int32_t from, std::int32_t to) {
  const std::int64_t d = std::int64_t{to} - std::int64_t{from};
  if (d < 1 || d > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

}  // namespace

std::optional<std::uint32_t> DisplayBounds::width() const { return extent(left, right); }
std::optional<std::uint32_t> DisplayBounds::height() const { return extent(top, bottom); }

}  // namespace ostrel::core
