#include "seams/capture_supervisor.hpp"

#include <atomic>

namespace ostrel::service {

void supervise_interactive_capture_helper(const std::atomic<bool>& stop, std::string) {
  // Idle until stopped: the generation notifies the flag, so this costs no
  // wake-ups at all.
  while (!stop.load()) stop.wait(false);
}

}  // namespace ostrel::service
