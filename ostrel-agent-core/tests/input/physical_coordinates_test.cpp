#include "input/physical_coordinates.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::core {
namespace {

namespace dpi = platform::dpi;

// Per-monitor version 2 where the system takes it on a fresh thread, else
// version 1 (Wine 8 refuses version 2).
dpi::DpiAwarenessContext physical_context() {
  dpi::DpiAwarenessContext expected = 0;
  std::thread([&] {
    expected = dpi::set_thread_dpi_awareness_context(dpi::kPerMonitorAwareV2) != 0 ? dpi::kPerMonitorAwareV2
                                                                                   : dpi::kPerMonitorAware;
  }).join();
  return expected;
}

TEST(PhysicalDpiContext, RestoresExactlyOnceAndNests) {
  const dpi::DpiAwarenessContext physical = physical_context();
  std::thread([physical] {
    // Unaware, as the executable declares no awareness; Wine 8 starts every
    // thread per-monitor aware (version 1).
    const dpi::DpiAwarenessContext start = dpi::thread_dpi_awareness_context();
    ASSERT_NE(start, 0);
    {
      auto outer = PhysicalDpiContext::enter();
      ASSERT_TRUE(outer.ok());
      EXPECT_EQ(dpi::thread_dpi_awareness_context(), physical);
      {
        auto inner = PhysicalDpiContext::enter();
        ASSERT_TRUE(inner.ok());
        auto moved = std::move(inner).value();
      }
      EXPECT_EQ(dpi::thread_dpi_awareness_context(), physical) << "the outer guard's context";
    }
    EXPECT_EQ(dpi::thread_dpi_awareness_context(), start);

    dpi::set_dpi_changes_refused(true);
    auto refused = PhysicalDpiContext::enter();
    dpi::set_dpi_changes_refused(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "physical desktop coordinate context is unavailable");
    EXPECT_EQ(dpi::thread_dpi_awareness_context(), start);
  }).join();
}

}  // namespace
}  // namespace ostrel::core
