#include "ostrel/platform/dpi.hpp"

#include <windows.h>

#include <atomic>

namespace ostrel::platform::dpi {
namespace {

std::atomic<bool> g_refused{false};

// The contexts of the header. (Wine 8 has neither version 2 nor the
// GDI-scaled context: it equals no context with them.)
constexpr DpiAwarenessContext kContexts[] = {kUnaware, kSystemAware, kPerMonitorAware, kPerMonitorAwareV2,
                                             kUnawareGdiScaled};

DPI_AWARENESS_CONTEXT handle_of(DpiAwarenessContext context) {
  return reinterpret_cast<DPI_AWARENESS_CONTEXT>(context);
}

// Windows answers with a context of its own, not one of the pseudo handles
// it was given (Wine: 0x10 plus the awareness, with 0x80000000 while the
// thread follows the process): the header's value it equals, or 0.
DpiAwarenessContext value_of(DPI_AWARENESS_CONTEXT context) {
  if (context == nullptr) return 0;
  for (const DpiAwarenessContext known : kContexts) {
    if (::AreDpiAwarenessContextsEqual(context, handle_of(known))) return known;
  }
  return 0;
}

}  // namespace

DpiAwarenessContext set_thread_dpi_awareness_context(DpiAwarenessContext context) {
  if (context < kUnawareGdiScaled || context > kUnaware) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (g_refused.load()) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const DPI_AWARENESS_CONTEXT previous = ::SetThreadDpiAwarenessContext(handle_of(context));
  if (previous == nullptr) return 0;
  const DpiAwarenessContext value = value_of(previous);
  // A previous context this header has no value for could not be restored
  // by the caller: the change is undone and reported as refused.
  if (value == 0) {
    ::SetThreadDpiAwarenessContext(previous);
    ::SetLastError(ERROR_NOT_SUPPORTED);
  }
  return value;
}

DpiAwarenessContext thread_dpi_awareness_context() { return value_of(::GetThreadDpiAwarenessContext()); }

void set_dpi_changes_refused(bool refused) { g_refused = refused; }

}  // namespace ostrel::platform::dpi
