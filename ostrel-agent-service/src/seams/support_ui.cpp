#include "seams/support_ui.hpp"

#include "agent_logging.hpp"

namespace ostrel::service::support_runtime {

bool run_ui_stdio() {
  core::log_agent_event("support window is not available on this build");
  return false;
}

namespace windows_ui {
Result<std::string, std::string> launch_support_window(const WindowLaunch&) {
  return fail(std::string(kUiUnavailable));
}
}  // namespace windows_ui

}  // namespace ostrel::service::support_runtime
