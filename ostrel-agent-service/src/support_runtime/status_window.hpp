// The session status window: while a remote-support room is live and the
// Agent policy asks for it, the console user sees the support window in its
// status mode, always on top, with "Stop session". The manager thread
// ("ostrel-support-status", in the service) decides twice a second whether
// such a window should be on screen and for which room, starts it as the
// console user, closes it when it is no longer wanted, and turns the user's
// stop into the room's local stop. Each window's one reply line is read by a
// thread of its own ("ostrel-support-ui-response"), joined when its window is
// let go; the service stops and joins the manager before it exits.
//
// The manager state belongs to the manager thread alone; nothing here logs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/ui_protocol.hpp"
#include "webrtc/bounded_channel.hpp"

namespace ostrel::service::support_runtime {

// Runs the manager until `stop` is set, on the thread the service gives it
// ("ostrel-support-status"); its window and reader have ended when it returns.
void run_status_manager(const std::atomic<bool>& stop);

}  // namespace ostrel::service::support_runtime

namespace ostrel::service::support_runtime::windows_ui {

inline constexpr std::string_view kStatusReplyThread = "ostrel-support-ui-response";
inline constexpr std::chrono::milliseconds kStatusPassEvery{500};
inline constexpr std::chrono::milliseconds kEndedReplyGrace{200};
// How long the next window waits after one that did not end in an applied
// stop: a locked console or a window that cannot show answers at once, and
// must not cost a user process every pass.
inline constexpr std::chrono::seconds kStatusRelaunchHoldBack{5};

// What the status window should show.
struct DesiredStatus {
  SupportGrant grant;
  std::string user_binding;
  std::string grant_digest;  // 64 lowercase hexadecimal digits
  std::uint64_t highest_epoch = 0;
};

// SHA-256 of the compact [grant, highest_epoch, user_binding], as 64
// lowercase hexadecimal digits; nothing when the JSON cannot be written.
std::optional<std::string> status_grant_digest(const SupportGrant& grant, std::uint64_t highest_epoch,
                                               std::string_view user_binding);

// The window wanted now, or nothing: the runtime set, the room readable and
// live (approved, or pending under a view grant), the policy asking for the
// window and the tray icon shown, the grant in force and agreeing with the
// policy, and its user at the console.
std::optional<DesiredStatus> desired_status();

// One message of a window's reply channel: its reply, or nothing usable.
using StatusReply = std::optional<UiResponse>;

// A started status window; destroying it ends the window (its job).
class RunningStatusWindow {
 public:
  virtual ~RunningStatusWindow() = default;
  // Whether the window process has ended, without waiting.
  virtual bool ended() = 0;
};

struct StartedStatusWindow {
  std::unique_ptr<RunningStatusWindow> window;
  Receiver<StatusReply> replies;  // room for one message
  std::string nonce;
};

// What the manager uses; the real services by default.
struct StatusManagerWorld {
  std::function<std::optional<DesiredStatus>()> desired;
  std::function<Result<StartedStatusWindow, std::string>(const DesiredStatus&)> start;
  std::function<std::optional<std::string>()> user_binding;
  std::function<void(std::string_view room_id, std::uint64_t epoch)> stop_room;
  const core::MonotonicClock* clock = nullptr;
};
StatusManagerWorld real_status_manager_world();

// Starts one status window for `desired` as the console user (the launch
// token rule, the user's environment, a fresh nonce) with its reader thread:
// `executable` in its "--support-ui" form, the service's own by default.
[[nodiscard]] Result<StartedStatusWindow, std::string> start_status_window(
    const DesiredStatus& desired, std::optional<std::filesystem::path> executable = std::nullopt);

class StatusManager {
 public:
  explicit StatusManager(StatusManagerWorld world);
  // One pass without its sleep.
  void run_pass();
  // Passes every 500 ms until `stop` is set; then ends its window.
  void run(const std::atomic<bool>& stop);

  bool window_running() const { return managed_.has_value(); }

 private:
  struct Managed {
    std::unique_ptr<RunningStatusWindow> window;
    Receiver<StatusReply> replies;
    DesiredStatus desired;
    std::string nonce;
  };
  // Applies a stop answer when it is valid; whether it did.
  bool accept_stop(const Managed& managed, const StatusReply& reply);
  void close(bool hold_back);

  StatusManagerWorld world_;
  std::optional<Managed> managed_;
  std::chrono::steady_clock::time_point next_launch_;
  // The window a hold-back was set after; none when it holds every start.
  std::optional<std::string> held_digest_;
};

}  // namespace ostrel::service::support_runtime::windows_ui
