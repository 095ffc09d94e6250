// The standard handles as both hosts give them to a test program, whose
// output goes to a file or pipe.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ostrel/platform/console.hpp"

namespace ostrel::platform::console {
namespace {

TEST(ConsoleContract, StandardHandlesAreTypedAndWritten) {
  EXPECT_EQ(get_std_handle(static_cast<std::uint32_t>(-10)), kInvalidStdHandle) << "input is not asked for";
  EXPECT_EQ(get_file_type(kNullStdHandle), kFileTypeUnknown);
  EXPECT_EQ(get_file_type(kInvalidStdHandle), kFileTypeUnknown);
  EXPECT_EQ(write_file(kNullStdHandle, std::vector<std::uint8_t>{'x'}), std::nullopt);
  EXPECT_FALSE(attach_console(4242)) << "only the parent's console is attached to";

  const StdHandle error = get_std_handle(kStdErrorHandle);
  ASSERT_NE(error, kInvalidStdHandle);
  if (error == kNullStdHandle) GTEST_SKIP() << "started without an error output";
  const std::uint32_t type = get_file_type(error);
  EXPECT_TRUE(type == kFileTypeDisk || type == kFileTypeChar || type == kFileTypePipe) << type;
  const std::vector<std::uint8_t> line{'c', 'o', 'n', 's', 'o', 'l', 'e', '\n'};
  EXPECT_EQ(write_file(error, line), 8u);
  EXPECT_EQ(write_file(error, {}), 0u);
}

}  // namespace
}  // namespace ostrel::platform::console
