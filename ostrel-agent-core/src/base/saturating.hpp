// Unsigned sums and products that stop at the largest value of their type
// instead of wrapping: times and counters from outside must never wrap into
// the past. The type is the first operand's; the second is converted to it.
#pragma once

#include <type_traits>

namespace ostrel::core {

template <typename T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  static_assert(static_cast<T>(-1) > T{0}, "saturating arithmetic is for unsigned types");
  constexpr T kMax = static_cast<T>(-1);
  return a > static_cast<T>(kMax - b) ? kMax : static_cast<T>(a + b);
}

template <typename T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  static_assert(static_cast<T>(-1) > T{0}, "saturating arithmetic is for unsigned types");
  constexpr T kMax = static_cast<T>(-1);
  return b != 0 && a > static_cast<T>(kMax / b) ? kMax : static_cast<T>(a * b);
}

}  // namespace ostrel::core
