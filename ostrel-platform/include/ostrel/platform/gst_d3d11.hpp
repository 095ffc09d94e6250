// GStreamer's Direct3D 11 library as the hardware H.264 path uses it:
// gst_d3d11_device_new_wrapped (a GstD3D11Device over an ID3D11Device),
// gst_d3d11_context_new (the "gst.d3d11.device.handle" context that hands
// that device to elements), gst_d3d11_allocator_alloc_wrapped (a texture
// wrapped as GstMemory of type "D3D11Memory", with a release callback that
// runs when GStreamer frees the memory) and the lookups elements make on
// them. GStreamer must be initialised first. Devices and memories may be
// released on any thread, as GStreamer's streaming threads do.
//
// Linux stand-in: the same objects over the stand-in textures of d3d11.hpp.
// GstD3D11Device is a GstObject holding the device; D3D11Memory cannot be
// mapped for the CPU or shared (as with a default-usage texture), so
// elements reach the pixels through the texture, as a converter or an
// encoder on the GPU would. The three library calls can be made to fail
// (fault_injection.hpp, by their names).
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <optional>

#include "ostrel/platform/d3d11.hpp"

namespace ostrel::platform::gst_d3d11 {

inline constexpr const char* kMemoryName = "D3D11Memory";
inline constexpr const char* kCapsFeatureMemory = "memory:D3D11Memory";
inline constexpr const char* kDeviceHandleContextType = "gst.d3d11.device.handle";

// gst_d3d11_device_new_wrapped: a new GstD3D11Device (full reference) that
// holds its own reference to `device`; null on failure.
GstObject* device_new_wrapped(const d3d11::Device& device);
bool is_device(GstObject* object);
// gst_d3d11_device_get_device_handle.
std::optional<d3d11::Device> device_handle(GstObject* device);

// gst_d3d11_context_new: a persistent context of kDeviceHandleContextType
// whose structure holds the device ("device") and its adapter's "adapter-luid"
// (gint64); null on failure.
GstContext* context_new(GstObject* device);
// The device a context of kDeviceHandleContextType carries (full reference),
// else null.
GstObject* context_device(GstContext* context);

// gst_d3d11_allocator_alloc_wrapped with the default allocator: `size`
// bytes of memory over `texture`, which belongs to `device`. `notify` runs
// once with `user_data` when the memory is freed. Null on failure; the
// caller then still owns `user_data`.
GstMemory* allocator_alloc_wrapped(GstObject* device, const d3d11::Texture2D& texture, std::size_t size,
                                   gpointer user_data, GDestroyNotify notify);
// gst_is_d3d11_memory.
bool is_d3d11_memory(GstMemory* memory);
// gst_d3d11_memory_get_resource_handle.
std::optional<d3d11::Texture2D> memory_texture(GstMemory* memory);
// The memory's device (no reference added), else null.
GstObject* memory_device(GstMemory* memory);

}  // namespace ostrel::platform::gst_d3d11
