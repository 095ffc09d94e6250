// Entry of the capture worker role ("--capture-worker"). Capture is not part
// of this build yet: the role logs that and ends the process with exit code 1.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel::service {

// Captures the input desktop `desktop` for the helper `helper_pid` over the
// two inherited pipe handles; called once, from `main`.
void run_capture_worker(const std::string& desktop, std::uint32_t helper_pid, std::uint64_t generation,
                        std::uint64_t sequence_floor, bool cpu_safe, std::uint64_t control_read_handle,
                        std::uint64_t frame_write_handle);

}  // namespace ostrel::service
