#include "seams/cua_steps.hpp"

#include <string>

namespace ostrel::service::cua_driver {

std::optional<core::desktop_cua::DesktopCuaResult> execute_request(std::uint64_t,
                                                                    const core::desktop_cua::DesktopCuaRequest&,
                                                                    WorkerIo) {
  return core::desktop_cua::DesktopCuaResult::fallback(std::string(kDriverUnavailable));
}

}  // namespace ostrel::service::cua_driver
