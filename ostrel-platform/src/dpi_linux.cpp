#include "ostrel/platform/dpi.hpp"

#include <atomic>

namespace ostrel::platform::dpi {
namespace {

thread_local DpiAwarenessContext t_context = kUnaware;
std::atomic<bool> g_refused{false};

}  // namespace

DpiAwarenessContext set_thread_dpi_awareness_context(DpiAwarenessContext context) {
  if (g_refused.load() || context < kUnawareGdiScaled || context > kUnaware) return 0;
  const DpiAwarenessContext previous = t_context;
  t_context = context;
  return previous;
}

DpiAwarenessContext thread_dpi_awareness_context() { return t_context; }

void set_dpi_changes_refused(bool refused) { g_refused = refused; }

}  // namespace ostrel::platform::dpi
