#include "seams/tray_runtime.hpp"

#include <atomic>

namespace ostrel::service::tray_runtime {

void run(const std::atomic<bool>& stop, std::filesystem::path, std::filesystem::path) {
  // Idle until stopped: the generation notifies the flag, so this costs no
  // wake-ups at all.
  while (!stop.load()) stop.wait(false);
}

}  // namespace ostrel::service::tray_runtime
