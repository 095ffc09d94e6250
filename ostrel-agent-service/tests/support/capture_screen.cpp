#include "support/capture_screen.hpp"

#include <gtest/gtest.h>

#include "console_session.hpp"

namespace ostrel::service::testing {

std::unique_ptr<CaptureScreen> CaptureScreen::start(int width, int height,
                                                    std::vector<ostrel::testing::XvfbServer::Monitor> monitors) {
  std::unique_ptr<CaptureScreen> screen(new CaptureScreen());
  ostrel::testing::XvfbServer::Options options;
  options.width = width;
  options.height = height;
  options.monitors = std::move(monitors);
  auto started = ostrel::testing::XvfbServer::start(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  screen->xvfb_ = std::move(started).value();
  auto painter = ostrel::testing::XPainter::open(screen->xvfb_->display());
  if (!painter.ok()) {
    ADD_FAILURE() << painter.error();
    return nullptr;
  }
  screen->painter_ = std::move(painter).value();
  screen->painter_->fill(0, 0, width, height, 0);
  ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, screen->xvfb_->display()));
  ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  return screen;
}

void CaptureScreen::add_gpu() {
  ASSERT_TRUE(platform::dxgi::set_adapters({{"Test GPU", 0x8086, 0x3e92, kTestGpu, 0}}).ok());
}

std::uint32_t rgb_at(const RawBgraFrame& frame, std::uint32_t x, std::uint32_t y) {
  const auto pixels = frame.pixels();
  const std::size_t i = (std::size_t{y} * frame.width() + x) * 4;
  return (std::uint32_t{pixels[i + 2]} << 16) | (std::uint32_t{pixels[i + 1]} << 8) | pixels[i];
}

}  // namespace ostrel::service::testing
