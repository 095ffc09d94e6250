// Running one remote-input operation on the input desktop of the active
// console session, and the record of which desktop the capture helper
// streams.
//
// run_on_fresh_desktop starts a thread "ostrel-active-desktop-operation" per
// operation, which attaches itself to the current input desktop, checks that
// it is still the desktop the caller expects, runs the operation, switches
// back and closes the desktop; the caller blocks in the join and its own
// thread never changes desktop. Operations of different callers may run at
// the same time on their own threads. Every failure is an English text and
// nothing here writes a log line.
//
// DesktopStreamSnapshot has one writer, the capture helper's session loop
// (DesktopStreamSnapshotWriter); the WebRTC agent, its peers and the input
// workers read it. Readers hold the lock only to copy or compare, never
// across a thread start or join, a desktop call or a send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::desktop_dispatch {

inline constexpr std::string_view kOperationThreadName = "ostrel-active-desktop-operation";

inline constexpr std::string_view kCouldNotStart = "could not start active-desktop operation: ";
inline constexpr std::string_view kThreadPanicked = "active-desktop operation thread panicked";
inline constexpr std::string_view kNotInActiveSession = "operation process is not in the active console session";
inline constexpr std::string_view kNotInWinSta0 = "active input is available only in WinSta0";
inline constexpr std::string_view kNoOriginalDesktop = "could not identify the operation thread's original desktop";
inline constexpr std::string_view kCannotOpenInputDesktop = "could not open the active input desktop";
inline constexpr std::string_view kCannotNameInputDesktop = "could not identify the active input desktop";
inline constexpr std::string_view kCannotAttach = "could not attach the operation thread to the active input desktop";
inline constexpr std::string_view kExpectedDesktopMismatch =
    "active input desktop no longer matches the stream generation";
inline constexpr std::string_view kNoLongerAttached = "operation thread is no longer attached to the selected desktop";
inline constexpr std::string_view kCannotReopen = "could not re-open the active input desktop";
inline constexpr std::string_view kInputDesktopChanged = "active input desktop changed before the operation";
inline constexpr std::string_view kCannotRestore = "could not restore the operation thread's original desktop";
inline constexpr std::string_view kCannotClose = "could not close the active input desktop handle";
inline constexpr std::string_view kStaleDesktopGeneration = "StaleDesktopGeneration";

// DESKTOP_READOBJECTS, DESKTOP_CREATEWINDOW, DESKTOP_JOURNALPLAYBACK,
// DESKTOP_WRITEOBJECTS and DESKTOP_SWITCHDESKTOP.
inline constexpr std::uint32_t kOperationDesktopAccess = 0x1A3;

// The input desktop attached to the current operation thread. Never shared
// and never leaves that thread. Destroying it switches the thread back (a
// failure is ignored) and closes the desktop.
class DesktopHandle {
 public:
  DesktopHandle(DesktopHandle&& other) noexcept;
  DesktopHandle& operator=(DesktopHandle&&) = delete;
  DesktopHandle(const DesktopHandle&) = delete;
  DesktopHandle& operator=(const DesktopHandle&) = delete;
  ~DesktopHandle();

  const std::string& name() const { return name_; }
  bool attached() const { return attached_; }

  // Switches back to the thread's own desktop and closes the input desktop.
  // A failed switch leaves the handle attached (destroying it tries again).
  [[nodiscard]] Status<std::string> detach();

 private:
  friend Result<DesktopHandle, std::string> attach_to_active_desktop();
  DesktopHandle(std::string name, platform::desktop::UserObject desktop, platform::desktop::UserObject previous);

  std::string name_;
  platform::desktop::UserObject desktop_;
  platform::desktop::UserObject previous_;  // borrowed, never closed
  bool attached_ = false;
  bool closed_ = false;
};

// The calling thread attached to the current input desktop, or the reason
// it could not be.
[[nodiscard]] Result<DesktopHandle, std::string> attach_to_active_desktop();
// The session, window station and desktop checks again, just before the
// operation runs.
[[nodiscard]] Status<std::string> revalidate_active_desktop(const DesktopHandle& handle);
[[nodiscard]] Status<std::string> require_active_console_session();
// A window station's or desktop's name: nothing unless it takes 2 to 512
// bytes as UTF-16 with its terminator and is well-formed.
std::optional<std::string> user_object_name(const platform::desktop::UserObject& object);

namespace detail {
// The thread of one operation: attach, compare, revalidate, run, detach.
Status<std::string> run_erased(std::optional<std::string> expected, std::function<Status<std::string>()> body);

template <typename R>
struct OperationValue;
template <typename T>
struct OperationValue<Result<T, std::string>> {
  using type = T;
};
template <>
struct OperationValue<Status<std::string>> {
  using type = void;
};
}  // namespace detail

// Runs `operation` (returning Result<T, std::string> or Status<std::string>)
// on a fresh thread attached to the input desktop, when that desktop's name
// equals `expected` (ASCII case ignored; no comparison without one). The
// result is the operation's, or the first refusal; a failed detach replaces
// even a successful result.
template <typename Operation>
auto run_on_fresh_desktop(std::optional<std::string> expected, Operation&& operation)
    -> std::invoke_result_t<Operation&> {
  using R = std::invoke_result_t<Operation&>;
  using T = typename detail::OperationValue<R>::type;
  if constexpr (std::is_void_v<T>) {
    return detail::run_erased(std::move(expected), std::function<Status<std::string>()>(std::forward<Operation>(operation)));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    auto status = detail::run_erased(
        std::move(expected),
        [slot, op = std::forward<Operation>(operation)]() mutable -> Status<std::string> {
          auto r = op();
          if (!r) return fail(std::move(r).error());
          slot->emplace(std::move(r).value());
          return {};
        });
    if (!status) return fail(std::move(status).error());
    return std::move(**slot);
  }
}

// The entry of the data-channel dispatcher; the same as run_on_fresh_desktop.
template <typename Operation>
auto with_expected_desktop(std::optional<std::string> expected, Operation&& operation)
    -> std::invoke_result_t<Operation&> {
  return run_on_fresh_desktop(std::move(expected), std::forward<Operation>(operation));
}

// Which desktop the capture helper streams, with its generation and media
// details. A plain value.
struct DesktopStreamSnapshot {
  std::optional<std::string> desktop_name;
  std::optional<std::string> capture_backend;       // "dxgi" or "gdi"
  std::optional<std::string> encoder_acceleration;  // the frame relay's, for the last frame
  std::uint64_t generation = 0;
  bool live_media = false;

  DesktopStreamSnapshot clone() const { return *this; }
  // live_media false, no back-end, no acceleration; name and generation stay.
  void clear_media_telemetry();
  // As clear_media_telemetry unless screen media is ready and capture
  // demand is enabled.
  void clear_media_telemetry_without_live_media(bool screen_media_ready, bool capture_demand_enabled);
  friend bool operator==(const DesktopStreamSnapshot&, const DesktopStreamSnapshot&) = default;
};

// The one snapshot of a capture helper, behind a readers-writer lock.
class DesktopStreamSnapshotLock {
 public:
  DesktopStreamSnapshot read() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  // Runs `f` on the snapshot under the read lock (to compare without a copy).
  template <typename F>
  auto with_read_lock(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const DesktopStreamSnapshot&>(value_));
  }

 private:
  friend class DesktopStreamSnapshotWriter;
  mutable std::shared_mutex mu_;
  DesktopStreamSnapshot value_;
  std::atomic<bool> writer_claimed_{false};
};

// The writer of a snapshot: at most one exists at a time.
class DesktopStreamSnapshotWriter {
 public:
  // Nothing when `lock` already has a writer.
  static std::optional<DesktopStreamSnapshotWriter> claim(std::shared_ptr<DesktopStreamSnapshotLock> lock);
  DesktopStreamSnapshotWriter(DesktopStreamSnapshotWriter&& other) noexcept;
  DesktopStreamSnapshotWriter& operator=(DesktopStreamSnapshotWriter&&) = delete;
  DesktopStreamSnapshotWriter(const DesktopStreamSnapshotWriter&) = delete;
  DesktopStreamSnapshotWriter& operator=(const DesktopStreamSnapshotWriter&) = delete;
  ~DesktopStreamSnapshotWriter();

  // A capture worker replaced: telemetry cleared, the new generation and
  // the new desktop's name (or none).
  void worker_replaced(std::uint64_t generation, std::optional<std::string> desktop_name);
  // A frame published for the stream.
  void frame_published(std::string desktop_name, std::string capture_backend,
                       std::optional<std::string> encoder_acceleration);
  // A capture worker could not be started.
  void worker_start_failed();
  void clear_media_telemetry();
  void clear_media_telemetry_without_live_media(bool screen_media_ready, bool capture_demand_enabled);
  // Any other change, under the write lock.
  void update(const std::function<void(DesktopStreamSnapshot&)>& change);

 private:
  explicit DesktopStreamSnapshotWriter(std::shared_ptr<DesktopStreamSnapshotLock> lock) : lock_(std::move(lock)) {}
  std::shared_ptr<DesktopStreamSnapshotLock> lock_;
};

}  // namespace ostrel::service::desktop_dispatch
