// Desktop Duplication of the primary display in the capture worker: the
// primary attached output on its own adapter, one acquired desktop image per
// call, copied to CPU memory as a RawBgraFrame or on the GPU into a slot of
// the shared-texture ring. Frames have the output's own mode size (at most
// 1920 x 1080) and never contain the pointer. Also the error type of every
// capture back-end and the process-wide capture sequence numbers.
//
// A DesktopDuplicationCapture is used by the capture loop's thread only and
// owns its device, duplication and staging texture; the caller guards each
// call with a MediaCallGuard. It never re-creates a lost duplication: after
// an access loss every capture fails, and the capture source or worker
// replaces it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_ipc.hpp"
#include "capture/display_view.hpp"
#include "capture/frame.hpp"
#include "capture/gpu_capture.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi_duplication.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

enum class DesktopCaptureErrorKind : std::uint8_t { kFailed, kOutputNotFound, kOutputTooLarge, kInvalidFrame };

// Shared by both back-ends and the capture source: their own failures are
// kFailed messages.
struct DesktopCaptureError {
  DesktopCaptureErrorKind kind = DesktopCaptureErrorKind::kFailed;
  std::string text;  // kFailed: the message; kOutputNotFound: the outputs seen
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  FrameError frame;  // kInvalidFrame

  static DesktopCaptureError failed(std::string message);
  // The message context + ": " + the Windows error text of `hr`.
  static DesktopCaptureError failed_call(std::string_view context, platform::HResult hr);
  static DesktopCaptureError output_not_found(std::string outputs_seen);
  static DesktopCaptureError output_too_large(std::uint32_t width, std::uint32_t height);
  static DesktopCaptureError invalid_frame(FrameError error);

  std::string message() const;
  friend bool operator==(const DesktopCaptureError&, const DesktopCaptureError&) = default;
};

// "HRESULT(0x887A0026)": the bare code of the acquire and map failures.
std::string hresult_code_text(platform::HResult hr);

// Capture sequence numbers: one process-wide counter. Each number is the
// larger of the previous one + 1 and the wall-clock base, saturating, so a
// worker started later continues above an earlier one.
std::uint64_t next_sequence();
// Raises the counter to at least `floor` (the capture worker's start-up).
void raise_sequence_floor(std::uint64_t floor);
// (max(unix_ms, 1)) x 2^20 + (pid mod 65,536) x 16, saturating.
std::uint64_t sequence_base(std::uint64_t unix_ms, std::uint32_t pid);
// The number after `previous` for `base`.
std::uint64_t sequence_after(std::uint64_t previous, std::uint64_t base);

inline constexpr std::uint32_t kDesktopCaptureMaxWidth = 1920;
inline constexpr std::uint32_t kDesktopCaptureMaxHeight = 1080;
inline constexpr std::uint32_t kAcquireTimeoutMs = 1000;
inline constexpr std::uint32_t kMaxPointerShapeBytes = 16'777'216;
inline constexpr std::uint32_t kDeviceFlagsWithVideo = 0x820;  // BGRA_SUPPORT | VIDEO_SUPPORT
inline constexpr std::uint32_t kDeviceFlagsBgraOnly = 0x20;

class DesktopDuplicationCapture {
 public:
  struct PointerShape {
    std::vector<std::uint8_t> bytes;
    platform::dxgi::PointerShapeInfo info;
  };

  static Result<DesktopDuplicationCapture, DesktopCaptureError> open_primary_output();

  DesktopDuplicationCapture(DesktopDuplicationCapture&&) noexcept = default;
  DesktopDuplicationCapture& operator=(DesktopDuplicationCapture&&) noexcept = default;
  ~DesktopDuplicationCapture();

  // Nothing when the desktop image did not change within the wait.
  Result<std::optional<RawBgraFrame>, DesktopCaptureError> capture_next_raw();
  // Nothing when the image did not change or no ring slot is free.
  Result<std::optional<GpuSurfaceLeaseDescriptor>, DesktopCaptureError> capture_next_gpu(GpuCapturePool& pool);
  // The ring on this capture's device; `helper_process` is borrowed.
  Result<GpuCapturePool, DesktopCaptureError> create_gpu_capture_pool(std::uint32_t helper_pid,
                                                                      platform::handles::HandleValue helper_process);

  const std::string& output_name() const { return output_name_; }
  const std::string& monitor_name() const { return monitor_name_; }
  const DisplayBounds& desktop_coordinates() const { return desktop_coordinates_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool frame_delivered() const { return frame_delivered_; }
  const std::optional<std::pair<std::int32_t, std::int32_t>>& pointer_position() const { return pointer_position_; }
  bool pointer_visible() const { return pointer_visible_; }
  const std::optional<PointerShape>& pointer_shape() const { return pointer_shape_; }

 private:
  DesktopDuplicationCapture() = default;
  struct Acquired;
  // AcquireNextFrame and the acquire stage; nothing on a time-out.
  Result<std::optional<Acquired>, DesktopCaptureError> acquire();

  std::string output_name_;
  std::string monitor_name_;
  std::optional<PointerShape> pointer_shape_;
  std::unique_ptr<platform::dxgi::OutputDuplication> duplication_;
  platform::d3d11::Device device_;
  platform::d3d11::DeviceContext context_;
  platform::d3d11::Texture2D staging_;
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  DisplayBounds desktop_coordinates_;
  bool pointer_visible_ = false;
  bool frame_delivered_ = false;
};

}  // namespace ostrel::service
