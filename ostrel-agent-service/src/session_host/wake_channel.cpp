#include "session_host/wake_channel.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace ostrel::service {

struct WakeSender::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t capacity = 1;
  std::size_t queued = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

WakeSender::WakeSender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

WakeSender::WakeSender(const WakeSender& other) : WakeSender(other.state_) {}

WakeSender& WakeSender::operator=(const WakeSender& other) {
  if (this != &other) {
    WakeSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

WakeSender::WakeSender(WakeSender&& other) noexcept : state_(std::move(other.state_)) {}

WakeSender& WakeSender::operator=(WakeSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

WakeSender::~WakeSender() { release(); }

void WakeSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->senders;
  }
  state_->cv.notify_all();
  state_.reset();
}

bool WakeSender::try_send() const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive || state_->queued >= state_->capacity) return false;
    ++state_->queued;
  }
  state_->cv.notify_one();
  return true;
}

WakeReceiver::~WakeReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->queued = 0;
}

WakeWait WakeReceiver::wait_for(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(state_->mu);
  const bool ready =
      state_->cv.wait_for(lock, timeout, [this] { return state_->queued > 0 || state_->senders == 0; });
  if (state_->queued > 0) {
    --state_->queued;
    return WakeWait::kSignalled;
  }
  return ready ? WakeWait::kClosed : WakeWait::kTimedOut;
}

bool WakeReceiver::try_take() {
  std::lock_guard lock(state_->mu);
  if (state_->queued == 0) return false;
  --state_->queued;
  return true;
}

std::size_t WakeReceiver::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queued;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel(std::size_t capacity) {
  auto state = std::make_shared<WakeSender::State>();
  state->capacity = std::max<std::size_t>(capacity, 1);
  WakeReceiver receiver(state);
  return {WakeSender(std::move(state)), std::move(receiver)};
}

}  // namespace ostrel::service
