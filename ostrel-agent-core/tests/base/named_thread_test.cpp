#include "base/named_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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

// An owner dropped on its own thread cannot join itself: the thread runs on
// to its end instead of aborting the process.
TEST(NamedThread, AThreadThatDropsItsOwnHandleRunsToItsEnd) {
  auto slot = std::make_shared<std::optional<NamedThread>>();
  std::promise<void> placed;
  std::promise<void> ended;
  auto done = ended.get_future();
  slot->emplace("ostrel-test-self", [slot, ready = placed.get_future().share(), &ended]() mutable {
    ready.wait();
    slot->reset();
    ended.set_value();
  });
  placed.set_value();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(ThreadGroup, JoinsItsThreadsAsTheyEndAndTheRestWhenClosed) {
  ThreadGroup group;
  std::atomic<int> ran{0};
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(group.start("ostrel-test-quick", [&] { ++ran; }));
    while (ran.load() < i) std::this_thread::yield();
  }
  EXPECT_LT(group.size(), 50u) << "ended threads are joined as the next one starts";
  std::promise<void> release;
  ASSERT_TRUE(group.start("ostrel-test-held", [&, held = release.get_future().share()] {
    held.wait();
    ++ran;
  }));
  release.set_value();
  group.close();
  EXPECT_EQ(ran.load(), 51);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(group.start("ostrel-test-late", [&] { ++ran; })) << "a closed group starts nothing";
  EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace ostrel::core
