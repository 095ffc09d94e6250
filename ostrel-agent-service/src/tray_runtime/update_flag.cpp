#include "tray_runtime/update_flag.hpp"

namespace ostrel::service::tray_runtime {

std::atomic<bool> UPDATING{false};
std::atomic<std::uint64_t> UPDATING_SINCE_MS{0};

void set_updating(bool updating) { set_updating(updating, *core::system_clocks().wall); }

void set_updating(bool updating, const core::WallClock& clock) {
  if (!updating) {
    UPDATING_SINCE_MS.store(0);
    UPDATING.store(false);
    return;
  }
  const std::uint64_t now = core::unix_now_ms(clock);
  std::uint64_t since = UPDATING_SINCE_MS.load();
  for (;;) {
    const std::uint64_t elapsed = now >= since ? now - since : 0;
    if (since != 0 && elapsed <= kUpdatingWindowMs) break;
    if (UPDATING_SINCE_MS.compare_exchange_weak(since, now)) break;
  }
  UPDATING.store(true);
}

bool updating_in_effect(std::uint64_t now_ms) {
  if (!UPDATING.load()) return false;
  const std::uint64_t since = UPDATING_SINCE_MS.load();
  return since != 0 && since <= now_ms && now_ms - since <= kUpdatingWindowMs;
}

}  // namespace ostrel::service::tray_runtime
