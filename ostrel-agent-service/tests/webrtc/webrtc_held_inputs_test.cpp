#include "webrtc/data_channels/held_inputs.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console_session.hpp"
#include "ostrel/platform/input.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace pi = platform::input;
using desktop_dispatch::DesktopStreamSnapshot;
using desktop_dispatch::DesktopStreamSnapshotLock;
using desktop_dispatch::DesktopStreamSnapshotWriter;

const core::DisplayBounds kBounds{0, 0, 1280, 800};

InputEvent key(std::uint16_t vk, bool pressed) { return InputEvent{InputEvent::Key{vk, pressed}}; }
InputEvent button(MouseButton b, bool pressed) { return InputEvent{InputEvent::MouseButton{b, pressed}}; }
InputEvent button_at(MouseButton b, bool pressed) { return InputEvent{InputEvent::MouseButtonAt{b, pressed, 5, 6}}; }
HeldInputContext context(std::string desktop, std::optional<std::string> binding = std::string("user-a")) {
  return HeldInputContext{std::move(desktop), std::move(binding), kBounds};
}

TEST(TrackHeldInput, OnlyInjectedPressesAreTrackedAndTheFirstPressFixesTheContext) {
  HeldInputs held;
  track_held_input(held, key(65, true), false, context("Default"));
  EXPECT_FALSE(held.holds_anything()) << "a press that failed is not tracked";
  EXPECT_FALSE(held.context);

  track_held_input(held, key(65, true), true, context("Default"));
  track_held_input(held, button_at(MouseButton::kLeft, true), true, context("Winlogon", std::nullopt));
  EXPECT_EQ(held.keys, (std::set<std::uint16_t>{65}));
  EXPECT_EQ(held.buttons, (std::set<MouseButton>{MouseButton::kLeft}));
  EXPECT_EQ(held.context, context("Default")) << "later presses keep the first context";

  for (const InputEvent& other :
       {InputEvent{InputEvent::KeyChord{{17, 67}}}, InputEvent{InputEvent::Text{"x"}},
        InputEvent{InputEvent::LockWorkstation{}}, InputEvent{InputEvent::MouseMove{1, 1}},
        InputEvent{InputEvent::MouseScroll{0, 120}}, InputEvent{InputEvent::MouseScrollAt{0, 120, 1, 1}}}) {
    track_held_input(held, other, true, context("Other"));
  }
  track_held_input(held, key(66, false), true, std::nullopt);
  EXPECT_EQ(held.keys, (std::set<std::uint16_t>{65})) << "releasing what is not held changes nothing";

  held.release_unproven = true;
  track_held_input(held, key(65, false), true, std::nullopt);
  EXPECT_TRUE(held.release_unproven) << "a button is still held";
  track_held_input(held, button(MouseButton::kLeft, false), true, std::nullopt);
  EXPECT_FALSE(held.holds_anything());
  EXPECT_FALSE(held.context) << "empty sets: no context";
  EXPECT_FALSE(held.release_unproven);
}

TEST(HeldContextAllowsCleanup, TheDesktopIgnoringCaseAndTheBindingExactly) {
  const struct {
    const char* why;
    HeldInputContext context;
    std::optional<std::string> desktop;
    std::optional<std::string> binding;
    bool allowed;
  } cases[] = {
      {"same desktop and user", context("Default"), "Default", "user-a", true},
      {"desktop in other letter case", context("Default"), "DEFAULT", "user-a", true},
      {"no current desktop: not compared", context("Default"), std::nullopt, "user-a", true},
      {"another desktop", context("Default"), "Winlogon", "user-a", false},
      {"a longer name", context("Default"), "Default1", "user-a", false},
      {"another user", context("Default"), "Default", "user-b", false},
      {"binding in other letter case", context("Default"), "Default", "USER-A", false},
      {"nobody bound now", context("Default"), "Default", std::nullopt, false},
      {"unbound on winlogon, still nobody", context("Winlogon", std::nullopt), "winlogon", std::nullopt, true},
      {"unbound on winlogon, a user signed in", context("Winlogon", std::nullopt), "Winlogon", "user-a", false},
      {"unbound on another desktop", context("Default", std::nullopt), "Default", std::nullopt, false},
      {"unbound, desktop moved", context("Winlogon", std::nullopt), "Default", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(held_context_allows_cleanup(c.context, c.desktop, c.binding), c.allowed) << c.why;
  }
}

// A world with the console user signed in and this process as the capture
// helper; SendInput goes to a recording sink, the user binding is scripted.
class ReleaseHeldInputsTest : public ::testing::Test {
 public:
  struct Services : DataChannelServices {
    std::deque<std::optional<std::string>> bindings;  // one per call; the last one repeats
    std::optional<std::string> active_user_binding() override {
      auto b = bindings.front();
      if (bindings.size() > 1) bindings.pop_front();
      return b;
    }
  };

  void SetUp() override {
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    pi::set_process_input_sink(sink_);
    writer_.reset();  // SetUp runs again per case below
    writer_.emplace(*DesktopStreamSnapshotWriter::claim(snapshot_));
    writer_->worker_replaced(3, std::string("Default"));
    writer_->frame_published("Default", "gdi", std::nullopt);
    services_.bindings = {std::string("user-a")};
    held_.keys = {65, 17};
    held_.buttons = {MouseButton::kRight};
    held_.context = context("Default");
    held_.release_unproven = true;
  }
  void TearDown() override { pi::set_process_input_sink(nullptr); }

  std::vector<std::string> log() const { return testing::event_log_messages(platform::program_data_directory()); }
  std::vector<pi::InputRecord> releases() const { return sink_->records(); }

  ostrel::testing::ScopedHostRoot host_;
  std::shared_ptr<pi::RecordingInputSink> sink_ = std::make_shared<pi::RecordingInputSink>();
  std::shared_ptr<DesktopStreamSnapshotLock> snapshot_ = std::make_shared<DesktopStreamSnapshotLock>();
  std::optional<DesktopStreamSnapshotWriter> writer_;
  Services services_;
  HeldInputs held_;
};

TEST_F(ReleaseHeldInputsTest, EachKeyAndButtonIsReleasedOnTheDesktopWhereItWasPressed) {
  release_held_inputs(held_, *snapshot_, services_);
  EXPECT_FALSE(held_.holds_anything());
  EXPECT_FALSE(held_.context);
  EXPECT_FALSE(held_.release_unproven);
  const auto records = releases();
  ASSERT_EQ(records.size(), 3u) << "one SendInput record per key and button";
  std::set<std::uint16_t> keys_up;
  for (const auto& r : records) {
    if (r.type == pi::kInputKeyboard) {
      EXPECT_TRUE(r.keyboard.flags & pi::kKeyEventFKeyUp);
      keys_up.insert(r.keyboard.virtual_key);
    } else {
      EXPECT_EQ(r.mouse.flags, pi::kMouseEventFRightUp);
    }
  }
  EXPECT_EQ(keys_up, (std::set<std::uint16_t>{17, 65}));
  EXPECT_TRUE(log().empty());
}

TEST_F(ReleaseHeldInputsTest, NothingIsReleasedWhenTheContextCannotBeProven) {
  const struct {
    const char* why;
    std::function<void(ReleaseHeldInputsTest&)> arrange;
  } cases[] = {
      {"the stream shows another desktop", [](auto& t) { t.writer_->worker_replaced(4, std::string("Winlogon")); }},
      {"another console user", [](auto& t) { t.services_.bindings = {std::string("user-b")}; }},
      {"no context", [](auto& t) { t.held_.context.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SetUp();
    c.arrange(*this);
    const HeldInputs before = held_;
    release_held_inputs(held_, *snapshot_, services_);
    EXPECT_EQ(held_.keys, before.keys);
    EXPECT_EQ(held_.buttons, before.buttons);
    EXPECT_TRUE(held_.release_unproven);
    EXPECT_TRUE(releases().empty());
    sink_->clear();
  }
}

TEST_F(ReleaseHeldInputsTest, AReleaseThatFailsKeepsItsInputAndIsLogged) {
  // The user changes between the check and the first injection; then the
  // input desktop refuses the button.
  services_.bindings = {std::string("user-a"), std::string("user-b"), std::string("user-a")};
  held_.keys = {65};
  sink_->script_inserted({0});
  release_held_inputs(held_, *snapshot_, services_);
  EXPECT_EQ(held_.keys, (std::set<std::uint16_t>{65}));
  EXPECT_EQ(held_.buttons, (std::set<MouseButton>{MouseButton::kRight}));
  EXPECT_TRUE(held_.context);
  const auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "Could not release held WebRTC key: \"ActiveUserChanged\"");
  EXPECT_EQ(lines.back(), "Could not release held WebRTC pointer button: \"SendInputFailed\"");

  release_held_inputs(held_, *snapshot_, services_);
  EXPECT_FALSE(held_.holds_anything()) << "the next trigger tries again";
}

TEST_F(ReleaseHeldInputsTest, AWorkerAnswersAFenceAndLeavesTheRegistryOnlyWithItsReleaseProven) {
  auto registry = std::make_shared<FenceRegistry>();
  auto [mailbox, requests] = make_channel<FenceReply>(kFenceMailboxCapacity);
  {
    auto registration = InputFenceRegistration::register_in(registry, ++RTC_WORKER_ID, mailbox);
    ASSERT_TRUE(registration);
    services_.bindings = {std::string("user-b")};  // another user: nothing can be released
    auto [reply, answer] = make_channel<bool>(1);
    answer_fence_request(held_, *snapshot_, reply, services_);
    bool released = true;
    ASSERT_EQ(answer.try_receive(released), ReceiveStatus::kReceived);
    EXPECT_FALSE(released);
    EXPECT_FALSE(release_held_inputs_on_exit(held_, *snapshot_, *registration, services_));
    EXPECT_EQ(log().back(), "WebRTC input worker exited with held-input release unproven; keeping fence registration");
  }
  EXPECT_EQ(registry->size(), 1u) << "the unproven worker's record stays";

  {
    auto registration = InputFenceRegistration::register_in(registry, ++RTC_WORKER_ID, mailbox);
    ASSERT_TRUE(registration);
    services_.bindings = {std::string("user-a")};
    auto [reply, answer] = make_channel<bool>(1);
    answer_fence_request(held_, *snapshot_, reply, services_);
    bool released = false;
    ASSERT_EQ(answer.try_receive(released), ReceiveStatus::kReceived);
    EXPECT_TRUE(released) << "the keys and the button went up";
    EXPECT_TRUE(release_held_inputs_on_exit(held_, *snapshot_, *registration, services_));
  }
  EXPECT_EQ(registry->size(), 1u) << "the proven worker's record left; the other one stays";
}

TEST_F(ReleaseHeldInputsTest, AnEmptyRecordRestoresItsInvariant) {
  held_.keys.clear();
  held_.buttons.clear();
  release_held_inputs(held_, *snapshot_, services_);
  EXPECT_FALSE(held_.context);
  EXPECT_FALSE(held_.release_unproven);
}

}  // namespace
}  // namespace ostrel::service::webrtc
