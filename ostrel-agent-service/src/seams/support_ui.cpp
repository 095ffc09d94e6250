#include "seams/support_ui.hpp"

#include "agent_logging.hpp"

namespace ostrel::service::support_runtime {

bool run_ui_stdio() {
  core::log_agent_event("support window is not available on this build");
  return false;
}

}  // namespace ostrel::service::support_runtime
