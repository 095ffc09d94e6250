#include "webrtc/data_channels/input_fence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/event_log.hpp"
#include "support/fake_data_channel.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "temp_dir.hpp"
#include "webrtc/data_channels/input_queues.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An input worker as the fence sees it: a mailbox, a registration and a
// thread that answers every request with `answer`, until told to leave.
class Worker {
 public:
  enum class Answer { kReleased, kStillHolding, kNever };

  Worker(std::shared_ptr<FenceRegistry> registry, Answer answer) : answer_(answer) {
    auto [mailbox, receiver] = make_channel<FenceReply>(kFenceMailboxCapacity);
    registration_.emplace(*InputFenceRegistration::register_in(std::move(registry), ++RTC_WORKER_ID, mailbox));
    receiver_ = std::move(receiver);
    if (answer_ != Answer::kNever) thread_ = std::thread([this] { serve(); });
  }
  // Going out of scope is a proven exit.
  ~Worker() { leave(true); }

  // Ends the worker: with a proven release its record goes, else it stays.
  void leave(bool released) {
    core::request_stop(stop_);
    if (thread_.joinable()) thread_.join();
    receiver_ = FenceMailboxReceiver();
    if (registration_ && released) registration_->mark_released();
    registration_.reset();
  }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      FenceReply reply;
      if (receiver_.receive_for(reply, 5ms) != ReceiveStatus::kReceived) continue;
      ++requests_;
      (void)reply.try_send(answer_ == Answer::kReleased);
    }
  }

  Answer answer_;
  std::optional<InputFenceRegistration> registration_;
  FenceMailboxReceiver receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class InputFenceTest : public ::testing::Test {
 protected:
  void SetUp() override { RTC_INPUT_FENCED = false; }
  void TearDown() override { RTC_INPUT_FENCED = false; }

  std::shared_ptr<FenceRegistry> registry_ = std::make_shared<FenceRegistry>();
  // For cases that must fail at the deadline.
  FenceOptions short_deadline_{150ms, 10ms};
  // For cases whose workers answer: the fence ends with the last answer, so
  // the room a loaded machine needs costs nothing when they do.
  FenceOptions answer_deadline_{10000ms, 10ms};
};

TEST_F(InputFenceTest, AFenceWithoutWorkersSucceedsAtOnceAndLeavesTheFlagSet) {
  // A worker of the process-wide registry, which never answers, is no
  // worker of this registry: asking it would fail the fence at its deadline.
  const std::size_t process_wide = fence_worker_registry()->size();
  std::optional<Worker> elsewhere(std::in_place, fence_worker_registry(), Worker::Answer::kNever);
  EXPECT_EQ(fence_worker_registry()->size(), process_wide + 1);
  const std::uint64_t before = RTC_FENCE_REVISION.load();
  const FenceOutcome outcome = fence_rtc_inputs(*registry_, short_deadline_);
  EXPECT_TRUE(outcome.fenced);
  EXPECT_EQ(outcome.revision, before + 1);
  EXPECT_EQ(RTC_FENCE_REVISION.load(), before + 1);
  EXPECT_TRUE(RTC_INPUT_FENCED) << "only the requester clears it";
  elsewhere.reset();
  EXPECT_EQ(fence_worker_registry()->size(), process_wide) << "a proven exit leaves the registry";
  EXPECT_EQ(fence_worker_registry(), fence_worker_registry()) << "one process-wide registry";
}

TEST_F(InputFenceTest, EveryWorkerMustAnswerTrueOrHaveLeftWithItsReleaseProven) {
  {
    Worker a(registry_, Worker::Answer::kReleased);
    Worker b(registry_, Worker::Answer::kReleased);
    EXPECT_TRUE(fence_rtc_inputs(*registry_, answer_deadline_).fenced);
    EXPECT_EQ(a.requests(), 1);
    EXPECT_EQ(b.requests(), 1);
  }
  {
    Worker holding(registry_, Worker::Answer::kStillHolding);
    const auto start = Clock::now();
    EXPECT_FALSE(fence_rtc_inputs(*registry_).fenced) << "a false answer fails the fence";
    EXPECT_LT(Clock::now() - start, 2s) << "at once, without waiting for the deadline";
    holding.leave(true);
  }
  {
    Worker gone(registry_, Worker::Answer::kReleased);
    gone.leave(true);
    EXPECT_EQ(registry_->size(), 0u);
    Worker present(registry_, Worker::Answer::kReleased);
    EXPECT_TRUE(fence_rtc_inputs(*registry_, answer_deadline_).fenced) << "a worker that left is skipped";
  }
}

TEST_F(InputFenceTest, AnUnprovenExitKeepsItsRecordAndEveryLaterFenceFailsAtTheDeadline) {
  Worker unproven(registry_, Worker::Answer::kReleased);
  unproven.leave(false);
  ASSERT_EQ(registry_->size(), 1u) << "the record stays, its mailbox disconnected";
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    EXPECT_FALSE(fence_rtc_inputs(*registry_, short_deadline_).fenced);
    EXPECT_GE(Clock::now() - start, 140ms) << "polled until the deadline";
  }
  EXPECT_TRUE(RTC_INPUT_FENCED) << "a failed fence leaves input refused";
}

TEST_F(InputFenceTest, AWorkerThatNeverAnswersFailsTheFenceOnceTheSharedDeadlinePasses) {
  Worker silent(registry_, Worker::Answer::kNever);
  Worker other(registry_, Worker::Answer::kReleased);
  const auto start = Clock::now();
  EXPECT_FALSE(fence_rtc_inputs(*registry_, short_deadline_).fenced);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 1s) << "one deadline for all workers";
  silent.leave(true);
}

TEST_F(InputFenceTest, TheRegistryHoldsSixteenWorkersAndReleasedOnesLeaveIt) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t i = 0; i < kMaxFenceWorkers; ++i) {
    workers.push_back(std::make_unique<Worker>(registry_, Worker::Answer::kReleased));
  }
  auto [mailbox, receiver] = make_channel<FenceReply>(1);
  EXPECT_FALSE(InputFenceRegistration::register_in(registry_, ++RTC_WORKER_ID, mailbox)) << "the 17th";
  EXPECT_TRUE(fence_rtc_inputs(*registry_, answer_deadline_).fenced) << "the 16 are unaffected";
  workers.front()->leave(true);
  EXPECT_EQ(registry_->size(), kMaxFenceWorkers - 1);
  auto later = InputFenceRegistration::register_in(registry_, ++RTC_WORKER_ID, mailbox);
  ASSERT_TRUE(later);
  later->mark_released();
}

TEST_F(InputFenceTest, TheFlagIsLiftedOnlyForTheCurrentRevision) {
  const std::uint64_t first = raise_input_fence();
  EXPECT_TRUE(RTC_INPUT_FENCED);
  const std::uint64_t second = raise_input_fence();
  EXPECT_EQ(second, first + 1);
  lift_input_fence(first);
  EXPECT_TRUE(RTC_INPUT_FENCED) << "a newer fence began";
  lift_input_fence(second);
  EXPECT_FALSE(RTC_INPUT_FENCED);
}

TEST_F(InputFenceTest, SupportGrantTransitionsFenceTheDataChannelInputWorkers) {
  SupportInputFence& fence = process_input_fence();
  fence.refuse_input();
  EXPECT_TRUE(RTC_INPUT_FENCED) << "the flag the dispatcher reads";
  EXPECT_TRUE(fence.input_fenced());
  const SupportInputFence::Outcome outcome = fence.fence_inputs();
  EXPECT_TRUE(outcome.fenced) << "no input worker registered in this process";
  EXPECT_EQ(outcome.revision, RTC_FENCE_REVISION.load());
  fence.lift(outcome.revision);
  EXPECT_FALSE(RTC_INPUT_FENCED);
}

TEST_F(InputFenceTest, AScreenshotIsAuthorisedBehindAFenceAndLiftsOnlyAFlagItSet) {
  int authorised = 0;
  const ScreenshotAuthorization authorize = [&](std::string_view id, std::uint64_t expires) -> Status<std::string> {
    ++authorised;
    EXPECT_EQ(id, "shot-1");
    EXPECT_EQ(expires, 99u);
    EXPECT_TRUE(RTC_INPUT_FENCED) << "input is fenced while the user is asked";
    return {};
  };
  {
    Worker worker(registry_, Worker::Answer::kReleased);
    EXPECT_TRUE(with_screenshot_input_fence("shot-1", 99, authorize, *registry_, answer_deadline_));
    EXPECT_EQ(worker.requests(), 1);
  }
  EXPECT_FALSE(RTC_INPUT_FENCED) << "clear before, clear after";

  raise_input_fence();  // a support grant's fence still pending
  EXPECT_TRUE(with_screenshot_input_fence("shot-1", 99, authorize, *registry_, answer_deadline_));
  EXPECT_TRUE(RTC_INPUT_FENCED) << "set before, left set";

  RTC_INPUT_FENCED = false;
  const ScreenshotAuthorization refused = [](std::string_view, std::uint64_t) -> Status<std::string> {
    return fail(std::string("local_confirmation_denied"));
  };
  auto denied = with_screenshot_input_fence("shot-1", 99, refused, *registry_, answer_deadline_);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "local_confirmation_denied");
  EXPECT_FALSE(RTC_INPUT_FENCED);

  Worker holding(registry_, Worker::Answer::kStillHolding);
  auto unavailable = with_screenshot_input_fence("shot-1", 99, authorize, *registry_, short_deadline_);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), kSupportCaptureUnavailable);
  EXPECT_EQ(authorised, 2) << "no authorisation after a failed fence";
  EXPECT_TRUE(RTC_INPUT_FENCED);
  holding.leave(true);
}

class InputQueuesTest : public ::testing::Test {
 protected:
  static InboundDataChannelEvent message(std::string text) {
    return InboundDataChannelEvent{InboundDataChannelMessage{"ostrel.pointer.v1", std::move(text), nullptr}};
  }
  static std::string text_of(const InboundDataChannelEvent& e) {
    return std::get<InboundDataChannelMessage>(e.value).text;
  }
  std::vector<std::string> log() const { return testing::event_log_messages(platform::program_data_directory()); }

  ostrel::testing::ScopedHostRoot host_;
  testing::FakeDataChannel channel_;
};

TEST_F(InputQueuesTest, OnlyTheNewestPointerMessageWaits) {
  auto [sender, receiver] = make_channel<InboundDataChannelEvent>(kPointerQueueCapacity);
  enqueue_latest_pointer(sender, receiver, message("first"));
  enqueue_latest_pointer(sender, receiver, message("second"));
  enqueue_latest_pointer(sender, receiver, message("third"));
  InboundDataChannelEvent e;
  ASSERT_EQ(receiver.try_receive(e), ReceiveStatus::kReceived);
  EXPECT_EQ(text_of(e), "third");
  EXPECT_EQ(receiver.try_receive(e), ReceiveStatus::kEmpty);
}

TEST_F(InputQueuesTest, AReliableQueueFullForItsTimeOutClosesTheChannelInsteadOfLosingInput) {
  auto [sender, receiver] = make_channel<InboundDataChannelEvent>(kReliableQueueCapacity);
  for (std::size_t i = 0; i < kReliableQueueCapacity; ++i) {
    ASSERT_TRUE(enqueue_reliable(sender, message(std::to_string(i)), 0ms, "ostrel.control.v1", channel_));
  }
  const auto start = Clock::now();
  EXPECT_FALSE(enqueue_reliable(sender, message("late"), kReliableQueueTimeout, "ostrel.control.v1", channel_));
  EXPECT_GE(Clock::now() - start, kReliableQueueTimeout);
  EXPECT_TRUE(channel_.closed());
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Reliable WebRTC DataChannel queue saturated; closing ostrel.control.v1 channel to avoid "
                       "dropping input"});
  EXPECT_EQ(receiver.queued(), kReliableQueueCapacity) << "the late message was not queued";

  InboundDataChannelEvent first;
  ASSERT_EQ(receiver.try_receive(first), ReceiveStatus::kReceived);
  EXPECT_EQ(text_of(first), "0") << "in order";
  std::thread drain([&receiver = receiver] {
    std::this_thread::sleep_for(20ms);
    InboundDataChannelEvent e;
    (void)receiver.try_receive(e);
  });
  channel_.clear();
  EXPECT_TRUE(enqueue_reliable(sender, message("waited"), 2s, "ostrel.control.v1", channel_)) << "room in time";
  drain.join();

  receiver = InboundEventReceiver();
  EXPECT_FALSE(enqueue_reliable(sender, message("gone"), 2s, "ostrel.clipboard.v1", channel_));
  EXPECT_TRUE(channel_.closed()) << "the worker is gone: closed at once";
}

}  // namespace
}  // namespace ostrel::service::webrtc
