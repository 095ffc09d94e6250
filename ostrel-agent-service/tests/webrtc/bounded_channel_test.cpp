#include "webrtc/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A send that waits for room ends at its deadline, at its stop predicate or
// when the receiver goes, and takes room freed while it waits.
TEST(BoundedChannel, SendWhileEndsAtItsDeadlineItsStopOrTheReceiver) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool stop_after_first_slice;
    bool drop_receiver;
    bool free_room;
    SendStatus expected;
    std::chrono::milliseconds at_most;  // how long the send may take
  } cases[] = {
      {"deadline", 300ms, false, false, false, SendStatus::kFull, 10s},
      {"stop flag", 60s, true, false, false, SendStatus::kFull, 10s},
      {"receiver gone", 60s, false, true, false, SendStatus::kDisconnected, 10s},
      {"room freed", 60s, false, false, true, SendStatus::kSent, 10s},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::kSent);
    std::atomic<bool> done{false};
    int asked = 0;
    std::thread helper([&, rx = std::move(rx)]() mutable {
      std::this_thread::sleep_for(50ms);
      if (c.drop_receiver) {
        Receiver<int> gone = std::move(rx);
        return;
      }
      if (c.free_room) {
        int v = 0;
        (void)rx.try_receive(v);
      }
      // Keeps the receiver until the send is over.
      while (!done.load()) std::this_thread::sleep_for(5ms);
    });
    int value = 2;
    const auto start = Clock::now();
    const SendStatus status = tx.send_while(value, start + c.deadline, 20ms, [&] {
      ++asked;
      return !c.stop_after_first_slice;
    });
    const auto took = Clock::now() - start;
    done.store(true);
    helper.join();
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_LT(took, c.at_most) << c.name;
    if (c.stop_after_first_slice) {
      EXPECT_EQ(asked, 1) << c.name;
    }
    if (c.expected == SendStatus::kFull && !c.stop_after_first_slice) {
      EXPECT_GE(took, c.deadline) << c.name;
    }
    if (c.expected != SendStatus::kSent) {
      EXPECT_EQ(value, 2) << c.name;  // left with the caller
    }
  }
}

}  // namespace
}  // namespace ostrel::service
