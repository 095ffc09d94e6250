// Polling for a condition in end-to-end tests: every 20 ms until it holds or
// the limit passes (60 s by default: a sanitizer build on a loaded machine
// is slow). Test thread only.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{60};

template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace ostrel::testing
