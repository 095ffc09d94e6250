#include "ostrel/platform/threads.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ostrel::platform {
namespace {

TEST(Threads, AThreadCarriesItsFullName) {
  std::promise<std::string> name;
  auto seen = name.get_future();
  std::thread thread([&name] {
    set_current_thread_name("ostrel-system-report");
    name.set_value(current_thread_name());
  });
  EXPECT_EQ(seen.get(), "ostrel-system-report");
  thread.join();
}

}  // namespace
}  // namespace ostrel::platform
