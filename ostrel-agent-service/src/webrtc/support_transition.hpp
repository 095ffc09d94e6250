// Support grant transitions and the control acknowledgements that report
// their outcome to the Control Plane.
//
// A grant changes who controls the desktop: before the support runtime puts
// it in force, the input the previous controller holds may have to be
// released (the input fence), and one installation runs at a time in the
// process (the transition lock). Grants of "control" messages go through a
// queue of 8 with its own thread ("ostrel-support-transition"), so the media
// worker never waits for an installation; an offer's grant is installed on
// the media worker directly.
//
// Each installation leaves one control_ack {room_id, epoch, grant_revision,
// status} in the acknowledgement history of the peer that received it; the
// signaling connection sends each entry once per connection (the sent set),
// so every entry still in a history goes out again after a reconnect.
//
// Threads: histories are shared between a peer's media worker, its input
// worker, the transition thread and the signaling worker; each has its own
// mutex, taken only to search, replace, append or copy. The transition lock
// is taken before any history's mutex, never after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/named_thread.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/support_grant.hpp"
#include "trust/secure_protocol.hpp"
#include "webrtc/control_readiness.hpp"
#include "webrtc/signal_message.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::size_t kSupportTransitionQueueCapacity = 8;
inline constexpr std::size_t kMaxControlAcks = 8;
inline constexpr std::string_view kSupportTransitionThreadName = "ostrel-support-transition";
inline constexpr std::string_view kTransitionQueueUnavailable = "Support transition queue unavailable; input fenced";
inline constexpr std::string_view kTransitionRefusedPrefix = "Support transition refused: ";
inline constexpr std::string_view kTransitionUnavailable = "support transition unavailable";
inline constexpr std::string_view kPreviousInputsNotReleased = "could not release previous controller inputs";
inline constexpr std::string_view kControlAckSent = "WebRTC support control ACK sent over WSS";
inline constexpr std::string_view kAckAccepted = "accepted";
inline constexpr std::string_view kAckDenied = "denied";
inline constexpr std::string_view kAckStopped = "stopped";

// --- Acknowledgements -----------------------------------------------------

// "stopped" 2, "accepted" 1, anything else 0.
int control_ack_status_rank(std::string_view status);

// The acknowledgement history of one media peer: at most 8 control_ack
// messages, oldest first, at most one per room.
class ControlAckHistory {
 public:
  ControlAckHistory() = default;
  ControlAckHistory(const ControlAckHistory&) = delete;
  ControlAckHistory& operator=(const ControlAckHistory&) = delete;

 private:
  friend void remember_control_ack(ControlAckHistory& history, const SignalMessage& message);
  friend std::vector<SignalMessage> control_ack_snapshot(const ControlAckHistory& history);
  mutable std::mutex mutex_;
  std::deque<ControlAckSignal> entries_;
};

// Keeps the greater of the room's entry and `message` (epoch, then revision,
// then status rank; the new one only when strictly greater), then at most 8
// entries; anything but a control_ack is dropped.
void remember_control_ack(ControlAckHistory& history, const SignalMessage& message);
std::vector<SignalMessage> control_ack_snapshot(const ControlAckHistory& history);

// The keys of the acknowledgements sent on one connection.
using ControlAckSentSet = std::set<std::string>;

// The entries of `snapshot` whose key (for that peer) is not in `sent`,
// with their keys, in snapshot order.
std::vector<std::pair<SignalMessage, std::string>> unsent_control_acks(std::span<const SignalMessage> snapshot,
                                                                       bool observer,
                                                                       std::uint64_t operator_connection_id,
                                                                       const ControlAckSentSet& sent);

// A peer in use on the connection, as the acknowledgement step sees it.
struct ControlAckPeer {
  const ControlAckHistory* history = nullptr;
  bool observer = false;
  std::uint64_t operator_connection_id = 0;
};

// The signaling connection's acknowledgement step of one pass: forgets sent
// keys no history holds any more, then seals and sends each unsent entry of
// each peer in order, adding its key and logging kControlAckSent after each
// send. An entry that cannot be prepared waits for the next pass; a failed
// send ends the step with its error (the connection is gone).
[[nodiscard]] Status<std::string> send_control_acks(std::span<const ControlAckPeer> peers, ControlAckSentSet& sent,
                                                    SealedSender& sender);

// --- What an installation uses -------------------------------------------

// The support runtime's two questions (the stored room and the grant).
class SupportGrantRuntime {
 public:
  virtual ~SupportGrantRuntime() = default;
  virtual bool requires_input_fence(const core::SignedEnvelope& grant) = 0;
  // Verifies, orders, confirms and stores the grant; its error code else.
  virtual Result<support_runtime::SupportGrant, std::string> accept_grant(const core::SignedEnvelope& grant) = 0;
};

// The real support runtime of the process.
SupportGrantRuntime& process_support_runtime();

// The process-wide input fence as a transition uses it: its revision only
// grows, and while its flag is set remote input is refused.
class SupportInputFence {
 public:
  struct Outcome {
    bool fenced = false;          // every input worker proved its held input released
    std::uint64_t revision = 0;   // the revision after this fence's increment
  };
  virtual ~SupportInputFence() = default;
  // Fences every registered input worker and waits for their answers.
  virtual Outcome fence_inputs() = 0;
  // Refuses input at once without asking anyone: one more revision, flag set.
  virtual void refuse_input() = 0;
  virtual bool input_fenced() const = 0;
  // Clears the flag unless a newer fence has begun: when the revision is no
  // longer `revision` after the clear, the flag is set again.
  virtual void lift(std::uint64_t revision) = 0;
};

// The fence of this process.
SupportInputFence& process_input_fence();

// Serialises fenced transitions. A holder that leaves by an exception leaves
// it unusable, since the transition it was running is in an unknown state.
class TransitionLock {
 public:
  class Guard {
   public:
    explicit Guard(TransitionLock& lock) : lock_(&lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), held_(std::move(other.held_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr && std::uncaught_exceptions() > exceptions_) lock_->unusable_.store(true);
    }

   private:
    TransitionLock* lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };

  // Waits as long as needed; nothing when the lock is unusable.
  std::optional<Guard> acquire() {
    Guard guard(*this);
    if (unusable_.load()) return std::nullopt;
    return guard;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> unusable_{false};
};

// The process's transition lock (shared with the screenshot fence).
TransitionLock& control_transition_lock();

// --- Transitions -------------------------------------------------------------

class SupportTransitions {
 public:
  SupportTransitions(SupportGrantRuntime& runtime, SupportInputFence& fence, TransitionLock& lock,
                     std::size_t capacity = kSupportTransitionQueueCapacity);
  // Closes the queue; grants still queued are not installed.
  ~SupportTransitions();
  SupportTransitions(const SupportTransitions&) = delete;
  SupportTransitions& operator=(const SupportTransitions&) = delete;

  // Hands a control message's grant to the transition thread (started on
  // first use) without waiting. A grant that needs a fence refuses input at
  // once; one that finds the queue full (or no thread) refuses input, is
  // logged and dropped, and leaves no acknowledgement.
  void queue(core::SignedEnvelope grant, std::shared_ptr<ControlAckHistory> history);

  // Installs one grant under the transition lock; its room id, or an error.
  [[nodiscard]] Result<std::string, std::string> install(const core::SignedEnvelope& grant, ControlAckHistory& history);

  // Grants waiting in the queue (tests).
  std::size_t queued() const;

 private:
  struct Entry {
    core::SignedEnvelope grant;
    std::shared_ptr<ControlAckHistory> history;
  };
  void start_thread_once();
  void run();

  SupportGrantRuntime& runtime_;
  SupportInputFence& fence_;
  TransitionLock& lock_;
  const std::size_t capacity_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Entry> queue_;
  bool closed_ = false;
  bool thread_tried_ = false;
  bool has_receiver_ = false;
  core::NamedThread thread_;
};

// The process's transitions, over its support runtime, fence and lock;
// never destroyed, so its thread runs until the process ends.
SupportTransitions& process_support_transitions();

void queue_support_transition(core::SignedEnvelope grant, std::shared_ptr<ControlAckHistory> history);
[[nodiscard]] Result<std::string, std::string> install_support_grant(const core::SignedEnvelope& grant,
                                                                     ControlAckHistory& history);

}  // namespace ostrel::service::webrtc
