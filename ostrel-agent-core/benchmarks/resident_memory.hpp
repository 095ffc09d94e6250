// The process's resident memory as the kernel reports it, for the
// benchmarks' memory goals.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace ostrel::benchmarks {

// VmRSS or VmHWM of this process in KiB (0 when not found).
inline std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  }
  return 0;
}

// Resets the peak resident size (VmHWM) to the current one.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace ostrel::benchmarks
