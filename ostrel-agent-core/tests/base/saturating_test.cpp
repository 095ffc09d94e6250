#include "base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel::core {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
__extension__ typedef unsigned __int128 U128;

TEST(Saturating, SumsAndProductsStopAtTheTop) {
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t sum;
    std::uint64_t product;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {2, 3, 5, 6},
      {kMax64, 0, kMax64, 0},
      {0, kMax64, kMax64, 0},
      {kMax64 - 1, 1, kMax64, kMax64 - 1},
      {kMax64 - 1, 2, kMax64, kMax64},
      {kMax64, kMax64, kMax64, kMax64},
      {1ull << 32, 1ull << 32, 1ull << 33, kMax64},
      {(1ull << 32) - 1, (1ull << 32) + 1, 1ull << 33, kMax64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
  }
}

TEST(Saturating, TheFirstOperandsTypeIsTheTop) {
  EXPECT_EQ(saturating_add(std::uint32_t{0xFFFF'FC18}, 999), 0xFFFF'FFFFu);
  EXPECT_EQ(saturating_add(std::uint32_t{0xFFFF'FC17}, 999), 0xFFFF'FFFEu);
  EXPECT_EQ(saturating_add(std::uint8_t{254}, 1), 255);
  EXPECT_EQ(saturating_add(std::uint8_t{255}, 1), 255);
  EXPECT_EQ(saturating_mul(std::uint8_t{16}, 16), 255);
  EXPECT_EQ(saturating_mul(std::uint8_t{15}, 17), 255);
  EXPECT_EQ(saturating_mul(std::uint8_t{15}, 16), 240);
  const U128 max128 = ~U128{0};
  EXPECT_TRUE(saturating_add(max128 - 1, U128{5}) == max128);
  EXPECT_TRUE(saturating_mul(U128{kMax64}, U128{kMax64}) == U128{kMax64} * kMax64);
  EXPECT_TRUE(saturating_mul(U128{1} << 64, U128{1} << 64) == max128);
  static_assert(saturating_add(std::uint64_t{kMax64}, 1) == kMax64);
}

}  // namespace
}  // namespace ostrel::core
