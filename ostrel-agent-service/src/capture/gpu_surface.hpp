// The capture helper's end of the GPU frame hand-over: the import device on
// the capture adapter, and ImportedGpuSurface, one leased shared texture held
// acquired under its keyed mutex while it lives. Its last holder gives the
// texture back to the capture worker by releasing the mutex with the lease's
// release key. Also the zero-time keyed-mutex attempt both ends use.
//
// Callers wrap create_import_device and import in a MediaCallGuard; the
// release runs inside one of its own. An ImportedGpuSurface is shared by
// reference between the helper's threads; the import device is
// multithread-protected for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/capture_ipc.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

// AcquireSync(key, 0): true when acquired, false when not available, else
// "IDXGIKeyedMutex::AcquireSync returned 0x" and eight lower-case hex digits.
Result<bool, std::string> try_acquire_keyed_mutex(const platform::d3d11::KeyedMutex& mutex, std::uint64_t key);
// "IDXGIKeyedMutex::ReleaseSync returned 0x" and eight lower-case hex digits.
std::string keyed_mutex_release_failure(platform::HResult hr);

// A device on the hardware adapter with this LUID, multithread-protected;
// "capture adapter LUID is unavailable or software" when there is none.
Result<platform::d3d11::Device, std::string> create_import_device(const platform::dxgi::Luid& luid);

enum class GpuSurfaceImportErrorKind : std::uint8_t { kWrongProcess, kAdapterMismatch, kSurfaceMismatch, kOpen };

struct GpuSurfaceImportError {
  GpuSurfaceImportErrorKind kind = GpuSurfaceImportErrorKind::kOpen;
  std::string detail;  // kOpen

  static GpuSurfaceImportError open(std::string text);
  std::string message() const;
  friend bool operator==(const GpuSurfaceImportError&, const GpuSurfaceImportError&) = default;
};

inline constexpr std::string_view kLeaseTimedOutText = "shared surface lease timed out";
inline constexpr std::string_view kConsumedHandleText = "shared surface handle is invalid or already consumed";

class ImportedGpuSurface {
 public:
  // Checks owner, adapter, handle and texture description, and acquires the
  // keyed mutex with the acquire key. The received handle is closed in every
  // case (an opened texture keeps its own reference); the descriptor is used
  // up.
  static Result<std::shared_ptr<const ImportedGpuSurface>, GpuSurfaceImportError> import(
      const platform::d3d11::Device& device, GpuSurfaceLeaseDescriptor descriptor, std::uint32_t width,
      std::uint32_t height);

  // ReleaseSync(release_key) inside a media guard; a failure is ignored.
  ~ImportedGpuSurface();
  ImportedGpuSurface(const ImportedGpuSurface&) = delete;
  ImportedGpuSurface& operator=(const ImportedGpuSurface&) = delete;

  const platform::d3d11::Device& device() const { return device_; }
  const platform::d3d11::Texture2D& texture() const { return texture_; }
  std::uint64_t acquire_key() const { return acquire_key_; }
  std::uint64_t release_key() const { return release_key_; }
  const platform::dxgi::Luid& adapter_luid() const { return adapter_luid_; }
  std::uint64_t lease_id() const { return lease_id_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t slot() const { return slot_; }

 private:
  ImportedGpuSurface() = default;
  platform::d3d11::Device device_;
  platform::d3d11::Texture2D texture_;
  platform::d3d11::KeyedMutex keyed_mutex_;
  std::uint64_t release_key_ = 0;
  std::uint64_t acquire_key_ = 0;
  platform::dxgi::Luid adapter_luid_;
  std::uint64_t lease_id_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t slot_ = 0;
};

}  // namespace ostrel::service
