#include "ostrel/platform/desktop.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace ostrel::platform::desktop {
namespace {

using ostrel::testing::ScopedHostRoot;

TEST(InputDesktop, StandInNameFollowsTheHostRootFile) {
  ScopedHostRoot host;
  EXPECT_EQ(input_desktop_name(), "Default") << "without the file";
  ASSERT_TRUE(set_input_desktop_name("Winlogon").ok());
  EXPECT_EQ(input_desktop_name(), "Winlogon");
  ASSERT_TRUE(set_input_desktop_name(std::nullopt).ok());
  EXPECT_EQ(input_desktop_name(), std::nullopt) << "cannot be opened";
  ostrel::testing::write_file(input_desktop_file(), "Screen-saver\r\nignored");
  EXPECT_EQ(input_desktop_name(), "Screen-saver");
}

}  // namespace
}  // namespace ostrel::platform::desktop
