// A JPEG decoded to RGB for tests that look at what a picture shows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::testing {

struct RgbPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows packed, 3 bytes a pixel
  std::array<int, 3> rgb_at(std::uint32_t x, std::uint32_t y) const;
};

Result<RgbPicture, std::string> decode_jpeg(const std::vector<std::uint8_t>& jpeg);
// The same from standard Base64.
Result<RgbPicture, std::string> decode_jpeg_b64(std::string_view base64);

// Each channel within 48 of the expected one (JPEG's chroma blurs edges).
bool near_rgb(const std::array<int, 3>& px, int r, int g, int b);

}  // namespace ostrel::service::testing
