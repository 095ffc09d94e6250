#include "capture/desktop_duplication.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support/capture_screen.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace hr = platform::hresult;
namespace faults = platform::faults;
using testing::CaptureScreen;
using testing::rgb_at;

std::size_t log_count(std::string_view text) {
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  if (!std::filesystem::exists(path)) return 0;
  const std::string log = ostrel::testing::read_file(path);
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST(DesktopCaptureError, DisplayTexts) {
  const FrameError frame{FrameErrorKind::kDimensionsOutOfRange};
  const std::vector<std::pair<DesktopCaptureError, std::string>> cases = {
      {DesktopCaptureError::failed("boom"), "DXGI/D3D11 desktop capture failed: boom"},
      {DesktopCaptureError::failed_call("CreateDXGIFactory1", hr::kDxgiUnsupported),
       "DXGI/D3D11 desktop capture failed: CreateDXGIFactory1: The device or driver does not support the requested "
       "functionality. (0x887A0004)"},
      {DesktopCaptureError::failed_call("CreateTexture2D staging surface", platform::hresult::code(0x80001234)),
       "DXGI/D3D11 desktop capture failed: CreateTexture2D staging surface: 0x80001234"},
      {DesktopCaptureError::output_not_found("no attached DXGI outputs"),
       "the requested attached DXGI output was not found; outputs seen: no attached DXGI outputs"},
      {DesktopCaptureError::output_too_large(2560, 1440),
       "display output dimensions 2560x1440 are outside the relay limit"},
      {DesktopCaptureError::invalid_frame(frame), frame.message()},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(hresult_code_text(hr::kDxgiAccessLost), "HRESULT(0x887A0026)");
}

TEST(CaptureSequence, FollowsTheWallClockAndAlwaysGrows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sequence_base(1000, 70'000), (1000ull << 20) + (70'000 % 65'536) * 16);
  EXPECT_EQ(sequence_base(0, 1), (1ull << 20) + 16) << "before 1970 counts as 1 ms";
  EXPECT_EQ(sequence_base(kMax, 1), kMax);
  EXPECT_EQ(sequence_after(5, 3), 6u);
  EXPECT_EQ(sequence_after(5, 100), 100u);
  EXPECT_EQ(sequence_after(kMax, 0), kMax);
  // A worker started one second later begins above an earlier one's first
  // second: 1000 x 2^20 per second dwarfs any count of calls in between.
  EXPECT_GT(sequence_base(2000, 0), sequence_base(1000, 65'535) + 1'000'000);

  const std::uint64_t a = next_sequence();
  const std::uint64_t b = next_sequence();
  EXPECT_GT(b, a);
  raise_sequence_floor(b + 1'000'000'000'000ull);
  EXPECT_GT(next_sequence(), b + 1'000'000'000'000ull);
  raise_sequence_floor(1) ;
  EXPECT_GT(next_sequence(), b + 1'000'000'000'000ull) << "a lower floor changes nothing";
}

class Duplication : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = CaptureScreen::start(640, 480);
    ASSERT_TRUE(screen_);
    CaptureScreen::add_gpu();
    screen_->painter().quadrants(40, 40, 200, 100);
  }
  void TearDown() override { faults::clear(); }
  std::unique_ptr<CaptureScreen> screen_;
};

TEST_F(Duplication, OpensThePrimaryOutputAndCopiesItsPicture) {
  auto capture = DesktopDuplicationCapture::open_primary_output();
  ASSERT_TRUE(capture.ok()) << capture.error().message();
  EXPECT_EQ(capture->output_name(), "\\\\.\\DISPLAY1");
  EXPECT_EQ(capture->monitor_name(), "Generic PnP Monitor");
  EXPECT_EQ(capture->desktop_coordinates(), (DisplayBounds{0, 0, 640, 480}));
  auto first = capture->capture_next_raw();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->width(), 640u);
  EXPECT_EQ(rgb_at(**first, 40, 40), testing::kRed);
  EXPECT_EQ(rgb_at(**first, 239, 139), testing::kBlue);
  EXPECT_TRUE(capture->frame_delivered());
  EXPECT_TRUE(capture->pointer_shape().has_value()) << "the cursor comes with the first frame";

  // Nothing within the wait of an unchanged desktop; the pointer alone
  // gives no frame but is recorded.
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kDxgiWaitTimeout));
  auto quiet = capture->capture_next_raw();
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);
  screen_->painter().warp_pointer(300, 200);
  auto pointer = capture->capture_next_raw();
  ASSERT_TRUE(pointer.ok());
  EXPECT_FALSE(*pointer);
  EXPECT_EQ(capture->pointer_position(), std::make_pair(300, 200));
  EXPECT_TRUE(capture->pointer_visible());

  screen_->painter().fill(0, 0, 10, 10, testing::kWhite);
  auto changed = capture->capture_next_raw();
  ASSERT_TRUE(changed.ok() && *changed);
  EXPECT_EQ(rgb_at(**changed, 5, 5), testing::kWhite);
  EXPECT_GT((*changed)->sequence(), (*first)->sequence());
}

TEST_F(Duplication, WithoutAnAttachedPrimaryOutputItIsNotFound) {
  ASSERT_TRUE(platform::dxgi::set_adapters({}).ok());
  auto none = DesktopDuplicationCapture::open_primary_output();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the requested attached DXGI output was not found; outputs seen: no attached DXGI outputs");
  faults::inject("CreateDXGIFactory1", static_cast<std::uint32_t>(hr::kFail));
  EXPECT_EQ(DesktopDuplicationCapture::open_primary_output().error().message(),
            "DXGI/D3D11 desktop capture failed: CreateDXGIFactory1: The operation failed for an unspecified reason. "
            "(0x80004005)");
}

TEST_F(Duplication, ADeviceWithoutVideoSupportIsRetriedOnceWithOneLogLine) {
  faults::inject("D3D11CreateDevice", static_cast<std::uint32_t>(hr::kDxgiUnsupported));
  auto capture = DesktopDuplicationCapture::open_primary_output();
  ASSERT_TRUE(capture.ok()) << capture.error().message();
  EXPECT_EQ(log_count("DXGI primary D3D11 device opened without VIDEO_SUPPORT after DXGI_ERROR_UNSUPPORTED"), 1u);
  EXPECT_TRUE(capture->capture_next_raw().ok());

  faults::inject("D3D11CreateDevice", static_cast<std::uint32_t>(hr::kDxgiUnsupported), 2);
  EXPECT_EQ(DesktopDuplicationCapture::open_primary_output().error().message(),
            "DXGI/D3D11 desktop capture failed: D3D11CreateDevice for primary output adapter: BGRA|VIDEO returned The "
            "device or driver does not support the requested functionality. (0x887A0004); BGRA-only retry failed: The "
            "device or driver does not support the requested functionality. (0x887A0004)");
  faults::inject("D3D11CreateDevice", static_cast<std::uint32_t>(hr::kOutOfMemory));
  EXPECT_EQ(DesktopDuplicationCapture::open_primary_output().error().message(),
            "DXGI/D3D11 desktop capture failed: D3D11CreateDevice for primary output adapter: There is not enough "
            "memory to complete the operation. (0x8007000E)");
  faults::inject("IDXGIOutput1::DuplicateOutput", static_cast<std::uint32_t>(hr::kAccessDenied));
  EXPECT_EQ(DesktopDuplicationCapture::open_primary_output().error().message(),
            "DXGI/D3D11 desktop capture failed: IDXGIOutput1::DuplicateOutput for primary output (\\\\.\\DISPLAY1, "
            "monitor=Generic PnP Monitor): Access is denied. (0x80070005)");
}

TEST_F(Duplication, AMapThatIsNotReadyIsRetriedFor200Ms) {
  auto capture = DesktopDuplicationCapture::open_primary_output();
  ASSERT_TRUE(capture.ok());
  faults::inject("ID3D11DeviceContext::Map", static_cast<std::uint32_t>(hr::kDxgiWasStillDrawing), 3);
  auto late = capture->capture_next_raw();
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_TRUE(*late);

  screen_->painter().fill(0, 0, 10, 10, testing::kWhite);
  faults::inject("ID3D11DeviceContext::Map", static_cast<std::uint32_t>(hr::kDxgiWasStillDrawing), 100'000);
  const auto start = std::chrono::steady_clock::now();
  auto never = capture->capture_next_raw();
  const auto took = std::chrono::steady_clock::now() - start;
  faults::clear();
  ASSERT_FALSE(never.ok());
  EXPECT_EQ(never.error().message(),
            "DXGI/D3D11 desktop capture failed: mapping duplicated desktop failed: HRESULT(0x887A000A)");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(capture->capture_next_raw().ok()) << "usable after the failure";
}

TEST_F(Duplication, AnAccessLossRepeatsUntilANewDuplication) {
  auto capture = DesktopDuplicationCapture::open_primary_output();
  ASSERT_TRUE(capture.ok());
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kDxgiAccessLost));
  const std::string lost = "DXGI/D3D11 desktop capture failed: AcquireNextFrame failed (HRESULT(0x887A0026)); access-lost=true";
  EXPECT_EQ(capture->capture_next_raw().error().message(), lost);
  EXPECT_EQ(capture->capture_next_raw().error().message(), lost);
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kFail));
  auto other = DesktopDuplicationCapture::open_primary_output();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->capture_next_raw().error().message(),
            "DXGI/D3D11 desktop capture failed: AcquireNextFrame failed (HRESULT(0x80004005)); access-lost=false");
}

TEST_F(Duplication, PointerShapesUpTo16MiBAreRead) {
  auto capture = DesktopDuplicationCapture::open_primary_output();
  ASSERT_TRUE(capture.ok());
  ASSERT_TRUE(capture->capture_next_raw().ok());
  platform::dxgi::set_next_pointer_shape_size(kMaxPointerShapeBytes);
  ASSERT_TRUE(capture->capture_next_raw().ok());
  ASSERT_TRUE(capture->pointer_shape());
  EXPECT_EQ(capture->pointer_shape()->bytes.size(), kMaxPointerShapeBytes);
  platform::dxgi::set_next_pointer_shape_size(kMaxPointerShapeBytes + 1);
  EXPECT_EQ(capture->capture_next_raw().error().message(),
            "DXGI/D3D11 desktop capture failed: DXGI pointer shape is unexpectedly large: 16777217 bytes");
}

TEST(DuplicationLimits, APrimaryOutputAbove1080pIsRefused) {
  auto screen = CaptureScreen::start(2560, 1440);
  ASSERT_TRUE(screen);
  CaptureScreen::add_gpu();
  auto capture = DesktopDuplicationCapture::open_primary_output();
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error(), DesktopCaptureError::output_too_large(2560, 1440));
}

}  // namespace
}  // namespace ostrel::service
