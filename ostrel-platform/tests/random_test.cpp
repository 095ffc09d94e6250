#include "ostrel/platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bitset>

namespace ostrel::platform {
namespace {

TEST(Random, FillsExactlyTheRequestedBytes) {
  for (const std::size_t n : {0u, 1u, 8u, 32u, 257u}) {
    EXPECT_EQ(random_bytes(n).size(), n);
  }
  std::array<std::uint8_t, 40> buffer{};
  buffer.fill(0xAA);
  fill_random(std::span(buffer).subspan(4, 32));
  // The bytes around the span stay as they were.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 4, [](auto b) { return b == 0xAA; }));
  EXPECT_TRUE(std::all_of(buffer.end() - 4, buffer.end(), [](auto b) { return b == 0xAA; }));
}

TEST(Random, SuccessiveDrawsDiffer) {
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));
}

TEST(Random, CoversEveryByteValue) {
  // 64 KiB miss a given value with probability about e^-256.
  const auto bytes = random_bytes(64 * 1024);
  std::bitset<256> seen;
  for (const auto b : bytes) seen.set(b);
  EXPECT_EQ(seen.count(), 256u);
}

TEST(Random, FillsBuffersLargerThanOneKernelRead) {
  // A single getrandom call returns at most 32 MiB - 1; the tail must be
  // filled as well.
  std::vector<std::uint8_t> big(33 * 1024 * 1024 + 17, 0);
  fill_random(big);
  const auto tail = std::span(big).last(4096);
  EXPECT_FALSE(std::all_of(tail.begin(), tail.end(), [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace ostrel::platform
