#include "capture/capture_source.hpp"

#include <limits>

#include "input/physical_coordinates.hpp"
#include "ostrel/platform/monitors.hpp"

namespace ostrel::service {
namespace {

namespace monitors = platform::monitors;

std::uint32_t checked_side(std::int32_t from, std::int32_t to) {
  const std::int64_t d = std::int64_t{to} - from;
  return d > 0 && d <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::uint32_t>(d) : 0;
}

}  // namespace

Result<CaptureSource, DesktopCaptureError> CaptureSource::open(CaptureBackendPreference preference) {
  switch (preference) {
    case CaptureBackendPreference::kGdi: {
      auto gdi = GdiCapture::open();
      if (!gdi) return fail(std::move(gdi).error());
      return CaptureSource(std::move(gdi).value(), false);
    }
    case CaptureBackendPreference::kDxgi: {
      auto dxgi = DesktopDuplicationCapture::open_primary_output();
      if (!dxgi) return fail(std::move(dxgi).error());
      return CaptureSource(std::move(dxgi).value(), false);
    }
    case CaptureBackendPreference::kAuto: break;
  }
  auto dxgi = DesktopDuplicationCapture::open_primary_output();
  if (dxgi) return CaptureSource(std::move(dxgi).value(), true);
  auto gdi = GdiCapture::open();
  if (gdi) return CaptureSource(std::move(gdi).value(), true);
  return fail(DesktopCaptureError::failed("DXGI primary capture unavailable (" + dxgi.error().message() +
                                          "); GDI fallback failed (" + gdi.error().message() + ")"));
}

Result<CaptureSource, DesktopCaptureError> CaptureSource::open_view(const DisplayBounds& display, std::uint32_t width,
                                                                    std::uint32_t height) {
  auto gdi = GdiCapture::open_view(display, width, height);
  if (!gdi) return fail(std::move(gdi).error());
  return CaptureSource(std::move(gdi).value(), false);
}

Result<CaptureSource, DesktopCaptureError> CaptureSource::open_composite_view(const DisplayBounds& union_bounds,
                                                                              std::uint32_t width,
                                                                              std::uint32_t height,
                                                                              std::span<const DisplayBounds> tiles) {
  auto gdi = GdiCapture::open_composite_view(union_bounds, width, height, tiles);
  if (!gdi) return fail(std::move(gdi).error());
  return CaptureSource(std::move(gdi).value(), false);
}

Result<std::optional<RawBgraFrame>, DesktopCaptureError> CaptureSource::capture_next_raw() {
  if (auto* gdi = std::get_if<GdiCapture>(&implementation_)) {
    auto frame = gdi->capture_next_raw();
    if (!frame) return fail(std::move(frame).error());
    return std::optional<RawBgraFrame>(std::move(frame).value());
  }
  auto& dxgi = std::get<DesktopDuplicationCapture>(implementation_);
  auto captured = dxgi.capture_next_raw();
  if (captured || !allow_gdi_fallback_) return captured;
  auto gdi = GdiCapture::open();
  if (!gdi) {
    return fail(DesktopCaptureError::failed("DXGI capture failed (" + captured.error().message() +
                                            "); GDI fallback failed (" + gdi.error().message() + ")"));
  }
  implementation_ = std::move(gdi).value();
  auto frame = std::get<GdiCapture>(implementation_).capture_next_raw();
  if (!frame) return fail(std::move(frame).error());
  return std::optional<RawBgraFrame>(std::move(frame).value());
}

Result<std::optional<GpuSurfaceLeaseDescriptor>, DesktopCaptureError> CaptureSource::capture_next_gpu(
    GpuCapturePool& pool) {
  auto* dxgi = std::get_if<DesktopDuplicationCapture>(&implementation_);
  if (dxgi == nullptr) return fail(DesktopCaptureError::failed("GPU shared output is unavailable for the GDI backend"));
  auto captured = dxgi->capture_next_gpu(pool);
  if (captured || !allow_gdi_fallback_) return captured;
  auto gdi = GdiCapture::open();
  if (!gdi) {
    return fail(DesktopCaptureError::failed("DXGI GPU capture failed (" + captured.error().message() +
                                            "); GDI fallback failed (" + gdi.error().message() + ")"));
  }
  implementation_ = std::move(gdi).value();
  return fail(DesktopCaptureError::failed("DXGI GPU capture failed; switched to GDI/CPU fallback: " +
                                          captured.error().message()));
}

std::uint64_t CaptureSource::next_frame_sequence() { return next_sequence(); }

Result<std::optional<GpuCapturePool>, DesktopCaptureError> CaptureSource::create_gpu_capture_pool(
    std::uint32_t helper_pid, platform::handles::HandleValue helper_process) {
  auto* dxgi = std::get_if<DesktopDuplicationCapture>(&implementation_);
  if (dxgi == nullptr) return std::optional<GpuCapturePool>();
  auto pool = dxgi->create_gpu_capture_pool(helper_pid, helper_process);
  if (!pool) return fail(std::move(pool).error());
  return std::optional<GpuCapturePool>(std::move(pool).value());
}

CaptureBackend CaptureSource::backend() const {
  return std::holds_alternative<GdiCapture>(implementation_) ? CaptureBackend::kGdi
                                                             : CaptureBackend::kDesktopDuplication;
}

DisplayBounds CaptureSource::source_bounds() const {
  if (const auto* gdi = std::get_if<GdiCapture>(&implementation_)) return gdi->source_bounds();
  return std::get<DesktopDuplicationCapture>(implementation_).desktop_coordinates();
}

std::uint32_t CaptureSource::width() const {
  if (const auto* gdi = std::get_if<GdiCapture>(&implementation_)) return gdi->width();
  return std::get<DesktopDuplicationCapture>(implementation_).width();
}

std::uint32_t CaptureSource::height() const {
  if (const auto* gdi = std::get_if<GdiCapture>(&implementation_)) return gdi->height();
  return std::get<DesktopDuplicationCapture>(implementation_).height();
}

Result<std::vector<DisplayInfo>, std::string> enumerate_windows_displays() {
  auto physical = core::PhysicalDpiContext::enter();
  if (!physical) return fail(std::string(physical.error()));
  struct Entry {
    monitors::Rect rect;
    bool primary = false;
  };
  std::vector<Entry> entries;
  const bool listed = monitors::enum_display_monitors([&](const monitors::MonitorHandle& handle) {
    if (entries.size() >= kMaxEnumeratedDisplays) return false;
    const auto info = monitors::get_monitor_info(handle);
    if (!info) return true;
    const std::uint64_t w = checked_side(info->monitor.left, info->monitor.right);
    const std::uint64_t h = checked_side(info->monitor.top, info->monitor.bottom);
    if (w > kMaxCompositeSide || h > kMaxCompositeSide || w * h > kMaxCompositePixels) return true;
    const bool primary = (info->flags & monitors::kMonitorInfoPrimary) != 0;
    for (Entry& e : entries) {
      if (e.rect == info->monitor) {
        e.primary = e.primary || primary;
        return true;
      }
    }
    entries.push_back(Entry{info->monitor, primary});
    return true;
  });
  if (!listed) return fail(std::string(kEnumDisplayMonitorsFailed));
  std::size_t primaries = 0;
  for (const Entry& e : entries) primaries += e.primary ? 1 : 0;
  if (!entries.empty() && primaries != 1) return fail(std::string(kNoUniquePrimaryDisplay));
  std::vector<DisplayInfo> displays;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    DisplayInfo d;
    d.display_id = "display-" + std::to_string(i + 1);
    d.label = "Display " + std::to_string(i + 1);
    d.primary = e.primary;
    d.bounds = DisplayBounds{e.rect.left, e.rect.top, e.rect.right, e.rect.bottom};
    const std::uint64_t w = checked_side(e.rect.left, e.rect.right);
    const std::uint64_t h = checked_side(e.rect.top, e.rect.bottom);
    d.capture_available = w >= 1 && w <= kMaxSourceSide && h >= 1 && h <= kMaxSourceSide && w * h <= kMaxSourcePixels;
    displays.push_back(std::move(d));
  }
  return displays;
}

}  // namespace ostrel::service
