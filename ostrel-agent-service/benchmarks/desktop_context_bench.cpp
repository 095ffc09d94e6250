// The desktop context identifier of a window on an Xvfb console display with
// two RandR monitors: it is computed before every step and every permission
// of a computer-use run. Goal: median under 2 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "console_session.hpp"
#include "cua_driver/desktop_context.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

namespace window = ostrel::platform::window;
using ostrel::testing::XvfbServer;

window::LResult proc(window::Hwnd w, std::uint32_t m, window::WParam wp, window::LParam lp) {
  return window::def_window_proc(w, m, wp, lp);
}

void BM_DesktopContextId(benchmark::State& state) {
  ostrel::testing::ScopedHostRoot host;
  XvfbServer::Options options;
  options.width = 2560;
  options.monitors = {{0, 0, 1280, 800}, {1280, 0, 1280, 800}};
  auto xvfb = XvfbServer::start(options);
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  const auto session = ostrel::testing::signed_in_session(1, (*xvfb)->display());
  ostrel::testing::use_console_session(session);
  ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));
  window::WindowClass c;
  c.proc = &proc;
  c.instance = window::get_module_handle(nullptr);
  c.class_name = u"OstrelDesktopContextBenchClass";
  window::register_class_ex(c);
  const window::Hwnd target = window::create_window_ex(0, c.class_name, u"Target", window::kWsOverlappedWindow,
                                                       100, 80, 400, 300, window::kNoWindow, 0, c.instance, nullptr);
  const std::uint32_t pid = ostrel::platform::current_process_id();
  if (target == window::kNoWindow || !ostrel::service::cua_driver::desktop_context_id(pid, target, 1)) {
    state.SkipWithError("no identifier for the benchmark's window");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::service::cua_driver::desktop_context_id(pid, target, 1));
  window::destroy_window(target);
}
BENCHMARK(BM_DesktopContextId)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
