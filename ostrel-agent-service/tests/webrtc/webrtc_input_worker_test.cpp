// The data-channel input worker's passes with a scripted world: an expired
// offer ends the session at once, a full fence registry fences the peer, a
// support room the local user stopped leaves a "stopped" acknowledgement,
// a session dropped before installation ends the worker, and the worker's
// one wait covers both of its queues.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "temp_dir.hpp"
#include "webrtc/data_channels/input_worker.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;

class Services final : public DataChannelServices {
 public:
  std::uint64_t now_ms() override { return now; }
  void record_rtc_session_activity(bool) override {}
  std::uint64_t now = 1'000'000;
};

class InputWorker : public ::testing::Test {
 protected:
  InputWorkerStart start(std::uint64_t expires_at_ms) {
    auto [ctx, crx] = make_channel<GstCommand>(kCommandChannelCapacity);
    commands_ = crx;
    InboundQueues queues = make_inbound_queues();
    reliable_ = queues.reliable_sender;
    pointer_ = queues.pointer_sender;
    InputWorkerStart s;
    s.peer = peer_;
    s.commands = ctx;
    s.session_id = "media-session-1";
    s.expires_at_ms = expires_at_ms;
    s.generation = 6;
    s.reliable = queues.reliable;
    s.pointer = queues.pointer;
    s.bell = queues.bell;
    s.session_alive = alive_;
    s.control_open = std::make_shared<std::atomic<bool>>(false);
    s.capture_bounds = std::make_shared<core::input_broker::SharedCaptureBounds>();
    s.snapshot = std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
    s.services = &services_;
    s.room = InputWorkerRoom{[](std::string_view) { return true; }, [](std::string_view) { return std::nullopt; }};
    s.registry = registry_;
    return s;
  }
  bool got_close_session() {
    GstCommand c;
    while (commands_.try_receive(c) == ReceiveStatus::kReceived) {
      if (c.kind == GstCommand::Kind::kEndPeer && c.generation == 6) return true;
    }
    return false;
  }

  // Its own host root, whose ProgramData takes the event log.
  ostrel::testing::ScopedHostRoot host_;
  Services services_;
  std::shared_ptr<PeerState> peer_ = std::make_shared<PeerState>(false, DisplayViewState("s"));
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<FenceRegistry> registry_ = std::make_shared<FenceRegistry>();
  CommandReceiver commands_;
  InboundEventSender reliable_;
  InboundEventSender pointer_;
};

TEST_F(InputWorker, AnExpiredOfferEndsTheSessionOnTheFirstPass) {
  run_input_worker(start(services_.now));
  EXPECT_FALSE(alive_->load());
  EXPECT_TRUE(got_close_session());
  EXPECT_EQ(registry_->size(), 0u);  // released and removed
}

TEST_F(InputWorker, AFullRegistryFencesThePeer) {
  for (std::uint64_t i = 0; i < kMaxFenceWorkers; ++i) {
    auto [tx, rx] = make_channel<FenceReply>(1);
    ASSERT_TRUE(registry_->add(FenceWorkerRecord{tx, 1000 + i}));
  }
  run_input_worker(start(services_.now + 60'000));
  EXPECT_FALSE(alive_->load());
  EXPECT_TRUE(got_close_session());
  EXPECT_EQ(registry_->size(), kMaxFenceWorkers);
}

TEST_F(InputWorker, AStoppedSupportRoomLeavesAStoppedAcknowledgement) {
  auto s = start(services_.now + 60'000);
  s.support_room_id = "room-9";
  s.room = InputWorkerRoom{[](std::string_view) { return false; },
                           [](std::string_view) { return support_runtime::LocalStop{3, 4}; }};
  run_input_worker(std::move(s));
  EXPECT_TRUE(got_close_session());
  const auto acks = control_ack_snapshot(*peer_->acks);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(std::get<ControlAckSignal>(acks[0]), (ControlAckSignal{"room-9", 3, 4, "stopped"}));
}

TEST_F(InputWorker, ASessionDroppedBeforeInstallationEndsTheWorker) {
  std::thread worker([s = start(services_.now + 60'000)]() mutable { run_input_worker(std::move(s)); });
  std::this_thread::sleep_for(50ms);  // napping: the session is not live yet
  alive_->store(false);
  worker.join();
  EXPECT_FALSE(got_close_session());
}

TEST_F(InputWorker, AClosedReliableQueueEndsALiveSession) {
  peer_->route.session_live.store(true);
  std::thread worker([s = start(services_.now + 60'000)]() mutable { run_input_worker(std::move(s)); });
  std::this_thread::sleep_for(50ms);
  reliable_ = {};
  pointer_ = {};
  worker.join();
  EXPECT_EQ(registry_->size(), 0u);
}

// The worker sleeps on one bell that both queues ring: a pointer event or
// the reliable queue's closing wakes it, and nothing else does.
TEST(InboundQueues, OneBellWakesTheWaiterForEitherQueueAndForTheirClosing) {
  InboundQueues q = make_inbound_queues();
  const auto wait = [&](std::uint64_t seen, std::chrono::milliseconds limit) {
    return std::async(std::launch::async,
                      [&q, seen, limit] { return q.bell->wait_past(seen, std::chrono::steady_clock::now() + limit); });
  };
  EXPECT_FALSE(wait(q.bell->rings(), 200ms).get()) << "an idle bell lets the wait run out";

  auto pointer = wait(q.bell->rings(), 30s);
  EXPECT_EQ(pointer.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(q.pointer_sender.try_send(InboundDataChannelEvent{DataChannelClosed{"ostrel.pointer.v1"}}),
            SendStatus::kSent);
  ASSERT_EQ(pointer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pointer.get());

  auto closing = wait(q.bell->rings(), 30s);
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  q.reliable_sender = {};
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
}

}  // namespace
}  // namespace ostrel::service::webrtc
