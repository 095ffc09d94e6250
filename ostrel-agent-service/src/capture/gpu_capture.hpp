// The capture worker's end of the GPU frame hand-over: a ring of three
// shared keyed-mutex textures. Each desktop image is copied on the GPU into a
// free slot, which is then leased to the capture helper: the worker releases
// the slot's mutex with a key only the helper acquires (the lease's acquire
// key), and the helper releases it with the key the worker acquires next
// (the release key). Keys grow by 2 per lease. A lease the helper has not
// taken within 2 s returns to the worker; a slot the helper holds is never
// taken away. Neither side ever waits for the other.
//
// Used by the capture loop's thread only; dropping the pool closes the
// slots' shared handles.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "capture/capture_ipc.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::size_t kGpuCaptureSlots = 3;
inline constexpr std::chrono::seconds kGpuLeaseReclaimAfter{2};
// D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE.
inline constexpr std::uint32_t kGpuCaptureMiscFlags = 0x900;

enum class GpuCaptureErrorKind : std::uint8_t { kResource, kDimensionMismatch, kIpc };

struct GpuCaptureError {
  GpuCaptureErrorKind kind = GpuCaptureErrorKind::kResource;
  std::string detail;   // kResource
  CaptureIpcError ipc;  // kIpc

  static GpuCaptureError resource(std::string text);
  std::string message() const;
};

// The next lease id of this process: 1, 2, ...; never 0.
std::uint64_t take_next_lease_id();

class GpuCapturePool {
 public:
  // The slot state as keys and lease time (tests and diagnostics).
  struct SlotState {
    std::uint64_t consumer_key = 0;
    std::uint64_t producer_key = 0;
    bool leased = false;
  };

  // `helper_process` (with the right to duplicate handles into it) is
  // borrowed and must outlive the pool. `clock` times the leases; the
  // process's monotonic clock when null.
  static Result<GpuCapturePool, GpuCaptureError> create(platform::d3d11::Device device,
                                                        platform::d3d11::DeviceContext context, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t helper_pid,
                                                        platform::handles::HandleValue helper_process,
                                                        const core::MonotonicClock* clock = nullptr);
  GpuCapturePool(GpuCapturePool&&) noexcept = default;
  GpuCapturePool& operator=(GpuCapturePool&&) noexcept = default;
  ~GpuCapturePool();

  // Copies `source` (the acquired desktop image, of the pool's size) into the
  // first usable slot and leases it: the descriptor to send, or nothing when
  // all slots are leased or held.
  Result<std::optional<GpuSurfaceLeaseDescriptor>, GpuCaptureError> publish_from(
      const platform::d3d11::Texture2D& source);

  SlotState slot_state(std::size_t slot) const;
  const platform::dxgi::Luid& adapter_luid() const;
  std::uint32_t width() const;
  std::uint32_t height() const;

 private:
  struct Slot {
    platform::handles::HandleValue shared_handle = platform::handles::kNullHandle;
    std::uint64_t consumer_key = 1;
    std::uint64_t producer_key = 0;
    platform::d3d11::Texture2D texture;
    platform::d3d11::KeyedMutex keyed_mutex;
    std::optional<std::chrono::steady_clock::time_point> leased_at;
  };
  struct State {
    std::array<Slot, kGpuCaptureSlots> slots;
    platform::d3d11::Device device;
    platform::d3d11::DeviceContext context;
    platform::dxgi::Luid adapter_luid;
    platform::handles::HandleValue helper_process = platform::handles::kNullHandle;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t helper_pid = 0;
    const core::MonotonicClock* clock = nullptr;
    ~State();
  };
  explicit GpuCapturePool(std::unique_ptr<State> state) : state_(std::move(state)) {}

  // Takes slot `i` for the producer: true when its mutex is now held.
  Result<bool, GpuCaptureError> take_slot(Slot& slot, std::chrono::steady_clock::time_point now);

  std::unique_ptr<State> state_;
};

}  // namespace ostrel::service
