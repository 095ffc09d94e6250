#include "ostrel/platform/threads.hpp"

#include <gtest/gtest.h>

#include <future>

namespace ostrel::platform {
namespace {

TEST(Threads, DetachedThreadCarriesItsFullName) {
  std::promise<std::string> name;
  auto seen = name.get_future();
  ASSERT_TRUE(start_detached_thread("ostrel-system-report", [&name] { name.set_value(current_thread_name()); }).ok());
  EXPECT_EQ(seen.get(), "ostrel-system-report");
}

}  // namespace
}  // namespace ostrel::platform
