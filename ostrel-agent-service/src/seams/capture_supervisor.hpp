// Supervision of the interactive capture helper is not built into this
// agent yet: the worker only waits for its stop flag on
// "ostrel-interactive-capture-supervisor" and returns.
#pragma once

#include <atomic>
#include <string>

namespace ostrel::service {

void supervise_interactive_capture_helper(const std::atomic<bool>& stop, std::string frame_control_endpoint);

}  // namespace ostrel::service
