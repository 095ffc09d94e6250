// The two binary packets between the capture helper and a capture worker:
// demand packets (216 bytes) on the control pipe, frame packets (a 208-byte
// header, the desktop name, then BGRA pixels or nothing for a GPU surface
// lease) on the frame pipe; the lease descriptor whose texture handle
// crosses the process boundary; and the checks with which the helper accepts
// a received frame against its current demand.
//
// Records are little-endian, unaligned, with reserved bytes zero. Writers
// check a record with the readers' rules before it leaves the process, so a
// packet that is sent always decodes; the first failing rule decides the
// error, in an order that differs between writing and reading. Nothing here
// logs. Pure functions, except the pipe I/O (one reader and one writer per
// pipe) and the lease hand-over, which closes handles in this process or in
// the helper.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "capture/display_view.hpp"
#include "capture/frame.hpp"
#include "capture/frame_diagnostics.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

// The area a frame covers and the entries of a demand: the display model's
// rectangle.
using DesktopBounds = DisplayBounds;

inline constexpr std::size_t kCaptureFrameHeaderBytes = 208;
inline constexpr std::size_t kCaptureDemandBytes = 216;
inline constexpr std::uint32_t kCaptureFrameVersion = 6;
inline constexpr std::uint32_t kCaptureDemandVersion = 4;
inline constexpr std::size_t kMaxCaptureDesktopNameBytes = 4096;
inline constexpr std::size_t kMaxCaptureFramePacketBytes = 8'298'704;
inline constexpr std::size_t kMaxDemandBounds = 8;
inline constexpr std::size_t kMaxCompositeDemandBounds = 4;
inline constexpr std::uint32_t kMaxDemandFps = 60;
inline constexpr std::uint32_t kMaxGpuLeaseSlot = 2;

// Width and height 1..15360 and at most 32,000,000 pixels.
bool large_rectangle_ok(const DesktopBounds& r);
// Width and height 1..3840 and at most 8,294,400 pixels.
bool demand_rectangle_ok(const DesktopBounds& r);

enum class CaptureIpcErrorKind : std::uint8_t {
  kTruncated,
  kInvalidLength,
  kUnsupportedVersion,
  kZeroGeneration,
  kInvalidDesktopName,
  kInvalidDimensions,
  kPayloadLengthMismatch,
  kDemandFpsOutOfRange,
  kInvalidDemand,
  kInvalidOutputMode,
  kInvalidGpuLease,
  kDemandMismatch,
  kContextMismatch,
  kIo,
};

struct CaptureIpcError {
  CaptureIpcErrorKind kind = CaptureIpcErrorKind::kIo;
  std::string io_text;  // kIo: the operating system's text

  CaptureIpcError() = default;
  CaptureIpcError(CaptureIpcErrorKind k) : kind(k) {}  // NOLINT(implicit)
  static CaptureIpcError io(std::string text);
  std::string message() const;
  friend bool operator==(const CaptureIpcError&, const CaptureIpcError&) = default;
};

// Who closes a GPU lease's texture handle when the lease goes: a handle of
// this process (local), or a handle duplicated into another process together
// with a handle to that process (remote: closed inside it with
// DuplicateHandle and DUPLICATE_CLOSE_SOURCE, then the process handle).
// Values 0 and all-ones are never closed. Shared by every copy of a
// descriptor; it acts when the last copy goes. Thread-safe.
class RemoteHandleOwner {
 public:
  static std::shared_ptr<RemoteHandleOwner> local(platform::handles::HandleValue handle);
  static std::shared_ptr<RemoteHandleOwner> remote(platform::handles::HandleValue remote_handle,
                                                   platform::handles::HandleValue process);
  ~RemoteHandleOwner();
  RemoteHandleOwner(const RemoteHandleOwner&) = delete;
  RemoteHandleOwner& operator=(const RemoteHandleOwner&) = delete;

  bool is_remote() const;
  // The handle still owned (local, or remote in the other process); 0 once
  // it was closed or given away.
  platform::handles::HandleValue handle() const;
  // Gives the remote handle away (the other process owns it now) and closes
  // the process handle.
  void release_remote();
  // Closes what is still owned, now.
  void close_now();

 private:
  RemoteHandleOwner() = default;
  void close_locked();
  mutable std::mutex mu_;
  bool remote_ = false;
  platform::handles::HandleValue handle_ = 0;
  platform::handles::HandleValue process_ = 0;
};

// A shared texture leased from the capture worker's pool to the helper.
struct GpuSurfaceLeaseDescriptor {
  std::uint64_t lease_id = 0;
  std::uint64_t handle_value = 0;  // valid in the owner process
  platform::dxgi::Luid adapter_luid;
  std::uint64_t acquire_key = 0;  // the receiver acquires the keyed mutex with it
  std::uint64_t release_key = 0;  // and releases it with this one
  std::uint32_t owner_pid = 0;    // the process in which handle_value is valid
  std::uint32_t slot = 0;         // 0..2, the texture's place in the pool
  std::shared_ptr<RemoteHandleOwner> owner;

  // Worker side: `handle_value` was duplicated into the helper process
  // (`helper_process`, borrowed). Retains its own handle to the helper
  // process for the owner (kIo "could not retain helper process handle").
  // A descriptor that breaks the lease rule, or names this process as its
  // owner, is kInvalidGpuLease; the handle inside the helper is closed then.
  static Result<GpuSurfaceLeaseDescriptor, CaptureIpcError> for_transfer_owned(
      std::uint64_t lease_id, platform::handles::HandleValue handle_value, std::uint32_t owner_pid,
      platform::handles::HandleValue helper_process, std::uint32_t slot, platform::dxgi::Luid adapter_luid,
      std::uint64_t acquire_key, std::uint64_t release_key);
  // Helper side: the received lease owns `handle_value` as a local handle.
  static GpuSurfaceLeaseDescriptor received(std::uint64_t lease_id, std::uint64_t handle_value,
                                            platform::dxgi::Luid adapter_luid, std::uint64_t acquire_key,
                                            std::uint64_t release_key, std::uint32_t owner_pid, std::uint32_t slot);

  // After the whole packet was written: the helper owns the handle now.
  void mark_transfer_sent() const;
  // After a failed header or write: closes the handle inside the helper.
  void abandon_transfer() const;
  // The handle for this process: the local one (0 once closed), or the
  // remote one a lease still owns, or handle_value without an owner.
  std::uint64_t helper_handle_value() const;
  // Closes a local handle at once and forgets it.
  void close_received_handle() const;
  // The value written into the packet: the one valid in the owner process.
  std::uint64_t wire_handle_value() const;
};

// Nonzero lease id, handle and owner pid, slot at most 2, different keys and
// a nonzero adapter LUID.
bool valid_gpu_lease(const GpuSurfaceLeaseDescriptor& lease);

enum class CaptureBackend : std::uint32_t { kDesktopDuplication = 1, kGdi = 2 };

// Pixels received (SharedFrame), pixels captured (RawBgraFrame) or a lease.
using CapturePayload = std::variant<GpuSurfaceLeaseDescriptor, SharedFrame, RawBgraFrame>;

struct CaptureFrame {
  std::optional<CaptureTimingTag> timing;
  CapturePayload payload;
  std::string desktop_name;
  DesktopBounds source_rect;  // the virtual screen at capture time
  std::uint32_t session_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t view_revision = 0;
  DesktopBounds desktop_bounds;  // the area the frame covers
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t capture_revision = 0;
  std::uint64_t captured_at_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CaptureBackend backend = CaptureBackend::kDesktopDuplication;
};

inline constexpr std::uint32_t kPayloadKindCpu = 0;
inline constexpr std::uint32_t kPayloadKindGpuLease = 1;

// The values of a parsed frame header; name and pixels follow it on the pipe.
struct CaptureFrameHeader {
  std::uint32_t payload_kind = kPayloadKindCpu;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::uint64_t capture_revision = 0;
  std::uint64_t sequence = 0;
  std::uint64_t captured_at_us = 0;
  std::uint32_t session_id = 0;
  DesktopBounds source_rect;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint32_t desktop_name_len = 0;
  std::uint32_t payload_len = 0;
  std::optional<GpuSurfaceLeaseDescriptor> lease;  // a lease frame: the received lease
  CaptureBackend backend = CaptureBackend::kDesktopDuplication;
  std::optional<CaptureTimingTag> timing;
  std::uint64_t view_revision = 0;
  DesktopBounds desktop_bounds;
};

using CaptureFrameHeaderBytes = std::array<std::uint8_t, kCaptureFrameHeaderBytes>;
using CaptureDemandBytes = std::array<std::uint8_t, kCaptureDemandBytes>;

[[nodiscard]] Status<CaptureIpcError> validate_desktop_name(std::string_view name);
Result<CaptureFrameHeaderBytes, CaptureIpcError> capture_header(const CaptureFrame& frame);
// Reads no name and no payload. A lease header's lease owns its handle.
Result<CaptureFrameHeader, CaptureIpcError> parse_header(std::span<const std::uint8_t, kCaptureFrameHeaderBytes> bytes);

inline constexpr std::uint8_t kViewModePrimary = 0;
inline constexpr std::uint8_t kViewModeSingle = 1;
inline constexpr std::uint8_t kViewModeComposite = 2;

struct CaptureWorkerDemand {
  std::array<DesktopBounds, kMaxDemandBounds> bounds{};
  std::uint64_t generation = 0;
  std::uint64_t view_revision = 0;  // nonzero exactly when view_mode is not primary
  std::uint64_t epoch = 0;
  std::uint64_t capture_revision = 0;
  std::uint32_t region_output_width = 0;
  std::uint32_t region_output_height = 0;
  std::uint32_t fps = 0;
  bool region_present = false;
  DesktopBounds region;
  std::uint8_t view_mode = kViewModePrimary;
  std::uint8_t bounds_count = 0;
  bool enabled = false;
  bool gpu_output = false;
  friend bool operator==(const CaptureWorkerDemand&, const CaptureWorkerDemand&) = default;
};

Result<CaptureDemandBytes, CaptureIpcError> encode_capture_worker_demand(const CaptureWorkerDemand& demand);
Result<CaptureWorkerDemand, CaptureIpcError> decode_capture_worker_demand(std::span<const std::uint8_t> bytes);

// Exactly n bytes: an end of the pipe before them is kTruncated (the orderly
// end), any other failure kIo.
[[nodiscard]] Status<CaptureIpcError> read_exact(platform::PipeHandle& pipe, std::uint8_t* buffer, std::size_t n);
// Header, name and (for CPU frames) pixels; settles a lease's hand-over
// either way and records stage "capture_ipc_write".
[[nodiscard]] Status<CaptureIpcError> write_capture_frame(platform::PipeHandle& pipe, const CaptureFrame& frame);
[[nodiscard]] Status<CaptureIpcError> write_capture_worker_demand(platform::PipeHandle& pipe,
                                                                  const CaptureWorkerDemand& demand);

// The helper's acceptance of a received frame.
[[nodiscard]] Status<CaptureIpcError> validate_capture_frame_context(const CaptureFrame& frame,
                                                                     const CaptureWorkerDemand& demand,
                                                                     std::uint32_t session_id,
                                                                     std::string_view desktop_name);
// The same for a demand without a view, against the primary display's
// bounds and the expected virtual screen.
[[nodiscard]] Status<CaptureIpcError> validate_capture_frame_context_for_legacy_primary(
    const CaptureFrame& frame, const CaptureWorkerDemand& demand, const DesktopBounds& primary_bounds,
    const DesktopBounds& expected_source_rect, std::uint32_t session_id, std::string_view desktop_name);
// The source by the large-rectangle rule, the desktop bounds inside it and by
// that rule too.
[[nodiscard]] Status<CaptureIpcError> validate_source_contains_desktop(const DesktopBounds& desktop_bounds,
                                                                       const DesktopBounds& source_rect);

}  // namespace ostrel::service
