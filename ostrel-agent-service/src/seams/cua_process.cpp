#include "seams/cua_process.hpp"

namespace ostrel::service::cua_driver {
bool bundled_driver_available() { return false; }
}  // namespace ostrel::service::cua_driver

namespace ostrel::service::cua_process {

bool desktop_cua_capability_available(bool) { return false; }

core::desktop_cua::DesktopCuaResult CuaProcessExecutor::execute(const core::desktop_cua::DesktopCuaRequest&,
                                                                const std::atomic<bool>&,
                                                                const core::desktop_cua::AuthorizeCallback&) {
  return core::desktop_cua::DesktopCuaResult::unavailable();
}

}  // namespace ostrel::service::cua_process
