// Per-thread DPI awareness as both hosts give it, in the Linux and the
// Windows test programs.
#include "ostrel/platform/dpi.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "under_wine.hpp"

namespace ostrel::platform::dpi {
namespace {

// The context a thread starts with: the executable declares no awareness,
// so unaware; Wine 8 starts every thread of such a program per-monitor aware
// (version 1).
DpiAwarenessContext starting_context() {
  const DpiAwarenessContext start = thread_dpi_awareness_context();
  if (!testing::under_wine()) {
    EXPECT_EQ(start, kUnaware) << "the executable declares no awareness";
  }
  EXPECT_NE(start, 0);
  return start;
}

TEST(Dpi, PerThreadWithARefusalSwitch) {
  std::thread([] {
    const DpiAwarenessContext start = starting_context();
    EXPECT_EQ(set_thread_dpi_awareness_context(kSystemAware), start);
    EXPECT_EQ(thread_dpi_awareness_context(), kSystemAware);
    std::thread([start] { EXPECT_EQ(thread_dpi_awareness_context(), start) << "another thread's own"; }).join();
    EXPECT_EQ(set_thread_dpi_awareness_context(kPerMonitorAware), kSystemAware);
    EXPECT_EQ(thread_dpi_awareness_context(), kPerMonitorAware);

    for (const DpiAwarenessContext bad : {DpiAwarenessContext{0}, DpiAwarenessContext{-6}, DpiAwarenessContext{-9},
                                          DpiAwarenessContext{1}}) {
      EXPECT_EQ(set_thread_dpi_awareness_context(bad), 0) << bad;
    }
    set_dpi_changes_refused(true);
    EXPECT_EQ(set_thread_dpi_awareness_context(kUnaware), 0);
    set_dpi_changes_refused(false);
    EXPECT_EQ(thread_dpi_awareness_context(), kPerMonitorAware) << "nothing changed";
    EXPECT_EQ(set_thread_dpi_awareness_context(kUnaware), kPerMonitorAware);
    EXPECT_EQ(thread_dpi_awareness_context(), kUnaware);
  }).join();
}

// Version 2 is taken, or refused with nothing changed where the system has
// none (Wine 8 answers error 87, as Windows 10 before 1703 does).
TEST(Dpi, PerMonitorVersion2TakenOrRefusedWhole) {
  std::thread([] {
    const DpiAwarenessContext start = starting_context();
    const DpiAwarenessContext previous = set_thread_dpi_awareness_context(kPerMonitorAwareV2);
    if (testing::under_wine()) {
      EXPECT_EQ(previous, 0);
      EXPECT_EQ(thread_dpi_awareness_context(), start);
      return;
    }
    EXPECT_EQ(previous, start);
    EXPECT_EQ(thread_dpi_awareness_context(), kPerMonitorAwareV2);
    EXPECT_EQ(set_thread_dpi_awareness_context(kPerMonitorAware), kPerMonitorAwareV2);
  }).join();
}

}  // namespace
}  // namespace ostrel::platform::dpi
