// Unsigned 64-bit sums and products that stop at the largest value instead
// of wrapping: times and counters from outside must never wrap into the past.
#pragma once

#include <cstdint>
#include <limits>

namespace ostrel::core {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

}  // namespace ostrel::core
