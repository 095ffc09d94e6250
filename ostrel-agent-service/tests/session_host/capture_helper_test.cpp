// The capture helper's stream-profile thread: what it logs, how often, and
// that every successful refresh wakes the session loop.
#include "session_host/capture_helper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "support/event_log.hpp"
#include "support/fake_frame_transport.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

AgentStreamProfile h264(std::uint32_t w, std::uint32_t h, std::uint32_t bps) {
  return AgentStreamProfile{StreamProfile{w, h, 30, StreamCodec::kH264, bps, true}, 0};
}

TEST(StreamProfilePoller, LogsChangesAndFailuresSparinglyAndWakesTheLoopAfterEverySuccess) {
  ostrel::testing::ScopedHostRoot host;
  auto transport = std::make_shared<testing::FakeTransportState>();
  // One refresh a second: applied, unchanged, a new bitrate, then failing
  // for 70 s, then a new size.
  transport->profiles.push_back(h264(1280, 800, 2'000'000));
  transport->profiles.push_back(h264(1280, 800, 2'000'000));
  transport->profiles.push_back(h264(1280, 800, 1'000'000));
  for (int i = 0; i < 70; ++i) transport->profiles.push_back(fail(std::string("HTTP 503")));
  transport->profiles.push_back(h264(1920, 1080, 1'000'000));
  auto relay = FrameRelay::create("https://gw.example.com", "device-1",
                                  std::make_unique<testing::FakeFrameTransport>(transport));
  ASSERT_TRUE(relay);
  auto [tx, rx] = make_wake_channel(100);

  core::FakeClock clock;
  std::atomic<bool> stop{false};
  struct Counting final : core::Sleeper {
    core::FakeClock* clock;
    std::atomic<bool>* stop;
    std::shared_ptr<testing::FakeTransportState> transport;
    std::vector<std::chrono::nanoseconds> slices;
    void sleep_for(std::chrono::nanoseconds d) override {
      slices.push_back(d);
      clock->advance(d);
      std::lock_guard lock(transport->mu);
      if (transport->profiles.empty()) core::request_stop(*stop);
    }
  } sleeper;
  sleeper.clock = &clock;
  sleeper.stop = &stop;
  sleeper.transport = transport;
  core::Clocks clocks = clock.clocks();
  clocks.sleeper = &sleeper;
  run_stream_profile_poller(**relay, stop, tx, clocks);

  std::vector<std::string> lines;
  for (const auto& l : testing::event_log_messages(host.program_data())) {
    if (l.starts_with("Control stream profile") || l.starts_with("stream profile poll")) lines.push_back(l);
  }
  const std::vector<std::string> expected = {
      "Control stream profile applied: max=1280x800 at 30 FPS",
      "Control stream profile applied: max=1280x800 at 30 FPS",  // the bitrate changed
      "stream profile poll failed: " + FrameError::http_transport("HTTP 503").message(),
      "stream profile poll failed: " + FrameError::http_transport("HTTP 503").message(),  // 60 s later
      "Control stream profile applied: max=1920x1080 at 30 FPS",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(rx.queued(), 4u) << "one wake-up per successful refresh";
  for (const auto slice : sleeper.slices) EXPECT_EQ(slice, 250ms);
  EXPECT_GE(sleeper.slices.size(), 73u * 4 - 3) << "a second in four slices";
}

}  // namespace
}  // namespace ostrel::service
