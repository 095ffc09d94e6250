// The tray update flag: process-wide state of the service that the update
// code raises while an update runs and lowers when it ends, and that the
// tray supervisor publishes as "updating". A raised flag counts for at most
// 30 minutes after it was first raised, even when nobody lowers it.
//
// Any thread may call set_updating; readers take the two values without a
// lock (they are not updated as one unit).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.hpp"

namespace ostrel::service::tray_runtime {

// The flag as last set, and the Unix ms at which its raised period began
// (0: not raised). Both start cleared.
extern std::atomic<bool> UPDATING;
extern std::atomic<std::uint64_t> UPDATING_SINCE_MS;

inline constexpr std::uint64_t kUpdatingWindowMs = 1'800'000;

// True: keeps the start of a raise that is still within its window (the
// earlier of two concurrent raises wins), else starts a new window; then
// sets the flag. False: clears both.
void set_updating(bool updating);
void set_updating(bool updating, const core::WallClock& clock);

// The flag as the tray sees it at now_ms: raised, its start in 1..now_ms,
// and now_ms minus the start at most 30 minutes.
bool updating_in_effect(std::uint64_t now_ms);

}  // namespace ostrel::service::tray_runtime
