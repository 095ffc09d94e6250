// The rectangle of the output that the capture worker currently captures,
// shared with the input relay server: the capture worker writes it when it
// opens a capture source, the relay server reads it for the length of one
// injection (the writer waits for that injection to end). Any thread.
#pragma once

#include <optional>
#include <mutex>
#include <shared_mutex>

#include "input/display_bounds.hpp"

namespace ostrel::core::input_broker {

class SharedCaptureBounds {
 public:
  void set(std::optional<DisplayBounds> bounds) {
    std::unique_lock lock(mu_);
    bounds_ = bounds;
  }
  std::optional<DisplayBounds> get() const {
    std::shared_lock lock(mu_);
    return bounds_;
  }
  // Runs `f` with a copy of the bounds while holding the read lock.
  template <typename F>
  auto with_read_lock(F&& f) const {
    std::shared_lock lock(mu_);
    return f(std::optional<DisplayBounds>(bounds_));
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<DisplayBounds> bounds_;
};

}  // namespace ostrel::core::input_broker
