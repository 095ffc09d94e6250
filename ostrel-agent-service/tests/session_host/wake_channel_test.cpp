#include "session_host/wake_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

TEST(WakeChannel, BoundedAndNeverWaitingOnTheSendingSide) {
  auto [sender, receiver] = make_wake_channel(2);
  EXPECT_TRUE(sender.try_send());
  WakeSender copy = sender;
  EXPECT_TRUE(copy.try_send());
  EXPECT_FALSE(sender.try_send());  // full: dropped
  EXPECT_EQ(receiver.queued(), 2u);
  EXPECT_EQ(receiver.wait_for(0ns), WakeWait::kSignalled);
  EXPECT_TRUE(receiver.try_take());
  EXPECT_FALSE(receiver.try_take());
  EXPECT_EQ(receiver.wait_for(1ms), WakeWait::kTimedOut);
}

TEST(WakeChannel, WakesAWaitingReceiverAndReportsTheEnds) {
  auto [sender, receiver] = make_wake_channel(1);
  std::thread other([s = sender] {
    std::this_thread::sleep_for(20ms);
    (void)s.try_send();
  });
  EXPECT_EQ(receiver.wait_for(5s), WakeWait::kSignalled);
  other.join();
  {
    WakeSender last = std::move(sender);
  }
  EXPECT_EQ(receiver.wait_for(5s), WakeWait::kClosed);

  auto [orphan, gone] = make_wake_channel(1);
  { WakeReceiver dropped = std::move(gone); }
  EXPECT_FALSE(orphan.try_send());
}

}  // namespace
}  // namespace ostrel::service
