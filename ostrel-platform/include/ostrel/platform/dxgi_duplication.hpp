// DXGI outputs and Desktop Duplication (IDXGIAdapter1::EnumOutputs,
// IDXGIOutput::GetDesc, IDXGIOutput1::DuplicateOutput, and the duplication's
// GetDesc, AcquireNextFrame, ReleaseFrame and GetFramePointerShape). Objects
// are reference-counted handles as COM interfaces are; a duplication is used
// by one thread at a time.
//
// Stand-in: the outputs of the first hardware adapter of the DXGI list are
// the monitors of the process's session, in order, named as the display
// devices name them (display_config.hpp), all attached to the desktop; other
// adapters have none. A duplication reads its output from the session's X
// display: XShmGetImage into shared memory that is the desktop texture
// itself, and XDamage for changes. AcquireNextFrame waits until the output's
// area was damaged since the previous acquisition (a new image, with a
// nonzero LastPresentTime) or the pointer moved or changed shape (no new
// image), else it times out; the first acquisition always carries an image.
// The duplication is lost for good (DXGI_ERROR_ACCESS_LOST) when the
// session's input desktop is no longer the one it was created on, the
// screen's size changes or the X connection goes. The pointer is never part
// of the image; its shape is the X cursor (32-bit color shapes). A test may
// arm any call's failure (fault_injection.hpp: "IDXGIOutputDuplication::
// AcquireNextFrame" and the others by their Windows names; an armed
// DXGI_ERROR_ACCESS_LOST loses the duplication) and the size the next
// acquisition reports for the pointer shape.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::dxgi {

// DXGI_OUTPUT_DESC; the device name is NUL-terminated within its field.
struct OutputDesc {
  std::array<char16_t, 32> device_name{};
  monitors::Rect desktop_coordinates;
  bool attached_to_desktop = false;
  std::uint32_t rotation = 1;  // DXGI_MODE_ROTATION_IDENTITY
};

namespace detail {
struct OutputState;
struct DuplicationState;
}  // namespace detail

// DXGI_OUTDUPL_DESC (the mode's size).
struct DuplicationDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;  // DXGI_FORMAT
  bool desktop_image_in_system_memory = false;
};

// DXGI_OUTDUPL_FRAME_INFO; times are performance-counter values, 0 when
// nothing of that kind changed.
struct FrameInfo {
  std::int64_t last_present_time = 0;
  std::int64_t last_mouse_update_time = 0;
  std::uint32_t accumulated_frames = 0;
  bool rects_coalesced = false;
  bool protected_content_masked_out = false;
  std::int32_t pointer_x = 0;
  std::int32_t pointer_y = 0;
  bool pointer_visible = false;
  std::uint32_t total_metadata_buffer_size = 0;
  std::uint32_t pointer_shape_buffer_size = 0;
};

// DXGI_OUTDUPL_POINTER_SHAPE_TYPE.
inline constexpr std::uint32_t kPointerShapeMonochrome = 1;
inline constexpr std::uint32_t kPointerShapeColor = 2;
inline constexpr std::uint32_t kPointerShapeMaskedColor = 4;

// DXGI_OUTDUPL_POINTER_SHAPE_INFO.
struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pitch = 0;
  std::int32_t hot_spot_x = 0;
  std::int32_t hot_spot_y = 0;
};

// The IDXGIResource of an acquired frame.
class DesktopResource {
 public:
  // QueryInterface(ID3D11Texture2D): the desktop image, valid until the
  // frame is released.
  Result<d3d11::Texture2D, HResult> texture() const;

 private:
  friend class OutputDuplication;
  std::optional<d3d11::Texture2D> texture_;
};

struct AcquiredFrame {
  FrameInfo info;
  std::optional<DesktopResource> resource;
};

class OutputDuplication {
 public:
  DuplicationDesc get_desc() const;
  // AcquireNextFrame: kDxgiWaitTimeout when nothing changed within
  // `timeout_ms`; kDxgiInvalidCall while a frame is still held;
  // kDxgiAccessLost once the duplication is lost.
  Result<AcquiredFrame, HResult> acquire_next_frame(std::uint32_t timeout_ms);
  // ReleaseFrame: kDxgiInvalidCall when no frame is held.
  HResult release_frame();
  // GetFramePointerShape of the held frame into `buffer`: `*required` is
  // the shape's size; kDxgiMoreData when the buffer is smaller.
  HResult get_frame_pointer_shape(std::span<std::uint8_t> buffer, std::uint32_t* required,
                                  PointerShapeInfo* info);

 private:
  friend class Output1;
  std::shared_ptr<detail::DuplicationState> state_;
};

// IDXGIOutput1.
class Output1 {
 public:
  // DuplicateOutput: kDxgiUnsupported when the screen cannot be read this
  // way, E_ACCESSDENIED when the session has no display or input desktop.
  Result<OutputDuplication, HResult> duplicate_output(const d3d11::Device& device) const;

 private:
  friend class Output;
  std::shared_ptr<const detail::OutputState> state_;
};

// IDXGIOutput.
class Output {
 public:
  Result<OutputDesc, HResult> get_desc() const;
  // QueryInterface(IDXGIOutput1).
  Result<Output1, HResult> query_output1() const;

 private:
  friend Result<Output, HResult> enum_outputs(const Adapter& adapter, std::uint32_t index);
  std::shared_ptr<const detail::OutputState> state_;
};

// IDXGIAdapter1::EnumOutputs: kDxgiNotFound past the last output.
Result<Output, HResult> enum_outputs(const Adapter& adapter, std::uint32_t index);

// Tests: the pointer shape size the next acquisition of this process
// reports (beyond what the X cursor gives), its shape filled with zeros.
void set_next_pointer_shape_size(std::uint32_t bytes);

}  // namespace ostrel::platform::dxgi
