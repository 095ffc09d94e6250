#include "ostrel/platform/d3d11.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "d3d11_standin.hpp"
#include "fault_points.hpp"
#include "kernel_objects.hpp"

namespace ostrel::platform::d3d11 {
namespace {

using posix::Fd;

HResult injected(const char* call) {
  if (auto code = faults::take(call)) return static_cast<HResult>(*code);
  return hresult::kOk;
}

constexpr std::uint32_t kSegmentVersion = 1;
constexpr std::size_t kSegmentHeaderBytes = 4096;  // the pixels start on a page

enum MutexState : std::uint32_t { kFree = 0, kBusy = 1, kHeld = 2 };

// The head of a shared texture's segment; the same bytes in every process.
struct SegmentHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t header_bytes;
  std::uint64_t data_bytes;
  std::uint32_t width, height, mip_levels, array_size, format, sample_count, sample_quality, usage, bind_flags,
      cpu_access_flags, misc_flags;
  std::uint32_t luid_low;
  std::int32_t luid_high;
  std::uint32_t row_pitch;
  // Keyed mutex: the key of the last release, the state, and the holder.
  std::uint64_t mutex_key;
  std::uint32_t mutex_state;
  std::uint32_t mutex_holder_pid;
  std::uint64_t mutex_holder_start;
};
static_assert(sizeof(SegmentHeader) <= kSegmentHeaderBytes);
static_assert(offsetof(SegmentHeader, mutex_key) % 8 == 0);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

// Bytes of one row and the number of rows of the first level, or nothing for
// a format the stand-in does not model.
struct Layout {
  std::uint32_t row_pitch = 0;
  std::uint64_t rows = 0;
};
std::optional<Layout> layout_of(const Texture2DDesc& d) {
  switch (d.format) {
    case kFormatB8G8R8A8Unorm:
    case kFormatR8G8B8A8Unorm:
      return Layout{d.width * 4, d.height};
    case kFormatNv12:
      if (d.width % 2 != 0 || d.height % 2 != 0) return std::nullopt;
      return Layout{d.width, std::uint64_t{d.height} * 3 / 2};
    default:
      return std::nullopt;
  }
}

constexpr std::uint32_t kSharedFlags = kMiscShared | kMiscSharedKeyedMutex | kMiscSharedNtHandle;

}  // namespace

namespace detail {

struct DeviceState {
  dxgi::AdapterDesc adapter;
  std::uint32_t flags = 0;
  std::atomic<bool> multithread{false};
  std::recursive_mutex mu;

  // The lock of a protected device, else none.
  std::unique_lock<std::recursive_mutex> guard() {
    return multithread.load() ? std::unique_lock(mu) : std::unique_lock<std::recursive_mutex>();
  }
};

struct TextureState {
  Texture2DDesc desc;
  dxgi::Luid luid;
  // The device that created or opened the texture.
  std::shared_ptr<DeviceState> device;
  std::uint32_t row_pitch = 0;
  std::uint64_t data_bytes = 0;
  std::uint8_t* data = nullptr;
  std::vector<std::uint8_t> heap;  // a texture of this process only
  std::shared_ptr<void> external;  // the owner of pixels kept elsewhere
  // A shared texture: its segment file and mapping.
  Fd segment;
  void* mapping = nullptr;
  std::size_t mapping_bytes = 0;
  SegmentHeader* header = nullptr;

  TextureState() = default;
  TextureState(const TextureState&) = delete;
  TextureState& operator=(const TextureState&) = delete;
  ~TextureState() {
    if (mapping != nullptr) ::munmap(mapping, mapping_bytes);
  }

  bool map_segment(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, segment.get(), 0);
    if (p == MAP_FAILED) return false;
    mapping = p;
    mapping_bytes = bytes;
    header = static_cast<SegmentHeader*>(p);
    data = static_cast<std::uint8_t*>(p) + kSegmentHeaderBytes;
    return true;
  }
};

}  // namespace detail

using detail::DeviceState;
using detail::TextureState;

namespace {

// One attempt of AcquireSync(key, 0).
HResult try_acquire(SegmentHeader& h, std::uint64_t key) {
  std::atomic_ref<std::uint32_t> state(h.mutex_state);
  std::atomic_ref<std::uint32_t> holder_pid(h.mutex_holder_pid);
  std::atomic_ref<std::uint64_t> holder_start(h.mutex_holder_start);
  const kernel::ProcessIdentity me = kernel::self();
  std::uint32_t expected = kFree;
  if (state.compare_exchange_strong(expected, kBusy)) {
    if (std::atomic_ref<std::uint64_t>(h.mutex_key).load() != key) {
      state.store(kFree);
      return hresult::kWaitTimeout;
    }
    holder_pid.store(me.pid);
    holder_start.store(me.start_ticks);
    state.store(kHeld);
    return hresult::kOk;
  }
  if (expected == kHeld) {
    const kernel::ProcessIdentity holder{holder_pid.load(), holder_start.load()};
    if (holder != me && !kernel::alive(holder) && state.compare_exchange_strong(expected, kBusy)) {
      holder_pid.store(me.pid);
      holder_start.store(me.start_ticks);
      state.store(kHeld);
      return hresult::kWaitAbandoned;
    }
  }
  return hresult::kWaitTimeout;
}

}  // namespace

HResult KeyedMutex::acquire_sync(std::uint64_t key, std::uint32_t milliseconds) const {
  if (HResult hr = injected("IDXGIKeyedMutex::AcquireSync"); failed(hr)) return hr;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const HResult hr = try_acquire(*texture_->header, key);
    if (hr != hresult::kWaitTimeout || milliseconds == 0) return hr;
    if (milliseconds != kInfinite &&
        std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(milliseconds)) {
      return hr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HResult KeyedMutex::release_sync(std::uint64_t key) const {
  if (HResult hr = injected("IDXGIKeyedMutex::ReleaseSync"); failed(hr)) return hr;
  SegmentHeader& h = *texture_->header;
  std::atomic_ref<std::uint32_t> state(h.mutex_state);
  const kernel::ProcessIdentity me = kernel::self();
  if (std::atomic_ref<std::uint32_t>(h.mutex_holder_pid).load() != me.pid ||
      std::atomic_ref<std::uint64_t>(h.mutex_holder_start).load() != me.start_ticks) {
    return hresult::kDxgiInvalidCall;
  }
  std::uint32_t expected = kHeld;
  if (!state.compare_exchange_strong(expected, kBusy)) return hresult::kDxgiInvalidCall;
  std::atomic_ref<std::uint64_t>(h.mutex_key).store(key);
  std::atomic_ref<std::uint32_t>(h.mutex_holder_pid).store(0);
  std::atomic_ref<std::uint64_t>(h.mutex_holder_start).store(0);
  state.store(kFree);
  return hresult::kOk;
}

Texture2DDesc Texture2D::desc() const { return state_->desc; }

Result<Device, HResult> Texture2D::get_device() const {
  if (HResult hr = injected("ID3D11DeviceChild::GetDevice"); failed(hr)) return fail(hr);
  Device device;
  device.state_ = state_->device;
  return device;
}

bool Texture2D::same_object(const Texture2D& other) const { return state_ == other.state_; }

Result<KeyedMutex, HResult> Texture2D::keyed_mutex() const {
  if (HResult hr = injected("QueryInterface(IDXGIKeyedMutex)"); failed(hr)) return fail(hr);
  if ((state_->desc.misc_flags & kMiscSharedKeyedMutex) == 0 || state_->header == nullptr) {
    return fail(hresult::kNoInterface);
  }
  KeyedMutex m;
  m.texture_ = state_;
  return m;
}

Result<handles::HandleValue, HResult> Texture2D::create_shared_handle(std::uint32_t /*access*/) const {
  if (HResult hr = injected("IDXGIResource1::CreateSharedHandle"); failed(hr)) return fail(hr);
  if ((state_->desc.misc_flags & kMiscSharedNtHandle) == 0 || !state_->segment.ok()) {
    return fail(hresult::kInvalidArg);
  }
  auto handle = kernel::insert_object(state_->segment.get());
  if (!handle) return fail(hresult::from_win32(handle.error()));
  return *handle;
}

void DeviceContext::copy_resource(const Texture2D& destination, const Texture2D& source) const {
  auto lock = device_->guard();
  const TextureState& d = *destination.state_;
  const TextureState& s = *source.state_;
  if (&d == &s || d.desc.width != s.desc.width || d.desc.height != s.desc.height ||
      d.desc.format != s.desc.format) {
    return;
  }
  std::memcpy(d.data, s.data, d.data_bytes);
}

Result<MappedSubresource, HResult> DeviceContext::map(const Texture2D& texture, std::uint32_t subresource,
                                                      std::uint32_t map_type, std::uint32_t /*map_flags*/) const {
  if (HResult hr = injected("ID3D11DeviceContext::Map"); failed(hr)) return fail(hr);
  const TextureState& t = *texture.state_;
  const bool reads = map_type == kMapRead || map_type == kMapReadWrite;
  const bool writes = map_type != kMapRead;
  if (subresource != 0 || map_type < kMapRead || map_type > kMapWriteDiscard ||
      (t.desc.usage != kUsageStaging && t.desc.usage != kUsageDynamic) ||
      (reads && (t.desc.cpu_access_flags & kCpuAccessRead) == 0) ||
      (writes && (t.desc.cpu_access_flags & kCpuAccessWrite) == 0)) {
    return fail(hresult::kInvalidArg);
  }
  return MappedSubresource{t.data, t.row_pitch, static_cast<std::uint32_t>(t.data_bytes)};
}

void DeviceContext::unmap(const Texture2D& /*texture*/, std::uint32_t /*subresource*/) const {}

void DeviceContext::update_subresource(const Texture2D& destination, const void* data,
                                       std::uint32_t row_pitch) const {
  auto lock = device_->guard();
  TextureState& t = *destination.state_;
  const auto* from = static_cast<const std::uint8_t*>(data);
  const std::uint64_t rows = t.data_bytes / t.row_pitch;
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::memcpy(t.data + row * t.row_pitch, from + row * row_pitch, t.row_pitch);
  }
}

Result<Texture2D, HResult> Device::create_texture2d(const Texture2DDesc& desc, const void* initial_data,
                                                    std::uint32_t initial_row_pitch) const {
  if (HResult hr = injected("ID3D11Device::CreateTexture2D"); failed(hr)) return fail(hr);
  const auto layout = layout_of(desc);
  if (!layout || desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
      desc.mip_levels != 1 || desc.array_size != 1 || desc.sample_count != 1 || desc.sample_quality != 0 ||
      (desc.usage == kUsageImmutable && initial_data == nullptr) ||
      (desc.usage == kUsageStaging && (desc.bind_flags != 0 || desc.cpu_access_flags == 0)) ||
      ((desc.misc_flags & kSharedFlags) != 0 && desc.usage != kUsageDefault)) {
    return fail(hresult::kInvalidArg);
  }
  auto t = std::make_shared<TextureState>();
  t->desc = desc;
  t->device = state_;
  t->luid = state_->adapter.adapter_luid;
  t->row_pitch = layout->row_pitch;
  t->data_bytes = std::uint64_t{layout->row_pitch} * layout->rows;
  if ((desc.misc_flags & kSharedFlags) != 0) {
    auto fd = kernel::create_anonymous_object();
    if (!fd) return fail(hresult::kOutOfMemory);
    t->segment = std::move(fd).value();
    const std::size_t bytes = kSegmentHeaderBytes + t->data_bytes;
    if (::ftruncate(t->segment.get(), static_cast<off_t>(bytes)) != 0 || !t->map_segment(bytes)) {
      return fail(hresult::kOutOfMemory);
    }
    SegmentHeader& h = *t->header;
    std::memcpy(h.magic, kernel::kSegmentMagic, sizeof h.magic);
    h.version = kSegmentVersion;
    h.header_bytes = kSegmentHeaderBytes;
    h.data_bytes = t->data_bytes;
    h.width = desc.width;
    h.height = desc.height;
    h.mip_levels = desc.mip_levels;
    h.array_size = desc.array_size;
    h.format = desc.format;
    h.sample_count = desc.sample_count;
    h.sample_quality = desc.sample_quality;
    h.usage = desc.usage;
    h.bind_flags = desc.bind_flags;
    h.cpu_access_flags = desc.cpu_access_flags;
    h.misc_flags = desc.misc_flags;
    h.luid_low = t->luid.low_part;
    h.luid_high = t->luid.high_part;
    h.row_pitch = t->row_pitch;
    // A new keyed mutex is free under key 0.
  } else {
    t->heap.assign(t->data_bytes, 0);
    t->data = t->heap.data();
  }
  Texture2D texture;
  texture.state_ = std::move(t);
  if (initial_data != nullptr) {
    immediate_context().update_subresource(texture, initial_data,
                                           initial_row_pitch != 0 ? initial_row_pitch : layout->row_pitch);
  }
  return texture;
}

Result<Texture2D, HResult> Device::open_shared_resource1(handles::HandleValue handle) const {
  if (HResult hr = injected("ID3D11Device1::OpenSharedResource1"); failed(hr)) return fail(hr);
  auto fd = kernel::open_object(handle);
  if (!fd) return fail(hresult::kInvalidArg);
  SegmentHeader h{};
  struct stat st{};
  if (::pread(fd->get(), &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || ::fstat(fd->get(), &st) != 0 ||
      h.version != kSegmentVersion || h.header_bytes != kSegmentHeaderBytes ||
      static_cast<std::uint64_t>(st.st_size) != kSegmentHeaderBytes + h.data_bytes) {
    return fail(hresult::kInvalidArg);
  }
  if (dxgi::Luid{h.luid_low, h.luid_high} != state_->adapter.adapter_luid) return fail(hresult::kInvalidArg);
  auto t = std::make_shared<TextureState>();
  t->desc = Texture2DDesc{h.width,  h.height,     h.mip_levels, h.array_size,       h.format,    h.sample_count,
                          h.sample_quality, h.usage, h.bind_flags, h.cpu_access_flags, h.misc_flags};
  const auto layout = layout_of(t->desc);
  if (!layout || std::uint64_t{layout->row_pitch} * layout->rows != h.data_bytes || layout->row_pitch != h.row_pitch) {
    return fail(hresult::kInvalidArg);
  }
  t->device = state_;
  t->luid = state_->adapter.adapter_luid;
  t->row_pitch = h.row_pitch;
  t->data_bytes = h.data_bytes;
  t->segment = std::move(fd).value();
  if (!t->map_segment(static_cast<std::size_t>(st.st_size))) return fail(hresult::kOutOfMemory);
  Texture2D texture;
  texture.state_ = std::move(t);
  return texture;
}

DeviceContext Device::immediate_context() const {
  DeviceContext c;
  c.device_ = state_;
  return c;
}

Result<dxgi::Adapter, HResult> Device::get_adapter() const {
  if (HResult hr = injected("IDXGIDevice::GetAdapter"); failed(hr)) return fail(hr);
  return dxgi::Adapter(state_->adapter);
}

bool Device::same_object(const Device& other) const { return state_ == other.state_; }

bool Device::set_multithread_protected(bool protect) const { return state_->multithread.exchange(protect); }
bool Device::get_multithread_protected() const { return state_->multithread.load(); }
std::uint32_t Device::creation_flags() const { return state_->flags; }

namespace detail {

Texture2D StandinAccess::wrap_external(const Device& device, const Texture2DDesc& desc, std::uint8_t* data,
                                       std::shared_ptr<void> owner) {
  auto t = std::make_shared<TextureState>();
  t->desc = desc;
  t->luid = device.state_->adapter.adapter_luid;
  const auto layout = layout_of(desc);
  t->row_pitch = layout ? layout->row_pitch : desc.width * 4;
  t->data_bytes = layout ? std::uint64_t{layout->row_pitch} * layout->rows : 0;
  t->data = data;
  t->external = std::move(owner);
  Texture2D texture;
  texture.state_ = std::move(t);
  return texture;
}


}  // namespace detail

Result<Device, HResult> create_device(const dxgi::Adapter* adapter, std::uint32_t driver_type,
                                      std::uint32_t flags) {
  if (HResult hr = injected("D3D11CreateDevice"); failed(hr)) return fail(hr);
  dxgi::AdapterDesc desc;
  if (adapter != nullptr) {
    if (driver_type != kDriverTypeUnknown) return fail(hresult::kInvalidArg);
    auto d = adapter->get_desc1();
    if (!d) return fail(d.error());
    desc = std::move(d).value();
  } else {
    if (driver_type != kDriverTypeHardware) return fail(hresult::kInvalidArg);
    bool found = false;
    for (const dxgi::AdapterDesc& a : dxgi::adapters()) {
      if ((a.flags & dxgi::kAdapterFlagSoftware) == 0) {
        desc = a;
        found = true;
        break;
      }
    }
    if (!found) return fail(hresult::kDxgiUnsupported);
  }
  if ((flags & kCreateDeviceVideoSupport) != 0 && (desc.flags & dxgi::kAdapterFlagSoftware) != 0) {
    return fail(hresult::kDxgiUnsupported);
  }
  auto state = std::make_shared<DeviceState>();
  state->adapter = std::move(desc);
  state->flags = flags;
  Device device;
  device.state_ = std::move(state);
  return device;
}

}  // namespace ostrel::platform::d3d11
