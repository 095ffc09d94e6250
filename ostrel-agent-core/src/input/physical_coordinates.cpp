#include "input/physical_coordinates.hpp"

namespace ostrel::core {

Result<PhysicalDpiContext, std::string_view> PhysicalDpiContext::enter() {
  const auto previous = platform::dpi::set_thread_dpi_awareness_context(platform::dpi::kPerMonitorAwareV2);
  if (previous == 0) return fail(kPhysicalContextUnavailable);
  return PhysicalDpiContext(previous);
}

PhysicalDpiContext::~PhysicalDpiContext() {
  // The result is of no use here: there is nothing left to restore to.
  if (previous_ != 0) (void)platform::dpi::set_thread_dpi_awareness_context(previous_);
}

}  // namespace ostrel::core
