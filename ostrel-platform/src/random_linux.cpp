#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ostrel/platform/random.hpp"

namespace ostrel::platform {
namespace {

std::atomic<bool> simulated_failure{false};

// 0 when `out` is filled, else the error (errno, or -1 for an empty answer).
int draw(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom hands out at most 32 MiB per call and may be interrupted by
    // a signal; both only shorten the read.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : -1;
  }
  return 0;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  if (const int error = draw(out); error != 0) {
    std::fprintf(stderr, "ostrel: secure random source failed (os error %d)\n", error);
    std::abort();
  }
}

bool try_fill_random(std::span<std::uint8_t> out) {
  if (simulated_failure.load()) return false;
  return draw(out) == 0;
}

void simulate_random_failure(bool failing) { simulated_failure.store(failing); }

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

}  // namespace ostrel::platform
