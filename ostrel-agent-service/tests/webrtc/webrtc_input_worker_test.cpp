// The data-channel input worker's passes with a scripted world: an expired
// offer ends the session at once, a full fence registry fences the peer, a
// support room the local user stopped leaves a "stopped" acknowledgement,
// a session dropped before installation ends the worker, the worker's one
// wait covers both of its queues, and input is judged by its arrival
// however far behind the worker is.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/input.hpp"
#include "ostrel/platform/monitors.hpp"
#include "support/fake_data_channel.hpp"
#include "temp_dir.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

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

// The console user on "Default" with a live stream, SendInput recorded, and
// a clock the worker can be held at: a worker far behind its queue.
class InputWorkerOnTheDesktop : public InputWorker {
 protected:
  class HeldServices final : public DataChannelServices {
   public:
    std::uint64_t now_ms() override {
      std::unique_lock lock(mu_);
      if (hold_) {
        parked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_; });
        parked_ = false;
      }
      return 1'000'000;
    }
    std::optional<std::string> active_user_binding() override { return std::string("user-a"); }
    void record_rtc_session_activity(bool) override {}
    // The worker stops at its next look at the clock; true once it has.
    bool hold() {
      std::unique_lock lock(mu_);
      hold_ = true;
      return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return parked_; });
    }
    void release() {
      std::lock_guard lock(mu_);
      hold_ = false;
      changed_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool hold_ = false;
    bool parked_ = false;
  };

  void SetUp() override {
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    platform::input::set_process_input_sink(sink_);
    const platform::monitors::Rect screen{0, 0, 1280, 800};
    platform::monitors::set_process_monitor_source(std::make_shared<platform::monitors::FixedMonitorSource>(
        std::vector<std::optional<platform::monitors::MonitorInfo>>{
            platform::monitors::MonitorInfo{screen, screen, platform::monitors::kMonitorInfoPrimary}}));
    RTC_INPUT_FENCED = false;
  }
  void TearDown() override {
    held_.release();
    alive_->store(false);
    if (worker_.joinable()) worker_.join();
    platform::input::set_process_input_sink(nullptr);
    platform::monitors::set_process_monitor_source(nullptr);
    RTC_INPUT_FENCED = false;
  }

  void start_worker() {
    InputWorkerStart s = start(1'000'000 + 600'000);
    s.services = &held_;
    s.control_open = std::make_shared<std::atomic<bool>>(true);
    auto bounds = std::make_shared<core::input_broker::SharedCaptureBounds>();
    bounds->set(core::DisplayBounds{0, 0, 1280, 800});
    s.capture_bounds = bounds;
    auto snapshot = std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
    writer_.emplace(*desktop_dispatch::DesktopStreamSnapshotWriter::claim(snapshot));
    s.snapshot = snapshot;
    writer_->worker_replaced(kStream, "Default");
    writer_->frame_published("Default", "dxgi", std::string("cpu"));
    peer_->route.session_live.store(true);
    worker_ = std::thread([s = std::move(s)]() mutable { run_input_worker(std::move(s)); });
  }

  // A message on the control channel, through the queue as a data channel
  // delivers it.
  void arrive(nlohmann::json message) {
    message["v"] = 1;
    message["session_id"] = "media-session-1";
    InboundDataChannelEvent event{
        InboundDataChannelMessage{std::string(webrtc_protocol::kControlChannel), message.dump(), control_}};
    ASSERT_TRUE(enqueue_reliable(reliable_, std::move(event), kReliableQueueTimeout,
                                 webrtc_protocol::kControlChannel, *control_));
  }
  void key(const std::string& id, int vk, bool pressed) {
    arrive({{"type", "input"},
            {"id", id},
            {"event", {{"type", "key"}, {"virtual_key", vk}, {"pressed", pressed}}},
            {"desktop_generation", kStream}});
  }
  // The input_result for `id`, once it came.
  nlohmann::json result_of(const std::string& id) {
    nlohmann::json found;
    ostrel::testing::eventually([&] {
      for (const auto& m : control_->messages()) {
        if (m.value("type", "") == "input_result" && m.value("id", "") == id) found = m;
      }
      return !found.is_null();
    });
    return found;
  }
  std::vector<std::uint16_t> keys_injected() const {
    std::vector<std::uint16_t> out;
    for (const auto& r : sink_->records()) {
      if (r.type == platform::input::kInputKeyboard) out.push_back(r.keyboard.virtual_key);
    }
    return out;
  }

  static constexpr std::uint64_t kStream = 11;
  HeldServices held_;
  std::shared_ptr<platform::input::RecordingInputSink> sink_ = std::make_shared<platform::input::RecordingInputSink>();
  std::shared_ptr<ostrel::service::testing::FakeDataChannel> control_ =
      std::make_shared<ostrel::service::testing::FakeDataChannel>();
  std::optional<desktop_dispatch::DesktopStreamSnapshotWriter> writer_;
  std::thread worker_;
};

TEST_F(InputWorkerOnTheDesktop, InputThatArrivedWhileTheScreenshotQuestionWasOpenIsRefusedWhenHandledLater) {
  start_worker();
  arrive({{"type", "hello"}, {"id", "hello-1"}});
  ASSERT_TRUE(ostrel::testing::eventually([&] {
    for (const auto& m : control_->messages()) {
      if (m.value("type", "") == "hello_ack") return true;
    }
    return false;
  }));

  // While the user is asked, a key arrives; the worker, held behind, gets
  // to it only after the question has ended and the fence is lifted.
  const ScreenshotAuthorization ask = [&](std::string_view, std::uint64_t) -> Status<std::string> {
    EXPECT_TRUE(held_.hold()) << "the worker looked at its clock";
    key("during", 'X', true);
    return {};
  };
  ASSERT_TRUE(with_screenshot_input_fence("shot-1", 1'000'000 + 60'000, ask, *registry_, FenceOptions{30s, 10ms}));
  ASSERT_FALSE(RTC_INPUT_FENCED.load()) << "the fence is lifted";
  held_.release();
  const nlohmann::json during = result_of("during");
  EXPECT_EQ(during.value("ok", true), false) << during.dump();
  EXPECT_EQ(during.value("error", ""), "ControlNotOwned") << during.dump();
  EXPECT_TRUE(keys_injected().empty()) << "nothing reached the desktop";

  // Input that arrives after the question is applied.
  key("after-down", 'Y', true);
  key("after-up", 'Y', false);
  EXPECT_EQ(result_of("after-down").value("ok", false), true);
  EXPECT_EQ(result_of("after-up").value("ok", false), true);
  EXPECT_EQ(keys_injected(), (std::vector<std::uint16_t>{'Y', 'Y'}));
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
