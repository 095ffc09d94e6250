// The service's computer-use executor: one "cua.run" request runs in a fresh
// worker process in the console user's session, only under the stored
// support room of the request's AI bridge and only while the console user,
// the room and the server's authorization stay as they were. Every answer
// the worker asks for is checked again; the run always ends with the
// worker's job terminated and its exit confirmed before the worker lease is
// given back and the barrier released.
//
// execute blocks on the caller's thread, which must not change during the
// run (the barrier is a mutex owned by that thread). Runs are serialised by
// the barrier; the executor itself keeps nothing between runs, so one
// shared instance serves every request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "computer_use/desktop_cua.hpp"
#include "cua_process/console_identity.hpp"

namespace ostrel::service::cua_process {

inline constexpr std::string_view kNoInteractiveUser = "no_interactive_user";
inline constexpr std::string_view kWorkerCleanupUnconfirmed = "worker_cleanup_unconfirmed";
inline constexpr std::string_view kInteractiveWorkerUnavailable = "interactive_worker_unavailable";
inline constexpr std::string_view kWorkerIoError = "worker_io_error";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDesktopCuaTimeout = "desktop_cua_timeout";
inline constexpr std::string_view kInteractiveUserChanged = "interactive_user_changed";
inline constexpr std::string_view kWorkerProtocolError = "worker_protocol_error";
inline constexpr std::string_view kWorkerExitFailed = "worker_exit_failed";
inline constexpr std::string_view kWorkerCleanupUncertain = "worker_cleanup_uncertain";

inline constexpr std::chrono::milliseconds kBarrierWait{1000};
inline constexpr std::chrono::milliseconds kRecheckPeriod{250};
inline constexpr std::chrono::milliseconds kMessageWait{50};
inline constexpr std::chrono::milliseconds kDeadlineGrace{5000};
inline constexpr std::chrono::milliseconds kResultExitWait{2000};
inline constexpr std::chrono::milliseconds kThreadWait{500};
inline constexpr std::chrono::milliseconds kThreadLook{10};
inline constexpr std::uint64_t kPermissionLifetimeMs = 1000;
inline constexpr std::uint64_t kMaxAuthorizeSequence = 4096;
inline constexpr std::size_t kLineQueueCapacity = 1;
inline constexpr std::size_t kMessageQueueCapacity = 4;

// Whether an authorize line may carry `sequence` after `last`: the next one,
// and at most kMaxAuthorizeSequence.
bool next_authorize_sequence(std::uint64_t last, std::uint64_t sequence);

// The permission check of one run: (sequence, mutating) -> allowed.
using Permit = std::function<bool(std::uint64_t sequence, bool mutating)>;

// What a run has answered so far. Once a mutating step was permitted, every
// failure of the run says an effect may have committed, and names the steps
// that may have been applied: the worker makes one mutating call a step, in
// the request's order, so the n-th permitted one is the n-th step. Their
// status is "uncertain": the service saw them permitted, not how they ended.
struct PermitState {
  std::uint64_t last_sequence = 0;
  bool mutating_permitted = false;
  std::vector<core::desktop_cua::DesktopCuaStepResult> permitted_steps;

  // A mutating call of `request` was permitted; beyond its steps none is
  // counted.
  void permit_mutating(const core::desktop_cua::DesktopCuaRequest& request);
  core::desktop_cua::DesktopCuaResult failure(std::string_view code) const;
};

// The permission check for `bridge_id` under `control_epoch`: the room
// allows computer use under that epoch, the caller's `authorize` agrees,
// and the room still allows it under that epoch afterwards.
Permit make_permit(std::string bridge_id, std::uint64_t control_epoch, core::desktop_cua::AuthorizeCallback authorize);

// Whether the device offers computer use: the pinned driver is there and the
// console session has a user with a complete identity.
bool desktop_cua_capability_available(bool driver_available);

// Parts of a run that tests replace; the defaults are the real ones.
struct RunSeams {
  // Starts one I/O thread; throws std::system_error when no thread can be
  // created, as NamedThread does.
  std::function<core::NamedThread(std::string name, std::function<void()> body)> start_thread;
  // The clock the continue lines' expiry is read from.
  const core::WallClock* wall = nullptr;
};

class CuaProcessExecutor final : public core::desktop_cua::DesktopCuaExecutor {
 public:
  CuaProcessExecutor() = default;
  explicit CuaProcessExecutor(RunSeams seams) : seams_(std::move(seams)) {}

  core::desktop_cua::DesktopCuaResult execute(const core::desktop_cua::DesktopCuaRequest& request,
                                              const std::atomic<bool>& stop,
                                              const core::desktop_cua::AuthorizeCallback& authorize) override;

 private:
  RunSeams seams_;
};

namespace windows {

// One worker run under `control_epoch`: launch, the start line, supervision
// and the clean-up. Returns only once the worker has ended.
core::desktop_cua::DesktopCuaResult execute(std::uint64_t control_epoch, core::desktop_cua::DesktopCuaRequest request,
                                            const std::atomic<bool>& stop, const Permit& permit,
                                            const RunSeams& seams = {});

}  // namespace windows

}  // namespace ostrel::service::cua_process
