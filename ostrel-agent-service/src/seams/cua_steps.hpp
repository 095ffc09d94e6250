// The worker's request execution of this build: the pinned automation
// driver is not part of it yet, so every accepted request is answered with
// the fallback a worker without its driver gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "computer_use/desktop_cua.hpp"
#include "cua_driver/worker.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::string_view kDriverUnavailable = "driver_unavailable";

// DesktopCuaResult::fallback(kDriverUnavailable), without asking the service.
std::optional<core::desktop_cua::DesktopCuaResult> execute_request(
    std::uint64_t control_epoch, const core::desktop_cua::DesktopCuaRequest& request, WorkerIo io);

}  // namespace ostrel::service::cua_driver
