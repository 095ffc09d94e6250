#include "input/physical_coordinates.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::core {
namespace {

namespace dpi = platform::dpi;

TEST(PhysicalDpiContext, RestoresExactlyOnceAndNests) {
  std::thread([] {
    EXPECT_EQ(dpi::thread_dpi_awareness_context(), dpi::kUnaware);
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
    EXPECT_EQ(dpi::thread_dpi_awareness_context(), dpi::kUnaware);

    dpi::set_dpi_changes_refused(true);
    auto refused = PhysicalDpiContext::enter();
    dpi::set_dpi_changes_refused(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "physical desktop coordinate context is unavailable");
    EXPECT_EQ(dpi::thread_dpi_awareness_context(), dpi::kUnaware);
  }).join();
}

}  // namespace
}  // namespace ostrel::core
