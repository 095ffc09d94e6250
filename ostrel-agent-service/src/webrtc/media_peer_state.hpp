// What one media peer shares between its threads: the frame relay's
// publishing thread, the peer's GStreamer worker, GStreamer's own threads
// that run the session's signal handlers, probes and promise callbacks, the
// signaling worker and each session's data-channel input worker.
//
// PeerState is held by shared ownership. Its flags, the peer generation and
// the counters are sequentially consistent atomics; each slot (pacer,
// feedback, media wake-up, backpressure start) has its own mutex, held only
// to read or replace its value, never two at once. The commands, frames and
// outbound signals travel in bounded channels of the sizes below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "capture/display_view_state.hpp"
#include "frame_relay/access_unit.hpp"
#include "frame_relay/media_feedback.hpp"
#include "session_host/wake_channel.hpp"
#include "webrtc/bounded_channel.hpp"
#include "webrtc/signal_acceptance.hpp"
#include "webrtc/signal_message.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::size_t kFrameChannelCapacity = 1;
inline constexpr std::size_t kCommandChannelCapacity = 128;
inline constexpr std::size_t kOutboundSignalCapacity = 64;
// A worker waits this long at most for room in the outbound signaling
// channel (an answer, an end, an end-of-peer command), looking at its stop
// flag every slice; past it the message is not sent.
inline constexpr std::chrono::seconds kSignalSendLimit{5};
inline constexpr std::chrono::milliseconds kSignalSendSlice{100};
// The appsrc's byte limit, and the longest unit a peer takes.
inline constexpr std::size_t kMaxAccessUnitBytes = 8 * 1024 * 1024;

// A command to a peer's GStreamer worker.
struct GstCommand {
  enum class Kind : std::uint8_t {
    kSignal,       // a signaling message of the peer's route
    kNeedData,     // the appsrc of session `generation` wants data
    kEndPeer,      // end session `generation` (close-session)
    kShutdown,     // leave the worker
    kFrameQueued,  // a unit waits in the frame channel (rung by the publisher)
  };
  Kind kind = Kind::kShutdown;
  SignalMessage signal{EndSignal{}};
  std::uint64_t generation = 0;

  static GstCommand of_signal(SignalMessage message) { return {Kind::kSignal, std::move(message), 0}; }
  static GstCommand need_data(std::uint64_t g) { return {Kind::kNeedData, EndSignal{}, g}; }
  static GstCommand end_peer(std::uint64_t g) { return {Kind::kEndPeer, EndSignal{}, g}; }
  static GstCommand shutdown() { return {Kind::kShutdown, EndSignal{}, 0}; }
  static GstCommand frame_queued() { return {Kind::kFrameQueued, EndSignal{}, 0}; }
};

// One access unit for a peer, with the peer generation it was queued for.
struct QueuedMediaFrame {
  EncodedH264Frame frame;
  std::uint64_t peer_generation = 0;
};

using CommandSender = Sender<GstCommand>;
using CommandReceiver = Receiver<GstCommand>;
using FrameSender = Sender<QueuedMediaFrame>;
using FrameReceiver = Receiver<QueuedMediaFrame>;
using SignalSender = Sender<SignalMessage>;
using SignalReceiver = Receiver<SignalMessage>;

// The capture loop's wake-up, as the frame relay installs it.
class MediaWakeup {
 public:
  // Replaces the sender (an earlier one is dropped).
  void install(WakeSender sender) {
    std::lock_guard lock(mu_);
    sender_.emplace(std::move(sender));
  }
  // Offers one wake-up without waiting; a full or closed channel drops it.
  void notify() const {
    std::lock_guard lock(mu_);
    if (sender_) (void)sender_->try_send();
  }

 private:
  mutable std::mutex mu_;
  std::optional<WakeSender> sender_;
};

inline void notify_media_wakeup(const MediaWakeup& wakeup) { wakeup.notify(); }

// A value behind its own mutex, copied in and out whole.
template <typename T>
class Slot {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  void clear() { set(std::nullopt); }
  // Runs `f` on the value under the lock.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// The keyframe pacer behind its mutex.
class SharedPacer {
 public:
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(pacer_);
  }

 private:
  std::mutex mu_;
  NetworkKeyframePacer pacer_;
};

// Everything of one media peer that outlives a session.
struct PeerState {
  PeerState(bool observer, DisplayViewState view_state)
      : route(observer), view(std::move(view_state)), acks(std::make_shared<ControlAckHistory>()) {}
  PeerState(const PeerState&) = delete;
  PeerState& operator=(const PeerState&) = delete;

  // signaling_ready, session_live and operator_connection_id of the route.
  SignalRoute route;
  // The session's appsrc asked for data and no frame waits.
  std::atomic<bool> media_ready{false};
  // A frame waits in the frame channel or the worker's pending queue.
  std::atomic<bool> pending_frame{false};
  // The next unit should be a keyframe.
  std::atomic<bool> keyframe_request{false};
  std::atomic<bool> stop{false};
  // Raised by the GStreamer worker for each offer and session end; 0 before any.
  std::atomic<std::uint64_t> peer_generation{0};
  // Numbers the network feedback samples.
  std::atomic<std::uint64_t> stats_samples{0};

  SharedPacer pacer;
  Slot<NetworkFeedback> network_feedback;
  Slot<TransportFeedbackContext> transport_feedback;
  Slot<MediaInstant> backpressure_start;
  MediaWakeup wakeup;

  DisplayViewState view;
  std::shared_ptr<ControlAckHistory> acks;

  std::atomic<std::uint64_t> frames_queued{0};
  std::atomic<std::uint64_t> queue_saturations{0};
};

// Adds 1 unless at the maximum; the new value.
inline std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load();
  while (current != UINT64_MAX && !counter.compare_exchange_weak(current, current + 1)) {
  }
  return current == UINT64_MAX ? current : current + 1;
}

}  // namespace ostrel::service::webrtc
