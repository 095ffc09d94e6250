#include "base/named_thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ostrel/platform/threads.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

TEST(NamedThread, ReportsHowTheBodyEnded) {
  testing::ScopedHostRoot root;  // the failure line goes to this root's event log
  std::string seen_name;
  NamedThread normal("ostrel-test-normal-thread-name", [&] { seen_name = platform::current_thread_name(); });
  EXPECT_EQ(normal.join(), ThreadEnd::kNormal);
  EXPECT_EQ(seen_name, "ostrel-test-normal-thread-name");

  NamedThread failing("ostrel-test-failing", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(failing.join(), ThreadEnd::kPanicked);
  EXPECT_TRUE(failing.finished());

  NamedThread odd("ostrel-test-odd", [] { throw 7; });
  EXPECT_EQ(odd.join(), ThreadEnd::kPanicked);

  const std::string log = testing::read_file(root.program_data() / "Ostrel" / "agent.log");
  EXPECT_NE(log.find(" Ostrel thread ostrel-test-failing ended by an unexpected failure: boom\n"), std::string::npos);
  EXPECT_NE(log.find(" Ostrel thread ostrel-test-odd ended by an unexpected failure\n"), std::string::npos);
}

TEST(NamedThread, DestructionJoins) {
  std::atomic<bool> ran{false};
  {
    NamedThread t("ostrel-test-join", [&] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace ostrel::core
