#include "frame_relay/gpu_video.hpp"

#include <mutex>
#include <utility>

#include "capture/media_watchdog.hpp"
#include "ostrel/platform/gst_d3d11.hpp"
#include "ostrel/platform/hresult.hpp"

namespace ostrel::service {
namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;

std::uint64_t luid_u64(const dxgi::Luid& luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.high_part)) << 32) | luid.low_part;
}

WrappedDevice::WrappedDevice(d3d11::Device device, GstObject* gst_device)
    : device_(std::move(device)), gst_device_(gst_device) {}

WrappedDevice::~WrappedDevice() {
  if (gst_device_ != nullptr) gst_object_unref(gst_device_);
}

namespace gpu_video {
namespace {

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<WrappedDevice>& cached_device() {
  static auto* slot = new std::shared_ptr<WrappedDevice>();
  return *slot;
}

}  // namespace

std::optional<std::uint64_t> preferred_hardware_adapter_luid() {
  auto factory = dxgi::Factory::create();
  if (!factory) return std::nullopt;
  for (std::uint32_t index = 0; index < kMaxAdaptersSearched; ++index) {
    auto adapter = factory->enum_adapters1(index);
    if (!adapter) return std::nullopt;
    auto desc = adapter->get_desc1();
    if (!desc) return std::nullopt;
    const std::uint64_t luid = luid_u64(desc->adapter_luid);
    if (desc->vendor_id == kIntelVendorId && (desc->flags & dxgi::kAdapterFlagSoftware) == 0 && luid != 0) {
      return luid;
    }
  }
  return std::nullopt;
}

Result<std::shared_ptr<WrappedDevice>, std::string> wrapped_device(const d3d11::Device& device) {
  std::lock_guard lock(cache_mutex());
  std::shared_ptr<WrappedDevice>& slot = cached_device();
  if (slot && slot->device().same_object(device)) return slot;
  GstObject* gst_device = platform::gst_d3d11::device_new_wrapped(device);
  if (gst_device == nullptr) return fail(std::string("GStreamer could not wrap the capture D3D11 device"));
  slot = std::make_shared<WrappedDevice>(device, gst_device);
  return slot;
}

void release_source(gpointer lifetime) { delete static_cast<SourceLifetime*>(lifetime); }

Result<PreparedD3d11Surface, std::string> prepare_surface(const d3d11::Device& device, const d3d11::Texture2D& source,
                                                          std::uint32_t width, std::uint32_t height,
                                                          SourceToken token) {
  auto guard = MediaCallGuard::enter();
  if (width < 1 || width > kMaxGpuVideoWidth || height < 1 || height > kMaxGpuVideoHeight) {
    return fail(std::string("GPU video dimensions out of bounds"));
  }
  const d3d11::Texture2DDesc desc = source.desc();
  if (desc.width != width || desc.height != height || desc.mip_levels != 1 || desc.array_size != 1 ||
      desc.format != d3d11::kFormatB8G8R8A8Unorm || desc.sample_count != 1) {
    return fail(std::string("GPU source texture description mismatch"));
  }
  auto owner = source.get_device();
  if (!owner) return fail(platform::windows_error_text(owner.error()));
  if (!owner->same_object(device)) return fail(std::string("GPU source texture belongs to another D3D11 device"));

  d3d11::Texture2DDesc private_desc;
  private_desc.width = width;
  private_desc.height = height;
  private_desc.format = d3d11::kFormatB8G8R8A8Unorm;
  private_desc.usage = d3d11::kUsageDefault;
  private_desc.bind_flags = d3d11::kBindShaderResource;
  auto texture = device.create_texture2d(private_desc);
  if (!texture) return fail("GPU private texture creation failed: " + platform::windows_error_text(texture.error()));
  device.immediate_context().copy_resource(*texture, source);

  auto wrapped = wrapped_device(device);
  if (!wrapped) return fail(std::move(wrapped).error());
  GstContextPtr context(platform::gst_d3d11::context_new((*wrapped)->gst_device()));
  if (!context) return fail(std::string("GStreamer D3D11 context creation failed"));

  auto* lifetime = new SourceLifetime{std::move(token), *texture, *wrapped};
  GstMemoryPtr memory(platform::gst_d3d11::allocator_alloc_wrapped(
      (*wrapped)->gst_device(), *texture, std::size_t{width} * height * 4, lifetime, release_source));
  if (!memory) {
    release_source(lifetime);
    return fail(std::string("GStreamer could not wrap the private GPU texture"));
  }
  GstBufferPtr buffer(gst_buffer_new());
  if (!gst_buffer_is_writable(buffer.get())) return fail(std::string("new GPU buffer was unexpectedly shared"));
  gst_buffer_append_memory(buffer.get(), memory.release());
  return PreparedD3d11Surface{std::move(buffer), std::move(context)};
}

}  // namespace gpu_video
}  // namespace ostrel::service
