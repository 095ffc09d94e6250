#include "ostrel/platform/gdi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::platform::gdi {
namespace {

using ostrel::testing::ScopedHostRoot;
using ostrel::testing::XPainter;
using ostrel::testing::XvfbServer;

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;

// The pixel of a BGRA buffer as 0xRRGGBB.
std::uint32_t rgb_at(const std::vector<std::uint8_t>& bgra, int width, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  return (std::uint32_t{bgra[i + 2]} << 16) | (std::uint32_t{bgra[i + 1]} << 8) | bgra[i];
}

class GdiScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XvfbServer::Options options;
    options.width = 640;
    options.height = 480;
    auto started = XvfbServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value().release();
    auto painter = XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter.ok()) << painter.error();
    painter_ = std::move(painter).value().release();
  }
  static void TearDownTestSuite() {
    delete painter_;
    delete xvfb_;
  }
  void SetUp() override {
    sessions::Session s;
    s.id = 1;
    s.input_desktop = u"Default";
    s.x_display = xvfb_->display();
    ASSERT_TRUE(sessions::put_session(s).ok());
    tokens::ProcessIdentity id;
    id.token = tokens::local_system_token(1);
    ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), id).ok());
    painter_->fill(0, 0, 640, 480, 0x000000);
    painter_->quadrants(100, 100, 200, 100);
  }
  void TearDown() override { faults::clear(); }

  // A memory DC with a `width` x `height` bitmap selected, drawn by `draw`,
  // read back top-down.
  template <typename Draw>
  std::vector<std::uint8_t> capture(int width, int height, Draw draw) {
    const Hdc screen = get_dc();
    EXPECT_NE(screen, kNullDc);
    const Hdc memory = create_compatible_dc(screen);
    const HBitmap bitmap = create_compatible_bitmap(screen, width, height);
    const HGdiObj previous = select_object(memory, bitmap);
    EXPECT_NE(previous, kNullObject);
    EXPECT_TRUE(draw(memory, screen));
    EXPECT_EQ(select_object(memory, previous), bitmap);
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(width) * height * 4, 0xAA);
    BitmapInfoHeader header;
    header.bi_size = 40;
    header.bi_width = width;
    header.bi_height = -height;
    header.bi_planes = 1;
    header.bi_bit_count = 32;
    header.bi_compression = kBiRgb;
    EXPECT_EQ(get_dib_bits(memory, bitmap, 0, static_cast<unsigned>(height), bits.data(), &header, kDibRgbColors),
              height);
    EXPECT_TRUE(delete_object(bitmap));
    EXPECT_TRUE(delete_dc(memory));
    EXPECT_EQ(release_dc(screen), 1);
    return bits;
  }

  ScopedHostRoot host_;
  static XvfbServer* xvfb_;
  static XPainter* painter_;
};
XvfbServer* GdiScreen::xvfb_ = nullptr;
XPainter* GdiScreen::painter_ = nullptr;

TEST_F(GdiScreen, BitBltCopiesTheScreenAndGetDibitsReadsItTopDown) {
  const auto bits = capture(640, 480, [](Hdc memory, Hdc screen) {
    return bit_blt(memory, 0, 0, 640, 480, screen, 0, 0, kSrcCopy);
  });
  EXPECT_EQ(rgb_at(bits, 640, 100, 100), kRed);
  EXPECT_EQ(rgb_at(bits, 640, 299, 100), kGreen);
  EXPECT_EQ(rgb_at(bits, 640, 299, 199), kBlue);
  EXPECT_EQ(rgb_at(bits, 640, 100, 199), kWhite);
  EXPECT_EQ(rgb_at(bits, 640, 99, 99), 0u);
  EXPECT_EQ(bits[(100 * 640 + 100) * 4 + 3], 0) << "the fourth byte as GDI leaves it";
}

TEST_F(GdiScreen, ASourceBeyondTheScreenReadsBlackAndPatBltBlackens) {
  const auto bits = capture(200, 100, [](Hdc memory, Hdc screen) {
    return pat_blt(memory, 0, 0, 200, 100, kWhiteness) && bit_blt(memory, 0, 0, 200, 100, screen, 540, 100, kSrcCopy);
  });
  EXPECT_EQ(rgb_at(bits, 200, 50, 10), 0u) << "screen pixels";
  EXPECT_EQ(rgb_at(bits, 200, 150, 10), 0u) << "beyond the right edge";
  const auto black = capture(4, 4, [](Hdc memory, Hdc) { return pat_blt(memory, 0, 0, 4, 4, kBlackness); });
  EXPECT_EQ(rgb_at(black, 4, 3, 3), 0u);
}

TEST_F(GdiScreen, StretchBltSamplesTheNearestPixel) {
  // The 200 x 100 pattern into 100 x 50, and into 400 x 200.
  const auto half = capture(100, 50, [](Hdc memory, Hdc screen) {
    return set_stretch_blt_mode(memory, kColorOnColor) != 0 &&
           stretch_blt(memory, 0, 0, 100, 50, screen, 100, 100, 200, 100, kSrcCopy);
  });
  EXPECT_EQ(rgb_at(half, 100, 0, 0), kRed);
  EXPECT_EQ(rgb_at(half, 100, 49, 24), kRed);
  EXPECT_EQ(rgb_at(half, 100, 50, 24), kGreen);
  EXPECT_EQ(rgb_at(half, 100, 50, 25), kBlue);
  EXPECT_EQ(rgb_at(half, 100, 49, 25), kWhite);
  const auto twice = capture(400, 200, [](Hdc memory, Hdc screen) {
    return stretch_blt(memory, 0, 0, 400, 200, screen, 100, 100, 200, 100, kSrcCopy);
  });
  EXPECT_EQ(rgb_at(twice, 400, 199, 99), kRed);
  EXPECT_EQ(rgb_at(twice, 400, 200, 99), kGreen);
  EXPECT_EQ(rgb_at(twice, 400, 399, 199), kBlue);
}

TEST_F(GdiScreen, ObjectRulesOfSelectionAndReadBack) {
  const Hdc screen = get_dc();
  const Hdc a = create_compatible_dc(screen);
  const Hdc b = create_compatible_dc(screen);
  const HBitmap bitmap = create_compatible_bitmap(screen, 8, 8);
  const HGdiObj stock = select_object(a, bitmap);
  EXPECT_EQ(select_object(b, bitmap), kHgdiError) << "selected into another DC";
  EXPECT_FALSE(delete_object(bitmap)) << "still selected";
  std::vector<std::uint8_t> bits(8 * 8 * 4);
  BitmapInfoHeader header{40, 8, -8, 1, 32, kBiRgb, 256, 0, 0, 0, 0};
  EXPECT_EQ(get_dib_bits(a, bitmap, 0, 8, bits.data(), &header, kDibRgbColors), 0) << "selected bitmaps are not read";
  EXPECT_EQ(select_object(a, stock), bitmap);
  header.bi_bit_count = 24;
  EXPECT_EQ(get_dib_bits(a, bitmap, 0, 8, bits.data(), &header, kDibRgbColors), 0);
  header.bi_bit_count = 32;
  EXPECT_EQ(get_dib_bits(a, bitmap, 0, 8, bits.data(), &header, kDibRgbColors), 8);
  EXPECT_FALSE(delete_object(stock));
  EXPECT_TRUE(delete_object(bitmap));
  EXPECT_EQ(create_compatible_bitmap(screen, 0, 8), kNullObject);
  EXPECT_FALSE(bit_blt(a, 0, 0, 8, 8, screen, 0, 0, 0x00EE0086)) << "only copies";
  EXPECT_EQ(release_dc(a), 0) << "not a screen DC";
  EXPECT_TRUE(delete_dc(a));
  EXPECT_TRUE(delete_dc(b));
  EXPECT_EQ(release_dc(screen), 1);
  EXPECT_EQ(release_dc(screen), 0);
}

TEST_F(GdiScreen, DeviceCapsAreThePrimaryMonitorsSize) {
  const Hdc screen = get_dc();
  EXPECT_EQ(get_device_caps(screen, kHorzRes), 640);
  EXPECT_EQ(get_device_caps(screen, kVertRes), 480);
  EXPECT_EQ(get_device_caps(screen, kBitsPixel), 32);
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<monitors::MonitorInfo>>{
          monitors::MonitorInfo{{-1920, 0, 0, 1080}, {}, 0},
          monitors::MonitorInfo{{0, 0, 2560, 1440}, {}, monitors::kMonitorInfoPrimary}}));
  EXPECT_EQ(get_device_caps(screen, kHorzRes), 2560);
  EXPECT_EQ(get_device_caps(screen, kVertRes), 1440);
  monitors::set_process_monitor_source(nullptr);
  faults::inject("GetDeviceCaps", 0);
  EXPECT_EQ(get_device_caps(screen, kHorzRes), 0) << "an armed value";
  EXPECT_EQ(release_dc(screen), 1);
}

TEST_F(GdiScreen, EveryCallCanBeMadeToFail) {
  const Hdc screen = get_dc();
  const Hdc memory = create_compatible_dc(screen);
  const HBitmap bitmap = create_compatible_bitmap(screen, 4, 4);
  const HGdiObj stock = select_object(memory, bitmap);
  std::vector<std::uint8_t> bits(64);
  BitmapInfoHeader header{40, 4, -4, 1, 32, kBiRgb, 64, 0, 0, 0, 0};
  struct Case {
    const char* call;
    std::function<bool()> succeeds;
  };
  const std::vector<Case> cases = {
      {"GetDC", [] { const Hdc dc = get_dc(); return dc != kNullDc && release_dc(dc) == 1; }},
      {"CreateCompatibleDC", [&] { const Hdc dc = create_compatible_dc(screen); return dc != kNullDc && delete_dc(dc); }},
      {"CreateCompatibleBitmap",
       [&] { const HBitmap b = create_compatible_bitmap(screen, 2, 2); return b != kNullObject && delete_object(b); }},
      {"SelectObject", [&] { return select_object(memory, bitmap) == bitmap; }},
      {"BitBlt", [&] { return bit_blt(memory, 0, 0, 4, 4, screen, 0, 0, kSrcCopy); }},
      {"PatBlt", [&] { return pat_blt(memory, 0, 0, 4, 4, kBlackness); }},
      {"SetStretchBltMode", [&] { return set_stretch_blt_mode(memory, kColorOnColor) != 0; }},
      {"StretchBlt", [&] { return stretch_blt(memory, 0, 0, 4, 4, screen, 0, 0, 8, 8, kSrcCopy); }},
  };
  for (const Case& c : cases) {
    faults::inject(c.call, 1);
    EXPECT_FALSE(c.succeeds()) << c.call;
    EXPECT_TRUE(c.succeeds()) << c.call << " once only";
  }
  EXPECT_EQ(select_object(memory, stock), bitmap);
  faults::inject("GetDIBits", 1);
  EXPECT_EQ(get_dib_bits(memory, bitmap, 0, 4, bits.data(), &header, kDibRgbColors), 0);
  EXPECT_EQ(get_dib_bits(memory, bitmap, 0, 4, bits.data(), &header, kDibRgbColors), 4);
  EXPECT_TRUE(delete_object(bitmap));
  EXPECT_TRUE(delete_dc(memory));
  EXPECT_EQ(release_dc(screen), 1);
}

TEST(Gdi, WithoutAnXDisplayTheScreenCannotBeRead) {
  ScopedHostRoot host;
  tokens::ProcessIdentity id;
  id.token = tokens::local_system_token(0);
  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), id).ok());
  const Hdc screen = get_dc();
  ASSERT_NE(screen, kNullDc);
  const Hdc memory = create_compatible_dc(screen);
  const HBitmap bitmap = create_compatible_bitmap(screen, 4, 4);
  const HGdiObj stock = select_object(memory, bitmap);
  EXPECT_FALSE(bit_blt(memory, 0, 0, 4, 4, screen, 0, 0, kSrcCopy));
  EXPECT_EQ(select_object(memory, stock), bitmap);
  EXPECT_TRUE(delete_object(bitmap));
  EXPECT_TRUE(delete_dc(memory));
  EXPECT_EQ(release_dc(screen), 1);
}

}  // namespace
}  // namespace ostrel::platform::gdi
