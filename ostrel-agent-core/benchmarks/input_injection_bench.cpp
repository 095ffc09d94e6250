// Live input of one pointer move, end to end as a data-channel message takes
// it: physical coordinates, validation, the desktop state and the console
// policy read afresh, the monitors enumerated, and the record replayed into
// an Xvfb display through XTest. It runs for every pointer message.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "console_session.hpp"
#include "input/input_broker/injection.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::core::input_broker {
namespace {

void BM_ApplyLiveInputMouseMove(benchmark::State& state) {
  testing::ScopedHostRoot host;
  auto xvfb = testing::XvfbServer::start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  testing::use_console_session(testing::signed_in_session(1, (*xvfb)->display()));
  testing::place_this_process(testing::console_system_identity(1));
  const std::optional<DisplayBounds> bounds = DisplayBounds{0, 0, (*xvfb)->width(), (*xvfb)->height()};
  std::uint16_t x = 0;
  for (auto _ : state) {
    x = static_cast<std::uint16_t>(x + 977);
    auto applied = apply_live_input(InputEvent{InputEvent::MouseMove{x, static_cast<std::uint16_t>(65535 - x)}}, bounds);
    if (!applied) {
      state.SkipWithError("the move was not injected");
      return;
    }
  }
}
BENCHMARK(BM_ApplyLiveInputMouseMove)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::core::input_broker
