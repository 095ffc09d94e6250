#include "input/input_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "base/json_writer.hpp"
#include "base/polling.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "support/input_command_server.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace ic = core::input_control;
using namespace std::chrono_literals;
using testing::InputCommandServer;

std::vector<std::string> log_messages() {
  std::vector<std::string> out;
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  if (!std::filesystem::exists(path)) return out;
  std::istringstream in(testing::read_file(path));
  std::string line;
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

std::string ack_text(const testing::RecordedAck& a) { return core::json::write_compact(a.payload).value(); }

class InputCommandWorker : public ::testing::Test {
 protected:
  // Runs the loop until `polls` polls have been made.
  void run(std::size_t polls, const InputRelay& relay, core::FakeClock* worker_clock = nullptr) {
    server_.on_poll([this, polls](std::size_t n) {
      if (n >= polls) core::request_stop(stop_);
    });
    auto channel = server_.channel();
    core::FakeClock& clock = worker_clock != nullptr ? *worker_clock : server_.clock();
    run_input_command_loop(channel, testing::kInputDevice, relay, clock.clocks(), stop_);
  }
  InputRelay counting_relay(std::optional<ic::CommandFailure> failure = std::nullopt) {
    return [this, failure](const ic::KeyCommand& c) -> Result<ic::CommandAck, ic::CommandFailure> {
      ++relayed_;
      if (failure) return fail(*failure);
      // Posted unchanged, ids included.
      return ic::CommandAck{c.id + "-echo", c.session_id, ic::CommandResult::kInjected, std::nullopt};
    };
  }

  testing::ScopedHostRoot host_;
  InputCommandServer server_;
  std::atomic<bool> stop_{false};
  int relayed_ = 0;
};

TEST_F(InputCommandWorker, AStopDuringTheInitialOffsetPollsNothing) {
  core::request_stop(stop_);
  auto channel = server_.channel();
  run_input_command_loop(channel, testing::kInputDevice, counting_relay(), server_.clock().clocks(), stop_);
  EXPECT_EQ(server_.polls(), 0u);
}

TEST_F(InputCommandWorker, RelayedCommandsAreAcknowledgedWithWhatTheRelayReturned) {
  server_.queue_command(server_.command("cmd-1", ic::InputEvent{ic::InputEvent::Key{65, true}}));
  server_.queue_command(server_.command("cmd-2", ic::InputEvent{ic::InputEvent::Key{66, true}}));
  run(2, counting_relay());
  EXPECT_EQ(relayed_, 2);
  ASSERT_EQ(server_.acks().size(), 2u);
  EXPECT_EQ(ack_text(server_.acks()[0]),
            R"({"command_id":"cmd-1-echo","session_id":"session-1","result":"injected","reason":null})");
  const auto log = log_messages();
  EXPECT_NE(std::find(log.begin(), log.end(), "input command cmd-2-echo result=Injected ack=true"), log.end());
}

TEST_F(InputCommandWorker, ARelayFailureIsARejectionWithItsReason) {
  server_.queue_command(server_.command("cmd-1", ic::InputEvent{ic::InputEvent::Text{"x"}}));
  run(1, counting_relay(ic::CommandFailure::kHelperUnavailable));
  ASSERT_EQ(server_.acks().size(), 1u);
  EXPECT_EQ(ack_text(server_.acks()[0]),
            R"({"command_id":"cmd-1","session_id":"session-1","result":"rejected","reason":"helper_unavailable"})");
  EXPECT_EQ(log_messages().back(), "input command cmd-1 result=Rejected ack=true");
}

TEST_F(InputCommandWorker, AnExpiredCommandIsRejectedWithoutRelaying) {
  const ic::KeyCommand c = server_.command("cmd-1", ic::InputEvent{ic::InputEvent::Key{65, true}});
  server_.queue_command(c);
  // The worker's clock has reached the expiry by the time it looks.
  core::FakeClock later(std::chrono::system_clock::time_point(std::chrono::milliseconds(c.expires_at_ms)));
  run(1, counting_relay(), &later);
  EXPECT_EQ(relayed_, 0);
  ASSERT_EQ(server_.acks().size(), 1u);
  EXPECT_EQ(ack_text(server_.acks()[0]),
            R"({"command_id":"cmd-1","session_id":"session-1","result":"rejected","reason":"expired"})");
  EXPECT_EQ(log_messages().back(), "input command cmd-1 result=Rejected ack=true");
}

TEST_F(InputCommandWorker, AFailedAcknowledgementGivesTwoLinesAndTheNextPollFollowsAtOnce) {
  server_.queue_command(server_.command("cmd-1", ic::InputEvent{ic::InputEvent::Key{65, true}}));
  server_.queue_ack({200, "HTTP status 500"});
  std::chrono::nanoseconds slept_at_second_poll{-1};
  server_.on_poll([&](std::size_t n) {
    if (n == 2) {
      slept_at_second_poll = server_.clock().slept();
      core::request_stop(stop_);
    }
  });
  const auto before = server_.clock().slept();
  auto channel = server_.channel();
  run_input_command_loop(channel, testing::kInputDevice, counting_relay(), server_.clock().clocks(), stop_);
  const auto offset = core::AdaptivePoll::phase(testing::kInputDevice, "input-command-initial", 2s);
  EXPECT_EQ(slept_at_second_poll - before, offset) << "no wait after work";
  const auto log = log_messages();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "input command cmd-1-echo result=Injected ack=false");
  EXPECT_EQ(log.back(), "input command acknowledgement failed: control transport failed: HTTP status 500");
}

TEST_F(InputCommandWorker, PollFailuresAndRefusedCommandsAreLoggedAndNeverAcknowledged) {
  server_.queue_poll({std::nullopt, "connection failed"});
  ic::KeyCommand other = server_.command("cmd-1", ic::InputEvent{ic::InputEvent::Key{65, true}});
  other.device_id = "dev-other";
  server_.queue_command(other);
  run(2, counting_relay());
  EXPECT_TRUE(server_.acks().empty());
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "input command poll failed: control transport failed: connection failed");
  EXPECT_EQ(log[1], "input command poll failed: command is addressed to a different device");
}

TEST_F(InputCommandWorker, IdlePollsBackOff) {
  const auto before = server_.clock().slept();
  run(4, counting_relay());
  const auto offset = core::AdaptivePoll::phase(testing::kInputDevice, "input-command-initial", 2s);
  // 100, 200 and 400 ms, each with at most 250 ms of jitter, before polls 2 to 4.
  const auto waited = server_.clock().slept() - before - offset;
  EXPECT_GE(waited, 700ms);
  EXPECT_LE(waited, 700ms + 3 * 250ms + 2s) << "the wait after the last poll ends at the stop";
}

TEST(InputCommandWorkerStart, AnInvalidDeviceIdEndsTheWorkerWithOneLine) {
  testing::ScopedHostRoot host;
  InputCommandServer server;
  std::atomic<bool> stop{false};
  run_input_command_worker(testing::kInputEndpoint, "a/b", server.credentials(), server.credentials(), nullptr, stop);
  const auto log = log_messages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "input control configuration rejected: device id contains unsupported path characters");
}

}  // namespace
}  // namespace ostrel::service
