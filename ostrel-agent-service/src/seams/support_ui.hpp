// The support window ("--support-ui") and the launcher that starts it as the
// console user are not part of this build yet: the role refuses to run and
// no window can be started, so every consent question answers
// "support_ui_unavailable".
#pragma once

#include <string>

#include "ostrel/platform/result.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::service::support_runtime {

// Shows the consent or status window driven over standard input and output;
// false when the role could not do its work. Called once, from `main`.
bool run_ui_stdio();

namespace windows_ui {
// The launcher of windows_ui::WindowLauncher's contract.
[[nodiscard]] Result<std::string, std::string> launch_support_window(const WindowLaunch& launch);
}  // namespace windows_ui

}  // namespace ostrel::service::support_runtime
