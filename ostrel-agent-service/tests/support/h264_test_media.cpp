#include "h264_test_media.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cmath>
#include <cstring>

#include "frame_relay/h264/qsv.hpp"

namespace ostrel::service::testing {

std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> p(std::size_t{4} * width * height);
  const std::uint32_t bar = (seed * 7) % std::max<std::uint32_t>(width, 1);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = p.data() + (std::size_t{y} * width + x) * 4;
      px[0] = static_cast<std::uint8_t>((x * 255) / std::max<std::uint32_t>(width, 1));
      px[1] = static_cast<std::uint8_t>((y * 255) / std::max<std::uint32_t>(height, 1));
      px[2] = static_cast<std::uint8_t>((x + y + seed * 3) & 0xFF);
      px[3] = 0xFF;
      if (x >= bar && x < bar + width / 16 + 1) {
        px[0] = 250;
        px[1] = 250;
        px[2] = 250;
      }
      if (y > height / 2 && y < height / 2 + height / 8 && x > width / 4 && x < width / 2 && ((x / 3 + y) & 4)) {
        px[0] = px[1] = px[2] = 0;
      }
    }
  }
  return p;
}

Result<std::vector<DecodedPicture>, std::string> decode_h264(const std::vector<std::vector<std::uint8_t>>& units) {
  if (auto s = initialize_gstreamer(); !s) return fail(s.error());
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "openh264dec ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false",
      &error);
  if (error != nullptr) {
    std::string text = error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return fail(text);
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::uint64_t pts = 0;
  for (const auto& unit : units) {
    GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
    GST_BUFFER_PTS(buffer) = pts;
    pts += GST_SECOND / 30;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::vector<DecodedPicture> pictures;
  for (;;) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    if (sample == nullptr) break;
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      DecodedPicture picture;
      picture.width = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info));
      picture.height = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info));
      picture.bgra.resize(std::size_t{4} * picture.width * picture.height);
      const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      for (std::uint32_t row = 0; row < picture.height; ++row) {
        std::memcpy(picture.bgra.data() + std::size_t{row} * picture.width * 4, data + std::size_t(row) * stride,
                    std::size_t{picture.width} * 4);
      }
      gst_video_frame_unmap(&frame);
      pictures.push_back(std::move(picture));
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return pictures;
}

double luma_psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double error = 0;
  const std::size_t pixels = std::min(a.size(), b.size()) / 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    auto luma = [](const std::uint8_t* p) { return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]; };
    const double d = luma(a.data() + i * 4) - luma(b.data() + i * 4);
    error += d * d;
  }
  const double mse = error / static_cast<double>(std::max<std::size_t>(pixels, 1));
  if (mse <= 1e-12) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace ostrel::service::testing
