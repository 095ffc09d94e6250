// Secure random bytes from the operating system's generator (getrandom on
// this host, BCryptGenRandom with the system-preferred generator on Windows). Safe to call from any thread.
//
// fill_random and random_bytes never fail: the generator is seeded once the
// system is up, and if the operating system ever refuses to deliver, the
// process aborts rather than go on with bytes that are not random.
// try_fill_random reports that refusal instead (BCryptGenRandom's status), for
// callers that have an error of their own for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::platform {

void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);
// False when the generator refused; `out` then holds nothing usable.
[[nodiscard]] bool try_fill_random(std::span<std::uint8_t> out);

// Tests: while set, every try_fill_random of this process fails (the
// aborting forms are not affected).
void simulate_random_failure(bool failing);

}  // namespace ostrel::platform
