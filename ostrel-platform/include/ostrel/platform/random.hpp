// Secure random bytes from the operating system's generator (getrandom on
// this host, ProcessPrng on Windows). Safe to call from any thread.
//
// These never fail: the generator is seeded once the system is up, and if the
// operating system ever refuses to deliver, the process aborts rather than go
// on with bytes that are not random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::platform {

void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace ostrel::platform
