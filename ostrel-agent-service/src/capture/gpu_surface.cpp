#include "capture/gpu_surface.hpp"

#include <cstdio>

#include "capture/media_watchdog.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::service {
namespace {

namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
using platform::HResult;
using platform::windows_error_text;

std::string lower_hex(HResult hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  return buffer;
}

std::string surface_call_failed(std::string_view name, HResult hr) {
  return std::string(name) + ": " + windows_error_text(hr);
}

constexpr std::uint32_t kMaxAdapterIndex = 64;

}  // namespace

Result<bool, std::string> try_acquire_keyed_mutex(const d3d11::KeyedMutex& mutex, std::uint64_t key) {
  const HResult hr = mutex.acquire_sync(key, 0);
  if (hr == platform::hresult::kOk) return true;
  if (hr == platform::hresult::kWaitTimeout) return false;
  return fail("IDXGIKeyedMutex::AcquireSync returned 0x" + lower_hex(hr));
}

std::string keyed_mutex_release_failure(HResult hr) { return "IDXGIKeyedMutex::ReleaseSync returned 0x" + lower_hex(hr); }

Result<d3d11::Device, std::string> create_import_device(const dxgi::Luid& luid) {
  auto factory = dxgi::Factory::create();
  if (!factory) return fail(surface_call_failed("CreateDXGIFactory1", factory.error()));
  std::optional<dxgi::Adapter> chosen;
  for (std::uint32_t index = 0; index <= kMaxAdapterIndex && !chosen; ++index) {
    auto adapter = factory->enum_adapters1(index);
    if (!adapter) break;
    auto desc = adapter->get_desc1();
    if (!desc) return fail(surface_call_failed("IDXGIAdapter1::GetDesc1", desc.error()));
    if (desc->adapter_luid == luid && (desc->flags & dxgi::kAdapterFlagSoftware) == 0) chosen = *adapter;
  }
  if (!chosen) return fail(std::string("capture adapter LUID is unavailable or software"));
  auto device = d3d11::create_device(&*chosen, d3d11::kDriverTypeUnknown,
                                     d3d11::kCreateDeviceBgraSupport | d3d11::kCreateDeviceVideoSupport);
  if (!device) return fail(surface_call_failed("D3D11CreateDevice for capture adapter", device.error()));
  (void)device->set_multithread_protected(true);
  if (!device->get_multithread_protected()) {
    return fail(std::string("D3D11 multithread protection could not be enabled"));
  }
  return std::move(device).value();
}

GpuSurfaceImportError GpuSurfaceImportError::open(std::string text) {
  return GpuSurfaceImportError{GpuSurfaceImportErrorKind::kOpen, std::move(text)};
}

std::string GpuSurfaceImportError::message() const {
  switch (kind) {
    case GpuSurfaceImportErrorKind::kWrongProcess: return "shared surface handle belongs to a different helper process";
    case GpuSurfaceImportErrorKind::kAdapterMismatch: return "shared surface adapter does not match the helper D3D11 device";
    case GpuSurfaceImportErrorKind::kSurfaceMismatch:
      return "shared surface dimensions or format do not match the capture packet";
    case GpuSurfaceImportErrorKind::kOpen:
      return "could not open, validate, or acquire the shared GPU surface: " + detail;
  }
  return {};
}

Result<std::shared_ptr<const ImportedGpuSurface>, GpuSurfaceImportError> ImportedGpuSurface::import(
    const d3d11::Device& device, GpuSurfaceLeaseDescriptor descriptor, std::uint32_t width, std::uint32_t height) {
  using Kind = GpuSurfaceImportErrorKind;
  // The received handle goes on every path: closed explicitly after the
  // open, and by the descriptor's owner when this returns early.
  if (descriptor.owner_pid != platform::current_process_id()) return fail(GpuSurfaceImportError{Kind::kWrongProcess});
  auto adapter = device.get_adapter();
  if (!adapter) return fail(GpuSurfaceImportError::open(windows_error_text(adapter.error())));
  auto desc = adapter->get_desc1();
  if (!desc) return fail(GpuSurfaceImportError::open(windows_error_text(desc.error())));
  if (desc->adapter_luid != descriptor.adapter_luid) return fail(GpuSurfaceImportError{Kind::kAdapterMismatch});
  const std::uint64_t handle = descriptor.helper_handle_value();
  if (handle == platform::handles::kNullHandle || handle == platform::handles::kInvalidHandleValue) {
    return fail(GpuSurfaceImportError::open(std::string(kConsumedHandleText)));
  }
  auto texture = device.open_shared_resource1(handle);
  descriptor.close_received_handle();
  if (!texture) return fail(GpuSurfaceImportError::open(windows_error_text(texture.error())));
  const d3d11::Texture2DDesc t = texture->desc();
  if (t.width != width || t.height != height || t.mip_levels != 1 || t.array_size != 1 ||
      t.format != d3d11::kFormatB8G8R8A8Unorm || t.sample_count != 1) {
    return fail(GpuSurfaceImportError{Kind::kSurfaceMismatch});
  }
  auto mutex = texture->keyed_mutex();
  if (!mutex) return fail(GpuSurfaceImportError::open(windows_error_text(mutex.error())));
  auto acquired = try_acquire_keyed_mutex(*mutex, descriptor.acquire_key);
  if (!acquired) return fail(GpuSurfaceImportError::open(std::move(acquired).error()));
  if (!*acquired) return fail(GpuSurfaceImportError::open(std::string(kLeaseTimedOutText)));

  std::shared_ptr<ImportedGpuSurface> surface(new ImportedGpuSurface);
  surface->device_ = device;
  surface->texture_ = std::move(texture).value();
  surface->keyed_mutex_ = std::move(mutex).value();
  surface->release_key_ = descriptor.release_key;
  surface->acquire_key_ = descriptor.acquire_key;
  surface->adapter_luid_ = desc->adapter_luid;
  surface->lease_id_ = descriptor.lease_id;
  surface->width_ = width;
  surface->height_ = height;
  surface->slot_ = descriptor.slot;
  return std::shared_ptr<const ImportedGpuSurface>(std::move(surface));
}

ImportedGpuSurface::~ImportedGpuSurface() {
  try {
    auto guard = MediaCallGuard::enter();
    (void)keyed_mutex_.release_sync(release_key_);
  } catch (...) {
    // Without a watchdog the release still runs: the slot must go back.
    (void)keyed_mutex_.release_sync(release_key_);
  }
}

}  // namespace ostrel::service
