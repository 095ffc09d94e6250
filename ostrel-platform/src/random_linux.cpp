#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ostrel/platform/random.hpp"

namespace ostrel::platform {

void fill_random(std::span<std::uint8_t> out) {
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
    std::fprintf(stderr, "ostrel: secure random source failed (os error %d)\n", n < 0 ? errno : 0);
    std::abort();
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

}  // namespace ostrel::platform
