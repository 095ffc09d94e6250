#include "ostrel/platform/dpi.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::platform::dpi {
namespace {

TEST(Dpi, PerThreadWithARefusalSwitch) {
  std::thread([] {
    EXPECT_EQ(thread_dpi_awareness_context(), kUnaware);
    EXPECT_EQ(set_thread_dpi_awareness_context(kPerMonitorAwareV2), kUnaware);
    EXPECT_EQ(thread_dpi_awareness_context(), kPerMonitorAwareV2);
    std::thread([] { EXPECT_EQ(thread_dpi_awareness_context(), kUnaware); }).join();
    EXPECT_EQ(set_thread_dpi_awareness_context(-9), 0);
    set_dpi_changes_refused(true);
    EXPECT_EQ(set_thread_dpi_awareness_context(kUnaware), 0);
    EXPECT_EQ(thread_dpi_awareness_context(), kPerMonitorAwareV2);
    set_dpi_changes_refused(false);
  }).join();
}

}  // namespace
}  // namespace ostrel::platform::dpi
