// The rectangle of the output that the capture worker currently captures,
// shared with the input relay server: the capture worker writes it when it
// opens a capture source, the relay server reads it for the length of one
// injection (the writer waits for that injection to end). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>

namespace ostrel::core::input_broker {

// Physical pixels of the virtual desktop; right and bottom exclusive.
struct DisplayBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const DisplayBounds&, const DisplayBounds&) = default;
};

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
