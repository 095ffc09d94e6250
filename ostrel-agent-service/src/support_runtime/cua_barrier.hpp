// The computer-use barrier and the worker lease. The barrier is a device-wide
// named mutex: the computer-use executor holds it for a whole worker run
// (waiting at most 1 s), grant acceptance and screenshot consent take it too
// (at most 5 s), so none of them proceeds while a worker runs. The lease is
// the marker "cua-worker-in-flight.json" in the state directory, made just
// before a worker starts and removed once its end is confirmed; while it
// exists the barrier cannot be taken.
//
// Lock order: nobody waits for the barrier while holding LOCAL_STATE_LOCK.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/runtime_config.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kDeviceIdInvalid = "support_device_id_invalid";
inline constexpr std::string_view kBarrierUnavailable = "support_barrier_unavailable";
inline constexpr std::string_view kHandoffBusy = "support_handoff_busy";
inline constexpr std::string_view kWorkerCleanupUnconfirmed = "support_worker_cleanup_unconfirmed";
inline constexpr std::string_view kWorkerMarkerCreateFailed = "support_worker_marker_create_failed";
inline constexpr std::string_view kWorkerMarkerWriteFailed = "support_worker_marker_write_failed";

inline constexpr std::string_view kBarrierNamePrefix = "Global\\OstrelSupport-CuaBarrier-";
inline constexpr std::string_view kBarrierSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
inline constexpr std::string_view kCuaMarkerFileName = "cua-worker-in-flight.json";
inline constexpr std::chrono::milliseconds kMaxBarrierWait{5000};

namespace windows_barrier {

// One held acquisition of the barrier mutex. Destruction releases the mutex
// and closes its handle; it must happen on the thread that acquired it (the
// mutex belongs to that thread).
class Guard {
 public:
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

 private:
  friend Result<Guard, std::string> acquire(std::string name, std::chrono::milliseconds timeout);
  explicit Guard(platform::NamedMutex mutex) : mutex_(std::move(mutex)) {}
  void drop();
  platform::NamedMutex mutex_;
};

// Creates or opens the mutex `name` (kBarrierSddl, no initial owner) and
// waits min(timeout, 5 s); zero tries once. kBarrierUnavailable when the
// mutex cannot be made; kHandoffBusy after the time-out, a failed wait, or
// when the previous owner abandoned it (it is released again, so the next
// attempt can succeed).
[[nodiscard]] Result<Guard, std::string> acquire(std::string name, std::chrono::milliseconds timeout);

}  // namespace windows_barrier

// "Global\OstrelSupport-CuaBarrier-" and the device UUID exactly as configured.
std::string barrier_name(const RuntimeConfig& config);

// The barrier of the configured device, then the check that no worker
// marker exists in any form (kWorkerCleanupUnconfirmed, the mutex released).
// Also kNotInitialized and kDeviceIdInvalid.
[[nodiscard]] Result<windows_barrier::Guard, std::string> acquire_cua_barrier(std::chrono::milliseconds timeout);

// The marker of one worker in flight: its path and the exact bytes written.
struct CuaWorkerLease {
  std::filesystem::path path;
  std::string text;
};

// The exact marker text: {"schema_version":1,"pid":P,"sequence":S,"started_at_ms":T} and a line feed.
std::string cua_marker_text(std::uint32_t pid, std::uint64_t sequence, std::uint64_t started_at_ms);

// Called by the executor while it holds the barrier, right before a worker
// starts: creates the marker new, writes and flushes it, then protects it.
// A marker this call created but could not finish is removed again.
[[nodiscard]] Result<CuaWorkerLease, std::string> begin_cua_worker();

// After the worker ended, still under the barrier: removes the marker when
// it holds exactly the lease's bytes, else kWorkerCleanupUnconfirmed and
// the file stays.
[[nodiscard]] Status<std::string> finish_cua_worker(CuaWorkerLease lease);

// A marker older than this cannot belong to a run that still goes on: the
// longest run and the margin of its clean-up waits.
inline constexpr std::uint64_t kStaleCuaMarkerMs = 60'000;

struct MarkerRecovery {
  bool removed = false;
  std::optional<std::uint32_t> pid;  // the writer named by the removed marker, when readable
};

// The service's start-up recovery, under the barrier, before this process
// starts any run: removes a marker whose writer is no longer a running agent
// process or is this process (its pid reused from an earlier one), or which
// is older than kStaleCuaMarkerMs, or unreadable and older than that.
// Markers of live runs of other processes stay; nothing happens when the
// barrier cannot be had.
MarkerRecovery recover_stale_cua_marker(const RuntimeConfig& config, std::uint64_t now_ms);

}  // namespace ostrel::service::support_runtime
