// webrtcbin gathers from the moment the answer is applied, on its own
// thread, so candidates can come before the session has queued its answer;
// a browser refuses candidates that precede its remote description, and an
// answer queued behind a full queue of candidates would wait for nothing.
// Until `open` the gate keeps them (at most `capacity`, later ones dropped);
// `open` delivers them in order after the answer and lets the next ones
// through.
//
// Thread-safe. No delivery happens under the gate's lock: one caller at a
// time delivers what waits, in order, while the others only add to it. How
// a candidate is delivered (waiting for room, or dropped when there is
// none) is the session's choice.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel::service::webrtc {

template <typename Message>
class CandidateGateOf {
 public:
  using Deliver = std::function<void(Message&)>;

  CandidateGateOf(Deliver deliver, std::size_t capacity) : deliver_(std::move(deliver)), capacity_(capacity) {}

  void pass(Message candidate) {
    {
      std::lock_guard lock(mu_);
      if (waiting_.size() < capacity_) waiting_.push_back(std::move(candidate));
      if (!open_ || sending_) return;
      sending_ = true;
    }
    deliver_waiting();
  }

  void open() {
    {
      std::lock_guard lock(mu_);
      if (open_) return;
      open_ = true;
      if (sending_) return;
      sending_ = true;
    }
    deliver_waiting();
  }

  bool is_open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  // Delivers what waits until nothing does; the caller holds the turn.
  void deliver_waiting() {
    for (;;) {
      std::vector<Message> batch;
      {
        std::lock_guard lock(mu_);
        if (waiting_.empty()) {
          sending_ = false;
          return;
        }
        batch.swap(waiting_);
      }
      for (auto& candidate : batch) deliver_(candidate);
    }
  }

  mutable std::mutex mu_;
  bool open_ = false;
  bool sending_ = false;
  std::vector<Message> waiting_;
  const Deliver deliver_;
  const std::size_t capacity_;
};

}  // namespace ostrel::service::webrtc
