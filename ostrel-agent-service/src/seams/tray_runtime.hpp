// The tray supervisor (public tray status included) is not built into this
// agent yet: the worker only waits for its stop flag on "ostrel-tray-supervisor" and returns.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace ostrel::service::tray_runtime {

void run(const std::atomic<bool>& stop, std::filesystem::path admin_program,
         std::filesystem::path data_directory);

}  // namespace ostrel::service::tray_runtime
