#include <windows.h>

#include <bcrypt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ostrel/platform/random.hpp"

namespace ostrel::platform {
namespace {

std::atomic<bool> simulated_failure{false};

// STATUS_SUCCESS when `out` is filled, else the NTSTATUS of the refusal.
NTSTATUS draw(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call takes at most a ULONG of bytes.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max());
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(chunk),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return status;
    done += chunk;
  }
  return 0;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  if (const NTSTATUS status = draw(out); !BCRYPT_SUCCESS(status)) {
    std::fprintf(stderr, "ostrel: secure random source failed (status 0x%08lx)\n", static_cast<unsigned long>(status));
    std::abort();
  }
}

bool try_fill_random(std::span<std::uint8_t> out) {
  if (simulated_failure.load()) return false;
  return BCRYPT_SUCCESS(draw(out));
}

void simulate_random_failure(bool failing) { simulated_failure.store(failing); }

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  fill_random(out);
  return out;
}

}  // namespace ostrel::platform
