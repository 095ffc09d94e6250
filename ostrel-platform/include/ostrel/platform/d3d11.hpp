// Direct3D 11 devices and 2-D textures as the media path uses them:
// D3D11CreateDevice on an adapter, CreateTexture2D, CopyResource, Map,
// UpdateSubresource, textures shared between processes through NT handles
// (IDXGIResource1::CreateSharedHandle, ID3D11Device1::OpenSharedResource1),
// their keyed mutexes (IDXGIKeyedMutex) and multithread protection
// (ID3D10Multithread). Devices, contexts, textures and keyed mutexes are
// reference-counted handles, as COM interfaces are: copies share one object,
// which goes when the last copy does. A device and its context may be used
// from several threads when multithread protection is on.
//
// Linux stand-in: the "GPU" is this process's memory. A texture is a buffer;
// a shared texture (any SHARED misc flag) is a segment file of the handle
// broker (handles.hpp) mapped into every process that opens it, beginning
// with a header (size, format, adapter LUID, keyed-mutex word), so copies and
// keyed-mutex moves are seen across processes. AcquireSync(key, 0) succeeds
// only when the mutex is free and was last released with `key`;
// ReleaseSync(key) by the holding process frees it under the new key; a
// holder that ended leaves the mutex abandoned for the next acquirer. Only
// one mip level, array size 1 and sample count 1 are modeled; formats are
// B8G8R8A8 and R8G8B8A8 (four bytes a pixel) and NV12.
#pragma once

#include <cstdint>
#include <memory>

#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::d3d11 {

// DXGI_FORMAT values.
inline constexpr std::uint32_t kFormatR8G8B8A8Unorm = 28;
inline constexpr std::uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr std::uint32_t kFormatNv12 = 103;

// D3D11_USAGE.
inline constexpr std::uint32_t kUsageDefault = 0;
inline constexpr std::uint32_t kUsageImmutable = 1;
inline constexpr std::uint32_t kUsageDynamic = 2;
inline constexpr std::uint32_t kUsageStaging = 3;

inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kCpuAccessWrite = 0x10000;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;

// D3D11_RESOURCE_MISC_FLAG.
inline constexpr std::uint32_t kMiscShared = 0x2;
inline constexpr std::uint32_t kMiscSharedKeyedMutex = 0x100;
inline constexpr std::uint32_t kMiscSharedNtHandle = 0x800;

// D3D11CreateDevice.
inline constexpr std::uint32_t kDriverTypeUnknown = 0;
inline constexpr std::uint32_t kDriverTypeHardware = 1;
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kCreateDeviceVideoSupport = 0x800;

// Map.
inline constexpr std::uint32_t kMapRead = 1;
inline constexpr std::uint32_t kMapWrite = 2;
inline constexpr std::uint32_t kMapReadWrite = 3;
inline constexpr std::uint32_t kMapWriteDiscard = 4;
inline constexpr std::uint32_t kMapFlagDoNotWait = 0x100000;

// DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE.
inline constexpr std::uint32_t kSharedResourceRead = 0x80000000u;
inline constexpr std::uint32_t kSharedResourceWrite = 0x1;

// AcquireSync's time-out that never ends.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// D3D11_TEXTURE2D_DESC.
struct Texture2DDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  std::uint32_t format = 0;
  std::uint32_t sample_count = 1;
  std::uint32_t sample_quality = 0;
  std::uint32_t usage = kUsageDefault;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  friend bool operator==(const Texture2DDesc&, const Texture2DDesc&) = default;
};

struct MappedSubresource {
  std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

namespace detail {
struct DeviceState;
struct TextureState;
struct StandinAccess;  // the stand-in's other facilities
}  // namespace detail

class Device;

class KeyedMutex {
 public:
  // S_OK when acquired, kWaitTimeout when not within `milliseconds`,
  // kWaitAbandoned when acquired from a holder that ended.
  HResult acquire_sync(std::uint64_t key, std::uint32_t milliseconds) const;
  // S_OK, or kDxgiInvalidCall when this process does not hold the mutex.
  HResult release_sync(std::uint64_t key) const;

 private:
  friend class Texture2D;
  std::shared_ptr<detail::TextureState> texture_;
};

class Texture2D {
 public:
  Texture2DDesc desc() const;
  // ID3D11DeviceChild::GetDevice: the device that created or opened it.
  Result<Device, HResult> get_device() const;
  // The same texture object (COM identity).
  bool same_object(const Texture2D& other) const;
  // QueryInterface(IDXGIKeyedMutex): kNoInterface without SHARED_KEYEDMUTEX.
  Result<KeyedMutex, HResult> keyed_mutex() const;
  // CreateSharedHandle (no security attributes, no name): a new handle of
  // this process; kInvalidArg without SHARED_NTHANDLE.
  Result<handles::HandleValue, HResult> create_shared_handle(std::uint32_t access) const;

 private:
  friend class Device;
  friend class DeviceContext;
  friend struct detail::StandinAccess;
  std::shared_ptr<detail::TextureState> state_;
};

// The immediate context.
class DeviceContext {
 public:
  // CopyResource: textures of different size or format are left as they are.
  void copy_resource(const Texture2D& destination, const Texture2D& source) const;
  // Map of subresource 0 of a staging or dynamic texture.
  Result<MappedSubresource, HResult> map(const Texture2D& texture, std::uint32_t subresource,
                                         std::uint32_t map_type, std::uint32_t map_flags) const;
  void unmap(const Texture2D& texture, std::uint32_t subresource) const;
  // UpdateSubresource of subresource 0 from rows `row_pitch` bytes apart.
  void update_subresource(const Texture2D& destination, const void* data, std::uint32_t row_pitch) const;

 private:
  friend class Device;
  std::shared_ptr<detail::DeviceState> device_;
};

class Device {
 public:
  // CreateTexture2D, with the first level's data when `initial_data` is set.
  Result<Texture2D, HResult> create_texture2d(const Texture2DDesc& desc, const void* initial_data = nullptr,
                                              std::uint32_t initial_row_pitch = 0) const;
  // OpenSharedResource1 of an NT handle of this process (the handle stays
  // open); kInvalidArg for a handle that names no texture or a texture of
  // another adapter.
  Result<Texture2D, HResult> open_shared_resource1(handles::HandleValue handle) const;
  DeviceContext immediate_context() const;
  // IDXGIDevice::GetAdapter.
  Result<dxgi::Adapter, HResult> get_adapter() const;
  // ID3D10Multithread: set gives the previous setting.
  bool set_multithread_protected(bool protect) const;
  bool get_multithread_protected() const;
  std::uint32_t creation_flags() const;
  // The same device object (COM identity, compared by pointer).
  bool same_object(const Device& other) const;

 private:
  friend class Texture2D;
  friend struct detail::StandinAccess;
  friend Result<Device, HResult> create_device(const dxgi::Adapter*, std::uint32_t, std::uint32_t);
  std::shared_ptr<detail::DeviceState> state_;
};

// D3D11CreateDevice: on `adapter` with kDriverTypeUnknown, or with no adapter
// and kDriverTypeHardware on the first hardware adapter (kDxgiUnsupported
// when there is none). VIDEO_SUPPORT on a software adapter is
// kDxgiUnsupported.
Result<Device, HResult> create_device(const dxgi::Adapter* adapter, std::uint32_t driver_type,
                                      std::uint32_t flags);

}  // namespace ostrel::platform::d3d11
