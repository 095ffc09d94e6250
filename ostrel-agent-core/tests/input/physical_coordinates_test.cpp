#include "input/physical_coordinates.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "under_wine.hpp"

namespace ostrel::core {
namespace {

namespace dpi = platform::dpi;

// A thread entering with what it started with (unaware, as the executable
// declares no awareness; Wine 8 starts every thread per-monitor aware).
void expect_refused_entry_changes_nothing(dpi::DpiAwarenessContext start) {
  auto refused = PhysicalDpiContext::enter();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "physical desktop coordinate context is unavailable");
  EXPECT_EQ(dpi::thread_dpi_awareness_context(), start);
}

TEST(PhysicalDpiContext, RestoresExactlyOnceAndNests) {
  if (platform::testing::under_wine()) {
    // Wine 8 refuses version 2 (ERROR_INVALID_PARAMETER): entering fails whole.
    std::thread([] { expect_refused_entry_changes_nothing(dpi::thread_dpi_awareness_context()); }).join();
    GTEST_SKIP() << "Wine 8 refuses per-monitor awareness version 2: only the refusal is checked";
  }
  std::thread([] {
    const dpi::DpiAwarenessContext start = dpi::thread_dpi_awareness_context();
    ASSERT_NE(start, 0);
    {
      auto outer = PhysicalDpiContext::enter();
      ASSERT_TRUE(outer.ok());
      EXPECT_EQ(dpi::thread_dpi_awareness_context(), dpi::kPerMonitorAwareV2);
      {
        auto inner = PhysicalDpiContext::enter();
        ASSERT_TRUE(inner.ok());
        auto moved = std::move(inner).value();
      }
      EXPECT_EQ(dpi::thread_dpi_awareness_context(), dpi::kPerMonitorAwareV2) << "the outer guard's context";
    }
    EXPECT_EQ(dpi::thread_dpi_awareness_context(), start);

    dpi::set_dpi_changes_refused(true);
    expect_refused_entry_changes_nothing(start);
    dpi::set_dpi_changes_refused(false);
  }).join();
}

}  // namespace
}  // namespace ostrel::core
