#include "session_host/loop_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ostrel/platform/known_folders.hpp"
#include "support/media_peer.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(LoopWatchdog, EndsTheProcessOnceTheMarkStandsStillForTheLimit) {
  ostrel::testing::ScopedHostRoot host;
  // Marks for about 1.5 s, then stalls; the limit is 1 s.
  auto peer = testing::MediaPeer::start({"loop-watchdog", "1000", "15"}, host.root());
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->read_line(), "stalled") << "1.5 s of passes never tripped it";
  const auto stalled_at = Clock::now();
  const platform::ExitStatus status = peer->wait();
  const auto took = Clock::now() - stalled_at;
  EXPECT_EQ(status.code, 1u);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s) << "checked once a second";
  const std::string log =
      ostrel::testing::read_file(host.program_data() / "Ostrel" / "agent.log");
  EXPECT_NE(log.find(" peer loop stalled\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::service
