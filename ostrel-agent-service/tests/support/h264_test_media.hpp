// Test media for the H.264 paths: BGRA pictures of changing content, a
// decoder of Annex B access units through GStreamer (h264parse and
// openh264dec) back to BGRA, and the PSNR between two pictures.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::testing {

// A picture with a diagonal gradient, a moving bar and a block of text-like
// stripes; `seed` moves them.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// Decodes the units in order (the first must be an IDR).
Result<std::vector<DecodedPicture>, std::string> decode_h264(const std::vector<std::vector<std::uint8_t>>& units);

// PSNR of the luma of two BGRA pictures of one size, in dB.
double luma_psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ostrel::service::testing
