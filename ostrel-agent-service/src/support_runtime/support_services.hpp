// What grant acceptance and screenshot consent consult besides the room
// file and the Agent policy: the clocks, the console user's binding, the
// computer-use barrier and the console user's answer. system_services() is
// the real world; tests derive from SupportServices to replace a part (a
// clock, a binding that changes, a barrier or an answer that runs code of
// theirs between two phases). Methods are called on the thread that runs the
// acceptance or consent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/platform/result.hpp"
#include "support_runtime/cua_barrier.hpp"
#include "support_runtime/ui_protocol.hpp"

namespace ostrel::service::support_runtime {

// The console user said no (or closed the window, or let it run out).
inline constexpr std::string_view kConfirmationDenied = "local_confirmation_denied";

// A held computer-use barrier: the real guard, or a test's release action.
// Released on destruction, on the thread that took it.
class BarrierHold {
 public:
  BarrierHold() = default;
  explicit BarrierHold(windows_barrier::Guard guard) : guard_(std::move(guard)) {}
  explicit BarrierHold(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
  BarrierHold(BarrierHold&& other) noexcept
      : guard_(std::exchange(other.guard_, std::nullopt)), on_release_(std::exchange(other.on_release_, nullptr)) {}
  BarrierHold& operator=(BarrierHold&& other) noexcept {
    if (this != &other) {
      release();
      guard_ = std::exchange(other.guard_, std::nullopt);
      on_release_ = std::exchange(other.on_release_, nullptr);
    }
    return *this;
  }
  BarrierHold(const BarrierHold&) = delete;
  BarrierHold& operator=(const BarrierHold&) = delete;
  ~BarrierHold() { release(); }

  void release() {
    guard_.reset();
    if (auto action = std::exchange(on_release_, nullptr)) action();
  }

 private:
  std::optional<windows_barrier::Guard> guard_;
  std::function<void()> on_release_;
};

// The steps of one acceptance, announced as each begins.
enum class AcceptancePhase : std::uint8_t {
  kOrdering,    // under the lock: the grant against the stored room
  kSettling,    // after a pending record: barrier, re-check, final state
  kConfirming,  // the console user is asked
  kRecording,   // the answer is written
  kWaitingForDuplicate,
};

class SupportServices {
 public:
  virtual ~SupportServices() = default;
  virtual std::uint64_t now_ms();
  virtual std::chrono::steady_clock::time_point monotonic_now();
  virtual void sleep_for(std::chrono::milliseconds duration);
  virtual std::optional<std::string> active_user_binding();
  virtual Result<BarrierHold, std::string> acquire_cua_barrier(std::chrono::milliseconds timeout);
  // windows_ui::request.
  virtual Result<bool, std::string> ask(const UiScope& scope, std::string_view digest, std::string_view binding);
  virtual void phase_started(AcceptancePhase) {}
};

SupportServices& system_services();

}  // namespace ostrel::service::support_runtime
