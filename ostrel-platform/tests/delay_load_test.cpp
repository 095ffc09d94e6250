// Delay-load stubs: this program has stubs of its own (tests/support/
// delay_load) for a library no machine has, a function the C library lacks
// and GLib's variadic g_strdup_printf.
#include "ostrel/platform/delay_load.hpp"

#include <gtest/gtest.h>

extern "C" {
int ostrel_absent_function(int);
int ostrel_absent_from_libc(int);
char* g_strdup_printf(const char* format, ...);
void g_free(void* memory);
}

namespace {

TEST(DelayLoad, AVariadicCallReachesTheLibraryWithItsArgumentsWhole) {
  // Integers in general registers, doubles in vector registers and their
  // count in %al: all must reach the function as the caller set them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "binding call" : "bound call");
    char* text = g_strdup_printf("%d %s %.2f %ld %.1f %c", 7, "seven", 2.5, -9L, -0.5, 'x');
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "7 seven 2.50 -9 -0.5 x");
    g_free(text);
  }
}

TEST(DelayLoadDeathTest, WhatCannotBeLoadedEndsTheProcessWithOneLine) {
  EXPECT_EXIT(ostrel_absent_function(1), ::testing::ExitedWithCode(ostrel::platform::delay_load::kFailureExitCode),
              "^ostrel: delay-loaded libostrel-absent\\.so\\.0 could not be loaded: [^\n]*\n$");
  EXPECT_EXIT(ostrel_absent_from_libc(1), ::testing::ExitedWithCode(ostrel::platform::delay_load::kFailureExitCode),
              "^ostrel: delay-loaded libc\\.so\\.6 has no function ostrel_absent_from_libc: [^\n]*\n$");
}

}  // namespace
