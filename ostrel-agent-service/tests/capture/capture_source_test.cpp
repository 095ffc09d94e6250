#include "capture/capture_source.hpp"

#include <gtest/gtest.h>

#include "ostrel/platform/dpi.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support/capture_screen.hpp"

namespace ostrel::service {
namespace {

namespace faults = platform::faults;
namespace monitors = platform::monitors;
namespace hr = platform::hresult;
using testing::CaptureScreen;

TEST(CaptureBackendPreference, ParseTrimsAndLowerCases) {
  using P = CaptureBackendPreference;
  const std::vector<std::pair<std::optional<std::string_view>, P>> good = {
      {std::nullopt, P::kAuto}, {"auto", P::kAuto}, {" \tDXGI\n", P::kDxgi}, {"GDI", P::kGdi}, {"gdi", P::kGdi}};
  for (const auto& [value, expected] : good) {
    auto parsed = parse_capture_backend_preference(value);
    ASSERT_TRUE(parsed.ok()) << value.value_or("unset");
    EXPECT_EQ(*parsed, expected);
  }
  const std::vector<std::pair<std::string_view, std::string>> bad = {
      {"", "unsupported OSTREL_CAPTURE_BACKEND value: "},
      {" Legacy ", "unsupported OSTREL_CAPTURE_BACKEND value: legacy"},
      {"dx gi", "unsupported OSTREL_CAPTURE_BACKEND value: dx gi"},
  };
  for (const auto& [value, text] : bad) EXPECT_EQ(parse_capture_backend_preference(value).error(), text);
}

class Source : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = CaptureScreen::start(320, 240);
    ASSERT_TRUE(screen_);
  }
  void TearDown() override { faults::clear(); }
  std::unique_ptr<CaptureScreen> screen_;
};

TEST_F(Source, AutoTakesDesktopDuplicationElseGdiAndOnlyAutoMayFallBack) {
  auto gdi_only = CaptureSource::open(CaptureBackendPreference::kAuto);
  ASSERT_TRUE(gdi_only.ok()) << gdi_only.error().message();
  EXPECT_EQ(gdi_only->backend(), CaptureBackend::kGdi) << "no adapter: Desktop Duplication cannot open";
  EXPECT_TRUE(gdi_only->allow_gdi_fallback());
  EXPECT_EQ(gdi_only->source_bounds(), (DisplayBounds{0, 0, 320, 240}));
  EXPECT_EQ(CaptureSource::open(CaptureBackendPreference::kDxgi).error().message(),
            "the requested attached DXGI output was not found; outputs seen: no attached DXGI outputs");

  CaptureScreen::add_gpu();
  auto dxgi = CaptureSource::open(CaptureBackendPreference::kAuto);
  ASSERT_TRUE(dxgi.ok());
  EXPECT_EQ(dxgi->backend(), CaptureBackend::kDesktopDuplication);
  EXPECT_TRUE(dxgi->allow_gdi_fallback());
  auto gdi = CaptureSource::open(CaptureBackendPreference::kGdi);
  ASSERT_TRUE(gdi.ok());
  EXPECT_FALSE(gdi->allow_gdi_fallback());
  auto view = CaptureSource::open_view({0, 0, 320, 240}, 160, 120);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->backend(), CaptureBackend::kGdi);
  EXPECT_FALSE(view->allow_gdi_fallback());
}

TEST_F(Source, BothFailingNamesBothErrors) {
  faults::inject("GetDC", 0);
  auto none = CaptureSource::open(CaptureBackendPreference::kAuto);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "DXGI/D3D11 desktop capture failed: DXGI primary capture unavailable (the requested attached DXGI output "
            "was not found; outputs seen: no attached DXGI outputs); GDI fallback failed (DXGI/D3D11 desktop capture "
            "failed: GDI GetDC(NULL) failed)");
}

TEST_F(Source, AFailedDuplicationSwitchesAnAutoSourceToGdiForGood) {
  CaptureScreen::add_gpu();
  auto source = CaptureSource::open(CaptureBackendPreference::kAuto);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source->capture_next_raw().ok());
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kDxgiAccessLost));
  auto switched = source->capture_next_raw();
  ASSERT_TRUE(switched.ok()) << switched.error().message();
  ASSERT_TRUE(*switched) << "GDI always yields a frame";
  EXPECT_EQ(source->backend(), CaptureBackend::kGdi);
  EXPECT_TRUE(source->allow_gdi_fallback()) << "the flag never changes";

  // With an explicit preference the failure is returned and the back-end kept.
  auto strict = CaptureSource::open(CaptureBackendPreference::kDxgi);
  ASSERT_TRUE(strict.ok());
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kDxgiAccessLost));
  EXPECT_FALSE(strict->capture_next_raw().ok());
  EXPECT_EQ(strict->backend(), CaptureBackend::kDesktopDuplication);

  // A failed switch keeps Desktop Duplication and names both errors.
  auto kept = CaptureSource::open(CaptureBackendPreference::kAuto);
  ASSERT_TRUE(kept.ok());
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kFail));
  faults::inject("GetDC", 0);
  EXPECT_EQ(kept->capture_next_raw().error().message(),
            "DXGI/D3D11 desktop capture failed: DXGI capture failed (DXGI/D3D11 desktop capture failed: "
            "AcquireNextFrame failed (HRESULT(0x80004005)); access-lost=false); GDI fallback failed (DXGI/D3D11 "
            "desktop capture failed: GDI GetDC(NULL) failed)");
  EXPECT_EQ(kept->backend(), CaptureBackend::kDesktopDuplication);
}

TEST_F(Source, GpuOutputNeedsDesktopDuplication) {
  auto gdi = CaptureSource::open(CaptureBackendPreference::kGdi);
  ASSERT_TRUE(gdi.ok());
  auto pool = gdi->create_gpu_capture_pool(platform::current_process_id(), platform::handles::kCurrentProcess);
  ASSERT_TRUE(pool.ok());
  EXPECT_FALSE(*pool) << "a GDI source never creates a ring";

  CaptureScreen::add_gpu();
  auto dxgi = CaptureSource::open(CaptureBackendPreference::kAuto);
  ASSERT_TRUE(dxgi.ok());
  auto ring = dxgi->create_gpu_capture_pool(platform::current_process_id(), platform::handles::kCurrentProcess);
  ASSERT_TRUE(ring.ok() && *ring) << (ring.ok() ? "" : ring.error().message());
  EXPECT_EQ(gdi->capture_next_gpu(**ring).error().message(),
            "DXGI/D3D11 desktop capture failed: GPU shared output is unavailable for the GDI backend");
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hr::kDxgiAccessLost));
  EXPECT_EQ(dxgi->capture_next_gpu(**ring).error().message(),
            "DXGI/D3D11 desktop capture failed: DXGI GPU capture failed; switched to GDI/CPU fallback: DXGI/D3D11 "
            "desktop capture failed: AcquireNextFrame failed (HRESULT(0x887A0026)); access-lost=true");
  EXPECT_EQ(dxgi->backend(), CaptureBackend::kGdi);
  EXPECT_TRUE(dxgi->capture_next_raw().ok());
}

// --- Display enumeration ---------------------------------------------------

monitors::MonitorInfo monitor(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b, bool primary = false) {
  return monitors::MonitorInfo{{l, t, r, b}, {l, t, r, b}, primary ? monitors::kMonitorInfoPrimary : 0u};
}

class Enumeration : public ::testing::Test {
 protected:
  void TearDown() override { monitors::set_process_monitor_source(nullptr); }
  static Result<std::vector<DisplayInfo>, std::string> with(std::vector<std::optional<monitors::MonitorInfo>> list) {
    monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(std::move(list)));
    return enumerate_windows_displays();
  }
};

TEST_F(Enumeration, MirrorsMergeAndSizesDecideAvailability) {
  auto r = with({monitor(0, 0, 1920, 1080), monitor(0, 0, 1920, 1080, true), std::nullopt,
                 monitor(1920, 0, 5760, 2160), monitor(-5120, 0, 0, 1440), monitor(0, 2160, 6400, 6160),
                 monitor(0, -4320, 7680, 0)});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 4u) << "the mirror merged, the unreadable and the 7680 x 4320 one skipped";
  EXPECT_EQ((*r)[0], (DisplayInfo{"display-1", "Display 1", true, {0, 0, 1920, 1080}, true}));
  EXPECT_EQ((*r)[1].display_id, "display-2");
  EXPECT_TRUE((*r)[1].capture_available) << "3840 x 2160";
  EXPECT_FALSE((*r)[2].capture_available) << "5120 wide";
  EXPECT_FALSE((*r)[3].capture_available) << "6400 x 4000";
  EXPECT_EQ((*r)[3].label, "Display 4");
}

TEST_F(Enumeration, AtMostEightExactlyOnePrimaryAndFailures) {
  std::vector<std::optional<monitors::MonitorInfo>> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(monitor(i * 100, 0, i * 100 + 100, 100, i == 0));
  auto eight = with(nine);
  ASSERT_TRUE(eight.ok());
  EXPECT_EQ(eight->size(), 8u);
  EXPECT_EQ(eight->back().bounds.left, 700);

  EXPECT_EQ(with({monitor(0, 0, 10, 10, true), monitor(10, 0, 20, 10, true)}).error(), kNoUniquePrimaryDisplay);
  EXPECT_EQ(with({monitor(0, 0, 10, 10)}).error(), kNoUniquePrimaryDisplay);
  EXPECT_TRUE(with(std::vector<std::optional<monitors::MonitorInfo>>{}).value().empty());
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(std::nullopt));
  EXPECT_EQ(enumerate_windows_displays().error(), kEnumDisplayMonitorsFailed);
  platform::dpi::set_dpi_changes_refused(true);
  EXPECT_EQ(with({monitor(0, 0, 10, 10, true)}).error(), "physical desktop coordinate context is unavailable");
  platform::dpi::set_dpi_changes_refused(false);
}

}  // namespace
}  // namespace ostrel::service
