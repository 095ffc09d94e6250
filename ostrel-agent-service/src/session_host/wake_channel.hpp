// A bounded channel of empty messages: the capture helper's loop waits on
// the receiver; the frame relay and the media peers hold copies of the
// sender and signal it without ever waiting (a full or closed channel drops
// the message, which is harmless: one pending wake-up is as good as many).
//
// Senders are copied freely and used from any thread; the receiver has one
// owner. When the receiver goes, sending fails; when the last sender goes,
// the receiver sees the channel closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace ostrel::service {

enum class WakeWait : std::uint8_t { kSignalled, kTimedOut, kClosed };

class WakeSender {
 public:
  WakeSender(const WakeSender& other);
  WakeSender& operator=(const WakeSender& other);
  WakeSender(WakeSender&& other) noexcept;
  WakeSender& operator=(WakeSender&& other) noexcept;
  ~WakeSender();

  // Offers one message without waiting: false when the channel is full or
  // its receiver has gone.
  bool try_send() const;

 private:
  struct State;
  friend class WakeReceiver;
  friend std::pair<WakeSender, class WakeReceiver> make_wake_channel(std::size_t capacity);
  explicit WakeSender(std::shared_ptr<State> state);
  void release();
  std::shared_ptr<State> state_;
};

class WakeReceiver {
 public:
  WakeReceiver(WakeReceiver&&) noexcept = default;
  WakeReceiver& operator=(WakeReceiver&&) noexcept = default;
  WakeReceiver(const WakeReceiver&) = delete;
  WakeReceiver& operator=(const WakeReceiver&) = delete;
  ~WakeReceiver();

  // Takes one message, waiting at most `timeout`.
  WakeWait wait_for(std::chrono::nanoseconds timeout);
  // Takes one message if one is queued.
  bool try_take();
  std::size_t queued() const;

 private:
  friend std::pair<WakeSender, WakeReceiver> make_wake_channel(std::size_t capacity);
  explicit WakeReceiver(std::shared_ptr<WakeSender::State> state) : state_(std::move(state)) {}
  std::shared_ptr<WakeSender::State> state_;
};

// A channel holding at most `capacity` (at least 1) messages.
std::pair<WakeSender, WakeReceiver> make_wake_channel(std::size_t capacity);

}  // namespace ostrel::service
