// Per-thread DPI awareness (SetThreadDpiAwarenessContext,
// GetThreadDpiAwarenessContext). The context belongs to the calling thread.
//
// Stand-in: a thread-local value, starting as "unaware" (the executable
// declares no awareness). Pixels are physical under every context here; the
// value only records what the thread asked for. A test switch refuses every
// change, as a system without per-monitor awareness does.
#pragma once

#include <cstdint>

namespace ostrel::platform::dpi {

// DPI_AWARENESS_CONTEXT handle values.
using DpiAwarenessContext = std::intptr_t;
inline constexpr DpiAwarenessContext kUnaware = -1;
inline constexpr DpiAwarenessContext kSystemAware = -2;
inline constexpr DpiAwarenessContext kPerMonitorAware = -3;
inline constexpr DpiAwarenessContext kPerMonitorAwareV2 = -4;
inline constexpr DpiAwarenessContext kUnawareGdiScaled = -5;

// Sets the calling thread's context; returns the previous one, or 0 (and
// changes nothing) when the change is refused or `context` is not one of the
// values above. Both calls answer with the value above that the thread's
// context equals (Windows hands out handles of its own for them). A system
// without per-monitor version 2 (Windows 10 before 1703, Wine 8) refuses it
// with ERROR_INVALID_PARAMETER.
DpiAwarenessContext set_thread_dpi_awareness_context(DpiAwarenessContext context);
DpiAwarenessContext thread_dpi_awareness_context();

// Tests: refuse every change, in every thread, while set.
void set_dpi_changes_refused(bool refused);

}  // namespace ostrel::platform::dpi
