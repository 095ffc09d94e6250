// The bridge from captured GPU frames to the hardware H.264 encoder: the
// adapter hardware encoding is wanted on (the first Intel hardware adapter),
// one process-wide GStreamer device per Direct3D 11 device, and the
// preparation of one frame: a GPU copy into a private texture wrapped as
// GStreamer D3D11 memory whose release keeps the caller's source token (the
// imported surface, and with it the capture worker's lease) alive until
// GStreamer frees the memory.
//
// prepare_surface runs on the frame relay's thread inside a MediaCallGuard;
// the release runs on whatever GStreamer thread frees the last buffer, so
// everything it drops is safe to release from any thread. The device cache
// is locked only to look up or replace its entry. GStreamer must be
// initialised before prepare_surface.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame_relay/gstreamer_ptr.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::uint32_t kIntelVendorId = 0x8086;
inline constexpr std::uint32_t kMaxAdaptersSearched = 64;
inline constexpr std::uint32_t kMaxGpuVideoWidth = 1920;
inline constexpr std::uint32_t kMaxGpuVideoHeight = 1080;

// LowPart in the low 32 bits, HighPart in the high 32 bits.
std::uint64_t luid_u64(const platform::dxgi::Luid& luid);

// Any object whose life the wrapped memory extends.
using SourceToken = std::shared_ptr<const void>;

// A Direct3D 11 device and the GStreamer device that wraps it.
class WrappedDevice {
 public:
  WrappedDevice(platform::d3d11::Device device, GstObject* gst_device);
  ~WrappedDevice();
  WrappedDevice(const WrappedDevice&) = delete;
  WrappedDevice& operator=(const WrappedDevice&) = delete;

  const platform::d3d11::Device& device() const { return device_; }
  GstObject* gst_device() const { return gst_device_; }

 private:
  platform::d3d11::Device device_;
  GstObject* gst_device_;
};

// The user data of one wrapped memory.
struct SourceLifetime {
  SourceToken token;
  platform::d3d11::Texture2D texture;
  std::shared_ptr<WrappedDevice> device;
};

// A buffer whose only memory is the wrapped private texture, and a device
// context of the wrapped device; both owned.
struct PreparedD3d11Surface {
  GstBufferPtr buffer;
  GstContextPtr context;
};

namespace gpu_video {

// The LUID of the first adapter (of at most 64) with vendor 0x8086, no
// software flag and a nonzero LUID; nothing when there is none or DXGI fails.
std::optional<std::uint64_t> preferred_hardware_adapter_luid();

// The cached GStreamer device of `device`, made (replacing the cached one)
// when the cache holds another device.
[[nodiscard]] Result<std::shared_ptr<WrappedDevice>, std::string> wrapped_device(
    const platform::d3d11::Device& device);

// A GPU copy of `source` (B8G8R8A8, one level, width x height, made by
// `device`) wrapped for the encoder. `token` is released only when GStreamer
// frees the memory, or at once on failure.
[[nodiscard]] Result<PreparedD3d11Surface, std::string> prepare_surface(const platform::d3d11::Device& device,
                                                                        const platform::d3d11::Texture2D& source,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        SourceToken token);

// GStreamer's release callback: frees a SourceLifetime; nothing for null.
void release_source(gpointer lifetime);

}  // namespace gpu_video
}  // namespace ostrel::service
