#include "support/real_support_window.hpp"

#include "support_runtime/window_launcher.hpp"

namespace ostrel::testing {

namespace windows_ui = service::support_runtime::windows_ui;

RealSupportWindow::RealSupportWindow() {
  windows_ui::set_window_launcher_for_testing([](const windows_ui::WindowLaunch& launch) {
    windows_ui::WindowLaunch real = launch;
    real.executable = OSTREL_SERVICE_HOST;
    return windows_ui::launch_support_window(real);
  });
}

RealSupportWindow::~RealSupportWindow() { windows_ui::set_window_launcher_for_testing({}); }

}  // namespace ostrel::testing
