#include "agent_loop/worker_generation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  EventLogger logger() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

void wait_for_stop(const std::atomic<bool>& stop) {
  while (!stop.load()) std::this_thread::sleep_for(1ms);
}

std::function<std::optional<ThreadBody>()> body_of(ThreadBody body) {
  return [body = std::move(body)]() -> std::optional<ThreadBody> { return body; };
}

TEST(WorkerGenerationTest, SlotTablesFollowStopOrder) {
  std::vector<std::string> names;
  for (WorkerSlot slot : kAllWorkerSlots) names.emplace_back(slot_name(slot));
  EXPECT_EQ(names, (std::vector<std::string>{"remote-command", "performance", "input", "file-transfer",
                                             "agent-lookup", "update", "capture"}));
  EXPECT_EQ(thread_name(WorkerSlot::kCapture), "ostrel-interactive-capture-supervisor");
  EXPECT_EQ(start_failure_text(WorkerSlot::kInput), "failed to start input command poller");
}

TEST(WorkerGenerationTest, EnsureFillsAnEmptySlotOnlyOnce) {
  Recorder recorder;
  WorkerGeneration generation(recorder.logger());
  int built = 0;
  auto counting = [&]() -> std::optional<ThreadBody> {
    ++built;
    return ThreadBody(wait_for_stop);
  };
  EXPECT_TRUE(generation.ensure(WorkerSlot::kUpdate, "https://a.example.test/agents/heartbeat", counting));
  EXPECT_FALSE(generation.ensure(WorkerSlot::kUpdate, "https://b.example.test/agents/heartbeat", counting));
  EXPECT_EQ(built, 1);
  EXPECT_EQ(generation.bound_endpoint(WorkerSlot::kUpdate), "https://a.example.test/agents/heartbeat");

  // A worker whose control cannot be built leaves its slot empty, silently.
  EXPECT_FALSE(generation.ensure(WorkerSlot::kRemoteCommand, "x", [] { return std::optional<ThreadBody>(); }));
  EXPECT_FALSE(generation.filled(WorkerSlot::kRemoteCommand));

  generation.stop_endpoint_workers();
  EXPECT_FALSE(generation.filled(WorkerSlot::kUpdate));
  EXPECT_TRUE(generation.ensure(WorkerSlot::kUpdate, "https://b.example.test/agents/heartbeat", counting));
  EXPECT_EQ(built, 2);
  generation.stop_endpoint_workers();
  EXPECT_TRUE(recorder.lines.empty());
}

TEST(WorkerGenerationTest, AWorkerThatReturnedOnItsOwnKeepsItsSlot) {
  Recorder recorder;
  WorkerGeneration generation(recorder.logger());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(generation.ensure(WorkerSlot::kPerformance, "e", body_of([&](const std::atomic<bool>&) { ran = true; })));
  while (!ran.load()) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(generation.ensure(WorkerSlot::kPerformance, "e", body_of(wait_for_stop)));
  EXPECT_TRUE(generation.filled(WorkerSlot::kPerformance));
  generation.stop_endpoint_workers();
}

// Every flag is set before the first join: the first slot's worker returns
// only once it has seen the last slot's flag set (or gives up after 5 s).
TEST(WorkerGenerationTest, StopSetsEveryFlagBeforeJoining) {
  Recorder recorder;
  WorkerGeneration generation(recorder.logger());
  std::atomic<const std::atomic<bool>*> last_flag{nullptr};
  std::atomic<bool> saw_last_flag{false};
  ASSERT_TRUE(generation.ensure(WorkerSlot::kRemoteCommand, "e", body_of([&](const std::atomic<bool>& stop) {
    wait_for_stop(stop);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::atomic<bool>* last = last_flag.load();
      if (last != nullptr && last->load()) {
        saw_last_flag = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  })));
  ASSERT_TRUE(generation.ensure(WorkerSlot::kCapture, "f", body_of([&](const std::atomic<bool>& stop) {
    last_flag = &stop;
    wait_for_stop(stop);
  })));
  while (last_flag.load() == nullptr) std::this_thread::sleep_for(1ms);
  generation.stop_endpoint_workers();
  EXPECT_TRUE(saw_last_flag.load());
}

TEST(WorkerGenerationTest, PanickedWorkersAreNamedInSlotOrderAndTheOthersStillJoined) {
  Recorder recorder;
  WorkerGeneration generation(recorder.logger());
  std::atomic<int> ended{0};
  auto failing = body_of([&](const std::atomic<bool>& stop) {
    wait_for_stop(stop);
    ++ended;
    throw std::runtime_error("worker failure");
  });
  auto healthy = body_of([&](const std::atomic<bool>& stop) {
    wait_for_stop(stop);
    ++ended;
  });
  // Started in an order unlike the stop order.
  ASSERT_TRUE(generation.ensure(WorkerSlot::kCapture, "f", failing));
  ASSERT_TRUE(generation.ensure(WorkerSlot::kRemoteCommand, "e", healthy));
  ASSERT_TRUE(generation.ensure(WorkerSlot::kInput, "e", failing));
  ASSERT_TRUE(generation.ensure(WorkerSlot::kUpdate, "e", healthy));

  generation.stop_endpoint_workers();

  EXPECT_EQ(ended.load(), 4);
  for (WorkerSlot slot : kAllWorkerSlots) EXPECT_FALSE(generation.filled(slot));
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{
                                "Ostrel input worker panicked while stopping its Gateway generation",
                                "Ostrel capture worker panicked while stopping its Gateway generation",
                            }));
}

TEST(WorkerGenerationTest, RebindStopsOnlyWorkersBoundToAnotherEndpoint) {
  const std::string old_control = "https://cp.example.test/api/v2/agents/heartbeat";
  const std::string new_control = "https://gw.example.test/api/v2/agents/heartbeat";
  const std::string old_frame = "https://cp.example.test/api/v2";
  const std::string new_frame = "https://gw.example.test/api/v2";
  struct Case {
    const char* name;
    std::string frame_now;
    std::vector<WorkerSlot> expected;
  };
  const std::vector<Case> cases = {
      {"frame endpoint rewritten", new_frame, {WorkerSlot::kInput, WorkerSlot::kFileTransfer, WorkerSlot::kCapture}},
      {"frame endpoint unchanged", old_frame, {WorkerSlot::kInput, WorkerSlot::kFileTransfer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    WorkerGeneration generation(recorder.logger());
    std::atomic<int> stopped{0};
    auto body = body_of([&](const std::atomic<bool>& stop) {
      wait_for_stop(stop);
      ++stopped;
    });
    ASSERT_TRUE(generation.ensure(WorkerSlot::kFileTransfer, old_control, body));
    ASSERT_TRUE(generation.ensure(WorkerSlot::kCapture, old_frame, body));
    ASSERT_TRUE(generation.ensure(WorkerSlot::kInput, old_control, body));
    ASSERT_TRUE(generation.ensure(WorkerSlot::kUpdate, new_control, body));

    EXPECT_EQ(generation.stop_workers_rebound(new_control, c.frame_now), c.expected);
    EXPECT_EQ(stopped.load(), static_cast<int>(c.expected.size()));
    EXPECT_TRUE(generation.filled(WorkerSlot::kUpdate));
    for (WorkerSlot slot : c.expected) EXPECT_FALSE(generation.filled(slot));
    generation.stop_endpoint_workers();
  }
}

TEST(WorkerGenerationTest, DroppingAGuardStopsAndJoinsWithoutALogLine) {
  std::atomic<bool> ended{false};
  {
    auto guard = AgentPolicyWorkerGuard::start([&](const std::atomic<bool>& stop) {
      wait_for_stop(stop);
      ended = true;
      throw std::runtime_error("discarded");
    });
    ASSERT_TRUE(guard.has_value());
    auto moved = std::move(*guard);
    guard.reset();  // the moved-from guard owns nothing
    EXPECT_FALSE(ended.load());
  }
  EXPECT_TRUE(ended.load());

  {
    auto guard = TraySupervisorGuard::start(wait_for_stop);
    ASSERT_TRUE(guard.has_value());
  }
}

}  // namespace
}  // namespace ostrel::service
