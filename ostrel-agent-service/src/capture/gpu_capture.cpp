#include "capture/gpu_capture.hpp"

#include <atomic>
#include <limits>

#include "capture/gpu_surface.hpp"

namespace ostrel::service {
namespace {

namespace d3d11 = platform::d3d11;
namespace handles = platform::handles;
using platform::HResult;

constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint64_t>::max();

std::atomic<std::uint64_t> g_next_lease_id{1};

GpuCaptureError call_failed(std::string_view name, HResult hr) {
  return GpuCaptureError::resource(std::string(name) + ": " + platform::windows_error_text(hr));
}

}  // namespace

GpuCaptureError GpuCaptureError::resource(std::string text) {
  GpuCaptureError e;
  e.kind = GpuCaptureErrorKind::kResource;
  e.detail = std::move(text);
  return e;
}

std::string GpuCaptureError::message() const {
  switch (kind) {
    case GpuCaptureErrorKind::kResource: return "D3D11 shared capture resource setup failed: " + detail;
    case GpuCaptureErrorKind::kDimensionMismatch: return "shared capture dimensions do not match the active output";
    case GpuCaptureErrorKind::kIpc: return ipc.message();
  }
  return {};
}

std::uint64_t take_next_lease_id() {
  const std::uint64_t id = g_next_lease_id.fetch_add(1);
  return id == 0 ? 1 : id;
}

GpuCapturePool::State::~State() {
  for (Slot& slot : slots) {
    if (slot.shared_handle != handles::kNullHandle) (void)handles::close_handle(slot.shared_handle);
  }
}

GpuCapturePool::~GpuCapturePool() = default;

Result<GpuCapturePool, GpuCaptureError> GpuCapturePool::create(d3d11::Device device, d3d11::DeviceContext context,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t helper_pid,
                                                               handles::HandleValue helper_process,
                                                               const core::MonotonicClock* clock) {
  if (helper_pid == 0 || height == 0 || width == 0 || helper_process == handles::kNullHandle) {
    return fail(GpuCaptureError{GpuCaptureErrorKind::kDimensionMismatch});
  }
  auto adapter = device.get_adapter();
  if (!adapter) return fail(call_failed("GetAdapter", adapter.error()));
  auto desc = adapter->get_desc1();
  if (!desc) return fail(call_failed("GetDesc adapter", desc.error()));

  auto state = std::make_unique<State>();
  state->device = std::move(device);
  state->context = std::move(context);
  state->adapter_luid = desc->adapter_luid;
  state->helper_process = helper_process;
  state->width = width;
  state->height = height;
  state->helper_pid = helper_pid;
  state->clock = clock != nullptr ? clock : core::system_clocks().monotonic;

  d3d11::Texture2DDesc slot_desc;
  slot_desc.width = width;
  slot_desc.height = height;
  slot_desc.format = d3d11::kFormatB8G8R8A8Unorm;
  slot_desc.usage = d3d11::kUsageDefault;
  slot_desc.misc_flags = kGpuCaptureMiscFlags;
  // A failure drops `state`, which closes the handles made so far.
  for (Slot& slot : state->slots) {
    auto texture = state->device.create_texture2d(slot_desc);
    if (!texture) return fail(call_failed("CreateTexture2D shared ring", texture.error()));
    auto mutex = texture->keyed_mutex();
    if (!mutex) return fail(call_failed("IDXGIKeyedMutex query", mutex.error()));
    auto handle = texture->create_shared_handle(d3d11::kSharedResourceRead | d3d11::kSharedResourceWrite);
    if (!handle) return fail(call_failed("CreateSharedHandle", handle.error()));
    if (*handle == handles::kNullHandle) {
      return fail(GpuCaptureError::resource("CreateSharedHandle returned a null handle"));
    }
    slot.shared_handle = *handle;
    slot.texture = std::move(texture).value();
    slot.keyed_mutex = std::move(mutex).value();
  }
  return GpuCapturePool(std::move(state));
}

Result<bool, GpuCaptureError> GpuCapturePool::take_slot(Slot& slot, std::chrono::steady_clock::time_point now) {
  auto acquired = try_acquire_keyed_mutex(slot.keyed_mutex, slot.producer_key);
  if (!acquired) return fail(GpuCaptureError::resource(std::move(acquired).error()));
  if (*acquired) return true;
  if (!slot.leased_at || now - *slot.leased_at < kGpuLeaseReclaimAfter) return false;

  // A stale lease: reclaim it unless the helper took it.
  auto reclaimed = try_acquire_keyed_mutex(slot.keyed_mutex, slot.consumer_key);
  if (!reclaimed) return fail(GpuCaptureError::resource(std::move(reclaimed).error()));
  if (!*reclaimed) return false;
  if (slot.producer_key == kMaxKey) return fail(GpuCaptureError::resource("keyed mutex lease key exhausted"));
  if (const HResult hr = slot.keyed_mutex.release_sync(slot.producer_key); platform::failed(hr)) {
    return fail(GpuCaptureError::resource(keyed_mutex_release_failure(hr)));
  }
  slot.consumer_key = slot.producer_key + 1;
  slot.leased_at.reset();
  auto again = try_acquire_keyed_mutex(slot.keyed_mutex, slot.producer_key);
  if (!again) return fail(GpuCaptureError::resource(std::move(again).error()));
  return *again;
}

Result<std::optional<GpuSurfaceLeaseDescriptor>, GpuCaptureError> GpuCapturePool::publish_from(
    const d3d11::Texture2D& source) {
  State& s = *state_;
  const d3d11::Texture2DDesc source_desc = source.desc();
  if (source_desc.width != s.width || source_desc.height != s.height) {
    return fail(GpuCaptureError{GpuCaptureErrorKind::kDimensionMismatch});
  }
  const auto now = s.clock->now();
  for (std::uint32_t index = 0; index < kGpuCaptureSlots; ++index) {
    Slot& slot = s.slots[index];
    auto taken = take_slot(slot, now);
    if (!taken) return fail(std::move(taken).error());
    if (!*taken) continue;

    const std::uint64_t c = slot.producer_key;
    s.context.copy_resource(slot.texture, source);
    if (c > kMaxKey - 2) return fail(GpuCaptureError::resource("keyed mutex lease key exhausted"));
    if (const HResult hr = slot.keyed_mutex.release_sync(c + 1); platform::failed(hr)) {
      return fail(GpuCaptureError::resource(keyed_mutex_release_failure(hr)));
    }
    auto duplicated = handles::duplicate_handle(handles::kCurrentProcess, slot.shared_handle, s.helper_process, 0,
                                                false, handles::kDuplicateSameAccess);
    if (!duplicated || *duplicated == handles::kNullHandle) {
      // Take the slot back so that the next image can use it.
      auto back = try_acquire_keyed_mutex(slot.keyed_mutex, c + 1);
      if (back && *back) {
        (void)slot.keyed_mutex.release_sync(c + 2);
        slot.consumer_key = c + 3;
        slot.producer_key = c + 2;
        slot.leased_at.reset();
      }
      return fail(GpuCaptureError::resource("DuplicateHandle into helper failed"));
    }
    slot.consumer_key = c + 1;
    slot.producer_key = c + 2;
    slot.leased_at = now;
    auto lease = GpuSurfaceLeaseDescriptor::for_transfer_owned(take_next_lease_id(), *duplicated, s.helper_pid,
                                                               s.helper_process, index, s.adapter_luid, c + 1, c + 2);
    if (!lease) {
      GpuCaptureError e;
      e.kind = GpuCaptureErrorKind::kIpc;
      e.ipc = std::move(lease).error();
      return fail(std::move(e));
    }
    return std::optional<GpuSurfaceLeaseDescriptor>(std::move(lease).value());
  }
  return std::optional<GpuSurfaceLeaseDescriptor>();
}

GpuCapturePool::SlotState GpuCapturePool::slot_state(std::size_t slot) const {
  const Slot& s = state_->slots.at(slot);
  return SlotState{s.consumer_key, s.producer_key, s.leased_at.has_value()};
}

const platform::dxgi::Luid& GpuCapturePool::adapter_luid() const { return state_->adapter_luid; }
std::uint32_t GpuCapturePool::width() const { return state_->width; }
std::uint32_t GpuCapturePool::height() const { return state_->height; }

}  // namespace ostrel::service
