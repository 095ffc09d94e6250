#include "capture/gdi_capture.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "capture/frame_diagnostics.hpp"
#include "ostrel/platform/dpi.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/monitors.hpp"
#include "support/capture_screen.hpp"

namespace ostrel::service {
namespace {

namespace faults = platform::faults;
namespace monitors = platform::monitors;
using testing::CaptureScreen;
using testing::rgb_at;

constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

TEST(TileDestination, EdgesRoundOutwardAndSaturate) {
  // Two 1920 x 1080 displays side by side into 1920 x 540: one half each.
  const DisplayBounds view{0, 0, 3840, 1080};
  EXPECT_EQ(tile_destination({0, 0, 1920, 1080}, view, 1920, 540), (TileDestination{0, 0, 960, 540}));
  EXPECT_EQ(tile_destination({1920, 0, 3840, 1080}, view, 1920, 540), (TileDestination{960, 0, 1920, 540}));
  // A third of a pixel: floor on the left and top, ceil on the right and bottom.
  EXPECT_EQ(tile_destination({1, 1, 2, 2}, {0, 0, 3, 3}, 1, 1), (TileDestination{0, 0, 1, 1}));
  EXPECT_EQ(tile_destination({kI32Min, 0, kI32Max, 1}, {0, 0, 1, 1}, 1920, 1),
            (TileDestination{kI32Min, 0, kI32Max, 1}));
  EXPECT_EQ(tile_destination({0, 0, 1, 1}, {0, 0, 0, 0}, 10, 10).x0, 0) << "not a number becomes 0";
}

TEST(GdiOpen, RefusalsComeInTheirOrder) {
  ostrel::testing::ScopedHostRoot host;
  struct Case {
    DisplayBounds source;
    std::uint32_t width, height;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{10, 0, 10, 100}, 100, 100, "DXGI/D3D11 desktop capture failed: invalid GDI source width"},
      {{0, 10, 100, 5}, 100, 100, "DXGI/D3D11 desktop capture failed: invalid GDI source height"},
      {{kI32Min, 0, kI32Max, 100}, 100, 100, "DXGI/D3D11 desktop capture failed: invalid GDI source width"},
      {{0, 0, 16'000, 1'000}, 100, 100,
       "DXGI/D3D11 desktop capture failed: GDI source rectangle exceeds the multi-display capture budget"},
      {{0, 0, 8'000, 4'001}, 100, 100,
       "DXGI/D3D11 desktop capture failed: GDI source rectangle exceeds the multi-display capture budget"},
      {{0, 0, 3840, 2160}, 1921, 1080, "display output dimensions 1921x1080 are outside the relay limit"},
      {{0, 0, 3840, 2160}, 0, 1080, "display output dimensions 0x1080 are outside the relay limit"},
  };
  for (const Case& c : cases) {
    auto r = GdiCapture::open_view(c.source, c.width, c.height);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
  const DisplayBounds u{0, 0, 7680, 2160};
  const std::vector<std::pair<std::vector<DisplayBounds>, std::string>> composites = {
      {{}, "invalid composite display count"},
      {std::vector<DisplayBounds>(5, {0, 0, 10, 10}), "invalid composite display count"},
      {{{5, 0, 5, 10}}, "invalid composite tile width"},
      {{{0, 5, 10, 4}}, "invalid composite tile height"},
      {{{0, 0, 3841, 100}}, "composite tile exceeds physical or aggregate bounds"},
      {{{0, 0, 10, 10}, {7600, 0, 7681, 100}}, "composite tile exceeds physical or aggregate bounds"},
      {{{-1, 0, 10, 10}}, "composite tile exceeds physical or aggregate bounds"},
  };
  for (const auto& [tiles, text] : composites) {
    auto r = GdiCapture::open_composite_view(u, 1920, 540, tiles);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "DXGI/D3D11 desktop capture failed: " + text);
  }
  // A view opens without reading the screen.
  auto view = GdiCapture::open_view({0, 0, 3840, 2160}, 1920, 1080);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view->source_bounds(), (DisplayBounds{0, 0, 3840, 2160}));
  EXPECT_EQ(view->tiles().size(), 1u);
}

TEST(GdiOpen, ThePrimaryDisplayMustFitTheRelay) {
  ostrel::testing::ScopedHostRoot host;
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<monitors::MonitorInfo>>{
          monitors::MonitorInfo{{0, 0, 2560, 1440}, {}, monitors::kMonitorInfoPrimary}}));
  EXPECT_EQ(GdiCapture::open().error(), DesktopCaptureError::output_too_large(2560, 1440));
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<monitors::MonitorInfo>>{
          monitors::MonitorInfo{{0, 0, 1920, 1080}, {}, monitors::kMonitorInfoPrimary}}));
  auto fits = GdiCapture::open();
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->source_bounds(), (DisplayBounds{0, 0, 1920, 1080}));
  faults::inject("GetDeviceCaps", 0);
  EXPECT_EQ(GdiCapture::open().error().message(),
            "DXGI/D3D11 desktop capture failed: GDI returned invalid desktop dimensions 0x1080");
  faults::inject("GetDC", 0);
  EXPECT_EQ(GdiCapture::open().error().message(), "DXGI/D3D11 desktop capture failed: GDI GetDC(NULL) failed");
  platform::dpi::set_dpi_changes_refused(true);
  EXPECT_EQ(GdiCapture::open().error().message(),
            "DXGI/D3D11 desktop capture failed: physical desktop coordinate context is unavailable");
  platform::dpi::set_dpi_changes_refused(false);
  monitors::set_process_monitor_source(nullptr);
  faults::clear();
}

class GdiScreenCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = CaptureScreen::start(640, 480);
    ASSERT_TRUE(screen_);
    screen_->painter().quadrants(0, 0, 640, 480);
  }
  void TearDown() override { faults::clear(); }
  std::unique_ptr<CaptureScreen> screen_;
};

TEST_F(GdiScreenCapture, ThePrimaryDisplayAndAHalvedView) {
  auto primary = GdiCapture::open();
  ASSERT_TRUE(primary.ok());
  (void)frame_diagnostics::take_summary();
  auto frame = primary->capture_next_raw();
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->width(), 640u);
  EXPECT_EQ(rgb_at(*frame, 0, 0), testing::kRed);
  EXPECT_EQ(rgb_at(*frame, 639, 479), testing::kBlue);
  EXPECT_NE(frame_diagnostics::take_summary().find("dxgi_copy_map n=1 "), std::string::npos);
  auto again = primary->capture_next_raw();
  ASSERT_TRUE(again.ok());
  EXPECT_GT(again->sequence(), frame->sequence());

  auto half = GdiCapture::open_view({0, 0, 640, 480}, 320, 240);
  ASSERT_TRUE(half.ok());
  auto small = half->capture_next_raw();
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->width(), 320u);
  EXPECT_EQ(rgb_at(*small, 159, 119), testing::kRed);
  EXPECT_EQ(rgb_at(*small, 160, 119), testing::kGreen);
  EXPECT_EQ(rgb_at(*small, 160, 120), testing::kBlue);
  EXPECT_EQ(rgb_at(*small, 159, 120), testing::kWhite);
}

TEST_F(GdiScreenCapture, ACompositeLeavesUncoveredAreasBlackAndOneFailedTileFailsTheCapture) {
  // The left and the bottom-right quarters as two tiles of the whole screen.
  const std::vector<DisplayBounds> tiles = {{0, 0, 320, 480}, {320, 240, 640, 480}};
  auto composite = GdiCapture::open_composite_view({0, 0, 640, 480}, 320, 240, tiles);
  ASSERT_TRUE(composite.ok());
  auto frame = composite->capture_next_raw();
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(rgb_at(*frame, 10, 10), testing::kRed);
  EXPECT_EQ(rgb_at(*frame, 10, 200), testing::kWhite);
  EXPECT_EQ(rgb_at(*frame, 300, 200), testing::kBlue);
  EXPECT_EQ(rgb_at(*frame, 300, 10), 0u) << "the top-right quarter is no tile";

  faults::inject("StretchBlt", 0);
  EXPECT_EQ(composite->capture_next_raw().error().message(), "DXGI/D3D11 desktop capture failed: GDI BitBlt failed");
  for (const char* call : {"CreateCompatibleDC", "CreateCompatibleBitmap", "SelectObject", "PatBlt",
                           "SetStretchBltMode", "GetDIBits"}) {
    faults::inject(call, 0);
    auto failed = composite->capture_next_raw();
    ASSERT_FALSE(failed.ok()) << call;
  }
  faults::inject("SelectObject", 0);
  EXPECT_EQ(composite->capture_next_raw().error().message(),
            "DXGI/D3D11 desktop capture failed: GDI SelectObject failed for compatible bitmap");
  faults::inject("GetDIBits", 0);
  EXPECT_EQ(composite->capture_next_raw().error().message(), "DXGI/D3D11 desktop capture failed: GDI GetDIBits failed");
  EXPECT_TRUE(composite->capture_next_raw().ok());
}

}  // namespace
}  // namespace ostrel::service
