// A bounded multi-producer, multi-consumer channel of values, for the queues
// between the WebRTC session's threads (data-channel events, fence requests
// and their one-slot replies).
//
// Senders and receivers are copied freely; each copy counts as one handle.
// When every receiver handle has gone, sends fail as disconnected; when every
// sender handle has gone, a receiver sees the channel disconnected once it
// is empty. A failed send leaves the value with the caller. Any thread;
// waits use the steady clock.
//
// Channels made with one ChannelBell ring it on every value sent and when
// their last sender goes, so one thread can wait on several of them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel::service {

enum class SendStatus : std::uint8_t { kSent, kFull, kDisconnected };
enum class ReceiveStatus : std::uint8_t { kReceived, kEmpty, kDisconnected };

// What a receiver of several channels waits on: a counter of rings.
class ChannelBell {
 public:
  std::uint64_t rings() const {
    std::lock_guard lock(mu_);
    return rings_;
  }
  // Waits until the bell has rung past `seen` or `deadline` comes; whether
  // it rang.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return rung_.wait_until(lock, deadline, [&] { return rings_ != seen; });
  }
  void ring() {
    {
      std::lock_guard lock(mu_);
      ++rings_;
    }
    rung_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable rung_;
  std::uint64_t rings_ = 0;
};

namespace channel_detail {

template <typename T>
struct State {
  State(std::size_t cap, std::shared_ptr<ChannelBell> b) : capacity(cap == 0 ? 1 : cap), bell(std::move(b)) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  const std::shared_ptr<ChannelBell> bell;
};

}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Sender() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Queues `value` (moved from only when sent) without waiting.
  SendStatus try_send(T& value) const { return send_until(value, std::nullopt, false); }
  SendStatus try_send(T&& value) const { return try_send(value); }
  // Waits for room until `deadline`.
  SendStatus send_until(T& value, std::chrono::steady_clock::time_point deadline) const {
    return send_until(value, deadline, true);
  }
  SendStatus send_for(T& value, std::chrono::nanoseconds timeout) const {
    return send_until(value, std::chrono::steady_clock::now() + timeout, true);
  }
  // Waits for room in slices of `slice` until `deadline`, giving up as soon
  // as `keep_waiting()` turns false between slices (a stop flag, a session
  // that went); kFull when it gave up.
  template <typename KeepWaiting>
  SendStatus send_while(T& value, std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds slice,
                        KeepWaiting keep_waiting) const {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto until = deadline - now < slice ? deadline : now + slice;
      const SendStatus status = send_until(value, until, true);
      if (status != SendStatus::kFull || until >= deadline || !keep_waiting()) return status;
    }
  }
  // Waits for room as long as it takes (until sent or disconnected).
  SendStatus send(T& value) const { return send_until(value, std::nullopt, true); }
  SendStatus send(T&& value) const { return send(value); }

  // Values waiting now.
  std::size_t queued() const {
    if (state_ == nullptr) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  bool full() const {
    if (state_ == nullptr) return true;
    std::lock_guard lock(state_->mu);
    return state_->items.size() >= state_->capacity;
  }

  // Whether any receiver handle is left.
  bool connected() const {
    if (state_ == nullptr) return false;
    std::lock_guard lock(state_->mu);
    return state_->receivers > 0;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, std::shared_ptr<ChannelBell> bell);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  SendStatus send_until(T& value, std::optional<std::chrono::steady_clock::time_point> deadline, bool wait) const {
    if (state_ == nullptr) return SendStatus::kDisconnected;
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->receivers == 0 || state_->items.size() < state_->capacity; };
    if (wait) {
      if (deadline) {
        state_->not_full.wait_until(lock, *deadline, ready);
      } else {
        state_->not_full.wait(lock, ready);
      }
    }
    if (state_->receivers == 0) return SendStatus::kDisconnected;
    if (state_->items.size() >= state_->capacity) return SendStatus::kFull;
    state_->items.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    if (state_->bell) state_->bell->ring();
    return SendStatus::kSent;
  }
  void attach() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (state_ == nullptr) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->not_empty.notify_all();
      if (state_->bell) state_->bell->ring();
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) { attach(); }
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~Receiver() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Takes the oldest value if one is queued.
  ReceiveStatus try_receive(T& out) const { return receive_until(out, std::nullopt, false); }
  std::optional<T> try_receive() const {
    std::optional<T> out;
    T value{};
    if (try_receive(value) == ReceiveStatus::kReceived) out.emplace(std::move(value));
    return out;
  }
  // Waits for a value until `deadline`; kEmpty when the time ran out.
  ReceiveStatus receive_until(T& out, std::chrono::steady_clock::time_point deadline) const {
    return receive_until(out, deadline, true);
  }
  ReceiveStatus receive_for(T& out, std::chrono::nanoseconds timeout) const {
    return receive_until(out, std::chrono::steady_clock::now() + timeout, true);
  }

  std::size_t queued() const {
    if (state_ == nullptr) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity, std::shared_ptr<ChannelBell> bell);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }

  ReceiveStatus receive_until(T& out, std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool wait) const {
    if (state_ == nullptr) return ReceiveStatus::kDisconnected;
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->senders == 0 || !state_->items.empty(); };
    if (wait && deadline) state_->not_empty.wait_until(lock, *deadline, ready);
    if (state_->items.empty()) return state_->senders == 0 ? ReceiveStatus::kDisconnected : ReceiveStatus::kEmpty;
    out = std::move(state_->items.front());
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return ReceiveStatus::kReceived;
  }
  void attach() {
    if (state_ == nullptr) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  void detach() {
    if (state_ == nullptr) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->receivers == 0;
    }
    // Values still queued go with the last receiver, so nothing they hold
    // outlives the channel's use.
    if (last) {
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mu);
        if (state_->receivers == 0) dropped.swap(state_->items);
      }
      state_->not_full.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most `capacity` (at least 1) values; `bell`, when
// given, rings on every send and when the last sender goes.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::shared_ptr<ChannelBell> bell = nullptr) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity, std::move(bell));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrel::service
