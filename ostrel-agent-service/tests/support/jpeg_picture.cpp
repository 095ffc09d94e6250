#include "support/jpeg_picture.hpp"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.hpp"

namespace ostrel::service::testing {
namespace {

struct ErrorExit {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorExit*>(info->err)->jump, 1); }

}  // namespace

std::array<int, 3> RgbPicture::rgb_at(std::uint32_t x, std::uint32_t y) const {
  const std::size_t o = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[o], rgb[o + 1], rgb[o + 2]};
}

Result<RgbPicture, std::string> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct info{};
  ErrorExit error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = on_error;
  RgbPicture out;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return fail(std::string("the JPEG does not decode"));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

Result<RgbPicture, std::string> decode_jpeg_b64(std::string_view base64) {
  auto bytes = core::encoding::base64_decode(base64);
  if (!bytes) return fail(std::string("the picture is not Base64"));
  return decode_jpeg(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
}

bool near_rgb(const std::array<int, 3>& px, int r, int g, int b) {
  return std::abs(px[0] - r) < 48 && std::abs(px[1] - g) < 48 && std::abs(px[2] - b) < 48;
}

}  // namespace ostrel::service::testing
