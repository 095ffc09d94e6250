// The capture worker's one handle on the active capture back-end: Desktop
// Duplication of the primary output or GDI, chosen by the preference, with
// the one-way fallback from Desktop Duplication to GDI for sources opened
// with the auto preference. Display views always use GDI. Also the
// enumeration of the attached monitors into the display model.
//
// A source lives on the capture loop's thread and is never shared; the
// caller guards each open, capture and pool creation with a MediaCallGuard.
// Dropping it releases its back-end. The display enumeration may run on any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_ipc.hpp"
#include "capture/capture_preference.hpp"
#include "capture/desktop_duplication.hpp"
#include "capture/display_view.hpp"
#include "capture/frame.hpp"
#include "capture/gdi_capture.hpp"
#include "capture/gpu_capture.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

class CaptureSource {
 public:
  static Result<CaptureSource, DesktopCaptureError> open(CaptureBackendPreference preference);
  static Result<CaptureSource, DesktopCaptureError> open_view(const DisplayBounds& display, std::uint32_t width,
                                                              std::uint32_t height);
  static Result<CaptureSource, DesktopCaptureError> open_composite_view(const DisplayBounds& union_bounds,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        std::span<const DisplayBounds> tiles);

  // GDI always yields a frame; Desktop Duplication nothing when the desktop
  // did not change within its wait. A failed Desktop Duplication capture of
  // an auto source switches it to GDI for good and captures once with GDI.
  Result<std::optional<RawBgraFrame>, DesktopCaptureError> capture_next_raw();
  // GDI sources always fail. After a failure that switched an auto source to
  // GDI the call still fails; the caller captures CPU frames from then on.
  Result<std::optional<GpuSurfaceLeaseDescriptor>, DesktopCaptureError> capture_next_gpu(GpuCapturePool& pool);
  // The process-wide capture sequence (next_sequence).
  static std::uint64_t next_frame_sequence();
  // Nothing for GDI. `helper_process` is borrowed and must outlive the pool.
  Result<std::optional<GpuCapturePool>, DesktopCaptureError> create_gpu_capture_pool(
      std::uint32_t helper_pid, platform::handles::HandleValue helper_process);

  CaptureBackend backend() const;
  bool allow_gdi_fallback() const { return allow_gdi_fallback_; }
  // The desktop rectangle the source covers.
  DisplayBounds source_bounds() const;
  std::uint32_t width() const;
  std::uint32_t height() const;

 private:
  using Implementation = std::variant<DesktopDuplicationCapture, GdiCapture>;
  CaptureSource(Implementation implementation, bool allow_gdi_fallback)
      : implementation_(std::move(implementation)), allow_gdi_fallback_(allow_gdi_fallback) {}
  Implementation implementation_;
  bool allow_gdi_fallback_ = false;
};

inline constexpr std::size_t kMaxEnumeratedDisplays = 8;
inline constexpr std::string_view kEnumDisplayMonitorsFailed = "EnumDisplayMonitors failed";
inline constexpr std::string_view kNoUniquePrimaryDisplay = "active monitor topology has no unique primary display";

// The attached monitors ("display-1", "Display 1", ...; at most 8, mirrored
// rectangles merged), in physical pixels, with exactly one primary; an empty
// list when there are none.
[[nodiscard]] Result<std::vector<DisplayInfo>, std::string> enumerate_windows_displays();

}  // namespace ostrel::service
