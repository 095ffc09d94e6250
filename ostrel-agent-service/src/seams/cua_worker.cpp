#include "seams/cua_worker.hpp"

#include "base/agent_logging.hpp"

namespace ostrel::service::cua_driver {

bool run_worker_stdio() {
  core::log_agent_event("computer-use worker is not available on this build");
  return false;
}

}  // namespace ostrel::service::cua_driver
