#include "capture/capture_ipc.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/encoding.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::service {
namespace {

namespace handles = platform::handles;
using Kind = CaptureIpcErrorKind;

constexpr char kFrameMagic[8] = {'O', 'S', 'T', 'R', 'C', 'A', 'P', '1'};
constexpr char kDemandMagic[8] = {'O', 'S', 'T', 'R', 'D', 'E', 'M', '1'};
constexpr std::uint32_t kMaxHeaderWidth = 0x3FFFFFFF;
constexpr std::uint64_t kMaxPixelBytes = 8'294'400;

// Little-endian fields at fixed offsets.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_rect(std::uint8_t* p, const DesktopBounds& r) {
  put32(p, static_cast<std::uint32_t>(r.left));
  put32(p + 4, static_cast<std::uint32_t>(r.top));
  put32(p + 8, static_cast<std::uint32_t>(r.right));
  put32(p + 12, static_cast<std::uint32_t>(r.bottom));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
DesktopBounds get_rect(const std::uint8_t* p) {
  return DesktopBounds{static_cast<std::int32_t>(get32(p)), static_cast<std::int32_t>(get32(p + 4)),
                       static_cast<std::int32_t>(get32(p + 8)), static_cast<std::int32_t>(get32(p + 12))};
}
bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool inside(const DesktopBounds& inner, const DesktopBounds& outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

bool valid_timing(const CaptureTimingTag& t) {
  return t.qpf != 0 && t.scheduled_qpc != 0 && t.scheduled_qpc <= t.capture_start_qpc &&
         t.capture_start_qpc <= t.capture_ready_qpc;
}

// The frame inside a CPU payload, or nothing for a lease.
struct PixelFacts {
  std::uint64_t sequence;
  std::uint32_t width;
  std::uint32_t height;
  std::size_t bytes;
};
std::optional<PixelFacts> pixel_facts(const CapturePayload& payload) {
  if (const auto* s = std::get_if<SharedFrame>(&payload)) {
    return PixelFacts{(*s)->sequence(), (*s)->width(), (*s)->height(), (*s)->bgra().size()};
  }
  if (const auto* r = std::get_if<RawBgraFrame>(&payload)) {
    return PixelFacts{r->sequence(), r->width(), r->height(), r->pixels().size()};
  }
  return std::nullopt;
}
std::span<const std::uint8_t> pixel_bytes(const CapturePayload& payload) {
  if (const auto* s = std::get_if<SharedFrame>(&payload)) return (*s)->bgra();
  if (const auto* r = std::get_if<RawBgraFrame>(&payload)) return r->pixels();
  return {};
}

// The checks both acceptance forms share, with the effective region.
Status<CaptureIpcError> validate_context(const CaptureFrame& frame, const CaptureWorkerDemand& demand,
                                         const std::optional<DesktopBounds>& region, std::uint32_t session_id,
                                         std::string_view desktop_name) {
  if (!demand.enabled || frame.generation != demand.generation || frame.epoch != demand.epoch ||
      frame.view_revision != demand.view_revision) {
    return fail(Kind::kDemandMismatch);
  }
  const DesktopBounds& wanted = region ? *region : frame.source_rect;
  if (frame.desktop_bounds != wanted || frame.capture_revision != demand.capture_revision) {
    return fail(Kind::kDemandMismatch);
  }
  if (frame.session_id != session_id || !core::encoding::equals_ignoring_ascii_case(frame.desktop_name, desktop_name)) {
    return fail(Kind::kContextMismatch);
  }
  if (auto s = validate_source_contains_desktop(frame.desktop_bounds, frame.source_rect); !s) return s;
  if (const auto facts = pixel_facts(frame.payload)) {
    if (demand.gpu_output || facts->sequence != frame.sequence || facts->width != frame.width ||
        facts->height != frame.height) {
      return fail(Kind::kInvalidOutputMode);
    }
    return {};
  }
  if (!demand.gpu_output) return fail(Kind::kInvalidOutputMode);
  if (!valid_gpu_lease(std::get<GpuSurfaceLeaseDescriptor>(frame.payload))) return fail(Kind::kInvalidGpuLease);
  return {};
}

}  // namespace

bool large_rectangle_ok(const DesktopBounds& r) { return valid_composite_bounds(r); }
bool demand_rectangle_ok(const DesktopBounds& r) { return is_valid_source(r); }

CaptureIpcError CaptureIpcError::io(std::string text) {
  CaptureIpcError e(Kind::kIo);
  e.io_text = std::move(text);
  return e;
}

std::string CaptureIpcError::message() const {
  switch (kind) {
    case Kind::kTruncated: return "capture IPC packet is truncated";
    case Kind::kInvalidLength: return "capture IPC packet length is invalid";
    case Kind::kUnsupportedVersion: return "capture IPC magic or protocol version is unsupported";
    case Kind::kZeroGeneration: return "capture generation id must be nonzero";
    case Kind::kInvalidDesktopName: return "capture desktop name is empty, too long, or contains a NUL";
    case Kind::kInvalidDimensions: return "capture frame dimensions or stride are invalid";
    case Kind::kPayloadLengthMismatch: return "capture pixel payload length does not match dimensions";
    case Kind::kDemandFpsOutOfRange: return "capture demand FPS is out of range";
    case Kind::kInvalidDemand: return "capture demand enabled flag is invalid";
    case Kind::kInvalidOutputMode: return "capture output mode or tagged payload is invalid";
    case Kind::kInvalidGpuLease: return "GPU surface lease metadata is invalid or exceeds the bounded pool";
    case Kind::kDemandMismatch: return "capture frame does not match the active worker demand";
    case Kind::kContextMismatch: return "capture frame belongs to a different desktop or console session";
    case Kind::kIo: return "capture IPC I/O failed: " + io_text;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Handle owner and lease hand-over

namespace {

bool closable(handles::HandleValue h) { return h != handles::kNullHandle && h != handles::kInvalidHandleValue; }

// Closes `handle` inside the process of `process` (DuplicateHandle with
// DUPLICATE_CLOSE_SOURCE, then the temporary copy here).
void close_in_process(handles::HandleValue process, handles::HandleValue handle) {
  if (!closable(handle) || !closable(process)) return;
  auto temporary =
      handles::duplicate_handle(process, handle, handles::kCurrentProcess, 0, false, handles::kDuplicateCloseSource);
  if (temporary.ok() && closable(*temporary)) (void)handles::close_handle(*temporary);
}

}  // namespace

std::shared_ptr<RemoteHandleOwner> RemoteHandleOwner::local(handles::HandleValue handle) {
  std::shared_ptr<RemoteHandleOwner> owner(new RemoteHandleOwner);
  owner->handle_ = handle;
  return owner;
}

std::shared_ptr<RemoteHandleOwner> RemoteHandleOwner::remote(handles::HandleValue remote_handle,
                                                             handles::HandleValue process) {
  std::shared_ptr<RemoteHandleOwner> owner(new RemoteHandleOwner);
  owner->remote_ = true;
  owner->handle_ = remote_handle;
  owner->process_ = process;
  return owner;
}

RemoteHandleOwner::~RemoteHandleOwner() { close_locked(); }

bool RemoteHandleOwner::is_remote() const {
  std::lock_guard lock(mu_);
  return remote_;
}

handles::HandleValue RemoteHandleOwner::handle() const {
  std::lock_guard lock(mu_);
  return handle_;
}

void RemoteHandleOwner::release_remote() {
  std::lock_guard lock(mu_);
  if (!remote_) return;
  handle_ = handles::kNullHandle;
  if (closable(process_)) (void)handles::close_handle(process_);
  process_ = handles::kNullHandle;
}

void RemoteHandleOwner::close_now() {
  std::lock_guard lock(mu_);
  close_locked();
}

void RemoteHandleOwner::close_locked() {
  if (remote_) {
    close_in_process(process_, handle_);
    if (closable(process_)) (void)handles::close_handle(process_);
    process_ = handles::kNullHandle;
  } else if (closable(handle_)) {
    (void)handles::close_handle(handle_);
  }
  handle_ = handles::kNullHandle;
}

bool valid_gpu_lease(const GpuSurfaceLeaseDescriptor& l) {
  return l.lease_id != 0 && l.wire_handle_value() != 0 && l.owner_pid != 0 && l.slot <= kMaxGpuLeaseSlot &&
         l.acquire_key != l.release_key && (l.adapter_luid.low_part != 0 || l.adapter_luid.high_part != 0);
}

Result<GpuSurfaceLeaseDescriptor, CaptureIpcError> GpuSurfaceLeaseDescriptor::for_transfer_owned(
    std::uint64_t lease_id, handles::HandleValue handle_value, std::uint32_t owner_pid,
    handles::HandleValue helper_process, std::uint32_t slot, platform::dxgi::Luid adapter_luid,
    std::uint64_t acquire_key, std::uint64_t release_key) {
  auto retained = handles::duplicate_handle(handles::kCurrentProcess, helper_process, handles::kCurrentProcess, 0,
                                            false, handles::kDuplicateSameAccess);
  if (!retained) {
    // Without a retained process handle no owner can close the helper's copy
    // later; close it now through the borrowed one so it does not leak there.
    close_in_process(helper_process, handle_value);
    return fail(CaptureIpcError::io("could not retain helper process handle"));
  }
  GpuSurfaceLeaseDescriptor d{lease_id,    handle_value, adapter_luid, acquire_key,
                              release_key, owner_pid,    slot,         RemoteHandleOwner::remote(handle_value, *retained)};
  if (!valid_gpu_lease(d) || owner_pid == platform::current_process_id()) {
    return fail(Kind::kInvalidGpuLease);  // dropping `d` closes the helper's handle
  }
  return d;
}

GpuSurfaceLeaseDescriptor GpuSurfaceLeaseDescriptor::received(std::uint64_t lease_id, std::uint64_t handle_value,
                                                              platform::dxgi::Luid adapter_luid,
                                                              std::uint64_t acquire_key, std::uint64_t release_key,
                                                              std::uint32_t owner_pid, std::uint32_t slot) {
  return GpuSurfaceLeaseDescriptor{lease_id,    handle_value, adapter_luid, acquire_key,
                                   release_key, owner_pid,    slot,         RemoteHandleOwner::local(handle_value)};
}

void GpuSurfaceLeaseDescriptor::mark_transfer_sent() const {
  if (owner) owner->release_remote();
}

void GpuSurfaceLeaseDescriptor::abandon_transfer() const {
  if (owner && owner->is_remote()) owner->close_now();
}

std::uint64_t GpuSurfaceLeaseDescriptor::helper_handle_value() const {
  return owner ? owner->handle() : handle_value;
}

void GpuSurfaceLeaseDescriptor::close_received_handle() const {
  if (owner && !owner->is_remote()) owner->close_now();
}

std::uint64_t GpuSurfaceLeaseDescriptor::wire_handle_value() const {
  if (owner && owner->is_remote()) {
    if (const auto h = owner->handle(); h != 0) return h;
  }
  return handle_value;
}

// ---------------------------------------------------------------------------
// Frame header

Status<CaptureIpcError> validate_desktop_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCaptureDesktopNameBytes || name.find('\0') != std::string_view::npos) {
    return fail(Kind::kInvalidDesktopName);
  }
  return {};
}

Result<CaptureFrameHeaderBytes, CaptureIpcError> capture_header(const CaptureFrame& f) {
  if (f.generation == 0 || f.epoch == 0) return fail(Kind::kZeroGeneration);
  if (auto s = validate_desktop_name(f.desktop_name); !s) return fail(s.error());
  if (!large_rectangle_ok(f.desktop_bounds) || !large_rectangle_ok(f.source_rect)) {
    return fail(Kind::kInvalidDimensions);
  }
  if (!inside(f.desktop_bounds, f.source_rect)) return fail(Kind::kContextMismatch);
  if (f.width > kMaxHeaderWidth || f.height < 1 || f.height > kMaxFrameHeight || f.width < 1 ||
      f.width > kMaxFrameWidth || std::uint64_t{4} * f.width * f.height > kMaxPixelBytes) {
    return fail(Kind::kInvalidDimensions);
  }
  const auto* lease = std::get_if<GpuSurfaceLeaseDescriptor>(&f.payload);
  if (const auto facts = pixel_facts(f.payload)) {
    if (facts->width != f.width || facts->height != f.height || facts->sequence != f.sequence) {
      return fail(Kind::kInvalidDimensions);
    }
    if (facts->bytes != std::size_t{4} * f.width * f.height) return fail(Kind::kPayloadLengthMismatch);
  } else if (!valid_gpu_lease(*lease)) {
    return fail(Kind::kInvalidGpuLease);
  }
  if (f.timing && !valid_timing(*f.timing)) return fail(Kind::kUnsupportedVersion);
  if (f.backend != CaptureBackend::kDesktopDuplication && f.backend != CaptureBackend::kGdi) {
    return fail(Kind::kInvalidOutputMode);
  }

  CaptureFrameHeaderBytes h{};
  std::uint8_t* p = h.data();
  std::memcpy(p, kFrameMagic, 8);
  put32(p + 8, kCaptureFrameVersion);
  put32(p + 12, lease ? kPayloadKindGpuLease : kPayloadKindCpu);
  put64(p + 16, f.generation);
  put64(p + 24, f.epoch);
  put64(p + 32, f.capture_revision);
  put64(p + 40, f.sequence);
  put64(p + 48, f.captured_at_us);
  put32(p + 56, f.session_id);
  put_rect(p + 60, f.source_rect);
  put32(p + 76, f.width);
  put32(p + 80, f.height);
  put32(p + 84, 4 * f.width);
  put32(p + 88, static_cast<std::uint32_t>(f.desktop_name.size()));
  put32(p + 92, lease ? 0 : 4 * f.width * f.height);
  if (lease) {
    put32(p + 96, lease->adapter_luid.low_part);
    put32(p + 100, static_cast<std::uint32_t>(lease->adapter_luid.high_part));
    put64(p + 104, lease->lease_id);
    put64(p + 112, lease->wire_handle_value());
    put32(p + 120, lease->owner_pid);
    put32(p + 124, lease->slot);
    put64(p + 128, lease->acquire_key);
    put64(p + 136, lease->release_key);
  }
  put32(p + 144, static_cast<std::uint32_t>(f.backend));
  if (f.timing) {
    put32(p + 148, 1);
    put64(p + 152, f.timing->qpf);
    put64(p + 160, f.timing->scheduled_qpc);
    put64(p + 168, f.timing->capture_start_qpc);
    put64(p + 176, f.timing->capture_ready_qpc);
  }
  put64(p + 184, f.view_revision);
  put_rect(p + 192, f.desktop_bounds);
  return h;
}

Result<CaptureFrameHeader, CaptureIpcError> parse_header(std::span<const std::uint8_t, kCaptureFrameHeaderBytes> bytes) {
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, kFrameMagic, 8) != 0 || get32(p + 8) != kCaptureFrameVersion) {
    return fail(Kind::kUnsupportedVersion);
  }
  CaptureFrameHeader h;
  h.payload_kind = get32(p + 12);
  if (h.payload_kind != kPayloadKindCpu && h.payload_kind != kPayloadKindGpuLease) {
    return fail(Kind::kInvalidOutputMode);
  }
  h.generation = get64(p + 16);
  h.epoch = get64(p + 24);
  if (h.generation == 0 || h.epoch == 0) return fail(Kind::kZeroGeneration);
  h.capture_revision = get64(p + 32);
  h.sequence = get64(p + 40);
  h.captured_at_us = get64(p + 48);
  h.session_id = get32(p + 56);
  h.source_rect = get_rect(p + 60);
  h.width = get32(p + 76);
  h.height = get32(p + 80);
  h.stride = get32(p + 84);
  h.desktop_name_len = get32(p + 88);
  h.payload_len = get32(p + 92);
  h.view_revision = get64(p + 184);
  h.desktop_bounds = get_rect(p + 192);
  if (h.width > kMaxHeaderWidth || h.stride != 4 * h.width || h.width < 1 || h.width > kMaxFrameWidth ||
      h.height < 1 || h.height > kMaxFrameHeight) {
    return fail(Kind::kInvalidDimensions);
  }
  if (!large_rectangle_ok(h.desktop_bounds) || !large_rectangle_ok(h.source_rect)) {
    return fail(Kind::kInvalidDimensions);
  }
  if (!inside(h.desktop_bounds, h.source_rect)) return fail(Kind::kContextMismatch);
  const std::uint64_t pixel_bytes = std::uint64_t{h.stride} * h.height;
  if (pixel_bytes > kMaxPixelBytes) return fail(Kind::kInvalidDimensions);
  const bool is_lease = h.payload_kind == kPayloadKindGpuLease;
  if (h.payload_len != (is_lease ? 0 : pixel_bytes)) return fail(Kind::kPayloadLengthMismatch);
  if (h.desktop_name_len < 1 || h.desktop_name_len > kMaxCaptureDesktopNameBytes) {
    return fail(Kind::kInvalidDesktopName);
  }
  if (kCaptureFrameHeaderBytes + std::uint64_t{h.desktop_name_len} + h.payload_len > kMaxCaptureFramePacketBytes) {
    return fail(Kind::kInvalidLength);
  }
  if (is_lease) {
    const GpuSurfaceLeaseDescriptor fields{get64(p + 104),
                                           get64(p + 112),
                                           {get32(p + 96), static_cast<std::int32_t>(get32(p + 100))},
                                           get64(p + 128),
                                           get64(p + 136),
                                           get32(p + 120),
                                           get32(p + 124),
                                           nullptr};
    // Only a lease that keeps the rule is taken to own a handle of ours.
    if (!valid_gpu_lease(fields)) return fail(Kind::kInvalidGpuLease);
    h.lease = GpuSurfaceLeaseDescriptor::received(fields.lease_id, fields.handle_value, fields.adapter_luid,
                                                  fields.acquire_key, fields.release_key, fields.owner_pid,
                                                  fields.slot);
  } else if (!all_zero(p + 96, 48)) {
    return fail(Kind::kInvalidGpuLease);
  }
  const std::uint32_t backend = get32(p + 144);
  if (backend != 1 && backend != 2) return fail(Kind::kInvalidOutputMode);
  h.backend = static_cast<CaptureBackend>(backend);
  const std::uint32_t tagged = get32(p + 148);
  const CaptureTimingTag tag{get64(p + 152), get64(p + 160), get64(p + 168), get64(p + 176)};
  if (tagged == 0) {
    if (!all_zero(p + 152, 32)) return fail(Kind::kUnsupportedVersion);
  } else if (tagged == 1 && valid_timing(tag)) {
    h.timing = tag;
  } else {
    return fail(Kind::kUnsupportedVersion);
  }
  return h;
}

// ---------------------------------------------------------------------------
// Demand packet

Result<CaptureDemandBytes, CaptureIpcError> encode_capture_worker_demand(const CaptureWorkerDemand& d) {
  if (d.generation == 0 || d.epoch == 0 || d.bounds_count > kMaxDemandBounds || d.view_mode > kViewModeComposite ||
      (d.view_revision == 0) != (d.view_mode == kViewModePrimary)) {
    return fail(Kind::kZeroGeneration);
  }
  if (d.fps < 1 || d.fps > kMaxDemandFps) return fail(Kind::kDemandFpsOutOfRange);
  CaptureDemandBytes b{};
  std::uint8_t* p = b.data();
  std::memcpy(p, kDemandMagic, 8);
  put32(p + 8, kCaptureDemandVersion);
  put64(p + 12, d.generation);
  put64(p + 20, d.epoch);
  put32(p + 28, d.enabled ? 1 : 0);
  put32(p + 32, d.fps);
  put64(p + 36, d.capture_revision);
  put32(p + 44, d.gpu_output ? 1 : 0);
  put64(p + 48, d.view_revision);
  if (d.region_present) {
    put_rect(p + 56, d.region);
    put32(p + 72, d.region_output_width);
    put32(p + 76, d.region_output_height);
  }
  p[80] = d.view_mode;
  p[81] = d.bounds_count;
  for (std::size_t i = 0; i < kMaxDemandBounds; ++i) put_rect(p + 88 + 16 * i, d.bounds[i]);
  auto check = decode_capture_worker_demand(b);
  if (!check) return fail(std::move(check).error());
  return b;
}

Result<CaptureWorkerDemand, CaptureIpcError> decode_capture_worker_demand(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kCaptureDemandBytes) return fail(Kind::kUnsupportedVersion);
  const std::uint8_t* p = bytes.data();
  if (std::memcmp(p, kDemandMagic, 8) != 0 || get32(p + 8) != kCaptureDemandVersion) {
    return fail(Kind::kUnsupportedVersion);
  }
  CaptureWorkerDemand d;
  d.generation = get64(p + 12);
  if (d.generation == 0) return fail(Kind::kZeroGeneration);
  d.epoch = get64(p + 20);
  if (d.epoch == 0) return fail(Kind::kZeroGeneration);
  const std::uint32_t enabled = get32(p + 28);
  if (enabled > 1) return fail(Kind::kInvalidDemand);
  d.enabled = enabled == 1;
  d.fps = get32(p + 32);
  if (d.fps < 1 || d.fps > kMaxDemandFps) return fail(Kind::kDemandFpsOutOfRange);
  d.capture_revision = get64(p + 36);
  const std::uint32_t gpu = get32(p + 44);
  if (gpu > 1) return fail(Kind::kInvalidOutputMode);
  d.gpu_output = gpu == 1;
  d.view_revision = get64(p + 48);
  d.view_mode = p[80];
  d.bounds_count = p[81];
  if (d.bounds_count > kMaxDemandBounds || d.view_mode > kViewModeComposite || !all_zero(p + 82, 6) ||
      (d.view_revision != 0) != (d.view_mode != kViewModePrimary)) {
    return fail(Kind::kInvalidDemand);
  }
  for (std::size_t i = 0; i < kMaxDemandBounds; ++i) {
    const std::uint8_t* e = p + 88 + 16 * i;
    d.bounds[i] = get_rect(e);
    if (i < d.bounds_count) {
      if (!demand_rectangle_ok(d.bounds[i])) return fail(Kind::kInvalidDimensions);
    } else if (!all_zero(e, 16)) {
      return fail(Kind::kInvalidDemand);
    }
  }
  d.region_present = !all_zero(p + 56, 16) && d.view_revision != 0;
  if (d.region_present) {
    d.region = get_rect(p + 56);
    d.region_output_width = get32(p + 72);
    d.region_output_height = get32(p + 76);
    if (!large_rectangle_ok(d.region) || d.region_output_width < 1 || d.region_output_width > kMaxFrameWidth ||
        d.region_output_height < 1 || d.region_output_height > kMaxFrameHeight) {
      return fail(Kind::kInvalidDimensions);
    }
  } else if (!all_zero(p + 56, 24) || (d.view_revision != 0 && d.enabled) || d.bounds_count != 0) {
    return fail(Kind::kInvalidDemand);
  }
  if (d.region_present) {
    if (d.view_mode == kViewModeSingle) {
      if (d.bounds_count != 1 || d.bounds[0] != d.region) return fail(Kind::kInvalidDemand);
    } else if (d.view_mode == kViewModeComposite) {
      if (d.bounds_count < 1 || d.bounds_count > kMaxCompositeDemandBounds) return fail(Kind::kInvalidDemand);
      DesktopBounds u = d.bounds[0];
      for (std::size_t i = 1; i < d.bounds_count; ++i) {
        u.left = std::min(u.left, d.bounds[i].left);
        u.top = std::min(u.top, d.bounds[i].top);
        u.right = std::max(u.right, d.bounds[i].right);
        u.bottom = std::max(u.bottom, d.bounds[i].bottom);
      }
      if (u != d.region) return fail(Kind::kInvalidDemand);
    } else {
      return fail(Kind::kInvalidDemand);
    }
  }
  return d;
}

// ---------------------------------------------------------------------------
// Pipe I/O

Status<CaptureIpcError> read_exact(platform::PipeHandle& pipe, std::uint8_t* buffer, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = pipe.read(reinterpret_cast<char*>(buffer + done), n - done);
    if (!got) return fail(CaptureIpcError::io(got.error().text()));
    if (*got == 0) return fail(Kind::kTruncated);
    done += *got;
  }
  return {};
}

Status<CaptureIpcError> write_capture_frame(platform::PipeHandle& pipe, const CaptureFrame& frame) {
  const auto started = std::chrono::steady_clock::now();
  const auto* lease = std::get_if<GpuSurfaceLeaseDescriptor>(&frame.payload);
  const auto settle = [&](Status<CaptureIpcError> outcome) {
    if (lease) {
      if (outcome.ok()) {
        lease->mark_transfer_sent();
      } else {
        lease->abandon_transfer();
      }
    }
    frame_diagnostics::record(frame_diagnostics::Stage::kCaptureIpcWrite, std::chrono::steady_clock::now() - started);
    return outcome;
  };
  auto header = capture_header(frame);
  if (!header) return settle(fail(std::move(header).error()));
  std::string head(reinterpret_cast<const char*>(header->data()), header->size());
  head += frame.desktop_name;
  if (auto s = pipe.write_all(head); !s) return settle(fail(CaptureIpcError::io(s.error().text())));
  if (!lease) {
    const auto pixels = pixel_bytes(frame.payload);
    auto s = pipe.write_all(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
    if (!s) return settle(fail(CaptureIpcError::io(s.error().text())));
  }
  return settle({});
}

Status<CaptureIpcError> write_capture_worker_demand(platform::PipeHandle& pipe, const CaptureWorkerDemand& demand) {
  auto bytes = encode_capture_worker_demand(demand);
  if (!bytes) return fail(std::move(bytes).error());
  if (auto s = pipe.write_all(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())); !s) {
    return fail(CaptureIpcError::io(s.error().text()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Acceptance

Status<CaptureIpcError> validate_source_contains_desktop(const DesktopBounds& desktop_bounds,
                                                         const DesktopBounds& source_rect) {
  if (!large_rectangle_ok(source_rect)) return fail(Kind::kInvalidDimensions);
  if (!inside(desktop_bounds, source_rect)) return fail(Kind::kContextMismatch);
  if (!large_rectangle_ok(desktop_bounds)) return fail(Kind::kInvalidDimensions);
  return {};
}

Status<CaptureIpcError> validate_capture_frame_context(const CaptureFrame& frame, const CaptureWorkerDemand& demand,
                                                       std::uint32_t session_id, std::string_view desktop_name) {
  const std::optional<DesktopBounds> region =
      demand.region_present ? std::optional<DesktopBounds>(demand.region) : std::nullopt;
  return validate_context(frame, demand, region, session_id, desktop_name);
}

Status<CaptureIpcError> validate_capture_frame_context_for_legacy_primary(
    const CaptureFrame& frame, const CaptureWorkerDemand& demand, const DesktopBounds& primary_bounds,
    const DesktopBounds& expected_source_rect, std::uint32_t session_id, std::string_view desktop_name) {
  if (demand.view_revision != 0 || demand.view_mode != kViewModePrimary || demand.region_present) {
    return fail(Kind::kInvalidDemand);
  }
  if (!large_rectangle_ok(primary_bounds)) return fail(Kind::kInvalidDimensions);
  if (auto s = validate_context(frame, demand, primary_bounds, session_id, desktop_name); !s) return s;
  if (frame.source_rect != expected_source_rect) return fail(Kind::kContextMismatch);
  return {};
}

}  // namespace ostrel::service
