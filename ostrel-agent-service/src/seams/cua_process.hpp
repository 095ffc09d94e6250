// Computer use is not built into this agent yet: the driver is never found,
// the capability is never announced and the executor answers every request
// with the unavailable result, so a "cua.run" operation never reports
// success here.
#pragma once

#include <atomic>

#include "computer_use/desktop_cua.hpp"

namespace ostrel::service::cua_driver {
bool bundled_driver_available();
}  // namespace ostrel::service::cua_driver

namespace ostrel::service::cua_process {

bool desktop_cua_capability_available(bool driver_available);

// The executor of this build: no computer-use worker is started, so every
// run ends with DesktopCuaResult::unavailable() without asking to act.
class CuaProcessExecutor final : public core::desktop_cua::DesktopCuaExecutor {
 public:
  core::desktop_cua::DesktopCuaResult execute(const core::desktop_cua::DesktopCuaRequest& request,
                                              const std::atomic<bool>& stop,
                                              const core::desktop_cua::AuthorizeCallback& authorize) override;
};

}  // namespace ostrel::service::cua_process
